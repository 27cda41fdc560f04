# The data's power spectrum from kavrino's type-1 transform, and the sums over pairs of points
# of Gaussians (and their derivatives) that every density criterion is made of, read off it
# (DESIGN.md, "Kernel sums from the spectrum").

# The data's power spectrum |S(f)|^2 at the frequencies -K ... K per axis, for Gaussians with
# standard deviations between sigma_min and sigma_max per axis and derivatives up to total
# order rmax. x: n x d matrix, w: weights summing to one. With `unit`, the spectrum is that of
# the points x[, j] / unit[j] (the scaling is folded into the angles) and `extremes` are
# theirs. Beyond bw_max_cells() the frequencies come in blocks, each from the points' values
# shifted in frequency to the block's centre.
bw_spectrum <- function(x, w, sigma_min, sigma_max, rmax = 0L, extremes = NULL, unit = NULL) {
  d <- ncol(x)
  n <- nrow(x)
  if (is.null(extremes)) {
    extremes <- input_column_ranges(x)
    if (!is.null(unit)) extremes <- extremes / rep(unit, each = 2L)
  }
  lo <- extremes[1, ]
  hi <- extremes[2, ]
  reach <- bw_decay_sd + sqrt(rmax)
  period <- (hi - lo) + reach * sigma_max
  K <- ceiling(reach * period / (2 * pi * sigma_min))
  N <- 2 * K + 1
  if (prod(N) > bw_max_power_cells())
    stop(sprintf(paste("the bandwidths searched are too small for the data's spread: the",
                       "criterion needs %s frequencies; give larger candidates"),
                 format(prod(N), big.mark = ",")), call. = FALSE)
  knot <- kavrino::scale_knots(x, if (is.null(unit)) period else period * unit, rep(1, d))
  if (d == 1L && n > bw_prebin_points) {
    # Many points on one axis: merged onto nodes sigma_min / 1024 apart, the transform runs
    # over the occupied nodes only (DESIGN.md, "Accuracy").
    M <- ceiling(1024 * period / sigma_min)
    if (M < n / 4) {
      counts <- Re(kavrino::nufft_binning(knot, matrix(w, ncol = 1L), as.integer(M)))
      occupied <- which(counts != 0)
      knot <- matrix(2 * pi * (occupied - 1) / M, ncol = 1L)
      w <- counts[occupied]
      n <- length(occupied)
    }
  }
  # A block of L coefficients holds the frequencies type1_frequencies(L, msp). fft_length(m)
  # is the smallest fast length from m up whose highest frequency is at least (m - 2) %/% 2,
  # so that one block covers -K ... K.
  frequencies <- function(L) type1_frequencies(L, bw_transform_msp)
  blocks <- rep(1, d)
  fft_length <- function(m) {
    repeat {
      L <- fft_size(m)
      if (frequencies(L)[L] >= (m - 2) %/% 2) return(L)
      m <- L + 1
    }
  }
  block_length <- function(blocks) vapply(ceiling(N / blocks) + 1, fft_length, numeric(1))
  # The power of real data is even, P(-f) = P(f): a block holding the frequencies 0 ... K of
  # the last axis gives all of it from half the grid, but needs its points modulated, which
  # costs about two cells of transform per point (DESIGN.md).
  whole <- block_length(blocks)
  half <- whole
  half[d] <- fft_size(K[d] + 1)
  halved <- prod(2 * half) <= bw_max_cells() &&
    (prod(2 * whole) > bw_max_cells() || prod(2 * whole) - prod(2 * half) > 2 * n)
  Lb <- if (halved) half else whole
  while (prod(2 * Lb) > bw_max_cells()) {
    j <- which.max(Lb)
    blocks[j] <- blocks[j] + 1
    Lb <- block_length(blocks)
  }
  Lb <- as.integer(Lb)
  # Frequency at index 0 of the block, per axis.
  lowest <- vapply(Lb, function(L) frequencies(L)[1], numeric(1))
  # The coefficients become exact sums S(f) over the points (type1_deconvolution), and their
  # powers |S(f)|^2 take the factors squared.
  factor <- type1_deconvolution(Lb, bw_transform_msp, scale = n)
  factor2 <- factor^2
  block_power <- function(centre) {
    gain <- 1
    if (all(centre == 0)) {
      coef <- type1_transform(knot, matrix(w, ncol = 1L), Lb, bw_transform_msp)
    } else {
      phase <- 0
      for (j in which(centre != 0)) phase <- phase + knot[, j] * centre[j]
      # cos and sin separately take about half the time of complex(modulus =, argument =);
      # equal weights multiply the coefficients instead of the points.
      equal <- all(w == w[1])
      y <- if (equal) complex(real = cos(phase), imaginary = -sin(phase)) else
        complex(real = w * cos(phase), imaginary = -w * sin(phase))
      rm(phase)
      dim(y) <- c(length(y), 1L)
      coef <- type1_transform(knot, y, Lb, bw_transform_msp)
      if (equal) gain <- w[1]^2
    }
    array((Re(coef)^2 + Im(coef)^2) * (factor2 * gain), Lb)
  }
  if (halved) {
    # Shifted so that its index 0 on the last axis is frequency 0. The frequencies -K ... -1
    # of the last axis are those of 1 ... K with every axis reversed.
    centre <- c(rep(0, d - 1L), -lowest[d])
    idx <- lapply(seq_len(d), function(j) if (j < d) seq(-K[j], K[j]) - lowest[j] + 1L
                  else seq_len(K[d] + 1L))
    upper <- do.call(`[`, c(list(block_power(centre)), idx, list(drop = FALSE)))
    mirror <- c(lapply(N[-d], function(m) rev(seq_len(m))), list(rev(seq_len(K[d]) + 1L)))
    power <- array(c(do.call(`[`, c(list(upper), mirror, list(drop = FALSE))), upper), N)
  } else if (all(blocks == 1)) {
    idx <- lapply(seq_len(d), function(j) seq(-K[j], K[j]) - lowest[j] + 1L)
    power <- do.call(`[`, c(list(block_power(rep(0, d))), idx, list(drop = FALSE)))
  } else {
    power <- array(0, N)
    combos <- as.matrix(expand.grid(lapply(blocks, function(b) seq_len(b) - 1L)))
    for (k in seq_len(nrow(combos))) {
      first <- -K + combos[k, ] * (Lb - 1L)
      block <- block_power(first - lowest)
      # Frequencies first + 0 ... Lb - 1 that fall in -K ... K.
      idx <- lapply(seq_len(d), function(j) which(first[j] + seq_len(Lb[j]) - 1 <= K[j]))
      target <- lapply(seq_len(d), function(j) first[j] + idx[[j]] - 1 + K[j] + 1)
      power <- do.call(`[<-`, c(list(power), target, list(value =
        do.call(`[`, c(list(block), idx, list(drop = FALSE))))))
    }
  }
  rm(knot)
  omega <- lapply(seq_len(d), function(j) 2 * pi * seq(-K[j], K[j]) / period[j])
  list(power = power, omega = omega, volume = prod(period), d = d, n = n,
       cache = new.env(parent = emptyenv()))
}

