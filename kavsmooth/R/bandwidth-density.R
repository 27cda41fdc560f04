# Density bandwidth selectors. Each takes the prepared data `data` (list with x: n x d matrix,
# w: weights summing to one, n_eff = 1 / sum(w^2), d) and returns list(H = d x d matrix,
# value, candidates (B x d h rows), scores).

# A spectrum cache: recomputed only when a criterion needs narrower or wider Gaussians than
# the current one covers. With `unit` (one scale per axis), the criteria are those of the data
# x / unit (see bw_spectrum), and `extremes` are those of x / unit.
bw_context <- function(x, w, extremes = NULL, unit = NULL) {
  ctx <- new.env(parent = emptyenv())
  ctx$x <- x
  ctx$w <- w
  ctx$extremes <- extremes
  ctx$unit <- unit
  ctx
}
bw_context_spectrum <- function(ctx, sigma_min, sigma_max, rmax = 0L) {
  d <- ncol(ctx$x)
  sigma_min <- rep_len(sigma_min, d)
  sigma_max <- rep_len(sigma_max, d)
  s <- ctx$spectrum
  if (is.null(s) || any(sigma_min < ctx$sigma_min) || any(sigma_max > ctx$sigma_max) ||
      rmax > ctx$rmax) {
    # The search grid asks for its whole range at once, and refinement stays inside it.
    ctx$sigma_min <- if (is.null(s)) sigma_min else pmin(ctx$sigma_min, sigma_min)
    ctx$sigma_max <- if (is.null(s)) sigma_max else pmax(ctx$sigma_max, sigma_max)
    ctx$rmax <- max(rmax, if (is.null(s)) 0L else ctx$rmax)
    ctx$spectrum <- bw_spectrum(ctx$x, ctx$w, ctx$sigma_min, ctx$sigma_max, ctx$rmax,
                                 ctx$extremes, ctx$unit)
  }
  ctx$spectrum
}

# sum_{i,j} w_i w_j D^r phi(x_i - x_j) for Gaussians with standard deviations `sd` (B x d).
bw_functional <- function(ctx, sd, r = rep(0L, ncol(ctx$x))) {
  sd <- matrix(sd, ncol = ncol(ctx$x))
  spectrum <- if (nrow(sd) == 1L) bw_context_spectrum(ctx, sd, sd, sum(r)) else
    bw_context_spectrum(ctx, apply(sd, 2, min), apply(sd, 2, max), sum(r))
  bw_sum_diag(spectrum, sd, r)
}
bw_functional_full <- function(ctx, Sigma, r = rep(0L, ncol(ctx$x))) {
  sd <- sqrt(diag(Sigma))
  # The smallest spread along any direction decides how far the frequencies must reach.
  smin <- sqrt(min(eigen(Sigma, symmetric = TRUE, only.values = TRUE)$values))
  spectrum <- bw_context_spectrum(ctx, rep(smin, length(sd)), sd, sum(r))
  bw_sum_full(spectrum, Sigma, r)
}

# The weights the scale rules need: NULL when all are equal, which spares them a pass.
bw_scale_weights <- function(data) if (isTRUE(data$weighted)) data$w else NULL

bw_nrd <- function(data) {
  d <- data$d
  sigma <- apply(data$x, 2, reference_scale, w = bw_scale_weights(data))
  h <- sigma * (4 / ((d + 2) * data$n_eff))^(1 / (d + 4))
  list(H = diag(h^2, d), value = NA_real_)
}

# Normal-scale value of the 1-D functional psi_r = int f^(r) f for a normal with sd sigma.
bw_psi_normal <- function(r, sigma) {
  (-1)^(r / 2) * factorial(r) / ((2 * sigma)^(r + 1) * factorial(r / 2) * sqrt(pi))
}

# ---- One dimension -------------------------------------------------------------------------

