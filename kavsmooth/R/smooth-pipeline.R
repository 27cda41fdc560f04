# The smoothing pipeline: plan -> grid the data -> finish.
#
# smooth_plan() decides everything from a data summary; smooth_grid_data() turns points into
# an array that is linear in the points (data held in chunks are gridded chunk by chunk and
# the arrays added); smooth_finish() convolves it with the kernel (moment) grids and combines
# the results into the estimate. smooth_density() and smooth_regression() are exactly these
# three steps on data in memory.

smooth_plan <- function(info, y_given = FALSE, h = NULL, H = NULL, gridsize = NULL,
                        range = NULL, method = "auto", tol = smooth_default_tol,
                        weights_given = FALSE, degree = 0L, deriv = 0L, share = NULL) {
  d <- info$d
  kernel <- smooth_kernel_spec(info, h, H)
  M <- smooth_gridsize(gridsize, d)
  range <- smooth_range(range, info, smooth_range_sd * kernel$sd_max)
  colnames(range) <- info$names
  # Data in memory are measured in a unit near the grid's half-width (smooth_axis_units());
  # data in chunks are not, and a grid this far from 1 would overflow the bounds' squares.
  half <- range[2, ] / 2 - range[1, ] / 2
  far <- !(abs(log2(half)) <= smooth_unit_exponent + 8)
  if (any(far)) {
    j <- which(far)[1]
    stop(sprintf(paste("the grid of axis %d spans [%s, %s], a scale beyond what data in chunks",
                       "can be smoothed at: rescale x"), j, format(range[1, j]),
                 format(range[2, j])), call. = FALSE)
  }
  peaks <- smooth_kernel_peaks(kernel, d)
  if (!all(is.finite(peaks))) {
    b <- which(!is.finite(peaks))[1]
    stop(if (kernel$type == "diagonal")
      sprintf(paste("h[%d, ] is too small for double precision: the kernel's peak",
                    "1 / ((2 pi)^(d / 2) prod(h)) overflows"), b) else
      sprintf(paste("H%s is too small for double precision: the kernel's peak",
                    "1 / ((2 pi)^(d / 2) sqrt(det(H))) overflows"),
              if (kernel$B > 1L) sprintf("[, , %d]", b) else ""), call. = FALSE)
  }
  delta <- (range[2, ] - range[1, ]) / (M - 1L)
  # The padded grid holds the kernel's reach on both sides: it must fit in memory.
  reach <- smooth_reach_sd * kernel$sd_max / delta
  if (any(reach > 2^28)) {
    j <- which.max(reach)
    stop(sprintf(paste("the kernel reaches %.3g grid spacings beyond the range on axis %d:",
                       "widen range or use a smaller bandwidth"), reach[j], j), call. = FALSE)
  }
  # No point within the kernel's reach of the grid: nothing to estimate.
  far <- info$extremes[2, ] < range[1, ] - reach * delta |
    info$extremes[1, ] > range[2, ] + reach * delta
  if (any(far))
    stop(sprintf(paste("range excludes every point: on axis %d the data lie in [%s, %s],",
                       "beyond the kernel's reach of the grid"), which(far)[1],
                 format(info$extremes[1, which(far)[1]]),
                 format(info$extremes[2, which(far)[1]])), call. = FALSE)
  estimator <- smooth_estimator(y_given, degree)
  powers <- estimator$powers(d, degree)
  plan <- list(d = d, names = info$names, M = M, range = range, delta = delta,
               extremes = info$extremes,
               kernel = kernel, B = kernel$B, axis_scale = kernel$axis_scale,
               estimator = estimator, degree = as.integer(degree), deriv = deriv,
               powers = powers, moments = nrow(powers), K = length(estimator$columns),
               weight_sum = info$weight_sum, n = info$n, tol = tol,
               y_range = info$y_range, weights_given = weights_given,
               # The response is gridded less its midrange: rounding then scales with the
               # spread of y, not with its offset.
               centre = if (y_given && length(info$y_range) == 2L) mean(info$y_range) else 0)
  plan <- smooth_choose_method(plan, method, info, share)
  smooth_memory_check(plan)
  plan
}

