# Accuracy: error bounds of the gridding methods and the choice of method and parameters.
#
# Every bound below is a per-point bound eps: one point of weight w changes the estimate at
# any node by at most eps * w * K(0) beyond the exact kernel value, K(0) being the kernel's
# peak (its value at offset 0). Summed over the points and divided by the weight sum, the
# density at every node is within eps * K(0) of the exact one.

# Kernel reach in standard deviations: a point farther than this from a node adds less than
# exp(-8.6^2 / 2) < 1e-16 of the kernel's peak there, so the periodic grid is padded by it
# (no wrap-around) and points beyond it are left out.
smooth_reach_sd <- 8.6
# Default output margin in bandwidths beyond the data range.
smooth_range_sd <- 4

# Default tolerance relative to the estimate's maximum.
smooth_default_tol <- 1e-6
# Weight of the kernel beyond its reach (wrap-around images and points left out).
smooth_reach_tail <- exp(-smooth_reach_sd^2 / 2)
# Rounding of the FFT convolution, per log2 of the grid's cell count, in kernel peaks.
smooth_round_unit <- 10 * .Machine$double.eps
# The regression guarantee holds where the density of x is at least this share of its peak.
smooth_regression_floor <- 1e-3

# Per-row standard deviations along each axis (B x d) and the inverse-covariance diagonal
# sqrt((H^-1)_jj), which bounds the kernel's slope along axis j.
smooth_kernel_axes <- function(kernel, d) {
  if (kernel$type == "diagonal") {
    h <- unname(kernel$h)
    return(list(sd = h, slope = 1 / h))
  }
  B <- kernel$B
  sd <- slope <- matrix(0, B, d)
  for (b in seq_len(B)) {
    H <- matrix(kernel$H[, , b], d, d)
    sd[b, ] <- sqrt(diag(H))
    slope[b, ] <- sqrt(diag(solve(H)))
  }
  list(sd = sd, slope = slope)
}

# Nearest-node binning on spacing delta: a coordinate moves by at most delta / 2, and the
# kernel's slope along axis j is at most K(0) exp(-1/2) sqrt((H^-1)_jj).
smooth_bound_binning <- function(kernel, d, delta) {
  axes <- smooth_kernel_axes(kernel, d)
  max(exp(-0.5) * (axes$slope %*% (delta / 2)))
}

# Exact kernel sums over a stencil of S nodes each side of a point's nearest output node:
# a point farther than (S + 1/2) spacings on axis j adds at most exp(-u_j^2 / (2 H_jj)).
smooth_bound_direct <- function(kernel, d, delta, S) {
  axes <- smooth_kernel_axes(kernel, d)
  z <- (S + 0.5) * delta / t(axes$sd)
  max(exp(-z^2 / 2))
}

# Rounding of direct kernel sums per point, in kernel peaks: a kernel value is within a few
# units of rounding, and a node's sum adds the points binned at one node (at most n) and one
# grid per stencil node S (0 for sums point by point); recursive summation of k terms errs by
# at most k u times the sum of their magnitudes (u = eps / 2), and those sum to at most the
# weights times the peak. For a density every term is non-negative, so the magnitudes at a
# node sum to the exact value there: relative to the estimate's maximum the rounding is then
# at most this many units, whatever the kernel's peak (smooth_achieved() adds it so; the plan
# aims with it times the a priori share).
smooth_direct_rounding <- function(n, S)
  .Machine$double.eps * (4 + (n + prod(2 * as.double(S) + 1)) / 2)

# Rounding of kernel values from a full bandwidth matrix, per point in kernel peaks: H^-1,
# det(H) and the quadratic form z' H^-1 z carry relative errors of a few units of rounding
# times the condition number kappa of H (offsets rounded to u |z| move the form by up to
# 2 u q sqrt(kappa)); the kernel errs by its value times half the error of the form plus that
# of the peak, and q exp(-q / 2) / 2 <= 1 / e. Diagonal bandwidths sum positive terms: no
# such growth.
smooth_kernel_rounding <- function(kernel, d) {
  if (kernel$type == "diagonal") return(0)
  kappa <- vapply(seq_len(kernel$B), function(b) {
    ev <- eigen(matrix(kernel$H[, , b], d, d), symmetric = TRUE, only.values = TRUE)$values
    max(ev) / min(ev)
  }, numeric(1))
  2 * d * .Machine$double.eps * max(kappa)
}