# Two-stage direct plug-in: psi_6 at its normal-scale AMSE pilot, psi_4 at the pilot from
# psi_6, then the AMISE-optimal h.
bw_plugin_1d <- function(data, ctx) {
  n <- data$n_eff
  s <- reference_scale(data$x[, 1], bw_scale_weights(data))
  g6 <- (-2 * bw_gauss_deriv0(6L, matrix(1)) / (bw_psi_normal(8, s) * n))^(1 / 9)
  # One transform for both stages: size it for half the normal-scale psi_4 pilot.
  g4_normal <- (-2 * bw_gauss_deriv0(4L, matrix(1)) / (bw_psi_normal(6, s) * n))^(1 / 7)
  bw_context_spectrum(ctx, min(g6, g4_normal / 2), g6, 6L)
  psi6 <- bw_functional(ctx, g6, 6L)
  if (!(psi6 < 0)) stop("the data are too sparse to estimate the plug-in bandwidth", call. = FALSE)
  g4 <- (-2 * bw_gauss_deriv0(4L, matrix(1)) / (psi6 * n))^(1 / 7)
  psi4 <- bw_functional(ctx, g4, 4L)
  h <- (1 / (2 * sqrt(pi) * psi4 * n))^(1 / 5)
  amise <- function(h) 1 / (2 * sqrt(pi) * n * h) + h^4 * psi4 / 4
  list(H = matrix(h^2), value = amise(h), score = amise)
}

# Solve-the-equation: h = (R(K) / (n psi_4(g(h))))^(1/5) with the pilot g(h) tied to h through
# the normal-scale ratio of psi_4 and psi_6.
bw_ste_1d <- function(data, ctx, interval = NULL) {
  n <- data$n_eff
  s <- reference_scale(data$x[, 1], bw_scale_weights(data))
  a <- 1.24 * s * n^(-1 / 7)
  b <- 1.23 * s * n^(-1 / 9)
  bw_context_spectrum(ctx, a / 4, max(a, b), 6L)
  td <- -bw_functional(ctx, b, 6L)
  if (!(td > 0)) stop("the data are too sparse to solve for the bandwidth", call. = FALSE)
  alpha2 <- 1.357 * (bw_functional(ctx, a, 4L) / td)^(1 / 7)
  c1 <- 1 / (2 * sqrt(pi) * n)
  residual <- function(h) {
    psi4 <- bw_functional(ctx, matrix(alpha2 * h^(5 / 7)), 4L)
    ifelse(psi4 > 0, (c1 / pmax(psi4, 0))^(1 / 5), Inf) - h
  }
  hmax <- 1.144 * s * n^(-1 / 5)
  if (is.null(interval)) interval <- c(0.1, 1) * hmax
  grid <- exp(seq(log(interval[1]), log(interval[2]), length.out = 41))
  res <- residual(grid)
  # Widen like a root search would until the residual changes sign.
  tries <- 0
  while (!any(diff(sign(res)) != 0) && tries < 8) {
    grid <- exp(seq(log(grid[1]) - log(2), log(grid[41]) + log(2), length.out = 41))
    res <- residual(grid)
    tries <- tries + 1
  }
  k <- which(diff(sign(res)) != 0)
  if (!length(k)) stop("no solution of the bandwidth equation was found", call. = FALSE)
  k <- k[1]
  root <- stats::uniroot(function(lh) residual(exp(lh)), log(grid[c(k, k + 1)]),
                         f.lower = res[k], f.upper = res[k + 1], tol = 1e-12)$root
  h <- exp(root)
  list(H = matrix(h^2), value = residual(h), score = residual)
}

bw_ucv_score <- function(ctx, data, h) {
  # h: B x d standard deviations of a diagonal kernel.
  h <- matrix(h, ncol = data$d)
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / apply(h, 1, prod)
  # One transform sized for both kernels.
  bw_context_spectrum(ctx, apply(h, 2, min), sqrt(2) * apply(h, 2, max))
  all2 <- bw_functional(ctx, sqrt(2) * h)
  all1 <- bw_functional(ctx, h)
  all2 - 2 * (all1 - self) / (1 - sw2)
}
# The same criterion on the product grid of per-axis bandwidths `hs` (a list of d vectors):
# an array of dimensions lengths(hs).
bw_ucv_score_grid <- function(ctx, data, hs) {
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / Reduce(outer, hs)
  spectrum <- bw_context_spectrum(ctx, vapply(hs, min, numeric(1)),
                                  sqrt(2) * vapply(hs, max, numeric(1)))
  all2 <- bw_sum_diag_grid(spectrum, lapply(hs, `*`, sqrt(2)))
  all1 <- bw_sum_diag_grid(spectrum, hs)
  all2 - 2 * (all1 - self) / (1 - sw2)
}
bw_ucv_score_full <- function(ctx, data, H) {
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / sqrt(det(H))
  bw_functional_full(ctx, 2 * H) - 2 * (bw_functional_full(ctx, H) - self) / (1 - sw2)
}

