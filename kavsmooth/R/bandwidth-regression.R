# Regression bandwidth selectors.
#
# Leave-one-out cross-validation for the local polynomial of degree 0 or 1 needs, at every
# data point x_i, the kernel-weighted sums of w_j, w_j x_j, w_j x_j x_j', w_j y_j and
# w_j y_j x_j over all points; the point's own term is then taken out. The sums are exact at
# the nodes of a fine periodic grid (the data's exact Fourier coefficients times the kernel's
# transform, transformed back), and multilinear interpolation carries them to the points with
# relative error about (spacing / h)^2 / 8: the spacing is h_min / 24 in one dimension,
# h_min / 8 in two and h_min / 5 in three. The
# periodic domain adds 6 h_max to the data range: images of the kernel add less than
# exp(-18) = 2e-8 of its peak.

bw_cv_spacing <- c(24, 8, 5)

# Moment columns: 1, x_j, x_j x_k (j <= k), y, y x_j, on centred and scaled coordinates.
bw_cv_moments <- function(u, y, degree) {
  d <- ncol(u)
  cols <- list(rep(1, nrow(u)))
  if (degree == 1) {
    for (j in seq_len(d)) cols <- c(cols, list(u[, j]))
    for (j in seq_len(d)) for (k in j:d) cols <- c(cols, list(u[, j] * u[, k]))
  }
  cols <- c(cols, list(y))
  if (degree == 1) for (j in seq_len(d)) cols <- c(cols, list(y * u[, j]))
  do.call(cbind, cols)
}

# A grid plan for Gaussians with standard deviations from sigma_min to sigma_max (per axis) on
# the scaled coordinates u, and the exact spectra of the weighted moment columns.
bw_cv_plan <- function(u, w, columns, sigma_min, sigma_max) {
  d <- ncol(u)
  lo <- apply(u, 2, min)
  hi <- apply(u, 2, max)
  period <- (hi - lo) + 6 * sigma_max
  spacing <- sigma_min / bw_cv_spacing[d]
  L <- vapply(period / spacing, function(m) fft_size(m),
              numeric(1))
  cells <- prod(L)
  if (cells * 2^d * ncol(columns) > bw_max_cells())
    stop(sprintf(paste("the bandwidths searched are too small for the spread of x: the",
                       "cross-validation grid needs %s nodes; give larger candidates"),
                 format(cells, big.mark = ",")), call. = FALSE)
  L <- as.integer(L)
  spacing <- period / L
  origin <- lo - 3 * sigma_max
  knot <- sweep(sweep(u, 2, origin), 2, 2 * pi / period, `*`)
  coef <- type1_transform(knot, columns * w, L, bw_nufft_msp)
  rm(knot)
  # Exact coefficients S(f) = sum_i v_i exp(-i f theta_i), reordered to DFT order.
  index <- vector("list", d)
  omega <- vector("list", d)
  for (j in seq_len(d)) {
    f <- type1_frequencies(L[j], bw_nufft_msp)
    index[[j]] <- order(f %% L[j])
    omega[[j]] <- (2 * pi * f / period[j])[index[[j]]]
  }
  factor <- type1_deconvolution(L, bw_nufft_msp, scale = nrow(u))
  K <- ncol(columns)
  coef <- array(coef * factor, c(L, K))
  coef <- switch(d, coef[index[[1]], , drop = FALSE],
                 coef[index[[1]], index[[2]], , drop = FALSE],
                 coef[index[[1]], index[[2]], index[[3]], , drop = FALSE])
  nodes <- lapply(seq_len(d), function(j) origin[j] + (seq_len(L[j]) - 1) * spacing[j])
  list(coef = coef, omega = omega, L = L, K = K, volume = prod(period), nodes = nodes, d = d)
}

