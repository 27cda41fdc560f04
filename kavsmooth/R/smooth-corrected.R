# Binning with a polynomial correction for each point's offset from its node (1-D).
#
# A point at x = g + t * delta (g its nearest node, t in [-1/2, 1/2]) contributes
# K(o - t * delta) to an output node at offset o from g. As a function of t that is
# replaced by its interpolant at the N Chebyshev nodes t_l of [-1/2, 1/2]:
#   K(o - t * delta) ~ sum_k t^k A_k(o),   A = V^-1 [K(o - t_l * delta)]_l,
# V the Vandermonde matrix of the t_l. So the points are binned N times, with the values
# w * t^k, and binned column k is convolved with A_k: nearest-node binning's cost with an
# error of order (delta / h)^N instead of delta / h.
#
# Error per point, in units of the kernel's peak K(0): Chebyshev interpolation of f on
# [-1, 1] errs by at most 2^(1 - N) max|f^(N)| / N!; here f(tau) = K(o - tau * delta / 2)
# (tau = 2 t), so f^(N) = (delta / 2)^N K^(N) and with u = delta / (2 h) the error is at
# most 2 (u / 2)^N D_N / N!, D_N bounding the N-th derivative of the kernel (moment) in
# units of K(0) and h. By Cramer's inequality
# |He_n(z)| exp(-z^2 / 4) <= 1.086435 sqrt(n!), so |phi^(n)(z)| <= 1.086435 sqrt(n!) phi(0)
# exp(-z^2 / 4). A moment kernel z^a phi(z) has, by Leibniz's rule,
#   D_{N,a} = sum_{i <= min(a, N)} choose(N, i) a! / (a - i)! beta_{a - i} 1.086435
#             sqrt((N - i)!)
# with beta_b = max |z|^b exp(-z^2 / 4) = (2 b / e)^(b / 2).

smooth_cramer <- 1.086435

# Bound of the N-point interpolation per point, in units of K(0), for the moment kernels
# z^a phi(z) of the given powers (0: the kernel itself), with u = delta / (2 h).
smooth_corrected_moment_eps <- function(u, N, powers) {
  beta <- function(b) ifelse(b == 0, 1, (2 * b / exp(1))^(b / 2))
  vapply(as.integer(powers), function(a) {
    i <- 0:min(a, N)
    D <- sum(choose(N, i) * factorial(a) / factorial(a - i) * beta(a - i) * smooth_cramer *
               sqrt(factorial(N - i)))
    2 * (u / 2)^N * D / factorial(N)
  }, numeric(1))
}

# The bound for the plain kernel, over the bandwidth rows.
smooth_bound_corrected <- function(kernel, delta, N)
  smooth_corrected_moment_eps(delta / (2 * min(smooth_kernel_axes(kernel, 1L)$sd)), N, 0L)

# Weight of the kernel beyond its reach when points may sit half a spacing nearer.
smooth_corrected_tail <- function(kernel, delta, reach_sd) {
  u <- delta / (2 * min(smooth_kernel_axes(kernel, 1L)$sd))
  2 * exp(-max(0, reach_sd - u)^2 / 2)
}

# Chebyshev nodes in [-1/2, 1/2] (offsets in spacings) and the inverse of their Vandermonde
# matrix, whose row k + 1 gives the coefficient of t^k from the values at the nodes.
smooth_corrected_nodes <- function(N) cos(pi * (seq_len(N) - 0.5) / N) / 2
smooth_corrected_inverse <- function(N) {
  key <- paste0("vandermonde", N)
  inverse <- smooth_cache[[key]]
  if (is.null(inverse)) {
    inverse <- solve(outer(smooth_corrected_nodes(N), 0:(N - 1L), `^`))
    smooth_cache[[key]] <- inverse
  }
  inverse
}

# Rounding of sum_k t^k A_k, in units of the largest kernel value: the coefficients' size
# times |t|^k <= 2^-k.
smooth_corrected_rounding <- function(N)
  .Machine$double.eps * N * sum(abs(smooth_corrected_inverse(N)) * 2^-(0:(N - 1L)))