# The kernel: diagonal bandwidths (rows of h) or full bandwidth matrices (H). Records the
# per-axis standard deviations (for the reach and the range), the axis scales of local
# polynomial moments, and the smallest standard deviation in any direction per row (for the
# error bounds).
smooth_kernel_spec <- function(info, h, H) {
  d <- info$d
  if (!is.null(H)) {
    H <- smooth_bandwidth_matrices(H, info)
    B <- dim(H)[3]
    sd_axis <- t(vapply(seq_len(B), function(b) sqrt(diag(matrix(H[, , b], d, d))),
                        numeric(d)))
    sd_axis <- matrix(sd_axis, B, d)
    sd_min <- vapply(seq_len(B), function(b)
      sqrt(min(eigen(matrix(H[, , b], d, d), symmetric = TRUE, only.values = TRUE)$values)),
      numeric(1))
    return(list(type = "full", H = H, h = NULL, B = B, axis_scale = sd_axis,
                sd_max = apply(sd_axis, 2, max), sd_min = matrix(sd_min, B, d)))
  }
  h <- smooth_bandwidths(h, info)
  list(type = "diagonal", h = h, H = NULL, B = nrow(h), axis_scale = unname(h),
       sd_max = apply(h, 2, max), sd_min = unname(h))
}

# Internal grid for a refinement factor per axis: spacing, padded periodic extents, the
# lattice anchor and the window of points that can reach the output grid.
smooth_layout <- function(plan, refine) {
  d <- plan$d
  delta_int <- plan$delta / refine
  Q <- refine * (plan$M - 1L)
  # Local polynomial moment kernels |u|^(2 degree) K(u) need a wider margin than K itself.
  reach_sd <- if (isTRUE(plan$degree > 0L)) locpoly_wrap_sd(plan$degree) else smooth_reach_sd
  reach_nodes <- ceiling(reach_sd * plan$kernel$sd_max / delta_int)
  if (any(Q + 2 * reach_nodes > 2^31))
    return(list(refine = as.integer(refine), P = Q + 2 * reach_nodes, too_large = TRUE))
  window <- rbind(plan$range[1, ] - reach_nodes * delta_int,
                  plan$range[2, ] + reach_nodes * delta_int)
  span <- Q + 2 * reach_nodes
  # Points beyond the kernel's reach of the range would need a per-point test and zero
  # weights (several passes over the data); when the grid can grow to hold them all for at
  # most 4 times the cells, or for fewer cells than a quarter of the points, it does (they
  # then add nothing by themselves), so every point is gridded as it is.
  if (!is.null(plan$extremes)) {
    lo <- pmin(window[1, ], plan$extremes[1, ] - delta_int)
    hi <- pmax(window[2, ], plan$extremes[2, ] + delta_int)
    wide <- ceiling(pmax(hi - plan$range[1, ], plan$range[2, ] - lo) / delta_int) + reach_nodes
    if (any(wide > span) && all(wide < 2^27) &&
        prod(as.double(wide)) <= max(4 * prod(as.double(span)), plan$n / 4)) {
      window <- rbind(lo, hi)
      span <- pmax(span, wide)
    }
  }
  P <- vapply(seq_len(d), function(j) fft_size(span[j] + 1), numeric(1))
  # Angles are formed as x * 2 pi / period; far from 0 (relative to the spacing) that loses
  # the position's low bits, so the lattice is then anchored at the range's start.
  far <- max(abs(window)) / min(delta_int) > 4096
  anchor <- if (far) plan$range[1, ] else rep(0, d)
  list(refine = as.integer(refine), delta_int = delta_int, Q = Q, reach_nodes = reach_nodes,
       P = P, window = window, anchor = anchor,
       shift = (plan$range[1, ] - anchor) / delta_int)
}