# Kernel sums of every moment column at the points u for one bandwidth row h (scaled units):
# an n x K matrix.
bw_cv_sums <- function(plan, u, h) {
  d <- plan$d
  kern <- 1
  for (j in seq_len(d)) {
    shape <- rep(1L, d)
    shape[j] <- plan$L[j]
    e <- exp(-0.5 * (plan$omega[[j]] * h[j])^2)
    kern <- if (j == 1L) e else outer(as.vector(kern), e)
  }
  z <- plan$coef * as.vector(kern)
  L <- plan$L
  grids <- switch(d,
    kavrino::fft2d_batch(z, TRUE, L[1], 1L, plan$K),
    kavrino::fft2d_batch(z, TRUE, L[1], L[2], plan$K),
    kavrino::fft3d_batch(z, TRUE, L[1], L[2], L[3], plan$K))
  # The inverse transform divides by prod(L); the periodic sum needs 1 / volume.
  values <- Re(grids) * (prod(L) / plan$volume)
  kavrino::interp_batch_nd(plan$nodes, values, u, dims = c(L, plan$K))
}

# Leave-one-out predictions from the kernel sums: the point's own term (weight w_i at the
# kernel's peak, with zero offset) is removed, then the local system is solved at x_i.
bw_cv_predict <- function(sums, u, y, w, h, degree) {
  d <- ncol(u)
  n <- nrow(u)
  own <- w * (2 * pi)^(-d / 2) / prod(h)
  if (degree == 0) {
    den <- sums[, 1] - own
    num <- sums[, 2] - own * y
    m <- num / den
    m[!(den > 1e-10 * own)] <- NA_real_
    return(m)
  }
  # Moments about the point: sum K (x_j - x_i)^a from the raw moments, then Gaussian
  # elimination over the (d + 1) x (d + 1) systems for all points at once.
  M0 <- sums[, 1] - own
  M1 <- sums[, 1L + seq_len(d), drop = FALSE] - own * u
  pair <- matrix(0L, d, d)
  k <- 1L + d
  for (j in seq_len(d)) for (l in j:d) {
    k <- k + 1L
    pair[j, l] <- pair[l, j] <- k
  }
  T0 <- sums[, k + 1L] - own * y
  T1 <- sums[, k + 1L + seq_len(d), drop = FALSE] - own * y * u
  A <- vector("list", (d + 1)^2)
  dim(A) <- c(d + 1, d + 1)
  b <- vector("list", d + 1)
  A[[1, 1]] <- M0
  b[[1]] <- T0
  for (j in seq_len(d)) {
    c1 <- M1[, j] - u[, j] * M0
    A[[1, j + 1]] <- A[[j + 1, 1]] <- c1
    b[[j + 1]] <- T1[, j] - u[, j] * T0
    for (l in j:d) {
      M2 <- sums[, pair[j, l]] - own * u[, j] * u[, l]
      A[[j + 1, l + 1]] <- A[[l + 1, j + 1]] <-
        M2 - u[, j] * M1[, l] - u[, l] * M1[, j] + u[, j] * u[, l] * M0
    }
  }
  # Eliminate the slope unknowns (last to first) so that the intercept remains.
  for (p in (d + 1):2) {
    piv <- A[[p, p]]
    for (q in seq_len(p - 1L)) {
      ratio <- A[[q, p]] / piv
      for (s in seq_len(p - 1L)) A[[q, s]] <- A[[q, s]] - ratio * A[[p, s]]
      b[[q]] <- b[[q]] - ratio * b[[p]]
    }
  }
  m <- b[[1]] / A[[1, 1]]
  m[!(M0 > 1e-10 * own) | !is.finite(m)] <- NA_real_
  m
}

bw_cv_score <- function(plan, u, y, w, hs, degree) {
  vapply(seq_len(nrow(hs)), function(b) {
    m <- bw_cv_predict(bw_cv_sums(plan, u, hs[b, ]), u, y, w, hs[b, ], degree)
    if (anyNA(m)) Inf else sum(w * (y - m)^2)
  }, numeric(1))
}

