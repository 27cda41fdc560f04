# Gaussian type-1 gridding of the exact positions (kavrino's type-1 transform, through
# toolkit-type1.R) on a lattice of the output grid, with a spreading half-width `msp` and only
# the `modes` lowest frequencies per axis that the bound needs.

# Per-point bound of type-1 gridding with half-width msp on spacing delta (P nodes per axis):
# the Riemann sum of the spreading, its cut at msp nodes and the residual kernel's spectrum
# beyond the grid (DESIGN.md, "Type-1 gridding").
nufft_bound <- function(kernel, d, delta, P, msp) {
  R <- type1_ratio(msp)
  var_fine <- type1_spread_variance(msp)
  rho2 <- var_fine * (delta / R)^2
  tail <- nufft_spread_tail(msp)
  poisson <- function(mu) {
    k <- 1:4
    (1 + 2 * sum(exp(-2 * pi^2 * k^2 * mu)))^d - 1
  }
  period <- P * delta
  F <- floor(P / 2)
  fine <- diag(R / delta, d)
  worst <- 0
  for (b in seq_len(kernel$B)) {
    H <- if (kernel$type == "diagonal") diag(kernel$h[b, ]^2, d) else
      matrix(kernel$H[, , b], d, d)
    Hr <- H - diag(rho2, d)
    # Residual variances per axis: exact for a diagonal kernel; for a full one the smallest
    # eigenvalue in node units bounds the quadratic form from below.
    if (kernel$type == "diagonal") {
      hr2 <- diag(Hr)
      if (any(hr2 <= 0)) return(Inf)
      sp <- rho2 * hr2 / diag(H)
      peak_ratio <- sqrt(prod(diag(H) / hr2))
      mu <- min(sp * (R / delta)^2)
    } else {
      unit <- diag(1 / delta, d)
      lam <- min(eigen(unit %*% Hr %*% unit, symmetric = TRUE, only.values = TRUE)$values)
      if (!(lam > 0)) return(Inf)
      hr2 <- lam * delta^2
      Sp <- solve(solve(diag(rho2, d)) + solve(Hr))
      peak_ratio <- sqrt(det(H) / det(Hr))
      mu <- min(eigen(fine %*% Sp %*% fine, symmetric = TRUE, only.values = TRUE)$values)
    }
    # The residual spectrum's tail beyond P / 2 per axis, times its total mass on the others.
    alpha <- 2 * pi^2 * hr2 / period^2
    cut <- 2 * (2 / period) * exp(-alpha * F^2) * (1 + 1 / (2 * alpha * F))
    mass <- 1 / sqrt(2 * pi * hr2) + 1 / period
    inv_peak <- (2 * pi)^(d / 2) * if (kernel$type == "diagonal") prod(kernel$h[b, ]) else
      sqrt(det(H))
    cut_total <- sum(vapply(seq_len(d), function(j) cut[j] * prod(mass[-j]), numeric(1)))
    eps <- poisson(mu) + peak_ratio * ((1 + tail)^d - 1) + inv_peak * cut_total
    worst <- max(worst, eps)
  }
  worst
}

# Weight of the spreading Gaussian beyond msp + 1/2 fine nodes (both sides, per axis).
nufft_spread_tail <- function(msp) {
  var_fine <- type1_spread_variance(msp)
  sigma <- sqrt(var_fine)
  a <- msp + 0.5
  2 * stats::dnorm(a / sigma) / sigma / (1 - exp(-a / var_fine))
}

# The bound of L frequencies per axis on a lattice's period, with the kernel's tail and the
# rounding; for a local polynomial fit, its moment kernels' bound.
nufft_eps <- function(search, layout, msp, L) {
  plan <- search$plan
  P <- layout$P
  period <- P * layout$delta_int
  if (plan$degree > 0L)
    locpoly_candidate_eps(plan, "nufft", list(delta_int = period / L, P = L), msp) +
      fft_rounding(P) else
    nufft_bound(plan$kernel, plan$d, period / L, L, msp) + 2 * reach_tail +
      fft_rounding(L * type1_ratio(msp)) + fft_rounding(P)
}

# Frequencies per axis: the fewest (fast transform sizes, at most the lattice's) whose bound
# meets the target, by bisection on a common fraction of the lattice's extents, or all of
# them when even those miss it.
nufft_modes <- function(search, layout, msp) {
  P <- layout$P
  target <- search$target
  # Transform sizes are few, so the bisection meets most of them more than once.
  seen <- new.env(parent = emptyenv())
  bound <- function(L) {
    key <- paste(L, collapse = "x")
    if (is.null(seen[[key]])) seen[[key]] <- nufft_eps(search, layout, msp, L)
    seen[[key]]
  }
  modes_at <- function(share) pmin(P, vapply(ceiling(P * share), fft_size, numeric(1)))
  full <- bound(P)
  if (!(full <= target)) return(list(L = P, eps = full))
  lo <- 0
  hi <- 1
  for (step in 1:8) {
    mid <- (lo + hi) / 2
    if (bound(modes_at(mid)) <= target) hi <- mid else lo <- mid
  }
  L <- modes_at(hi)
  list(L = L, eps = if (all(L == P)) full else bound(L))
}