# Smoothed cross-validation pilot in one dimension: g = C n^(-23/45) h^(-2) with C from psi_4
# and psi_8, each estimated at its AMSE pilot from normal-scale psi_6 and psi_10.
bw_scv_pilot_1d <- function(data, ctx) {
  n <- data$n_eff
  sigma <- reference_sd(data$x[, 1], bw_scale_weights(data))
  g1 <- (2 / (7 * n))^(1 / 9) * sqrt(2) * sigma
  g2 <- (2 / (11 * n))^(1 / 13) * sqrt(2) * sigma
  psi6 <- bw_functional(ctx, g1, 6L)
  psi10 <- bw_functional(ctx, g2, 10L)
  if (!(psi6 < 0 && psi10 < 0))
    stop("the data are too sparse to estimate the smoothed cross-validation pilot", call. = FALSE)
  g3 <- (-6 / (sqrt(2 * pi) * psi6 * n))^(1 / 7)
  g4 <- (-210 / (sqrt(2 * pi) * psi10 * n))^(1 / 11)
  psi4 <- bw_functional(ctx, g3, 4L)
  psi8 <- bw_functional(ctx, g4, 8L)
  C <- (441 / (64 * pi))^(1 / 18) * (4 * pi)^(-1 / 5) * psi4^(-2 / 5) * psi8^(-1 / 9)
  function(h) C * n^(-23 / 45) * h^(-2)
}

bw_scv_score_1d <- function(ctx, data, h, pilot) {
  g <- pilot(h)
  bw_context_spectrum(ctx, min(sqrt(h^2 + 2 * g^2), sqrt(2) * g), max(sqrt(2 * h^2 + 2 * g^2)))
  bias <- bw_functional(ctx, sqrt(2 * h^2 + 2 * g^2)) -
    2 * bw_functional(ctx, sqrt(h^2 + 2 * g^2)) + bw_functional(ctx, sqrt(2) * g)
  1 / (2 * sqrt(pi) * data$n_eff * h) + pmax(bias, 0)
}

# ---- Two and three dimensions --------------------------------------------------------------

# Data transformed to unit scale (diagonal selectors) or unit covariance (full selectors):
# x* = (x - mean) A, and a bandwidth matrix H* found for x* is S12 H* S12 for x. With
# `equal` weights the mean and covariance come from colMeans and cov without copies of the
# data; given the columns' extremes, those of x* follow for the diagonal transform. Without
# `copy`, the diagonal transform leaves x as it is and gives the column scales as `unit`
# for bw_context(), whose spectra scale the points on the fly.
# Smallest eigenvalue of the data's correlation matrix the pilots accept.
bw_pilot_min_eigen <- 1e-8
bw_pretransform <- function(x, w, sphere, equal = FALSE, extremes = NULL, copy = TRUE,
                            pilot = FALSE) {
  d <- ncol(x)
  if (equal) {
    centre <- colMeans(x)
    # The diagonal transform only chooses the units the search works in, so its covariance
    # may come from the raw cross-products (a fraction of cov's time) while the means are
    # within 1000 ranges of zero: the cancellation then costs at most about 1e-10 (range /
    # sd)^2 of each variance.
    near <- !sphere && !is.null(extremes) &&
      all(abs(centre) <= 1000 * (extremes[2, ] - extremes[1, ]))
    S <- if (near) (crossprod(x) - nrow(x) * tcrossprod(centre)) / (nrow(x) - 1) else
      stats::cov(x)
  } else {
    centre <- colSums(x * w)
    S <- bw_cov_centred(x - rep(centre, each = nrow(x)), w)
  }
  if (sphere) {
    e <- eigen(S, symmetric = TRUE)
    if (min(e$values) <= 0) stop("x has collinear columns: no full bandwidth matrix exists",
                                 call. = FALSE)
    S12 <- e$vectors %*% diag(sqrt(e$values), d) %*% t(e$vectors)
    A <- e$vectors %*% diag(1 / sqrt(e$values), d) %*% t(e$vectors)
    # Centred before the rotation, so that far-off data keep their precision.
    centred <- x
    for (j in seq_len(d)) centred[, j] <- x[, j] - centre[j]
    xs <- centred %*% A
    extremes <- NULL
  } else {
    scale <- sqrt(diag(S))
    # The pilots of the plug-in and smoothed cross-validation rules are normal-scale
    # estimates from the correlation matrix, which must be invertible.
    if (pilot) {
      ev <- eigen(S / outer(scale, scale), symmetric = TRUE, only.values = TRUE)$values
      if (!(min(ev) > bw_pilot_min_eigen))
        stop(paste("x has (nearly) collinear columns: the pilot of this selector needs",
                   "independent columns; use full = TRUE, which sphers the data, or",
                   "method = \"ucv\""), call. = FALSE)
    }
    S12 <- diag(scale, d)
    xs <- x
    if (copy) for (j in seq_len(d)) xs[, j] <- (x[, j] - centre[j]) / scale[j]
    if (!is.null(extremes)) extremes <- (extremes - rep(centre, each = 2L)) /
      rep(scale, each = 2L)
  }
  # Covariance of x*: the correlation matrix (diagonal) or the identity (sphered).
  cov <- if (sphere) diag(d) else S / outer(scale, scale)
  list(x = xs, S12 = S12, back = function(Hs) S12 %*% Hs %*% S12, extremes = extremes,
       cov = cov, unit = if (!sphere && !copy) scale)
}