bw_select_cv <- function(data, y, degree, candidates) {
  d <- data$d
  n <- data$n
  if (n < 3L) stop(sprintf("cross-validation needs at least 3 points, not %d", n),
                   call. = FALSE)
  bw_check_spread(data)
  scale <- apply(data$x, 2, stats::sd)
  centre <- colMeans(data$x)
  u <- sweep(sweep(data$x, 2, centre), 2, scale, `/`)
  w <- data$w
  columns <- bw_cv_moments(u, y, degree)
  href <- rep(data$n_eff^(-1 / (d + 4)), d)
  range <- if (d == 1L) c(1 / 16, 2) else c(1 / 4, 2)
  # The grid is planned for the bandwidths asked for so far and re-planned (a little wider)
  # when a request falls outside them.
  planned <- new.env(parent = emptyenv())
  plan_for <- function(hs) {
    lo <- apply(hs, 2, min)
    hi <- apply(hs, 2, max)
    if (is.null(planned$plan) || any(lo < planned$lo) || any(hi > planned$hi)) {
      planned$lo <- if (is.null(planned$plan)) 0.8 * lo else pmin(planned$lo, 0.8 * lo)
      planned$hi <- if (is.null(planned$plan)) 1.25 * hi else pmax(planned$hi, 1.25 * hi)
      planned$plan <- bw_cv_plan(u, w, columns, planned$lo, planned$hi)
    }
    planned$plan
  }
  score <- function(hs) {
    hs <- matrix(hs, ncol = d)
    bw_cv_score(plan_for(hs), u, y, w, hs, degree)
  }
  if (!is.null(candidates)) cs <- sweep(candidates, 2, scale, `/`)
  search <- bw_search_ray(score, href, range, points = if (d == 1L) 41L else 21L)
  fit <- list(H = diag(search$h^2, d), value = search$value)
  if (d > 1L && !search$c %in% range(search$grid)) {
    guard <- function(H) score(matrix(sqrt(diag(H)), 1L))
    fit <- bw_optimise_matrix(guard, fit$H, full = FALSE, reltol = 1e-9)
  }
  out <- list(H = diag(scale, d) %*% fit$H %*% diag(scale, d), value = fit$value)
  if (is.null(candidates)) {
    out$candidates <- sweep(outer(search$grid, href), 2, scale, `*`)
    out$scores <- search$scores
  } else {
    out$candidates <- candidates
    out$scores <- score(cs)
  }
  out
}