# Cost of spreading and of the kernel transforms; with `L`, also the type-1 transform of L
# frequencies per axis.
nufft_cost <- function(search, layout, msp, L = NULL) {
  plan <- search$plan
  n <- search$n
  K <- plan$K
  cost <- unit_costs$nufft_point * n * plan$d +
    unit_costs$exp * n * (2 * msp + 1)^plan$d * max(1, K / 2) +
    unit_costs$arith * n * (K > 1L) * K + fft_cost(layout$P, search$spectra)
  if (is.null(L)) cost else cost + fft_cost(L * type1_ratio(msp), K)
}

# Per lattice, the narrowest half-width that meets the target; finer lattices while they
# shorten it and their transforms cost less than the best configuration so far.
nufft_candidates <- function(search, best) {
  plan <- search$plan
  d <- plan$d
  target <- search$target
  found <- list()
  own <- Inf
  previous <- NULL
  # Half-widths whose spreading cut alone exceeds the target cannot meet it on any grid (a
  # local polynomial fit's bound holds at least the cut on one axis).
  cut <- vapply(1:12, function(msp) {
    tail <- nufft_spread_tail(msp)
    if (plan$degree > 0L) tail else (1 + tail)^d - 1
  }, numeric(1))
  first <- if (any(cut <= target)) which(cut <= target)[1] else 12L
  for (r in search$refines) {
    layout <- search_layout(search, rep(r, d))
    if (!layout_fits(search, layout, 1)) break
    if (!(nufft_cost(search, layout, first) < best)) break
    met <- NULL
    for (msp in first:12) {
      if (!(nufft_cost(search, layout, msp) < best)) break
      modes <- nufft_modes(search, layout, msp)
      if (!layout_fits(search, layout, type1_ratio(msp)^d * prod(modes$L / layout$P))) next
      eps <- finite_eps(modes$eps + search$shape)
      cost <- nufft_cost(search, layout, msp, modes$L)
      found[[length(found) + 1L]] <- list(method = "nufft", refine = rep(r, d), msp = msp,
                                          modes = modes$L, eps = eps, cost = cost,
                                          layout = layout)
      # A wider stencil costs more and only helps while the bound is above the target.
      if (eps <= target) {
        best <- min(best, cost)
        own <- min(own, cost)
        met <- msp
        break
      }
    }
    if (fft_cost(layout$P * 2, 1) > own) break
    if (!is.null(met)) {
      if (identical(met, previous)) break
      previous <- met
    }
  }
  found
}

# Without a tolerance: half-width 10 (twofold oversampling) on the output spacing.
nufft_basic <- function(plan, info) {
  plan$msp <- 10L
  plan$eps <- nufft_bound(plan$kernel, plan$d, plan$delta_int, plan$P, 10L)
  plan
}

# The data's Fourier coefficients from their exact positions, deconvolved and in DFT order,
# scaled to sums over the points (so that chunks add); frequencies beyond the plan's `modes`
# stay zero.
grid_nufft <- function(plan, x, y, weights, n, extremes = NULL) {
  angles <- lattice_angles(plan, x, n, weights, extremes)
  columns <- gridded_columns(plan, angles$w, y)
  knot <- angles$knot
  P <- plan$P
  L <- if (is.null(plan$modes)) P else plan$modes
  msp <- plan$msp
  # One allocation for the n x K values: c() writes the columns once, dim<- keeps them.
  w <- if (length(columns) == 1L) column_matrix(columns[[1]], n) else {
    w <- do.call(c, lapply(columns, function(v) if (is.null(v)) rep(1, n) else v))
    dim(w) <- c(n, length(columns))
    w
  }
  coef <- type1_transform(knot, w, as.integer(L), msp)
  rm(w)
  # Position m of the centred block holds frequency f; it goes to DFT index f mod P.
  index <- lapply(seq_along(P), function(j) type1_frequencies(L[j], msp) %% P[j] + 1L)
  coef <- coef * type1_deconvolution(L, msp, scale = n)
  out <- array(0i, c(P, length(columns)))
  switch(length(P),
    out[index[[1]], ] <- coef,
    out[index[[1]], index[[2]], ] <- coef,
    out[index[[1]], index[[2]], index[[3]], ] <- coef)
  attr(out, "dropped") <- angles$dropped
  out
}
