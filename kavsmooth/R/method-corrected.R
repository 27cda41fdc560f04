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

# The bound for the plain kernel, over the bandwidth rows. The product kernel is interpolated
# per axis, so with per-axis errors e_j (in peaks of that axis's factor) the product errs by at
# most prod_j (1 + e_j) - 1 peaks (DESIGN.md, "Corrected binning in two and three dimensions").
corrected_bound <- function(kernel, delta, N) {
  d <- length(delta)
  sd <- kernel_axes(kernel, d)$sd
  max(vapply(seq_len(nrow(sd)), function(b)
    prod(1 + vapply(delta / (2 * sd[b, ]), corrected_moment_eps, numeric(1), N = N,
                    powers = 0L)) - 1, numeric(1)))
}

# Weight of the kernel beyond its reach when points may sit half a spacing nearer, per axis.
corrected_tail <- function(kernel, delta, reach) {
  d <- length(delta)
  sd <- apply(kernel_axes(kernel, d)$sd, 2, min)
  u <- delta / (2 * sd)
  sum(2 * exp(-pmax(0, reach - u)^2 / 2))
}

# Chebyshev nodes in [-1/2, 1/2] (offsets in spacings) and the inverse of their Vandermonde
# matrix, whose row k + 1 gives the coefficient of t^k from the values at the nodes.
corrected_nodes <- function(N) cos(pi * (seq_len(N) - 0.5) / N) / 2
corrected_inverse <- function(N) solve(outer(corrected_nodes(N), 0:(N - 1L), `^`))

# Rounding of sum_k t^k A_k, in units of the largest kernel value: the coefficients' size
# times |t|^k <= 2^-k, per axis; N^d terms of products of d such factors.
corrected_rounding <- function(N, d = 1L)
  .Machine$double.eps * N^d * sum(abs(corrected_inverse(N)) * 2^-(0:(N - 1L)))^d

# Whether the method applies: any diagonal kernel in one dimension, any kernel in one
# dimension; in two and three only diagonal bandwidths and local constant fits (the moment
# kernels and a full H are not products of one factor per axis).
corrected_applies <- function(plan)
  plan$d == 1L || plan$d <= 3L && plan$kernel$type == "diagonal" && plan$degree == 0L

# The bound of N terms on a lattice, with the tail, the FFT's and the interpolation's rounding;
# for a local polynomial fit, its moment kernels' bound.
corrected_eps <- function(search, layout, N) {
  plan <- search$plan
  reach <- if (plan$degree > 0L) locpoly_wrap_sd(plan$degree) else reach_sd
  finite_eps(
    if (plan$degree > 0L) locpoly_candidate_eps(plan, "corrected", layout, N) else
      corrected_bound(plan$kernel, layout$delta_int, N) +
        corrected_tail(plan$kernel, layout$delta_int, reach) +
        fft_rounding(layout$P) + corrected_rounding(N, plan$d))
}

# The engine's pass (a fixed cost per point and one per power value written), the data's
# N^d spectra per column, the kernels' (per axis beyond one dimension) and the sums over the
# terms (complex, in R), and the inverse transforms.
corrected_cost <- function(search, layout, N) {
  plan <- search$plan
  n <- search$n
  K <- plan$K
  d <- plan$d
  P <- layout$P
  terms <- N^d
  cells <- prod(as.double(P))
  kernels <- if (d == 1L) fft_cost(P, plan$B * plan$moments * N) else
    sum(vapply(P, function(p) fft_cost(p, plan$B * N), numeric(1)))
  # Power grids beyond a few hundred kilobytes leave the cache.
  far <- cells * terms * K * 8 > 2^19
  (if (d == 1L) unit_costs$engine_point else unit_costs$engine_point_grid) * n +
    (if (far) unit_costs$engine_value_far else unit_costs$engine_value) * n * terms * K +
    fft_cost(P, terms * K + plan$B * plan$moments * K) + kernels +
    unit_costs$arith * 6 * cells * terms * K * plan$B
}

# The grids of N^d power values per column: cells times terms, real and complex.
corrected_fits <- function(search, layout, N) {
  plan <- search$plan
  bytes <- 24 * prod(as.double(layout$P)) * N^plan$d * plan$K
  layout_fits(search, layout, 1) && bytes < search$limit / 2 &&
    prod(as.double(layout$P)) * N^plan$d * plan$K < 2^31 - 1
}