# sum_{i,j} w_i w_j D^r phi_Sigma(x_i - x_j) for many diagonal covariances at once.
# sd: B x d matrix of standard deviations; r: multi-index of even total order (length d).
bw_sum_diag <- function(spectrum, sd, r = rep(0L, spectrum$d)) {
  sd <- matrix(sd, ncol = spectrum$d)
  d <- spectrum$d
  sign <- (-1)^(sum(r) / 2)
  # The axis factors w^r exp(-(w s)^2 / 2) are even or odd in each axis, so the power folds
  # onto the frequencies f >= 0 of every axis (2^d times fewer cells to contract).
  folded <- bw_folded_power(spectrum, r %% 2L)
  p <- folded$power
  factors <- lapply(seq_len(d), function(j) {
    om <- folded$omega[[j]]
    if (r[j] == 0L) outer(om, sd[, j], function(o, s) exp(-0.5 * (o * s)^2)) else
      outer(om, sd[, j], function(o, s) o^r[j] * exp(-0.5 * (o * s)^2))
  })
  # A candidate needs the frequencies up to the margin of its own Gaussian only, as the
  # narrowest one does at the end of the grid. Candidates needing about as many (within a
  # quarter octave on their most demanding axis) are contracted together over that block.
  L <- dim(p)
  reach <- bw_decay_sd + sqrt(sum(r))
  need <- lapply(seq_len(d), function(j)
    pmax(findInterval(reach / sd[, j], folded$omega[[j]]), 1L))
  group <- ceiling(4 * log2(do.call(pmax, Map(`/`, need, L))))
  out <- numeric(nrow(sd))
  for (g in unique(group)) {
    b <- which(group == g)
    m <- vapply(need, function(k) max(k[b]), numeric(1))
    e <- lapply(seq_len(d), function(j) factors[[j]][seq_len(m[j]), b, drop = FALSE])
    block <- do.call(`[`, c(list(p), lapply(m, seq_len), list(drop = FALSE)))
    out[b] <- switch(d,
      colSums(as.vector(block) * e[[1]]),
      colSums(e[[1]] * (block %*% e[[2]])),
      {
        # Contract the third axis, then the second, then the first, per candidate.
        p12 <- matrix(block, m[1] * m[2], m[3]) %*% e[[3]]
        vapply(seq_along(b), function(k) {
          sum(e[[1]][, k] * (matrix(p12[, k], m[1], m[2]) %*% e[[2]][, k]))
        }, numeric(1))
      })
  }
  sign * out / spectrum$volume
}