# Direct plug-in for local linear regression in one dimension (Ruppert, Sheather and Wand):
# 1. points ranked by x and trimmed by 1% at each end; N blocks (up to min(n / 20, 5), chosen
#    by Mallows' C_p) with a quartic each give sigma^2_Q and theta_24 = mean(m'' m^(4));
# 2. theta_22 = mean(m''^2) from a local cubic fit with its AMSE pilot, on a 401-node grid of
#    linearly binned counts, leaving out 5% of the nodes at each end;
# 3. sigma^2 from the residuals of a local linear fit with its pilot, corrected by the
#    smoother's degrees of freedom;
# 4. h = (sigma^2 (b - a) / (2 sqrt(pi) theta_22 n))^(1/5), with a, b the trimmed range.
# Ties in x are ranked in the order of the points, as a stable sort would rank them.
bw_select_dpill <- function(data, y, candidates) {
  if (data$n < 12L) stop(sprintf("the regression plug-in needs at least 12 points, not %d",
                                 data$n), call. = FALSE)
  if (data$weighted) stop("regression method \"plugin\" does not take unequal weights",
                          call. = FALSE)
  bw_check_spread(data)
  trim <- floor(0.01 * data$n)
  n <- data$n - 2 * trim
  Nmax <- max(min(floor(n / 20), 5L), 1L)
  blocks <- bw_blocks(n, Nmax)
  # The blocks cut the kept points into segments; the fits need only the points of each
  # segment (in any order) and its extreme values, so the points are grouped by segment
  # rather than sorted.
  first <- c(trim + blocks$starts, data$n - trim + 1)
  split <- bw_split_by_rank(data$x, first, c(trim + blocks$starts, trim + blocks$ends),
                            data$extremes[, 1])
  S <- length(blocks$starts)
  lowest <- split$value[seq_len(S)]
  highest <- split$value[S + seq_len(S)]
  a <- lowest[1]
  b <- highest[S]
  if (a == b) stop(paste("x is constant once 1% of the points at each end are set aside:",
                         "no bandwidth can be chosen from it"), call. = FALSE)
  # The kept points grouped by segment: positions trim + 1 ... n - trim of this order.
  grouped <- order(split$segment, method = "radix")
  rm(split)
  M <- 401L
  sums <- bw_segment_sums(data$x, y, grouped, trim, blocks, lowest, highest, a, b, M)
  fits <- bw_block_quartics(sums$segments, blocks)
  rss <- vapply(fits, `[[`, numeric(1), "rss")
  cp <- rss / (rss[Nmax] / (n - 5 * Nmax)) - (n - 10 * seq_len(Nmax))
  N <- which.min(cp)
  sigma2_q <- rss[N] / (n - 5 * N)
  theta24 <- fits[[N]]$m2m4 / n
  if (theta24 == 0)
    stop("the regression function looks linear: the plug-in bandwidth is infinite", call. = FALSE)
  gam <- sigma2_q * (b - a) / (abs(theta24) * n)
  gam <- (if (theta24 < 0) 3 * gam / (8 * sqrt(pi)) else 15 * gam / (16 * sqrt(pi)))^(1 / 7)

  bins <- sums$bins
  inner <- (floor(0.05 * M) + 1L):(M - floor(0.05 * M))
  curvature <- bw_local_poly_grid(bins, gam, degree = 3L, deriv = 2L)
  theta22 <- sum(curvature[inner]^2 * bins$count[inner], na.rm = TRUE) / n
  if (!(theta22 > 0))
    stop("the regression function looks linear: the plug-in bandwidth is infinite", call. = FALSE)
  C3K <- (4 * (0.5 + 2 * sqrt(2) - 4 / 3 * sqrt(3)) / sqrt(2 * pi))^(1 / 9)
  lam <- C3K * ((sigma2_q^2 * (b - a) / (theta22 * n)^2)^(1 / 9))
  fit <- bw_local_poly_grid(bins, lam, degree = 1L, deriv = 0L, diagnostics = TRUE)
  ok <- is.finite(fit$m) & is.finite(fit$diag) & is.finite(fit$sumsq)
  num <- sums$syy - 2 * sum((fit$m * bins$ysum)[ok]) + sum((fit$m^2 * bins$count)[ok])
  den <- n - 2 * sum((fit$diag * bins$count)[ok]) + sum((fit$sumsq * bins$count)[ok])
  sigma2 <- num / den
  h <- (sigma2 * (b - a) / (2 * sqrt(pi) * theta22 * n))^(1 / 5)
  amise <- function(h) sigma2 * (b - a) / (2 * sqrt(pi) * n * h) + h^4 * theta22 / 4
  out <- list(H = matrix(h^2), value = amise(h), candidates = candidates)
  if (!is.null(candidates)) out$scores <- amise(candidates[, 1])
  out
}

# Blocks of equal counts of the n ranked points for N = 1 ... Nmax (the last block takes the
# remainder): the ranks each block starts and ends at, and the segments that all the block
# boundaries cut the ranks into (at most 11).
bw_blocks <- function(n, Nmax) {
  bounds <- lapply(seq_len(Nmax), function(N) {
    size <- n %/% N
    first <- (seq_len(N) - 1) * size + 1
    list(first = first, last = c(first[-1] - 1, n))
  })
  starts <- sort(unique(unlist(lapply(bounds, `[[`, "first"))))
  list(bounds = bounds, starts = starts, ends = c(starts[-1] - 1, n))
}