# Per lattice, the fewest terms that meet the target; finer lattices shorten the
# interpolation only while it is long, and pay off only while their transforms cost less than
# the best configuration so far.
corrected_candidates <- function(search, best) {
  plan <- search$plan
  K <- plan$K
  d <- plan$d
  found <- list()
  if (!corrected_applies(plan)) return(found)
  own <- Inf
  previous <- NULL
  for (r in search$refines) {
    layout <- search_layout(search, rep(r, d))
    if (!layout_fits(search, layout, 1)) break
    met <- FALSE
    for (N in 2:12) {
      if (!corrected_fits(search, layout, N)) break
      cost <- corrected_cost(search, layout, N)
      if (!(cost < best)) break
      eps <- corrected_eps(search, layout, N)
      found[[length(found) + 1L]] <- list(method = "corrected", refine = rep(r, d),
                                          msp = NA_integer_, order = N, eps = eps,
                                          cost = cost, layout = layout)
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

# Bins w t^k (and w y t^k) for every power index k (one native pass over the points, read in
# place; t the point's offsets from its node in spacings, axis 1's power fastest) and returns
# their spectra, extents (P..., N^d, columns in the estimator's order).
grid_corrected <- function(plan, x, y, weights, n, extremes = NULL) {
  P <- plan$P
  grids <- engine_bin_powers(x, plan$anchor, plan$delta_int, P, order = plan$order,
                             weights = weights, y = y, window = plan$window)
  dropped <- attr(grids, "dropped")
  if (dropped <= .Machine$integer.max) dropped <- as.integer(dropped)
  columns <- match(plan$estimator$columns, c("w", "wy"))
  count <- length(grids) / length(columns)
  if (!identical(columns, seq_along(columns))) {
    dim(grids) <- c(count, length(columns))
    grids <- grids[, columns]
  }
  attributes(grids) <- NULL
  acc <- fft_batch(grids, P, length(grids) / prod(as.double(P)))
  attr(acc, "dropped") <- dropped
  acc
}

# Convolves the binned columns with the interpolation's coefficient grids and sums over k:
# grids on the output nodes, extents (M..., B, moments, columns).
convolve_corrected <- function(plan, acc) {
  if (plan$d > 1L) return(convolve_corrected_product(plan, acc))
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

# The same for a diagonal kernel in two or three dimensions. Its coefficient grids are tensor
# products: the Kronecker product of the per-axis inverse Vandermonde matrices maps the values
# at the tuples of Chebyshev nodes, products of one factor per axis, to products of the
# per-axis coefficient vectors, and a product's transform is the product of the axes'
# transforms. So only N coefficient vectors per axis are transformed, and the sum over the
# N^d terms is taken one axis at a time: sum over k_1 of the data's spectrum times axis 1's
# factor (recycled along the other axes), then over k_2 times axis 2's, and so on.
convolve_corrected_product <- function(plan, acc) {
  d <- plan$d
  P <- plan$P
  B <- plan$B
  K <- plan$K
  N <- plan$order
  nodes <- corrected_nodes(N)
  inverse <- corrected_inverse(N)
  cells <- prod(P)
  terms <- N^d
  dim(acc) <- c(cells, terms, K)
  inner <- c(1, cumprod(as.double(P)))
  spectra <- complex(cells * B * K)
  for (b in seq_len(B)) {
    factors <- lapply(seq_len(d), function(j) {
      o <- axis_offsets(P[j], plan$delta_int[j], plan$shift[j])
      h <- plan$kernel$h[b, j]
      values <- vapply(nodes, function(t) stats::dnorm((o - t * plan$delta_int[j]) / h) / h,
                       numeric(P[j]))
      dim(values) <- c(P[j], N)
      kdf <- fft_batch(as.vector(values %*% t(inverse)), P[j], N)
      dim(kdf) <- c(P[j], N)
      # Column k as a vector of the first j axes' extent (recycled along the others).
      lapply(seq_len(N), function(k) rep(kdf[, k], each = inner[j]))
    })
    # sum over k_1 .. k_j of the spectra at terms base + .. times the axes' factors.
    contract <- function(j, base, c) {
      total <- 0
      for (k in seq_len(N)) {
        part <- if (j == 1L) acc[, base + k, c] else
          contract(j - 1L, base + (k - 1L) * N^(j - 1L), c)
        total <- total + part * factors[[j]][[k]]
      }
      total
    }
    for (c in seq_len(K))
      spectra[((c - 1L) * B + b - 1L) * cells + seq_len(cells)] <- contract(d, 0L, c)
  }
  crop <- rbind(rep(1L, d), as.integer(plan$Q + 1))
  conv <- Re(kavrino::conv_nd_full(spectra, complex(cells, 1), P, crop, real_only = TRUE,
                                   n_kdf = B * K, n_yft = 1L))
  dim(conv) <- c(plan$Q + 1, B, 1L, K)
  if (any(plan$refine > 1L)) {
    keep <- lapply(seq_len(d), function(j) seq(1L, plan$Q[j] + 1L, by = plan$refine[j]))
    conv <- switch(d - 1L,
      conv[keep[[1]], keep[[2]], , , , drop = FALSE],
      conv[keep[[1]], keep[[2]], keep[[3]], , , , drop = FALSE])
  }
  conv
}
