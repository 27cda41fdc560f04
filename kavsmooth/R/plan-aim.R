# What a plan aims at: the per-point bound that meets tol, from a lower bound of the estimate's
# maximum as a share of the kernel's peak (a priori, or measured from the data).

# Target per-point bound for a tolerance: density errors of eps * K(0) against a maximum of
# share * K(0); regression errors of eps * K(0) * range(y) / density against the density
# floor.
target_eps <- function(tol, share, regression) {
  if (regression) share <- share * regression_floor
  tol * share / (1 + 2 * tol)
}

# A priori share of the kernel's peak that the estimate's maximum reaches at least: the
# weights' mass within two standard deviations of the data's box, spread evenly over the part
# of that box the output grid covers. Used only to aim the plan; the fit's own maximum
# decides the achieved bound.
peak_share <- function(plan, info) {
  axes <- kernel_axes(plan$kernel, plan$d)
  sd <- apply(axes$sd, 2, max)
  lo <- pmax(info$extremes[1, ] - 2 * sd, plan$range[1, ])
  hi <- pmin(info$extremes[2, ] + 2 * sd, plan$range[2, ])
  volume <- prod(pmax(hi - lo, plan$delta))
  mass <- max(0.05, 1 - 0.0455 * plan$d)
  peak <- min(kernel_peaks(plan$kernel, plan$d))
  min(1, mass / volume / peak)
}

# A share measured from the data, for data in memory: every point lies within half a spacing
# of its node, so the binned weights convolved with the kernel's smallest value over that
# half-cell box are a pointwise lower bound of the exact density. One binning pass and one
# convolution; NULL when it does not pay (small data) or does not fit.
share_from_data <- function(data, info, weights, h, H, gridsize, range) {
  if (data$n < 2e4) return(NULL)
  tryCatch({
    plan <- make_plan(info, h = h, H = H, gridsize = gridsize, range = range,
                      method = "binning", tol = NULL)
    acc <- grid_data(plan, data$x, NULL, weights, data$extremes)
    d <- plan$d
    low <- if (plan$kernel$type == "diagonal")
      product_kernel_grids(plan, seq_len(plan$B), matrix(0L, 1L, d), low = TRUE) else
      kernel_low(plan, kernel_offsets(plan$P, plan$delta_int, plan$shift))
    kdf <- fft_batch(low, plan$P, plan$B)
    conv <- Re(kavrino::conv_nd_full(kdf, acc, plan$P, rbind(rep(1L, d), as.integer(plan$Q + 1)),
                               real_only = TRUE, n_kdf = plan$B, n_yft = 1L))
    cells <- prod(plan$Q + 1)
    peaks <- kernel_peaks(plan$kernel, d)
    top <- vapply(seq_len(plan$B), function(b)
      max(conv[(b - 1) * cells + seq_len(cells)]) / info$weight_sum / peaks[b], numeric(1))
    share <- min(top)
    if (is.finite(share) && share > 0) min(1, share / (1 + 1e-6)) else NULL
  }, error = function(e) NULL)
}

# Rough cost in seconds of share_from_data(): angles and binning with their R-level
# steps, measured at about 6e-8 s per point and axis, and one convolution on the output grid
# with the kernel's reach.
share_cost <- function(info, plan) {
  if (info$n < 2e4) return(Inf)
  cells <- plan$M + 2 * ceiling(plan$reach_nodes / plan$refine)
  6e-8 * info$n * info$d + fft_cost(cells, 3)
}

# The kernel's smallest value over the box of half a spacing around each offset.
kernel_low <- function(plan, offsets) {
  d <- plan$d
  cells <- length(offsets) / d
  half <- plan$delta_int / 2
  out <- numeric(cells * plan$B)
  peaks <- kernel_peaks(plan$kernel, d)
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