# Weighted covariance of centred columns with the unbiased factor 1 / (1 - sum(w^2)), as
# stats::cov.wt gives it (without its copies of the data).
bw_cov_centred <- function(centred, w) crossprod(centred * sqrt(w)) / (1 - sum(w^2))

# Normal-scale functional D^r phi_{2 Sigma}(0) for the normal N(0, Sigma).
bw_psi_normal_multi <- function(r, Sigma) bw_gauss_deriv0(r, 2 * Sigma)

# Scalar pilot g minimising the summed AMSE of all functionals of order `order`
# (psi_{r + 2 e_j} summed over j for every even r): with normal-scale inputs when `psi6` is
# NULL, otherwise with the estimated order-6 functionals (a function of a multi-index).
bw_samse_pilot <- function(Sigma, n, order, psi6 = NULL) {
  d <- ncol(Sigma)
  idx <- bw_multi_indices(d, order)
  even <- idx[apply(idx %% 2L == 0L, 1, all), , drop = FALSE]
  K <- apply(even, 1, bw_gauss_deriv0, Sigma = diag(d))
  psi <- apply(even, 1, function(r) {
    sum(vapply(seq_len(d), function(j) {
      rj <- r
      rj[j] <- rj[j] + 2L
      if (is.null(psi6)) bw_psi_normal_multi(rj, Sigma) else psi6(rj)
    }, numeric(1)))
  })
  B1 <- (2 * order + 2 * d) * sum(K^2)
  B2 <- (order + d - 2) * sum(K * psi)
  B3 <- sum(psi^2)
  gamma1 <- (-B2 + sqrt(B2^2 + 4 * B1 * B3)) / (2 * B1)
  (gamma1 * n)^(-1 / (order + d + 2))
}

# Estimated functionals of order `order` at the pilot G = g^2 I, as a function of a
# multi-index.
bw_psi_table <- function(ctx, d, order, g) {
  idx <- bw_multi_indices(d, order)
  values <- vapply(seq_len(nrow(idx)), function(k)
    bw_functional(ctx, rep(g, d), idx[k, ]), numeric(1))
  keys <- apply(idx, 1, paste, collapse = ",")
  function(r) values[[match(paste(r, collapse = ","), keys)]]
}

# Plug-in for the transformed data (covariance S): order-4 functionals at the SAMSE pilot
# (two stages: the pilot of that pilot from estimated order-6 functionals), then the H* minimising
# AMISE(H) = (4 pi)^(-d/2) |H|^(-1/2) / n + 1/4 sum_{ijkl} H_ij H_kl psi_{e_i+e_j+e_k+e_l}.
bw_plugin_psi4 <- function(ctx, S, n, stages = 2L) {
  d <- ncol(S)
  psi6 <- NULL
  if (stages == 2L) {
    g6 <- bw_samse_pilot(S, n, 6L)
    # One transform for both stages: size it for half the normal-scale order-4 pilot too.
    g4_normal <- bw_samse_pilot(S, n, 4L)
    bw_context_spectrum(ctx, min(g6, g4_normal / 2), max(g6, g4_normal), 6L)
    psi6 <- bw_psi_table(ctx, d, 6L, g6)
  }
  g4 <- bw_samse_pilot(S, n, 4L, psi6)
  bw_psi_table(ctx, d, 4L, g4)
}

