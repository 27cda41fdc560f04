# Cross-validation criteria for densities: least-squares (unbiased) and smoothed, for diagonal
# bandwidths (one row or a product grid of per-axis values) and full matrices.

# Least-squares cross-validation, int fhat^2 - 2 / n sum_i fhat[-i](x[i]), for the rows of h
# (B x d standard deviations of a diagonal kernel).
bw_ucv_score <- function(cache, data, h) {
  h <- matrix(h, ncol = data$d)
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / apply(h, 1, prod)
  # One transform sized for both kernels.
  bw_cached_spectrum(cache, apply(h, 2, min), sqrt(2) * apply(h, 2, max))
  all2 <- bw_functional(cache, sqrt(2) * h)
  all1 <- bw_functional(cache, h)
  all2 - 2 * (all1 - self) / (1 - sw2)
}

# The same criterion on the product grid of per-axis bandwidths `hs` (a list of d vectors):
# an array of dimensions lengths(hs).
bw_ucv_score_grid <- function(cache, data, hs) {
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / Reduce(outer, hs)
  spectrum <- bw_cached_spectrum(cache, vapply(hs, min, numeric(1)),
                                 sqrt(2) * vapply(hs, max, numeric(1)))
  all2 <- bw_sum_diag_grid(spectrum, lapply(hs, `*`, sqrt(2)))
  all1 <- bw_sum_diag_grid(spectrum, hs)
  all2 - 2 * (all1 - self) / (1 - sw2)
}

# The same criterion for one full bandwidth matrix H.
bw_ucv_score_full <- function(cache, data, H) {
  sw2 <- data$sw2
  self <- sw2 * (2 * pi)^(-data$d / 2) / sqrt(det(H))
  bw_functional_full(cache, 2 * H) - 2 * (bw_functional_full(cache, H) - self) / (1 - sw2)
}

# Smoothed cross-validation pilot in one dimension: g = C n^(-23/45) h^(-2) with C from psi_4
# and psi_8, each estimated at its AMSE pilot from normal-scale psi_6 and psi_10.
bw_scv_pilot_1d <- function(data, cache) {
  n <- data$n_eff
  sigma <- reference_sd(data$x[, 1], bw_scale_weights(data))
  g1 <- (2 / (7 * n))^(1 / 9) * sqrt(2) * sigma
  g2 <- (2 / (11 * n))^(1 / 13) * sqrt(2) * sigma
  psi6 <- bw_functional(cache, g1, 6L)
  psi10 <- bw_functional(cache, g2, 10L)
  if (!(psi6 < 0 && psi10 < 0))
    stop("the data are too sparse to estimate the smoothed cross-validation pilot", call. = FALSE)
  g3 <- (-6 / (sqrt(2 * pi) * psi6 * n))^(1 / 7)
  g4 <- (-210 / (sqrt(2 * pi) * psi10 * n))^(1 / 11)
  psi4 <- bw_functional(cache, g3, 4L)
  psi8 <- bw_functional(cache, g4, 8L)
  C <- (441 / (64 * pi))^(1 / 18) * (4 * pi)^(-1 / 5) * psi4^(-2 / 5) * psi8^(-1 / 9)
  function(h) C * n^(-23 / 45) * h^(-2)
}

# Smoothed cross-validation in one dimension at the bandwidths h.
bw_scv_score_1d <- function(cache, data, h, pilot) {
  g <- pilot(h)
  bw_cached_spectrum(cache, min(sqrt(h^2 + 2 * g^2), sqrt(2) * g), max(sqrt(2 * h^2 + 2 * g^2)))
  bias <- bw_functional(cache, sqrt(2 * h^2 + 2 * g^2)) -
    2 * bw_functional(cache, sqrt(h^2 + 2 * g^2)) + bw_functional(cache, sqrt(2) * g)
  1 / (2 * sqrt(pi) * data$n_eff * h) + pmax(bias, 0)
}

# Smoothed cross-validation pilot G = g^2 I for the standardised data (SAMSE rule for SCV with
# a one-stage plug-in matrix in place of the AMISE-optimal one).
bw_scv_pilot_multi <- function(data, std, cache) {
  d <- data$d
  n <- data$n_eff
  S <- std$cov
  inner <- bw_plugin_multi(list(x = std$x, w = data$w, d = d, n_eff = n, sw2 = data$sw2,
                                weighted = data$weighted), full = TRUE, stages = 1L)
  Hamise <- inner$H
  g6 <- bw_samse_pilot(S, n, 6L)
  psi6 <- bw_psi_table(cache, d, 6L, g6)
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

# Smoothed cross-validation with pilot G = g^2 I for rows of per-axis bandwidths h, for their
# product grid (a list of per-axis vectors) and for one full matrix H.
bw_scv_score_multi <- function(cache, data, h, g) {
  h <- matrix(h, ncol = data$d)
  gg <- matrix(g, nrow(h), data$d)
  bw_cached_spectrum(cache, pmin(apply(sqrt(h^2 + 2 * gg^2), 2, min), sqrt(2) * g),
                     apply(sqrt(2 * h^2 + 2 * gg^2), 2, max))
  bias <- bw_functional(cache, sqrt(2 * h^2 + 2 * gg^2)) -
    2 * bw_functional(cache, sqrt(h^2 + 2 * gg^2)) +
    bw_functional(cache, sqrt(2) * g * rep(1, data$d))
  (4 * pi)^(-data$d / 2) / (apply(h, 1, prod) * data$n_eff) + pmax(bias, 0)
}

bw_scv_score_grid <- function(cache, data, hs, g) {
  d <- data$d
  wide <- lapply(hs, function(h) sqrt(2 * h^2 + 2 * g^2))
  narrow <- lapply(hs, function(h) sqrt(h^2 + 2 * g^2))
  spectrum <- bw_cached_spectrum(cache, pmin(vapply(narrow, min, numeric(1)), sqrt(2) * g),
                                 vapply(wide, max, numeric(1)))
  bias <- bw_sum_diag_grid(spectrum, wide) - 2 * bw_sum_diag_grid(spectrum, narrow) +
    bw_functional(cache, sqrt(2) * g * rep(1, d))
  (4 * pi)^(-d / 2) / (Reduce(outer, hs) * data$n_eff) + pmax(bias, 0)
}

bw_scv_score_full <- function(cache, data, H, g) {
  d <- data$d
  G <- diag(g^2, d)
  bias <- bw_functional_full(cache, 2 * H + 2 * G) -
    2 * bw_functional_full(cache, H + 2 * G) + bw_functional(cache, sqrt(2) * g * rep(1, d))
  (4 * pi)^(-d / 2) / (sqrt(det(H)) * data$n_eff) + max(bias, 0)
}