# Grids the points of x (a chunk or all the data) for the plan. Returns an array that is
# linear in the points: the data spectra over the periodic grid (complex, extents
# (P..., columns)) for the FFT methods, the kernel sums on the output grid for "direct".
# Its attribute "dropped" counts the points beyond the kernel's reach of the grid; when
# chunks are added, their counts are summed into the sum's attribute (arithmetic keeps only
# the first operand's).
# `extremes` (2 x d, optional) are the chunk's per-axis minima and maxima when the caller
# knows them already; they spare a pass over the points.
smooth_grid_data <- function(plan, x, y = NULL, weights = NULL, extremes = NULL) {
  d <- plan$d
  x <- smooth_chunk_matrix(x, d)
  n <- if (is.null(dim(x))) length(x) else nrow(x)
  if (!is.null(y) && isTRUE(plan$centre != 0)) y <- y - plan$centre
  if (plan$method == "direct") return(smooth_grid_direct(plan, x, y, weights, n))
  if (plan$method == "corrected") {
    columns <- lapply(plan$estimator$columns, function(column)
      if (column == "w") weights else if (is.null(weights)) as.double(y) else weights * y)
    return(smooth_grid_corrected(plan, x, columns, weights, n, extremes))
  }
  prepared <- smooth_knots(plan, x, n, weights, extremes)
  w <- prepared$w
  columns <- lapply(plan$estimator$columns, function(column)
    if (column == "w") w else if (is.null(w)) as.double(y) else w * y)
  acc <- switch(plan$method,
    binning = smooth_grid_binning(plan, prepared$knot, columns, n),
    nufft = smooth_grid_nufft(plan, prepared$knot, columns, n))
  attr(acc, "dropped") <- prepared$dropped
  acc
}

# A chunk as the plan wants it: a plain double vector in one dimension, else a double
# matrix with d columns.
smooth_chunk_matrix <- function(x, d) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (d == 1L && !is.null(dim(x))) x <- as.vector(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (d > 1L && (length(dim(x)) != 2L || ncol(x) != d))
    stop(sprintf("x must have %d columns", d), call. = FALSE)
  x
}

# Angles of the points on the periodic grid (period P * spacing) and their weights. Points
# outside the window get weight 0 and angle 0 (they cannot reach the output grid).
smooth_knots <- function(plan, x, n, weights, extremes = NULL) {
  d <- plan$d
  period <- plan$P * plan$delta_int
  scale <- 2 * pi / period
  anchored <- any(plan$anchor != 0)
  if (d == 1L) {
    knot <- if (anchored) (x - plan$anchor) * scale else x * scale
    dim(knot) <- c(n, 1L)
  } else if (anchored) {
    knot <- (x - rep(plan$anchor, each = n)) * rep(scale, each = n)
  } else {
    knot <- x %*% diag(scale, d)
  }
  w <- weights
  dropped <- 0
  lo <- (plan$window[1, ] - plan$anchor) * scale
  hi <- (plan$window[2, ] - plan$anchor) * scale
  # The extremes of this chunk decide whether the per-point test is needed at all.
  ranges <- if (is.null(extremes)) input_column_ranges(knot, d) else
    (extremes - rep(plan$anchor, each = 2L)) * rep(scale, each = 2L)
  outside <- any(ranges[1, ] < lo | ranges[2, ] > hi)
  if (outside) {
    row_bad <- if (d == 1L) knot < lo[1] | knot > hi[1] else {
      bad <- FALSE
      for (j in seq_len(d)) bad <- bad | knot[, j] < lo[j] | knot[, j] > hi[j]
      bad
    }
    dim(row_bad) <- NULL
    dropped <- sum(row_bad)
    w <- if (is.null(w)) as.double(!row_bad) else w * !row_bad
    # Weight 0 makes a point add nothing; only angles too large for the gridding's node
    # arithmetic are moved.
    if (any(abs(ranges) > 1e6)) knot[row_bad, ] <- 0
  }
  list(knot = knot, w = w, dropped = dropped)
}

# One-column matrix of ones with n rows, the weights of unweighted binning. The last one made
# is kept: fresh memory is costly to fault in, and repeated calls on the same data reuse it.
smooth_cache <- new.env(parent = emptyenv())
smooth_ones <- function(n) {
  ones <- smooth_cache$ones
  if (is.null(ones) || nrow(ones) != n) {
    ones <- matrix(1, n, 1L)
    smooth_cache$ones <- ones
  }
  ones
}

smooth_column_matrix <- function(v, n) {
  if (is.null(v)) return(smooth_ones(n))
  dim(v) <- c(n, 1L)
  v
}