bw_amise_multi <- function(psi4, d, n) {
  # The four-index array of order-4 functionals.
  tuples <- as.matrix(expand.grid(rep(list(seq_len(d)), 4)))
  Psi <- array(apply(tuples, 1, function(t) psi4(tabulate(t, d))), rep(d, 4))
  function(H) {
    vH <- as.vector(H)
    bias <- sum(vH * (matrix(Psi, d^2, d^2) %*% vH))
    (4 * pi)^(-d / 2) / (sqrt(det(H)) * n) + bias / 4
  }
}

# Minimise a criterion over diagonal matrices (log standard deviations) or full ones (the
# Cholesky factor with log diagonal), from a start H0. Nelder-Mead copes with the Inf that
# marks bandwidths outside the searched range; one restart from the result guards against a
# collapsed simplex. A relative tolerance of 1e-11 in the criterion puts the minimiser within
# about sqrt(1e-11) ~ 3e-6 relative.
bw_optimise_matrix <- function(criterion, H0, full, reltol = 1e-11) {
  d <- ncol(H0)
  if (!full) {
    unpack <- function(p) diag(exp(2 * p), d)
    start <- log(sqrt(diag(H0)))
  } else {
    lower <- lower.tri(diag(d), diag = TRUE)
    unpack <- function(p) {
      Lm <- matrix(0, d, d)
      Lm[lower] <- p
      diag(Lm) <- exp(diag(Lm))
      Lm %*% t(Lm)
    }
    L0 <- t(chol(H0))
    diag(L0) <- log(diag(L0))
    start <- L0[lower]
  }
  f <- function(p) criterion(unpack(p))
  control <- list(reltol = reltol, maxit = 2000)
  fit <- stats::optim(start, f, method = "Nelder-Mead", control = control)
  fit <- stats::optim(fit$par, f, method = "Nelder-Mead", control = control)
  list(H = unpack(fit$par), value = fit$value)
}

bw_plugin_multi <- function(data, full, stages = 2L) {
  pre <- bw_pretransform(data$x, data$w, sphere = full, equal = identical(data$weighted, FALSE),
                         extremes = data$extremes, copy = FALSE, pilot = TRUE)
  ctx <- bw_context(pre$x, data$w, pre$extremes, pre$unit)
  d <- data$d
  n <- data$n_eff
  psi4 <- bw_plugin_psi4(ctx, pre$cov, n, stages)
  amise <- bw_amise_multi(psi4, d, n)
  H0 <- (4 / (n * (d + 2)))^(2 / (d + 4)) * pre$cov
  if (!full) H0 <- diag(diag(H0), d)
  fit <- bw_optimise_matrix(amise, H0, full)
  list(H = pre$back(fit$H), value = fit$value, Hs = fit$H, pre = pre, amise = amise)
}

# Smoothed cross-validation pilot G = g^2 I for the transformed data (SAMSE rule for SCV with
# a one-stage plug-in matrix in place of the AMISE-optimal one).
bw_scv_pilot_multi <- function(data, pre, ctx) {
  d <- data$d
  n <- data$n_eff
  S <- pre$cov
  inner <- bw_plugin_multi(list(x = pre$x, w = data$w, d = d, n_eff = n, sw2 = data$sw2,
                                weighted = data$weighted), full = TRUE, stages = 1L)
  Hamise <- inner$H
  g6 <- bw_samse_pilot(S, n, 6L)
  psi6 <- bw_psi_table(ctx, d, 6L, g6)
  tuples <- as.matrix(expand.grid(rep(list(seq_len(d)), 6)))
  # vec ordering: first index fastest, matching kronecker products below.
  p6 <- apply(tuples, 1, function(t) psi6(tabulate(t, d)))
  c11 <- 0.25 * drop(p6 %*% (kronecker(kronecker(Hamise, diag(d^4)), Hamise) %*% p6))
  c12 <- 0.75 * (4 * pi)^(-d / 2) *
    sum(as.vector(kronecker(kronecker(Hamise, diag(d)), Hamise)) * p6)
  c22 <- (4 * pi)^(-d) / 64 * (4 * sum(diag(Hamise %*% Hamise)) + (d + 8) * sum(diag(Hamise))^2)
  num <- 2 * (d + 4) * c22
  den <- -(d + 2) * c12 + sqrt((d + 2)^2 * c12^2 + 8 * (d + 4) * c11 * c22)
  (num / (den * n))^(1 / (d + 6))
}