# Power folded onto f >= 0 per axis: P(f) + P(-f) for an even axis factor, P(f) - P(-f) for
# an odd one (f > 0), P(0) kept once. Made once per parity pattern and spectrum.
bw_folded_power <- function(spectrum, parity) {
  key <- paste0("fold", paste(parity, collapse = ""))
  if (!is.null(spectrum$cache[[key]])) return(spectrum$cache[[key]])
  p <- spectrum$power
  omega <- spectrum$omega
  for (j in seq_len(spectrum$d)) {
    L <- dim(p)
    K <- (L[j] - 1L) %/% 2L
    up <- K + 1L + 0:K
    # The mirrored frequencies -1 ... -K; the zero frequency is counted once.
    down <- K + 1L - seq_len(K)
    sgn <- if (parity[j] == 1L) -1 else 1
    before <- prod(L[seq_len(j - 1L)])
    after <- prod(L[-seq_len(j)])
    # The first or last axis as rows or columns of a matrix (an order of magnitude faster to
    # subset than a three-index array); a middle axis as the middle index of one.
    if (after == 1) {
      m <- matrix(p, before, L[j])
      folded <- m[, up, drop = FALSE]
      folded[, -1L] <- folded[, -1L, drop = FALSE] + sgn * m[, down, drop = FALSE]
    } else if (before == 1) {
      m <- matrix(p, L[j], after)
      folded <- m[up, , drop = FALSE]
      folded[-1L, ] <- folded[-1L, , drop = FALSE] + sgn * m[down, , drop = FALSE]
    } else {
      m <- array(p, c(before, L[j], after))
      folded <- m[, up, , drop = FALSE]
      folded[, -1L, ] <- folded[, -1L, , drop = FALSE] + sgn * m[, down, , drop = FALSE]
    }
    L[j] <- K + 1L
    p <- array(folded, L)
    omega[[j]] <- omega[[j]][up]
  }
  spectrum$cache[[key]] <- list(power = p, omega = omega)
  spectrum$cache[[key]]
}