# Batched forward FFT of `count` grids of extents P stacked in z (1-D grids go through the
# 2-D batch as P x 1 slices so that the members run in parallel).
smooth_fft_batch <- function(z, P, count) {
  switch(length(P),
    kavrino::fft2d_batch(z, FALSE, P[1], 1L, count),
    kavrino::fft2d_batch(z, FALSE, P[1], P[2], count),
    kavrino::fft3d_batch(z, FALSE, P[1], P[2], P[3], count))
}

# Nearest-node binning, one native pass per gridded column (no n x K matrix is built).
smooth_grid_binning <- function(plan, knot, columns, n) {
  P <- plan$P
  grids <- lapply(columns, function(v)
    kavrino::nufft_binning(knot, smooth_column_matrix(v, n), P))
  grids <- if (length(grids) == 1L) grids[[1]] else unlist(grids, use.names = FALSE)
  smooth_fft_batch(grids, P, length(columns))
}

# Gaussian type-1 gridding: the data's Fourier coefficients from their exact positions,
# spread with a Gaussian and divided by its transform, in DFT order and scaled to sums over
# the points (so that chunks add). Only the plan's `modes` lowest frequencies per axis are
# computed (the kernel's spectrum is below the bound beyond them); the higher ones of the
# periodic grid are zero.
smooth_grid_nufft <- function(plan, knot, columns, n) {
  P <- plan$P
  L <- if (is.null(plan$modes)) P else plan$modes
  msp <- plan$msp
  # One allocation for the n x K values: c() writes the columns once, dim<- keeps them.
  w <- if (length(columns) == 1L) smooth_column_matrix(columns[[1]], n) else {
    w <- do.call(c, lapply(columns, function(v) if (is.null(v)) smooth_ones(n) else v))
    dim(w) <- c(n, length(columns))
    w
  }
  coef <- type1_transform(knot, w, as.integer(L), msp)
  rm(w)
  # Position m of the centred block holds frequency f; it goes to DFT index f mod P.
  index <- lapply(seq_along(P), function(j) type1_frequencies(L[j], msp) %% P[j] + 1L)
  factor <- type1_deconvolution(L, msp, scale = n)
  coef <- coef * factor
  out <- array(0i, c(P, length(columns)))
  switch(length(P),
    out[index[[1]], ] <- coef,
    out[index[[1]], index[[2]], ] <- coef,
    out[index[[1]], index[[2]], index[[3]], ] <- coef)
  out
}

# Kernel offsets on the periodic grid as the (P..., d) array that the kernel grid routine
# takes: node m of the kernel holds the kernel at the displacement (m + shift) spacings,
# taken to the periodic image nearest to 0. Convolved with data gridded on the lattice of
# the plan, output index q then lies at the range's start plus q internal spacings.
smooth_kernel_offsets <- function(P, delta, shift) {
  d <- length(P)
  cells <- prod(P)
  out <- numeric(cells * d)
  for (j in seq_len(d)) {
    m <- seq_len(P[j]) - 1 + shift[j]
    o <- (m - P[j] * round(m / P[j])) * delta[j]
    inner <- prod(P[seq_len(j - 1L)])
    out[(j - 1) * cells + seq_len(cells)] <- rep(rep(o, each = inner), length.out = cells)
  }
  dim(out) <- c(P, d)
  out
}

# The offsets of smooth_kernel_offsets() along one axis (the grid holds every combination).
smooth_axis_offsets <- function(P, delta, shift) {
  m <- seq_len(P) - 1 + shift
  (m - P * round(m / P)) * delta
}