# Gaussian type-1 gridding with half-width msp on spacing delta (P nodes per axis).
#
# The routine spreads each point with a Gaussian of variance rho^2 (rho in data units, set by
# msp and the oversampling ratio R) on a grid R times finer, keeps the central P frequencies,
# and the spectrum is divided by the Gaussian's transform. That equals spreading with the
# Gaussian and convolving with the residual Gaussian of covariance H - rho^2 I, up to:
# - the Riemann sum over the fine grid of the product of the two Gaussians, whose error
#   (Poisson summation) is at most sum_k exp(-2 pi^2 k^2 mu) times the exact kernel value,
#   mu the product Gaussian's smallest variance in fine-grid spacings;
# - the spreading cut at msp fine nodes: at most the Gaussian's weight beyond msp + 1/2
#   nodes, times the residual kernel's peak;
# - the residual kernel's spectrum beyond the P frequencies, cut and aliased: at most twice
#   its tail beyond P / 2, exp(-(pi h_r / delta)^2 / 2) per axis to leading order.
smooth_bound_nufft <- function(kernel, d, delta, P, msp) {
  R <- type1_ratio(msp)
  var_fine <- msp * R / (2 * pi * (R - 0.5))
  rho2 <- var_fine * (delta / R)^2
  tail <- smooth_nufft_spread_tail(msp)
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
    # Residual variances per axis for the spectrum's tail: exact for a diagonal kernel; for a
    # full one the smallest eigenvalue in node units bounds the quadratic form from below.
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
smooth_nufft_spread_tail <- function(msp) {
  R <- type1_ratio(msp)
  var_fine <- msp * R / (2 * pi * (R - 0.5))
  sigma <- sqrt(var_fine)
  a <- msp + 0.5
  2 * stats::dnorm(a / sigma) / sigma / (1 - exp(-a / var_fine))
}

# Frequencies the type-1 gridding computes per axis on a layout: the fewest (fast transform
# sizes, at most the periodic grid's) whose bound meets the target, found by bisection on a
# common fraction of the grid's extents, or all of them when even those miss it. The bound
# is the type-1 bound on the same period with that many frequencies: the spectrum beyond
# them is the residual kernel's tail, whatever grid the result is then evaluated on.
smooth_nufft_modes <- function(plan, layout, msp, target) {
  P <- layout$P
  period <- P * layout$delta_int
  R <- type1_ratio(msp)
  # Transform sizes are few, so the bisection meets most of them more than once.
  seen <- new.env(parent = emptyenv())
  bound <- function(L) {
    key <- paste(L, collapse = "x")
    if (!is.null(seen[[key]])) return(seen[[key]])
    seen[[key]] <- if (plan$degree > 0L)
      locpoly_candidate_eps(plan, "nufft", list(delta_int = period / L, P = L), msp) +
        smooth_bound_rounding(P) else
      smooth_bound_nufft(plan$kernel, plan$d, period / L, L, msp) + 2 * smooth_reach_tail +
        smooth_bound_rounding(L * R) + smooth_bound_rounding(P)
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

# Rounding of the convolution (and of the deconvolved spectra) in kernel peaks.
smooth_bound_rounding <- function(P) smooth_round_unit * (1 + log2(prod(as.double(P))))

# A priori share of the kernel's peak that the estimate's maximum reaches at least: the
# weights' mass within two standard deviations of the data's box, spread evenly over the part
# of that box the output grid covers. Used only to aim the plan; the fit's own maximum
# decides the achieved bound.
smooth_peak_share <- function(plan, info) {
  axes <- smooth_kernel_axes(plan$kernel, plan$d)
  sd <- apply(axes$sd, 2, max)
  lo <- pmax(info$extremes[1, ] - 2 * sd, plan$range[1, ])
  hi <- pmin(info$extremes[2, ] + 2 * sd, plan$range[2, ])
  volume <- prod(pmax(hi - lo, plan$delta))
  mass <- max(0.05, 1 - 0.0455 * plan$d)
  peak <- min(smooth_kernel_peaks(plan$kernel, plan$d))
  min(1, mass / volume / peak)
}

# A share measured from the data, for data in memory: every point lies within half a spacing
# of its node, so the binned weights convolved with the kernel's smallest value over that
# half-cell box are a pointwise lower bound of the exact density. One binning pass and one
# convolution; NULL when it does not pay (small data) or does not fit.
smooth_share_from_data <- function(data, info, weights, h, H, gridsize, range) {
  if (data$n < 2e4) return(NULL)
  tryCatch({
    plan <- smooth_plan(info, h = h, H = H, gridsize = gridsize, range = range,
                        method = "binning", tol = NULL)
    acc <- smooth_grid_data(plan, data$x, NULL, weights, data$extremes)
    d <- plan$d
    low <- if (plan$kernel$type == "diagonal")
      smooth_kernel_product_grids(plan, seq_len(plan$B), matrix(0L, 1L, d), low = TRUE) else
      smooth_kernel_low(plan, smooth_kernel_offsets(plan$P, plan$delta_int, plan$shift))
    kdf <- smooth_fft_batch(low, plan$P, plan$B)
    conv <- Re(kavrino::conv_nd_full(kdf, acc, plan$P, rbind(rep(1L, d), as.integer(plan$Q + 1)),
                               real_only = TRUE, n_kdf = plan$B, n_yft = 1L))
    cells <- prod(plan$Q + 1)
    peaks <- smooth_kernel_peaks(plan$kernel, d)
    top <- vapply(seq_len(plan$B), function(b)
      max(conv[(b - 1) * cells + seq_len(cells)]) / info$weight_sum / peaks[b], numeric(1))
    share <- min(top)
    if (is.finite(share) && share > 0) min(1, share / (1 + 1e-6)) else NULL
  }, error = function(e) NULL)
}

# Rough cost in seconds of smooth_share_from_data(): angles and binning with their R-level
# steps, measured at about 6e-8 s per point and axis, and one convolution on the output grid
# with the kernel's reach.
smooth_share_cost <- function(info, plan) {
  if (info$n < 2e4) return(Inf)
  cells <- plan$M + 2 * ceiling(plan$reach_nodes / plan$refine)
  6e-8 * info$n * info$d + smooth_fft_cost(plan, cells, 3)
}

# The kernel's smallest value over the box of half a spacing around each offset.
smooth_kernel_low <- function(plan, offsets) {
  d <- plan$d
  cells <- length(offsets) / d
  half <- plan$delta_int / 2
  out <- numeric(cells * plan$B)
  peaks <- smooth_kernel_peaks(plan$kernel, d)
  for (b in seq_len(plan$B)) {
    if (plan$kernel$type == "diagonal") {
      q <- 0
      for (j in seq_len(d)) {
        u <- abs(offsets[(j - 1) * cells + seq_len(cells)]) + half[j]
        q <- q + (u / plan$kernel$h[b, j])^2
      }
    } else {
      A <- solve(matrix(plan$kernel$H[, , b], d, d))
      q <- 0
      for (i in seq_len(d)) for (j in seq_len(d))
        q <- q + A[i, j] * offsets[(i - 1) * cells + seq_len(cells)] *
          offsets[(j - 1) * cells + seq_len(cells)]
      # sqrt of the quadratic form is a norm: the box adds at most sum_j half_j sqrt(A_jj).
      q <- (sqrt(pmax(q, 0)) + sum(half * sqrt(diag(A))))^2
    }
    out[(b - 1) * cells + seq_len(cells)] <- peaks[b] * exp(-q / 2)
  }
  dim(out) <- c(plan$P, plan$B)
  out
}

# Kernel peak K(0) per bandwidth row.
smooth_kernel_peaks <- function(kernel, d) {
  if (kernel$type == "diagonal")
    return(1 / ((2 * pi)^(d / 2) * apply(kernel$h, 1, prod)))
  vapply(seq_len(kernel$B), function(b)
    1 / ((2 * pi)^(d / 2) * sqrt(det(matrix(kernel$H[, , b], d, d)))),
    numeric(1))
}

# Target per-point bound for a tolerance: density errors of eps * K(0) against a maximum of
# share * K(0); regression errors of eps * K(0) * range(y) / density against the density
# floor.
smooth_target_eps <- function(tol, share, regression) {
  if (regression) share <- share * smooth_regression_floor
  tol * share / (1 + 2 * tol)
}

# Rough costs in seconds (one thread): per point and stencil node, per grid cell and FFT.
# point: binning, per point, axis and column; nufft_point: type-1 gridding's fixed cost per
# point and axis, exp: per spreading node; arith: one R vector operation per element,
# including the first touch of its fresh memory; cell: FFTs per cell and log2 of the size.
smooth_cost <- list(point = 1e-8, nufft_point = 2e-8, exp = 0.5e-9, direct = 1.3e-7,
                    cell = 3e-9, grid = 6e-8, point_call = 6e-5, block = 3e-8,
                    separable = 1.5e-8, arith = 4e-9)

smooth_fft_cost <- function(plan, P, count) {
  cells <- prod(as.double(P))
  smooth_cost$cell * cells * max(1, log2(cells)) * count
}

# A bound that under- or overflowed to NaN (bandwidths at the edge of double precision)
# certifies nothing.
smooth_finite_eps <- function(eps) if (is.na(eps)) Inf else eps

# Candidate configurations of one method with their bounds and costs.
#
# `bar` (an environment) holds in `cost` the least cost of a configuration found so far that
# meets the target, across the methods planned for one estimate. A configuration costing at
# least that much cannot be picked (smooth_pick() takes the cheapest that meets the target,
# the earlier of equal ones), so its bound, the expensive part, is not computed. Costs grow
# with the refinement, the half-width and the number of terms, so the loops stop there.
smooth_candidates <- function(plan, method, info, target,
                              bar = new.env(parent = emptyenv())) {
  d <- plan$d
  n <- info$n
  kernel <- plan$kernel
  K <- plan$K
  m <- plan$moments
  B <- plan$B
  out <- list()
  limit <- memory_limit()
  spectra <- B * m + K + B * m * K
  shape <- smooth_kernel_rounding(kernel, d)
  refines <- c(1L, 2L, 3L, 4L, 6L, 8L, 12L, 16L, 24L, 32L, 48L, 64L)
  if (is.null(bar$cost)) bar$cost <- Inf
  can_win <- function(cost) cost < bar$cost
  # The least cost among this method's configurations that meet the target, for the
  # estimates of when finer lattices stop paying off.
  own_best <- function()
    min(c(Inf, vapply(Filter(function(c) c$eps <= target, out), `[[`, numeric(1), "cost")))
  add <- function(candidate) {
    out[[length(out) + 1L]] <<- candidate
    if (candidate$eps <= target) bar$cost <- min(bar$cost, candidate$cost)
  }
  # Layouts depend on the refinement only; the methods share them.
  layout_for <- function(refine) {
    if (!is.environment(plan$layouts)) return(smooth_layout(plan, refine))
    key <- paste(refine, collapse = "x")
    if (is.null(plan$layouts[[key]])) plan$layouts[[key]] <- smooth_layout(plan, refine)
    plan$layouts[[key]]
  }
  fits <- function(layout, extra) {
    if (isTRUE(layout$too_large)) return(FALSE)
    cells <- prod(as.double(layout$P)) * extra
    trial <- plan
    trial$P <- layout$P
    trial$refine <- layout$refine
    all(layout$P < 2^31 - 1) && cells < 2^31 - 1 &&
      smooth_memory_bytes(trial) + cells * 16 * (plan$K + 2) < limit
  }
  if (method == "binning") {
    for (r in refines) {
      layout <- layout_for(rep(r, d))
      if (!fits(layout, 1)) break
      cost <- smooth_cost$point * n * d * K + smooth_fft_cost(plan, layout$P, spectra)
      if (!can_win(cost)) break
      eps <- smooth_finite_eps(
        if (plan$degree > 0L) locpoly_candidate_eps(plan, "binning", layout) else
          smooth_bound_binning(kernel, d, layout$delta_int) + 2 * smooth_reach_tail + shape +
            smooth_bound_rounding(layout$P))
      add(list(method = "binning", refine = rep(r, d), msp = NA_integer_, eps = eps,
               cost = cost, layout = layout))
      if (eps <= target) break
    }
  } else if (method == "nufft") {
    previous <- NULL
    # Half-widths whose spreading cut alone exceeds the target cannot meet it on any grid.
    # A local polynomial fit's bound holds its plain kernel's, which is at least the cut on
    # one axis (the residual kernel's supremum is at least its peak).
    cut <- vapply(1:12, function(msp) {
      tail <- smooth_nufft_spread_tail(msp)
      if (plan$degree > 0L) tail else (1 + tail)^d - 1
    }, numeric(1))
    first <- if (any(cut <= target)) which(cut <= target)[1] else 12L
    # The cost without the transform of the frequencies, which only the bound decides.
    cost_before_modes <- function(layout, msp)
      smooth_cost$nufft_point * n * d +
        smooth_cost$exp * n * (2 * msp + 1)^d * max(1, K / 2) +
        smooth_cost$arith * n * (K > 1L) * K + smooth_fft_cost(plan, layout$P, spectra)
    for (r in refines) {
      layout <- layout_for(rep(r, d))
      if (!fits(layout, 1)) break
      if (!can_win(cost_before_modes(layout, first))) break
      met <- NULL
      for (msp in first:12) {
        if (!can_win(cost_before_modes(layout, msp))) break
        R <- type1_ratio(msp)
        modes <- smooth_nufft_modes(plan, layout, msp, target)
        if (!fits(layout, R^d * prod(modes$L / layout$P))) next
        eps <- smooth_finite_eps(modes$eps + shape)
        cost <- cost_before_modes(layout, msp) + smooth_fft_cost(plan, modes$L * R, K)
        add(list(method = "nufft", refine = rep(r, d), msp = msp, modes = modes$L, eps = eps,
                 cost = cost, layout = layout))
        # A wider stencil costs more and only helps while the bound is above the target.
        if (eps <= target) {
          met <- msp
          break
        }
      }
      if (smooth_fft_cost(plan, layout$P * 2, 1) > own_best()) break
      # Finer lattices help while they shorten the stencil that meets the target.
      if (!is.null(met)) {
        if (identical(met, previous)) break
        previous <- met
      }
    }
  } else if (method == "corrected") {
    reach_sd <- if (plan$degree > 0L) locpoly_wrap_sd(plan$degree) else smooth_reach_sd
    previous <- NULL
    for (r in refines) {
      layout <- layout_for(r)
      if (!fits(layout, 1)) break
      found <- FALSE
      for (N in 2:12) {
        # The binned values: n x N per gridded column, next to the angles.
        if (8 * n * (N * K + 2) > limit / 2) break
        cost <- smooth_cost$arith * n * (4 + N * K) + smooth_cost$point * n * K * N +
          smooth_fft_cost(plan, layout$P, B * m * N + K * N + B * m * K)
        if (!can_win(cost)) break
        eps <- smooth_finite_eps(
          if (plan$degree > 0L) locpoly_candidate_eps(plan, "corrected", layout, N) else
            smooth_bound_corrected(kernel, layout$delta_int, N) +
              smooth_corrected_tail(kernel, layout$delta_int, reach_sd) +
              smooth_bound_rounding(layout$P) + smooth_corrected_rounding(N))
        add(list(method = "corrected", refine = r, msp = NA_integer_, order = N, eps = eps,
                 cost = cost, layout = layout))
        if (eps <= target) {
          found <- TRUE
          break
        }
      }
      # Finer lattices shorten the interpolation only while it is long, and pay off only
      # while their transforms cost less than the best configuration so far.
      if (found && (N <= 3L || identical(N, previous))) break
      if (found) previous <- N
      if (smooth_fft_cost(plan, layout$P * 2, 2 * K + B * m) > own_best()) break
    }
  } else if (method == "direct") {
    # A density's summation rounding is relative to its value (smooth_direct_rounding()).
    density <- plan$estimator$value == "density"
    share <- if (is.null(plan$share)) 1 else plan$share
    axes <- smooth_kernel_axes(kernel, d)
    sd <- apply(axes$sd, 2, max)
    for (z in c(2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20, 24, 28, 32, 36, 40)) {
      S <- pmax(0, ceiling(z * sd / plan$delta - 0.5))
      nodes <- prod(2 * S + 1)
      # Point by point, a stencil wider than the grid is clipped to it: bandwidths of many
      # spacings cost at most the grid per point.
      block <- prod(pmin(2 * S + 1, plan$M))
      binned_fits <- nodes <= 1e6 && prod(as.double(plan$M + 2 * S)) * 16 * K * m <= limit
      if (!binned_fits && block > 1e6) break
      # Per stencil node: a kernel value per point and column, and one binned grid; or, point
      # by point, the kernel on the block of nodes within the stencil.
      binned <- if (!binned_fits) Inf else nodes * K * m * B *
        (smooth_cost$direct * n + smooth_cost$grid * prod(as.double(plan$M + 2 * S)))
      trial <- plan
      trial$stencil <- S
      if (binned_fits && smooth_direct_separable(trial, n)) {
        # One binning of the points repeated along the last axis per offset on the others.
        groups <- nodes / (2 * S[d] + 1)
        binned <- groups * K * B * (smooth_cost$separable * n * (2 * S[d] + 1) +
                                    smooth_cost$grid * prod(as.double(plan$M)))
      }
      per_point <- n * B * (smooth_cost$point_call + smooth_cost$block * block * K * m)
      cost <- min(binned, per_point)
      if (!can_win(cost)) break
      # Point by point, a node's sum has one term per point, not one per stencil node.
      summed <- if (per_point < binned) 0 * S else S
      rounding <- smooth_direct_rounding(n, summed)
      relative <- if (density) rounding else 0
      eps <- smooth_finite_eps(
        if (plan$degree > 0L)
          locpoly_candidate_eps(plan, "direct", NULL, stencil = S, summed = summed) else
          smooth_bound_direct(kernel, d, plan$delta, S) + shape +
            if (density) rounding * share else rounding)
      add(list(method = "direct", refine = rep(1L, d), msp = NA_integer_, eps = eps,
               cost = cost, stencil = S, per_point = per_point < binned,
               relative_rounding = relative, layout = layout_for(rep(1L, d))))
      if (eps <= target) break
    }
  }
  out
}

# Picks the cheapest configuration meeting the target; when none does, the most accurate one
# that costs at most ten times the cheapest (or half a second).
smooth_pick <- function(candidates, target) {
  if (!length(candidates)) return(NULL)
  eps <- vapply(candidates, `[[`, numeric(1), "eps")
  cost <- vapply(candidates, `[[`, numeric(1), "cost")
  ok <- which(eps <= target)
  if (length(ok)) return(candidates[[ok[which.min(cost[ok])]]])
  affordable <- which(cost <= max(0.5, 10 * min(cost)))
  candidates[[affordable[which.min(eps[affordable])]]]
}

smooth_choose_method <- function(plan, method, info, share = NULL) {
  if (is.null(plan$tol) && method == "auto") plan$tol <- smooth_default_tol
  if (is.null(plan$tol)) return(smooth_basic_method(plan, method, info))
  tol <- plan$tol
  d <- plan$d
  if (is.null(share)) share <- smooth_peak_share(plan, info)
  target <- smooth_target_eps(tol, share, plan$estimator$value != "density") /
    locpoly_plan_factor(plan$d, plan$degree)
  methods <- if (method == "auto") c("direct", "nufft", "binning") else method
  if (method == "auto" && d == 1L) methods <- c(methods, "corrected")
  plan$layouts <- new.env(parent = emptyenv())
  plan$share <- share
  bar <- new.env(parent = emptyenv())
  candidates <- unlist(lapply(methods, function(m) smooth_candidates(plan, m, info, target, bar)),
                       recursive = FALSE)
  plan$layouts <- NULL
  choice <- smooth_pick(candidates, target)
  if (is.null(choice)) {
    # Even the output grid itself, unrefined, exceeds the limit: say how much it needs.
    smallest <- plan
    smallest$P <- smooth_layout(plan, rep(1L, plan$d))$P
    smallest$refine <- rep(1L, plan$d)
    bytes <- smooth_memory_bytes(smallest)
    stop(structure(class = c("kavrino_memory_error", "error", "condition"),
                   list(message = sprintf(paste(
                     "not enough memory: the smallest grids of this estimate need %s GB",
                     "(limit %s GB, option kavsmooth.max_bytes); use a smaller gridsize or",
                     "fewer bandwidths"), format(signif(bytes / 1e9, 3)),
                     format(signif(memory_limit() / 1e9, 3))), call = NULL)))
  }
  plan <- c(plan, choice$layout)
  plan$method <- choice$method
  plan$refine <- choice$refine
  plan$msp <- choice$msp
  plan$stencil <- choice$stencil
  plan$order <- choice$order
  plan$modes <- choice$modes
  plan$per_point <- isTRUE(choice$per_point)
  plan$relative_rounding <- choice$relative_rounding
  plan$eps <- choice$eps
  plan$cost <- choice$cost
  plan$target_eps <- target
  plan$share <- share
  plan$requested <- method
  plan
}

# Without a tolerance, an explicit method runs in its basic configuration: on the output
# spacing, with the type-1 half-width of 10 (twofold oversampling) or a stencil of 8.6
# standard deviations; the fit still reports its bound.
smooth_basic_method <- function(plan, method, info) {
  d <- plan$d
  plan <- c(plan, smooth_layout(plan, rep(1L, d)))
  plan$method <- method
  plan$requested <- method
  plan$refine <- rep(1L, d)
  plan$msp <- if (method == "nufft") 10L else NA_integer_
  kernel <- plan$kernel
  plan$eps <- switch(method,
    binning = smooth_bound_binning(kernel, d, plan$delta_int),
    nufft = smooth_bound_nufft(kernel, d, plan$delta_int, plan$P, 10L),
    direct = {
      sd <- apply(smooth_kernel_axes(kernel, d)$sd, 2, max)
      plan$stencil <- pmax(0, ceiling(smooth_reach_sd * sd / plan$delta - 0.5))
      rounding <- smooth_direct_rounding(info$n, plan$stencil)
      density <- plan$estimator$value == "density"
      if (density) plan$relative_rounding <- rounding
      smooth_bound_direct(kernel, d, plan$delta, plan$stencil) + if (density) 0 else rounding
    }) + 2 * smooth_reach_tail + smooth_bound_rounding(plan$P) +
    smooth_kernel_rounding(kernel, d)
  plan
}

# Achieved bound of a finished fit, relative as the tolerance is defined: for a density,
# the absolute bound over the exact estimate's maximum (at least the computed maximum less
# the bound); for a regression, the bound over range(y) at nodes where the density is at
# least 1e-3 of its peak.
smooth_achieved <- function(plan, values, density = NULL) {
  peaks <- smooth_kernel_peaks(plan$kernel, plan$d)
  cells <- prod(plan$M)
  worst <- 0
  share <- Inf
  relative <- if (is.null(plan$relative_rounding)) 0 else plan$relative_rounding
  for (b in seq_len(plan$B)) {
    e <- plan$eps * peaks[b]
    if (is.null(density)) {
      top <- max(values[(b - 1) * cells + seq_len(cells)])
      # Rounding relative to the exact value, which is at most top + e.
      worst <- max(worst, if (top > e) (e + relative * (top + e)) / (top - e) else Inf)
      share <- min(share, max(top - e, 0) / peaks[b])
    } else {
      f <- density[(b - 1) * cells + seq_len(cells)]
      top <- max(f)
      kept <- f + e >= smooth_regression_floor * (top - e)
      low <- min(f[kept]) - e
      worst <- max(worst, if (low > 0) e / low else Inf)
      share <- min(share, max(low, 0) / (peaks[b] * smooth_regression_floor))
    }
  }
  list(bound = worst, share = if (share > 0) share else NA_real_)
}
