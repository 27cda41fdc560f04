# Density functionals for the selectors: a cache that keeps one spectrum while the criteria ask
# for Gaussians it covers, the functionals psi_r read off it, and the Gaussian's derivatives at
# zero that the normal-scale rules need.

# A spectrum cache: recomputed only when a criterion needs narrower or wider Gaussians than
# the current one covers. With `unit` (one scale per axis), the criteria are those of the data
# x / unit (see bw_spectrum), and `extremes` are those of x / unit.
bw_spectrum_cache <- function(x, w, extremes = NULL, unit = NULL) {
  cache <- new.env(parent = emptyenv())
  cache$x <- x
  cache$w <- w
  cache$extremes <- extremes
  cache$unit <- unit
  cache
}

bw_cached_spectrum <- function(cache, sigma_min, sigma_max, rmax = 0L) {
  d <- ncol(cache$x)
  sigma_min <- rep_len(sigma_min, d)
  sigma_max <- rep_len(sigma_max, d)
  s <- cache$spectrum
  if (is.null(s) || any(sigma_min < cache$sigma_min) || any(sigma_max > cache$sigma_max) ||
      rmax > cache$rmax) {
    # The search grid asks for its whole range at once, and refinement stays inside it.
    cache$sigma_min <- if (is.null(s)) sigma_min else pmin(cache$sigma_min, sigma_min)
    cache$sigma_max <- if (is.null(s)) sigma_max else pmax(cache$sigma_max, sigma_max)
    cache$rmax <- max(rmax, if (is.null(s)) 0L else cache$rmax)
    cache$spectrum <- bw_spectrum(cache$x, cache$w, cache$sigma_min, cache$sigma_max,
                                  cache$rmax, cache$extremes, cache$unit)
  }
  cache$spectrum
}

# Whether the spectrum for this range fits in memory (it is then kept in the cache).
bw_spectrum_fits <- function(cache, sigma_min, sigma_max) {
  tryCatch({
    bw_cached_spectrum(cache, sigma_min, sigma_max)
    TRUE
  }, error = function(e) FALSE)
}

# sum_{i,j} w_i w_j D^r phi(x_i - x_j) for Gaussians with standard deviations `sd` (B x d).
bw_functional <- function(cache, sd, r = rep(0L, ncol(cache$x))) {
  sd <- matrix(sd, ncol = ncol(cache$x))
  spectrum <- if (nrow(sd) == 1L) bw_cached_spectrum(cache, sd, sd, sum(r)) else
    bw_cached_spectrum(cache, apply(sd, 2, min), apply(sd, 2, max), sum(r))
  bw_sum_diag(spectrum, sd, r)
}

bw_functional_full <- function(cache, Sigma, r = rep(0L, ncol(cache$x))) {
  sd <- sqrt(diag(Sigma))
  # The smallest spread along any direction decides how far the frequencies must reach.
  smin <- sqrt(min(eigen(Sigma, symmetric = TRUE, only.values = TRUE)$values))
  spectrum <- bw_cached_spectrum(cache, rep(smin, length(sd)), sd, sum(r))
  bw_sum_full(spectrum, Sigma, r)
}

# D^r phi_Sigma(0) for a multi-index r: (2 pi)^(-d/2) |Sigma|^(-1/2) (-1)^(|r|/2) E[Z^r] with
# Z ~ N(0, Sigma^-1), the moment by Isserlis' theorem.
bw_gauss_deriv_at_zero <- function(r, Sigma) {
  d <- length(r)
  if (sum(r) %% 2L == 1L) return(0)
  C <- solve(Sigma)
  idx <- rep(seq_len(d), r)
  moment <- function(ix) {
    if (!length(ix)) return(1)
    first <- ix[1]
    rest <- ix[-1]
    total <- 0
    for (k in seq_along(rest)) total <- total + C[first, rest[k]] * moment(rest[-k])
    total
  }
  (2 * pi)^(-d / 2) / sqrt(det(Sigma)) * (-1)^(sum(r) / 2) * moment(idx)
}

# All multi-indices of d components with total order m, as rows.
bw_multi_indices <- function(d, m) {
  if (d == 1L) return(matrix(m, 1L, 1L))
  rows <- lapply(m:0, function(a) cbind(a, bw_multi_indices(d - 1L, m - a)))
  unname(do.call(rbind, rows))
}

# Normal-scale value of the 1-D functional psi_r = int f^(r) f for a normal with sd sigma.
bw_psi_normal <- function(r, sigma) {
  (-1)^(r / 2) * factorial(r) / ((2 * sigma)^(r + 1) * factorial(r / 2) * sqrt(pi))
}

# Normal-scale functional D^r phi_{2 Sigma}(0) for the normal N(0, Sigma).
bw_psi_normal_multi <- function(r, Sigma) bw_gauss_deriv_at_zero(r, 2 * Sigma)