bw_scv_score_multi <- function(ctx, data, h, g) {
  h <- matrix(h, ncol = data$d)
  gg <- matrix(g, nrow(h), data$d)
  bw_context_spectrum(ctx, pmin(apply(sqrt(h^2 + 2 * gg^2), 2, min), sqrt(2) * g),
                      apply(sqrt(2 * h^2 + 2 * gg^2), 2, max))
  bias <- bw_functional(ctx, sqrt(2 * h^2 + 2 * gg^2)) -
    2 * bw_functional(ctx, sqrt(h^2 + 2 * gg^2)) + bw_functional(ctx, sqrt(2) * g * rep(1, data$d))
  (4 * pi)^(-data$d / 2) / (apply(h, 1, prod) * data$n_eff) + pmax(bias, 0)
}
bw_scv_score_grid <- function(ctx, data, hs, g) {
  d <- data$d
  wide <- lapply(hs, function(h) sqrt(2 * h^2 + 2 * g^2))
  narrow <- lapply(hs, function(h) sqrt(h^2 + 2 * g^2))
  spectrum <- bw_context_spectrum(ctx, pmin(vapply(narrow, min, numeric(1)), sqrt(2) * g),
                                  vapply(wide, max, numeric(1)))
  bias <- bw_sum_diag_grid(spectrum, wide) - 2 * bw_sum_diag_grid(spectrum, narrow) +
    bw_functional(ctx, sqrt(2) * g * rep(1, d))
  (4 * pi)^(-d / 2) / (Reduce(outer, hs) * data$n_eff) + pmax(bias, 0)
}
bw_scv_score_full <- function(ctx, data, H, g) {
  d <- data$d
  G <- diag(g^2, d)
  bias <- bw_functional_full(ctx, 2 * H + 2 * G) - 2 * bw_functional_full(ctx, H + 2 * G) +
    bw_functional(ctx, sqrt(2) * g * rep(1, d))
  (4 * pi)^(-d / 2) / (sqrt(det(H)) * data$n_eff) + max(bias, 0)
}

# ---- Search over diagonal bandwidths -------------------------------------------------------

# Minimise a diagonal criterion over the product grid of per-axis bandwidths c href[j], with
# the factors c on a log grid of step `step` over `range` on every axis, all combinations
# scored in one batched call (score_grid(list of per-axis bandwidth vectors) -> array). Its
# diagonal is the criterion along the normal reference ray, kept for plotting. While the
# best point lies on an edge, the factors extend beyond that edge, at most `widen` times and
# as far as the criterion can be computed: twofold the first time, 1.5-fold after that. The
# frequency grid grows like the square of the lower end's factor, so the transform the last
# extension needs dominates the cost, and a finer factor overshoots the minimum by less.
# `ties()` says whether tied points explain a minimum at the lower end. Returns the best
# per-axis bandwidths h with its value, the factors `grid`, the ray's `scores`, and whether
# the best point was left on an edge.
bw_search_product <- function(score_grid, href, range, step, ties = function() FALSE,
                              widen = 6L) {
  d <- length(href)
  factors <- function(lc) lapply(href, function(h) exp(lc) * h)
  lc <- seq(log(range[1]), log(range[2]), by = step)
  values <- score_grid(factors(lc))
  best <- function(values) {
    k <- which.min(values)
    if (!length(k)) stop("the criterion could not be evaluated at any bandwidth", call. = FALSE)
    arrayInd(k, dim(values))
  }
  for (round in seq_len(widen)) {
    k <- best(values)
    low <- any(k == 1L)
    high <- any(k == length(lc))
    if (!low && !high) break
    grow <- ceiling(log(if (round == 1L) 2 else 1.5) / step)
    wider <- c(if (low) lc[1] - step * (grow:1), lc,
               if (high) lc[length(lc)] + step * seq_len(grow))
    more <- tryCatch(score_grid(factors(wider)), error = function(e) NULL)
    if (is.null(more)) break
    lc <- wider
    values <- more
  }
  k <- best(values)
  at_edge <- any(k == 1L | k == length(lc))
  if (at_edge) {
    j <- which(k == 1L | k == length(lc))[1]
    bw_warn_search_end(k[j] == 1L, exp(lc[k[j]]), axis = j, ties = ties)
  }
  list(h = exp(lc[k]) * href, value = values[k], grid = exp(lc),
       scores = values[matrix(seq_along(lc), length(lc), d)], at_edge = at_edge)
}