# Bins t^k times every gridded column, k = 0 .. N - 1 (t = the point's offset from its node
# in spacings), and returns their spectra, extents (P, N, columns).
smooth_grid_corrected <- function(plan, x, columns, weights, n, extremes = NULL) {
  P <- plan$P
  N <- plan$order
  inv <- 1 / plan$delta_int
  anchor <- plan$anchor
  # Written so that R reuses the temporaries' memory: every fresh vector of n costs more to
  # fault in than the arithmetic. floor(s + 1/2) is the nearest node (round() is slower).
  t <- if (anchor != 0) (x - anchor) * inv else x * inv
  t <- t - floor(t + 0.5)
  dim(t) <- c(n, 1L)
  # Whole node numbers times the routine's own spacing round back to the same nodes.
  knot <- floor((if (anchor != 0) (x - anchor) * inv else x * inv) + 0.5) * (2 * pi / P)
  dim(knot) <- c(n, 1L)
  dropped <- 0
  window <- plan$window[, 1]
  if (is.null(extremes)) extremes <- c(min(x), max(x))
  if (extremes[1] < window[1] || extremes[2] > window[2]) {
    bad <- x < window[1] | x > window[2]
    dropped <- sum(bad)
    keep <- as.double(!bad)
    columns <- lapply(columns, function(v) if (is.null(v)) keep else v * keep)
    if (max(abs(knot)) > 1e6) knot[bad] <- 0
  }
  # One binning call per column: an n x N matrix would be fresh memory on every call, which
  # costs more to fault in than the binning itself.
  K <- length(columns)
  grids <- vector("list", N * K)
  power <- NULL
  for (k in seq_len(N)) {
    if (k == 2L) power <- t else if (k > 2L) power <- power * t
    for (c in seq_len(K)) {
      v <- columns[[c]]
      value <- if (k == 1L) { if (is.null(v)) smooth_ones(n) else matrix(v, n, 1L) } else
        if (is.null(v)) power else v * power
      grids[[(c - 1L) * N + k]] <- kavrino::nufft_binning(knot, value, P)
    }
  }
  rm(power, value, t)
  grids <- unlist(grids, use.names = FALSE)
  acc <- smooth_fft_batch(grids, P, N * K)
  attr(acc, "dropped") <- dropped
  acc
}

# Convolves the binned columns with the interpolation's kernel grids and sums over k:
# grids on the output nodes, extents (M, B, moments, columns).
smooth_convolve_corrected <- function(plan, acc) {
  P <- plan$P
  B <- plan$B
  m <- plan$moments
  K <- plan$K
  N <- plan$order
  nodes <- smooth_corrected_nodes(N)
  inverse <- smooth_corrected_inverse(N)
  offsets <- smooth_kernel_offsets(P, plan$delta_int, plan$shift)
  block <- P * B * m
  shifted <- matrix(0, block, N)
  for (l in seq_len(N)) {
    o <- offsets - nodes[l] * plan$delta_int
    kern <- smooth_kernel_grids(plan, o, seq_len(B))
    if (m > 1L || any(plan$powers != 0L))
      kern <- locpoly_kernel_moments(kern, o, plan$powers, plan$axis_scale)
    shifted[, l] <- kern
  }
  # Column k holds A_k for every bandwidth row and moment.
  coefficients <- shifted %*% t(inverse)
  kdf <- smooth_fft_batch(as.vector(coefficients), P, B * m * N)
  dim(kdf) <- c(block, N)
  dim(acc) <- c(P, N, K)
  spectra <- complex(block * K)
  for (c in seq_len(K)) {
    total <- 0
    for (k in seq_len(N)) total <- total + kdf[, k] * acc[, k, c]
    spectra[(c - 1) * block + seq_len(block)] <- total
  }
  crop <- rbind(1L, as.integer(plan$Q + 1))
  conv <- Re(kavrino::conv_nd_full(spectra, complex(P, 1), P, crop, real_only = TRUE,
                             n_kdf = B * m * K, n_yft = 1L))
  dim(conv) <- c(plan$Q + 1, B, m, K)
  if (plan$refine > 1L) conv <- conv[seq(1L, plan$Q + 1L, by = plan$refine), , , , drop = FALSE]
  conv
}
