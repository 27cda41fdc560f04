# Plug-in rules for densities: the two-stage direct plug-in and solve-the-equation in one
# dimension, and the multivariate plug-in with a scalar SAMSE pilot.

# Two-stage direct plug-in: psi_6 at its normal-scale AMSE pilot, psi_4 at the pilot from
# psi_6, then the AMISE-optimal h.
bw_plugin_1d <- function(data, cache) {
  n <- data$n_eff
  s <- reference_scale(data$x[, 1], bw_scale_weights(data))
  g6 <- (-2 * bw_gauss_deriv_at_zero(6L, matrix(1)) / (bw_psi_normal(8, s) * n))^(1 / 9)
  # One transform for both stages: size it for half the normal-scale psi_4 pilot.
  g4_normal <- (-2 * bw_gauss_deriv_at_zero(4L, matrix(1)) / (bw_psi_normal(6, s) * n))^(1 / 7)
  bw_cached_spectrum(cache, min(g6, g4_normal / 2), g6, 6L)
  psi6 <- bw_functional(cache, g6, 6L)
  if (!(psi6 < 0)) stop("the data are too sparse to estimate the plug-in bandwidth", call. = FALSE)
  g4 <- (-2 * bw_gauss_deriv_at_zero(4L, matrix(1)) / (psi6 * n))^(1 / 7)
  psi4 <- bw_functional(cache, g4, 4L)
  h <- (1 / (2 * sqrt(pi) * psi4 * n))^(1 / 5)
  amise <- function(h) 1 / (2 * sqrt(pi) * n * h) + h^4 * psi4 / 4
  list(H = matrix(h^2), value = amise(h), score = amise)
}

# Solve-the-equation: h = (R(K) / (n psi_4(g(h))))^(1/5) with the pilot g(h) tied to h through
# the normal-scale ratio of psi_4 and psi_6.
bw_ste_1d <- function(data, cache, interval = NULL) {
  n <- data$n_eff
  s <- reference_scale(data$x[, 1], bw_scale_weights(data))
  a <- 1.24 * s * n^(-1 / 7)
  b <- 1.23 * s * n^(-1 / 9)
  bw_cached_spectrum(cache, a / 4, max(a, b), 6L)
  td <- -bw_functional(cache, b, 6L)
  if (!(td > 0)) stop("the data are too sparse to solve for the bandwidth", call. = FALSE)
  alpha2 <- 1.357 * (bw_functional(cache, a, 4L) / td)^(1 / 7)
  c1 <- 1 / (2 * sqrt(pi) * n)
  residual <- function(h) {
    psi4 <- bw_functional(cache, matrix(alpha2 * h^(5 / 7)), 4L)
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

# Scalar pilot g minimising the summed AMSE of all functionals of order `order`
# (psi_{r + 2 e_j} summed over j for every even r): with normal-scale inputs when `psi6` is
# NULL, otherwise with the estimated order-6 functionals (a function of a multi-index).
bw_samse_pilot <- function(Sigma, n, order, psi6 = NULL) {
  d <- ncol(Sigma)
  idx <- bw_multi_indices(d, order)
  even <- idx[apply(idx %% 2L == 0L, 1, all), , drop = FALSE]
  K <- apply(even, 1, bw_gauss_deriv_at_zero, Sigma = diag(d))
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
bw_psi_table <- function(cache, d, order, g) {
  idx <- bw_multi_indices(d, order)
  values <- vapply(seq_len(nrow(idx)), function(k)
    bw_functional(cache, rep(g, d), idx[k, ]), numeric(1))
  keys <- apply(idx, 1, paste, collapse = ",")
  function(r) values[[match(paste(r, collapse = ","), keys)]]
}

# Plug-in for the transformed data (covariance S): order-4 functionals at the SAMSE pilot
# (two stages: the pilot of that pilot from estimated order-6 functionals), then the H* minimising
# AMISE(H) = (4 pi)^(-d/2) |H|^(-1/2) / n + 1/4 sum_{ijkl} H_ij H_kl psi_{e_i+e_j+e_k+e_l}.
bw_plugin_psi4 <- function(cache, S, n, stages = 2L) {
  d <- ncol(S)
  psi6 <- NULL
  if (stages == 2L) {
    g6 <- bw_samse_pilot(S, n, 6L)
    # One transform for both stages: size it for half the normal-scale order-4 pilot too.
    g4_normal <- bw_samse_pilot(S, n, 4L)
    bw_cached_spectrum(cache, min(g6, g4_normal / 2), max(g6, g4_normal), 6L)
    psi6 <- bw_psi_table(cache, d, 6L, g6)
  }
  g4 <- bw_samse_pilot(S, n, 4L, psi6)
  bw_psi_table(cache, d, 4L, g4)
}

# AMISE(H) of the standardised data as a function of H, from the order-4 functionals.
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

# The multivariate plug-in on standardised data: H for x, and for the callers the AMISE of the
# standardised data (`amise`, `value`), its minimiser `Hs` and the standardisation `std`.
bw_plugin_multi <- function(data, full, stages = 2L) {
  std <- bw_standardise(data$x, data$w, sphere = full, equal = identical(data$weighted, FALSE),
                        extremes = data$extremes, copy = FALSE, pilot = TRUE)
  cache <- bw_spectrum_cache(std$x, data$w, std$extremes, std$unit)
  d <- data$d
  n <- data$n_eff
  psi4 <- bw_plugin_psi4(cache, std$cov, n, stages)
  amise <- bw_amise_multi(psi4, d, n)
  H0 <- (4 / (n * (d + 2)))^(2 / (d + 4)) * std$cov
  if (!full) H0 <- diag(diag(H0), d)
  fit <- bw_optimise_matrix(amise, H0, full)
  list(H = std$back(fit$H), value = fit$value, Hs = fit$H, std = std, amise = amise)
}