# The sum of bw_sum_diag (r = 0) for every combination of per-axis standard deviations:
# `sds` holds one vector per axis and the result is an array of dimensions lengths(sds). The
# Gaussian factorises over the axes, so the whole product grid costs one matrix product per
# axis over the folded power, about what a single candidate costs.
bw_sum_diag_grid <- function(spectrum, sds) {
  d <- spectrum$d
  folded <- bw_folded_power(spectrum, rep(0L, d))
  e <- lapply(seq_len(d), function(j) {
    om <- folded$omega[[j]]
    m <- max(findInterval(bw_decay_sd / min(sds[[j]]), om), 1L)
    outer(om[seq_len(m)], sds[[j]], function(o, s) exp(-0.5 * (o * s)^2))
  })
  m <- vapply(e, nrow, integer(1))
  B <- lengths(sds)
  block <- do.call(`[`, c(list(folded$power), lapply(m, seq_len), list(drop = FALSE)))
  out <- switch(d,
    crossprod(e[[1]], as.vector(block)),
    crossprod(e[[1]], matrix(block, m[1], m[2]) %*% e[[2]]),
    {
      # Contract the third axis, then the second, then the first.
      t3 <- matrix(block, m[1] * m[2], m[3]) %*% e[[3]]
      t2 <- aperm(array(t3, c(m[1], m[2], B[3])), c(1L, 3L, 2L))
      t2 <- matrix(t2, m[1] * B[3], m[2]) %*% e[[2]]
      t1 <- crossprod(e[[1]], matrix(t2, m[1], B[3] * B[2]))
      aperm(array(t1, c(B[1], B[3], B[2])), c(1L, 3L, 2L))
    })
  array(out, B) / spectrum$volume
}

# The same sum for one full covariance matrix Sigma (d x d). Cells are visited in order of
# |w|: those with w'Sigma w / 2 > 46 (a prefix bound from the smallest eigenvalue) add less
# than 1e-20 of the total and are skipped.
bw_sum_full <- function(spectrum, Sigma, r = rep(0L, spectrum$d)) {
  d <- spectrum$d
  if (d == 1L) return(bw_sum_diag(spectrum, sqrt(Sigma[1, 1]), r))
  sorted <- bw_sorted_cells(spectrum)
  lambda <- min(eigen(Sigma, symmetric = TRUE, only.values = TRUE)$values)
  m <- findInterval(92 / lambda, sorted$norm2)
  cells <- seq_len(m)
  om <- lapply(sorted$omega, `[`, cells)
  quad <- 0
  for (j in seq_len(d)) for (k in seq_len(d)) {
    if (Sigma[j, k] != 0) quad <- quad + Sigma[j, k] * (om[[j]] * om[[k]])
  }
  kern <- exp(-0.5 * quad)
  for (j in seq_len(d)) if (r[j]) kern <- kern * om[[j]]^r[j]
  (-1)^(sum(r) / 2) * sum(sorted$power[cells] * kern) / spectrum$volume
}

# Frequencies and power of every cell, sorted by |w|^2; made once per spectrum.
bw_sorted_cells <- function(spectrum) {
  if (!is.null(spectrum$cache$sorted)) return(spectrum$cache$sorted)
  L <- dim(spectrum$power)
  cells <- prod(L)
  om <- lapply(seq_len(spectrum$d), function(j)
    rep(rep(spectrum$omega[[j]], each = prod(L[seq_len(j - 1L)])), length.out = cells))
  norm2 <- Reduce(`+`, lapply(om, function(o) o^2))
  o <- order(norm2)
  spectrum$cache$sorted <- list(norm2 = norm2[o], omega = lapply(om, `[`, o),
                                power = as.vector(spectrum$power)[o])
  spectrum$cache$sorted
}