# For x ranked by value with ties in index order (the order of a stable sort), the segment of
# every point, where segment k holds the ranks first[k] ... first[k + 1] - 1 and segment 0 the
# ranks below first[1]; and the values at the ranks `at`. A histogram of x over G equal
# cells of its range gives the ranks each cell holds; only the points of cells that hold one
# of the ranks `at` or a segment boundary are sorted (a few hundred per cell for 1e6 points
# unless the values crowd into a few cells, which at worst sorts them all).
bw_split_by_rank <- function(x, first, at, range) {
  n <- length(x)
  G <- 8192L
  scale <- G / (range[2] - range[1])
  # x - range[1] >= 0 exactly, so the cells are 1 ... G + 1 and never decrease with x. A range
  # too wide (or too narrow) for doubles puts every point in one cell.
  cell <- if (is.finite(scale) && scale > 0) {
    as.integer((x - range[1]) * scale) + 1L
  } else {
    rep(1L, n)
  }
  counts <- tabulate(cell, G + 1L)
  above <- cumsum(counts)
  ranks <- c(at, first, first - 1)
  ranks <- ranks[ranks >= 1 & ranks <= n]
  flagged <- logical(G + 1L)
  flagged[findInterval(ranks - 1, above) + 1L] <- TRUE
  cell_segment <- findInterval(above, first)
  cell_segment[flagged] <- -1L
  segment <- cell_segment[cell]
  picked <- which(segment < 0L)
  value <- x[picked]
  o <- order(value, method = "radix")
  value <- value[o]
  picked <- picked[o]
  # A picked point's rank: the points of unflagged cells below its cell, then its place
  # among the picked.
  unflagged <- counts * !flagged
  rank <- (cumsum(unflagged) - unflagged)[cell[picked]] + seq_along(picked)
  segment[picked] <- findInterval(rank, first)
  list(segment = segment, value = value[match(at, rank)])
}

# One pass over the points grouped by segment (segment k is x[grouped[offset + starts[k]]] ...
# x[grouped[offset + ends[k]]], with extreme values lowest[k] and highest[k]), in pieces small
# enough that R's temporary vectors stay in the caches and are reused:
# - per segment, in its own [-1, 1] coordinate v, the sums of v^0 ... v^8 and y v^0 ... y v^4;
# - the linear binning of x (and y) onto M nodes from a to b: in node units pos = (x - a) /
#   delta, a point in cell i = floor(pos) gives pos - i to node i + 1 and the rest to node i
#   (a point at b, in cell M - 1, gives all to the last node). The cells' counts and sums of
#   pos - i, y and y (pos - i) come from the native binning routine (a piece is smaller than
#   the routine's share per thread, so it is binned by one thread whatever the thread count);
# - the sum of y^2.
bw_segment_sums <- function(x, y, grouped, offset, blocks, lowest, highest, a, b, M) {
  piece <- 16000L
  delta <- (b - a) / (M - 1)
  step <- 2 * pi / M
  cell_sums <- matrix(0, M, 4L)
  segments <- lapply(seq_along(blocks$starts), function(k) {
    centre <- (lowest[k] + highest[k]) / 2
    half <- max((highest[k] - lowest[k]) / 2, .Machine$double.eps)
    sv <- numeric(9)
    syv <- numeric(5)
    sq <- 0
    for (from in seq(blocks$starts[k], blocks$ends[k], by = piece)) {
      i <- grouped[(offset + from):(offset + min(from + piece - 1, blocks$ends[k]))]
      xi <- x[i]
      yi <- y[i]
      v <- (xi - centre) / half
      v2 <- v * v
      # Every product of v, v^2, v^3, v^4 and y in one call.
      cp <- crossprod(cbind(v, v2, v2 * v, v2 * v2, yi))
      sv <- sv + c(length(i), sum(v), cp[1:4, 1], cp[2:4, 4])
      syv <- syv + c(sum(yi), cp[1:4, 5])
      sq <- sq + cp[5, 5]
      pos <- (xi - a) / delta
      node <- floor(pos)
      right <- pos - node
      knot <- node * step
      dim(knot) <- c(length(i), 1L)
      cell_sums <<- cell_sums + Re(kavrino::nufft_binning(knot,
                                         cbind(1, right, yi, yi * right), M))
    }
    list(range = c(lowest[k], highest[k]), frame = c(centre, half),
         sv = sv, syv = syv, syy = sq)
  })
  spread <- function(total, right) total - right + c(0, right[-M])
  bins <- list(count = spread(cell_sums[, 1], cell_sums[, 2]),
               ysum = spread(cell_sums[, 3], cell_sums[, 4]), delta = delta, M = M)
  list(segments = segments, bins = bins,
       syy = sum(vapply(segments, `[[`, numeric(1), "syy")))
}