# Kernel (moment) grids of a diagonal kernel, extents (P..., rows, moments): a product of
# one factor per axis, so only outer products of vectors are formed (no offsets array).
# With `low`, the kernel's smallest value over the box of half a spacing around each offset
# (see smooth_kernel_low()), for the plain kernel.
smooth_kernel_product_grids <- function(plan, rows, powers = plan$powers, low = FALSE) {
  d <- plan$d
  P <- plan$P
  offsets <- lapply(seq_len(d), function(j)
    smooth_axis_offsets(P[j], plan$delta_int[j], plan$shift[j]))
  cells <- prod(P)
  out <- vector("list", length(rows) * nrow(powers))
  for (a in seq_len(nrow(powers))) for (k in seq_along(rows)) {
    h <- plan$kernel$h[rows[k], ]
    scale <- plan$axis_scale[rows[k], ]
    grid <- 1
    for (j in seq_len(d)) {
      o <- offsets[[j]]
      factor <- if (low) exp(-((abs(o) + plan$delta_int[j] / 2) / h[j])^2 / 2) /
        (sqrt(2 * pi) * h[j]) else stats::dnorm(o / h[j]) / h[j]
      if (powers[a, j] > 0L) factor <- factor * (-o / scale[j])^powers[a, j]
      grid <- if (j == 1L) factor else outer(grid, factor)
    }
    out[[(a - 1L) * length(rows) + k]] <- grid
  }
  out <- unlist(out, use.names = FALSE)
  dim(out) <- c(P, length(rows), nrow(powers))
  out
}

# Kernel grids (P..., rows) on the offsets for the given bandwidth rows, as densities.
smooth_kernel_grids <- function(plan, offsets, rows) {
  d <- plan$d
  kernel <- plan$kernel
  if (kernel$type == "diagonal") {
    # The kernel grid routine normalises by 1 / sqrt(2 pi) once whatever d is; the factor
    # (2 pi)^(-(d - 1) / 2) makes its kernels densities.
    values <- kavrino::gaussian_kernel_grid(offsets, kernel$h[rows, , drop = FALSE])
    return(values * (2 * pi)^(-(d - 1) / 2))
  }
  cells <- length(offsets) / d
  out <- numeric(cells * length(rows))
  for (k in seq_along(rows)) {
    H <- matrix(kernel$H[, , rows[k]], d, d)
    Hinv <- solve(H)
    quad <- 0
    for (i in seq_len(d)) for (j in seq_len(d)) {
      if (j < i) next
      oi <- offsets[(i - 1) * cells + seq_len(cells)]
      term <- if (i == j) Hinv[i, i] * oi * oi else
        2 * Hinv[i, j] * oi * offsets[(j - 1) * cells + seq_len(cells)]
      quad <- quad + term
    }
    out[(k - 1) * cells + seq_len(cells)] <-
      exp(-quad / 2) / ((2 * pi)^(d / 2) * sqrt(det(H)))
  }
  dim(out) <- c(dim(offsets)[-length(dim(offsets))], length(rows))
  out
}

# Convolves the gridded data with every kernel moment grid of every bandwidth row and
# returns the grids on the output nodes, extents (M..., B, moments, columns).
smooth_convolve <- function(plan, acc) {
  d <- plan$d
  P <- plan$P
  B <- plan$B
  m <- plan$moments
  K <- plan$K
  separable <- plan$kernel$type == "diagonal"
  offsets <- if (!separable) smooth_kernel_offsets(P, plan$delta_int, plan$shift)
  crop <- rbind(rep(1L, d), as.integer(plan$Q + 1))
  keep <- lapply(seq_len(d), function(j) seq(1L, plan$Q[j] + 1L, by = plan$refine[j]))
  # Bandwidth rows in chunks whose batched arrays stay within 32-bit lengths.
  per_row <- prod(as.double(P)) * m
  chunk <- max(1L, floor((.Machine$integer.max - 1) / per_row))
  starts <- seq(1L, B, by = chunk)
  bar <- if (length(starts) > 1L) progress_start(length(starts), "smoothing") else NULL
  pieces <- lapply(seq_along(starts), function(i) {
    rows <- starts[i]:min(B, starts[i] + chunk - 1L)
    if (separable) {
      kern <- smooth_kernel_product_grids(plan, rows)
    } else {
      kern <- smooth_kernel_grids(plan, offsets, rows)
      if (m > 1L || any(plan$powers != 0L))
        kern <- locpoly_kernel_moments(kern, offsets, plan$powers,
                                       plan$axis_scale[rows, , drop = FALSE])
    }
    kdf <- smooth_fft_batch(kern, P, length(rows) * m)
    rm(kern)
    conv <- kavrino::conv_nd_full(kdf, acc, P, crop, real_only = TRUE,
                                  n_kdf = length(rows) * m, n_yft = K)
    conv <- Re(conv)
    dim(conv) <- c(plan$Q + 1, length(rows), m, K)
    if (any(plan$refine > 1L)) {
      conv <- switch(d,
        conv[keep[[1]], , , , drop = FALSE],
        conv[keep[[1]], keep[[2]], , , , drop = FALSE],
        conv[keep[[1]], keep[[2]], keep[[3]], , , , drop = FALSE])
    }
    progress_set(bar, i)
    conv
  })
  progress_end(bar)
  if (length(pieces) == 1L) return(pieces[[1]])
  # Reassemble the bandwidth axis from the row chunks.
  cells <- prod(plan$M)
  out <- array(0, c(cells, B, m, K))
  for (i in seq_along(pieces)) {
    rows <- starts[i]:min(B, starts[i] + chunk - 1L)
    out[, rows, , ] <- pieces[[i]]
  }
  out
}

