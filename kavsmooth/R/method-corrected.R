# Nearest-node binning corrected by a polynomial in each point's offset from its node (1-D):
# the kernel at offset o - t * delta is interpolated in t at N Chebyshev points of the
# half-spacing, the points are binned N times with the values w * t^k, and binned column k is
# convolved with the interpolant's coefficient grid A_k. The error falls like
# (delta / h)^N (DESIGN.md, "Corrected binning"); the fit's `order` is N.

# Cramer's inequality: |He_n(z)| exp(-z^2 / 4) <= 1.086435 sqrt(n!).
cramer_constant <- 1.086435

# Bound of the N-point interpolation per point, in kernel peaks, for the moment kernels
# z^a phi(z) of the given powers (0: the kernel itself), with u = delta / (2 h).
corrected_moment_eps <- function(u, N, powers) {
  beta <- function(b) ifelse(b == 0, 1, (2 * b / exp(1))^(b / 2))
  vapply(as.integer(powers), function(a) {
    i <- 0:min(a, N)
    D <- sum(choose(N, i) * factorial(a) / factorial(a - i) * beta(a - i) * cramer_constant *
               sqrt(factorial(N - i)))
    2 * (u / 2)^N * D / factorial(N)
  }, numeric(1))
}

# The bound for the plain kernel, over the bandwidth rows.
corrected_bound <- function(kernel, delta, N)
  corrected_moment_eps(delta / (2 * min(kernel_axes(kernel, 1L)$sd)), N, 0L)

# Weight of the kernel beyond its reach when points may sit half a spacing nearer.
corrected_tail <- function(kernel, delta, reach) {
  u <- delta / (2 * min(kernel_axes(kernel, 1L)$sd))
  2 * exp(-max(0, reach - u)^2 / 2)
}

# Chebyshev nodes in [-1/2, 1/2] (offsets in spacings) and the inverse of their Vandermonde
# matrix, whose row k + 1 gives the coefficient of t^k from the values at the nodes.
corrected_nodes <- function(N) cos(pi * (seq_len(N) - 0.5) / N) / 2
corrected_inverse <- function(N) solve(outer(corrected_nodes(N), 0:(N - 1L), `^`))

# Rounding of sum_k t^k A_k, in units of the largest kernel value: the coefficients' size
# times |t|^k <= 2^-k.
corrected_rounding <- function(N)
  .Machine$double.eps * N * sum(abs(corrected_inverse(N)) * 2^-(0:(N - 1L)))

# The bound of N terms on a lattice, with the tail, the FFT's and the interpolation's rounding;
# for a local polynomial fit, its moment kernels' bound.
corrected_eps <- function(search, layout, N) {
  plan <- search$plan
  reach <- if (plan$degree > 0L) locpoly_wrap_sd(plan$degree) else reach_sd
  finite_eps(
    if (plan$degree > 0L) locpoly_candidate_eps(plan, "corrected", layout, N) else
      corrected_bound(plan$kernel, layout$delta_int, N) +
        corrected_tail(plan$kernel, layout$delta_int, reach) +
        fft_rounding(layout$P) + corrected_rounding(N))
}

corrected_cost <- function(search, layout, N) {
  plan <- search$plan
  n <- search$n
  K <- plan$K
  unit_costs$arith * n * (4 + N * K) + unit_costs$point * n * K * N +
    fft_cost(layout$P, plan$B * plan$moments * N + K * N + plan$B * plan$moments * K)
}

# Per lattice, the fewest terms that meet the target; finer lattices shorten the
# interpolation only while it is long, and pay off only while their transforms cost less than
# the best configuration so far.
corrected_candidates <- function(search, best) {
  plan <- search$plan
  n <- search$n
  K <- plan$K
  found <- list()
  own <- Inf
  previous <- NULL
  for (r in search$refines) {
    layout <- search_layout(search, r)
    if (!layout_fits(search, layout, 1)) break
    met <- FALSE
    for (N in 2:12) {
      # The binned values: n x N per gridded column, next to the angles.
      if (8 * n * (N * K + 2) > search$limit / 2) break
      cost <- corrected_cost(search, layout, N)
      if (!(cost < best)) break
      eps <- corrected_eps(search, layout, N)
      found[[length(found) + 1L]] <- list(method = "corrected", refine = r, msp = NA_integer_,
                                          order = N, eps = eps, cost = cost, layout = layout)
      if (eps <= search$target) {
        best <- min(best, cost)
        own <- min(own, cost)
        met <- TRUE
        break
      }
    }
    if (met && (N <= 3L || identical(N, previous))) break
    if (met) previous <- N
    if (fft_cost(layout$P * 2, 2 * K + plan$B * plan$moments) > own) break
  }
  found
}

# Bins t^k times every gridded column, k = 0 .. N - 1 (t the point's offset from its node in
# spacings), and returns their spectra, extents (P, N, columns).
grid_corrected <- function(plan, x, y, weights, n, extremes = NULL) {
  columns <- gridded_columns(plan, weights, y)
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
      value <- if (k == 1L) { if (is.null(v)) matrix(1, n, 1L) else matrix(v, n, 1L) } else
        if (is.null(v)) power else v * power
      grids[[(c - 1L) * N + k]] <- kavrino::nufft_binning(knot, value, P)
    }
  }
  rm(power, value, t)
  grids <- unlist(grids, use.names = FALSE)
  acc <- fft_batch(grids, P, N * K)
  attr(acc, "dropped") <- dropped
  acc
}

# Convolves the binned columns with the interpolation's coefficient grids and sums over k:
# grids on the output nodes, extents (M, B, moments, columns).
convolve_corrected <- function(plan, acc) {
  P <- plan$P
  B <- plan$B
  m <- plan$moments
  K <- plan$K
  N <- plan$order
  nodes <- corrected_nodes(N)
  inverse <- corrected_inverse(N)
  offsets <- kernel_offsets(P, plan$delta_int, plan$shift)
  block <- P * B * m
  shifted <- matrix(0, block, N)
  for (l in seq_len(N)) {
    o <- offsets - nodes[l] * plan$delta_int
    kern <- kernel_grids(plan, o, seq_len(B))
    if (m > 1L || any(plan$powers != 0L))
      kern <- locpoly_kernel_moments(kern, o, plan$powers, plan$axis_scale)
    shifted[, l] <- kern
  }
  # Column k holds A_k for every bandwidth row and moment.
  coefficients <- shifted %*% t(inverse)
  kdf <- fft_batch(as.vector(coefficients), P, B * m * N)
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
