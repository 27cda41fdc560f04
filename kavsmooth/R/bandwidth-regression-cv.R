# Leave-one-out cross-validation for regression bandwidths: kernel sums of the moment columns
# exact on a fine periodic grid (from the type-1 transform), interpolated to the points, the
# point's own term removed and the local system solved there (DESIGN.md,
# "Regression cross-validation").

# The driver: bandwidths in units of the standard deviations of x, searched along the ray of
# equal factors, refined per axis by Nelder-Mead in 2 and 3 dimensions.
bw_select_regression_cv <- function(data, y, degree, candidates) {
  d <- data$d
  n <- data$n
  if (n < 3L) stop(sprintf("cross-validation needs at least 3 points, not %d", n),
                   call. = FALSE)
  bw_check_spread(data)
  scale <- apply(data$x, 2, stats::sd)
  centre <- colMeans(data$x)
  u <- sweep(sweep(data$x, 2, centre), 2, scale, `/`)
  w <- data$w
  columns <- bw_loo_moments(u, y, degree)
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
      planned$plan <- bw_loo_plan(u, w, columns, planned$lo, planned$hi)
    }
    planned$plan
  }
  score <- function(hs) {
    hs <- matrix(hs, ncol = d)
    bw_loo_score(plan_for(hs), u, y, w, hs, degree)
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

# Moment columns: 1, x_j, x_j x_k (j <= k), y, y x_j, on centred and scaled coordinates.
bw_loo_moments <- function(u, y, degree) {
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
bw_loo_plan <- function(u, w, columns, sigma_min, sigma_max) {
  d <- ncol(u)
  lo <- apply(u, 2, min)
  hi <- apply(u, 2, max)
  period <- (hi - lo) + 2 * bw_loo_margin_sd * sigma_max
  spacing <- sigma_min / bw_loo_spacing[d]
  L <- vapply(period / spacing, fft_size, numeric(1))
  cells <- prod(L)
  if (cells * 2^d * ncol(columns) > bw_max_cells())
    stop(sprintf(paste("the bandwidths searched are too small for the spread of x: the",
                       "cross-validation grid needs %s nodes; give larger candidates"),
                 format(cells, big.mark = ",")), call. = FALSE)
  L <- as.integer(L)
  spacing <- period / L
  origin <- lo - bw_loo_margin_sd * sigma_max
  knot <- sweep(sweep(u, 2, origin), 2, 2 * pi / period, `*`)
  coef <- type1_transform(knot, columns * w, L, bw_transform_msp)
  rm(knot)
  # Exact coefficients S(f) = sum_i v_i exp(-i f theta_i), reordered to DFT order.
  index <- vector("list", d)
  omega <- vector("list", d)
  for (j in seq_len(d)) {
    f <- type1_frequencies(L[j], bw_transform_msp)
    index[[j]] <- order(f %% L[j])
    omega[[j]] <- (2 * pi * f / period[j])[index[[j]]]
  }
  factor <- type1_deconvolution(L, bw_transform_msp, scale = nrow(u))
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
bw_loo_sums <- function(plan, u, h) {
  d <- plan$d
  kern <- 1
  for (j in seq_len(d)) {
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
bw_loo_predict <- function(sums, u, y, w, h, degree) {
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
  # Moments about the point, sum K (x_j - x_i)^a, from the raw moments; then the
  # (d + 1) x (d + 1) systems of all points at once.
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
  # Unknowns ordered slopes first, so that elimination leaves the intercept for last.
  last_first <- (d + 1):1
  system <- small_factor(A[last_first, last_first])
  m <- small_solve(system, b[last_first], first = d + 1L)[[d + 1L]]
  m[!(M0 > 1e-10 * own) | !is.finite(m)] <- NA_real_
  m
}

# The criterion sum_i w_i (y_i - mhat[-i](x_i))^2 for each bandwidth row of hs; Inf where a
# point has no prediction.
bw_loo_score <- function(plan, u, y, w, hs, degree) {
  vapply(seq_len(nrow(hs)), function(b) {
    m <- bw_loo_predict(bw_loo_sums(plan, u, hs[b, ]), u, y, w, hs[b, ], degree)
    if (anyNA(m)) Inf else sum(w * (y - m)^2)
  }, numeric(1))
}