# The kavrino_smooth object from the gridded data, with its achieved accuracy bound.
smooth_finish <- function(plan, acc, info, warn = TRUE) {
  dropped <- attr(acc, "dropped")
  if (!is.null(dropped) && dropped >= info$n)
    stop("range excludes every point: none lies within the kernel's reach of the grid",
         call. = FALSE)
  grids <- switch(plan$method, direct = acc, corrected = smooth_convolve_corrected(plan, acc),
                  smooth_convolve(plan, acc))
  grids <- as.vector(grids)
  values <- plan$estimator$combine(grids, plan)
  density <- NULL
  if (plan$estimator$value != "density") {
    # The kernel sums of the weights column are the density of x times the weight sum.
    cells <- prod(plan$M) * plan$B
    w_column <- match("w", plan$estimator$columns)
    density <- grids[cells * plan$moments * (w_column - 1L) + seq_len(cells)] / plan$weight_sum
  }
  achieved <- if (plan$degree > 0L) locpoly_achieved(plan, values, density) else
    smooth_achieved(plan, values, density)
  if (plan$degree > 0L) attributes(values) <- NULL
  dim(values) <- c(plan$M, plan$B)
  grid <- lapply(seq_len(plan$d), function(j)
    plan$range[1, j] + (seq_len(plan$M[j]) - 1) * plan$delta[j])
  names(grid) <- plan$names
  dropped <- attr(acc, "dropped")
  fit <- structure(list(values = values, grid = grid,
                        h = if (plan$kernel$type == "diagonal") plan$kernel$h,
                        H = plan$kernel$H,
                        type = if (plan$estimator$value == "density") "density" else "regression",
                        estimator = plan$estimator$label,
                        degree = plan$degree, deriv = plan$deriv,
                        method = plan$method, requested = plan$requested,
                        n = info$n, n_used = info$n - if (is.null(dropped)) 0 else dropped,
                        range = plan$range, padded = plan$P, refine = plan$refine,
                        msp = plan$msp, modes = plan$modes, stencil = plan$stencil, order = plan$order,
                        tol = if (is.null(plan$tol)) NA_real_ else plan$tol,
                        bound = achieved$bound, share = achieved$share,
                        weighted = plan$weights_given),
                   class = "kavrino_smooth")
  if (warn) smooth_warn_bound(fit)
  fit
}

smooth_warn_bound <- function(fit) {
  # A fit with no value anywhere says so; its bound has nothing to cover.
  if (fit$type == "regression" && all(is.na(fit$values))) {
    warning(sprintf(paste("the fit is NA at every node: no node has data close enough for a",
                          "local fit of degree %d; use a larger bandwidth%s"), fit$degree,
                    if (fit$degree > 0L) " or a lower degree" else ""), call. = FALSE)
    return(invisible())
  }
  if (is.na(fit$tol) || is.na(fit$bound) || fit$bound <= fit$tol) return(invisible())
  hint <- if (!identical(fit$requested, "auto")) "method = \"auto\" may meet it" else
    "a finer grid or a larger tol is needed"
  warning(sprintf("the guaranteed error bound of this estimate, %s, is above tol = %s (%s)",
                  format(signif(fit$bound, 3)), format(fit$tol), hint), call. = FALSE)
}