# Quartic least-squares fits in the blocks of bw_blocks(): per N, the residual sum of squares
# and the sum over the points of the product of the quartic's second and fourth derivatives.
# Each block's fit works on its x mapped to [-1, 1] and needs the power sums of that
# coordinate (orders 0 ... 8, and 0 ... 4 times y). They come from the sums of its segments,
# each taken in the segment's own [-1, 1] coordinate v and carried to the block's coordinate
# u = a v + t (|a|, |t| <= 1 as the segment lies inside the block) by the binomial expansion,
# so the data are passed over once rather than once per N.
bw_block_quartics <- function(segments, blocks) {
  starts <- blocks$starts
  ends <- blocks$ends
  # Power sums of u = a v + t from those of v, orders 0 ... length(s) - 1.
  shift <- function(s, a, t) {
    vapply(seq_along(s) - 1L, function(k) {
      j <- 0:k
      sum(choose(k, j) * a^j * t^(k - j) * s[j + 1L])
    }, numeric(1))
  }
  lapply(blocks$bounds, function(b) {
    rss <- 0
    m2m4 <- 0
    for (k in seq_along(b$first)) {
      inside <- which(starts >= b$first[k] & ends <= b$last[k])
      lo <- segments[[inside[1]]]$range[1]
      hi <- segments[[inside[length(inside)]]]$range[2]
      f <- c((lo + hi) / 2, max((hi - lo) / 2, .Machine$double.eps))
      su <- numeric(9)
      sy <- numeric(5)
      syy <- 0
      for (s in inside) {
        a <- segments[[s]]$frame[2] / f[2]
        t <- (segments[[s]]$frame[1] - f[1]) / f[2]
        su <- su + shift(segments[[s]]$sv, a, t)
        sy <- sy + shift(segments[[s]]$syv, a, t)
        syy <- syy + segments[[s]]$syy
      }
      XtX <- matrix(su[outer(0:4, 0:4, `+`) + 1L], 5L)
      beta <- tryCatch(solve(XtX, sy), error = function(e) qr.solve(XtX, sy))
      rss <- rss + syy - sum(beta * sy)
      # Derivatives in x: d/dx = (1 / half) d/du. The second, (2 b2 + 6 b3 u + 12 b4 u^2) /
      # half^2, times the fourth, 24 b4 / half^4, summed over the block from the sums of
      # u^0, u, u^2.
      m2m4 <- m2m4 + (2 * beta[3] * su[1] + 6 * beta[4] * su[2] + 12 * beta[5] * su[3]) *
        24 * beta[5] / f[2]^6
    }
    list(rss = max(rss, 0), m2m4 = m2m4)
  })
}

# Local polynomial fit of the given degree at every node of the binned data, with a Gaussian
# kernel of standard deviation h: the derivative of order `deriv` at the nodes (NA where the
# local system is singular). With diagnostics (degree 1), also the smoother's weight on the
# node itself and the sum of its squared weights.
bw_local_poly_grid <- function(bins, h, degree, deriv, diagnostics = FALSE) {
  M <- bins$M
  delta <- bins$delta
  reach <- min(M - 1L, ceiling(8 * h / delta))
  t <- (-reach:reach) * delta / h
  kern <- stats::dnorm(t) / h
  P <- as.integer(fft_size(M + 2L * reach, c(2L, 3L, 5L)))
  # sum_j c_j k(t_j - t_i) at every node i: a convolution with the reversed kernel.
  correlate <- function(counts, k) {
    a <- numeric(P)
    a[seq_len(M)] <- counts
    kk <- numeric(P)
    kk[((reach:-reach) %% P) + 1L] <- k
    Re(stats::fft(stats::fft(a) * stats::fft(kk), inverse = TRUE))[seq_len(M)] / P
  }
  S <- lapply(0:(2 * degree), function(k) correlate(bins$count, kern * t^k))
  Tm <- lapply(0:degree, function(k) correlate(bins$ysum, kern * t^k))
  est <- bw_solve_moments(S, Tm, degree, deriv)
  est <- est * factorial(deriv) / h^deriv
  if (!diagnostics) return(est)
  # Weight of the local linear fit at node i on a point at offset t h:
  # K(t) (S2 - t S1) / (S0 S2 - S1^2).
  D <- S[[1]] * S[[3]] - S[[2]]^2
  self <- stats::dnorm(0) / h * S[[3]] / D
  k2 <- kern^2
  Q <- lapply(0:2, function(k) correlate(bins$count, k2 * t^k))
  sumsq <- (S[[3]]^2 * Q[[1]] - 2 * S[[3]] * S[[2]] * Q[[2]] + S[[2]]^2 * Q[[3]]) / D^2
  list(m = est, diag = self, sumsq = sumsq)
}

# Component `deriv` of the solutions of the (p + 1) x (p + 1) systems sum_k S[[j + k + 1]] b_k =
# Tm[[j + 1]] at every node at once, by elimination without pivoting: the kernel moment
# matrices are positive definite, for which that is stable. A node where a pivot falls below
# 1e-6 of its diagonal entry (few or no points in reach, or rounding of the transforms where
# there are none) is solved by LAPACK instead, and is NA where that finds the system singular.
bw_solve_moments <- function(S, Tm, degree, deriv) {
  p <- degree + 1L
  A <- lapply(seq_len(p), function(r) S[r - 1L + seq_len(p)])
  rhs <- Tm
  worst <- 1
  for (k in seq_len(p)) {
    pivot <- A[[k]][[k]]
    worst <- pmin(worst, pivot / S[[2L * k - 1L]])
    for (r in seq_len(p - k) + k) {
      ratio <- A[[r]][[k]] / pivot
      for (c in seq_len(p - k) + k) A[[r]][[c]] <- A[[r]][[c]] - ratio * A[[k]][[c]]
      rhs[[r]] <- rhs[[r]] - ratio * rhs[[k]]
    }
  }
  beta <- vector("list", p)
  for (k in rev(seq_len(p))) {
    b <- rhs[[k]]
    for (c in seq_len(p - k) + k) b <- b - A[[k]][[c]] * beta[[c]]
    beta[[k]] <- b / A[[k]][[k]]
  }
  est <- beta[[deriv + 1L]]
  index <- outer(0:degree, 0:degree, `+`) + 1L
  for (i in which(!(worst > 1e-6))) {
    A <- matrix(vapply(S, `[`, numeric(1), i)[index], p)
    rhs <- vapply(Tm, `[`, numeric(1), i)
    est[i] <- tryCatch(solve(A, rhs)[deriv + 1L], error = function(e) NA_real_)
  }
  est
}
