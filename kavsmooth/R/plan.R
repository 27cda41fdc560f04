# Planning a smooth: everything decided before the data points are touched. A plan fixes the
# output grid, the internal periodic lattice the data are gridded on, the gridding method
# with its configuration (methods.R), the bandwidths and the estimator (estimators.R). It
# needs only a summary of the data, so that data held in chunks are planned once and gridded
# chunk by chunk.

# Kernel reach in standard deviations: a point farther than this from a node adds less than
# exp(-8.6^2 / 2) < 1e-16 of the kernel's peak there, so the periodic grid is padded by it
# (no wrap-around) and points beyond it are left out.
reach_sd <- 8.6
# Weight of the kernel beyond its reach (wrap-around images and points left out).
reach_tail <- exp(-reach_sd^2 / 2)
# Default output margin in bandwidths beyond the data range.
range_sd <- 4
# Default tolerance relative to the estimate's maximum.
default_tol <- 1e-6
# The regression guarantee holds where the density of x is at least this share of its peak.
regression_floor <- 1e-3

# Data summary that a plan needs, obtainable in one pass over the data (or over chunks):
#   n          number of points
#   d          dimension
#   extremes   2 x d matrix: per-axis minimum and maximum of the points
#   names      axis names
#   weight_sum sum of the point weights (n without weights)
#   n_eff      effective number of points, weight_sum^2 / sum(weights^2) (n without weights)
#   scale      per-axis reference scale (reference-scale.R), only when no bandwidth is given
#   y_range    c(min, max) of the response (regression only)
data_summary <- function(data, y = NULL, weights = NULL, need_scale = TRUE) {
  info <- list(n = data$n, d = data$d, extremes = data$extremes, names = data$names,
               weight_sum = if (is.null(weights)) data$n else sum(weights),
               n_eff = if (is.null(weights)) data$n else sum(weights)^2 / sum(weights^2),
               scale = NULL, y_range = if (!is.null(y)) c(min(y), max(y)))
  if (need_scale) info$scale <- reference_scales(data, weights)
  info
}

make_plan <- function(info, y_given = FALSE, h = NULL, H = NULL, gridsize = NULL,
                        range = NULL, method = "auto", tol = default_tol,
                        weights_given = FALSE, degree = 0L, deriv = 0L, share = NULL) {
  d <- info$d
  kernel <- kernel_spec(info, h, H)
  M <- output_gridsize(gridsize, d)
  range <- output_range(range, info, range_sd * kernel$sd_max)
  colnames(range) <- info$names
  # Data in memory are measured in a unit near the grid's half-width (axis_units());
  # data in chunks are not, and a grid this far from 1 would overflow the bounds' squares.
  half <- range[2, ] / 2 - range[1, ] / 2
  far <- !(abs(log2(half)) <= unit_exponent + 8)
  if (any(far)) {
    j <- which(far)[1]
    stop(sprintf(paste("the grid of axis %d spans [%s, %s], a scale beyond what data in chunks",
                       "can be smoothed at: rescale x"), j, format(range[1, j]),
                 format(range[2, j])), call. = FALSE)
  }
  peaks <- kernel_peaks(kernel, d)
  if (!all(is.finite(peaks))) {
    b <- which(!is.finite(peaks))[1]
    stop(if (kernel$type == "diagonal")
      sprintf(paste("h[%d, ] is too small for double precision: the kernel's peak",
                    "1 / ((2 pi)^(d / 2) prod(h)) overflows"), b) else
      sprintf(paste("H%s is too small for double precision: the kernel's peak",
                    "1 / ((2 pi)^(d / 2) sqrt(det(H))) overflows"),
              if (kernel$B > 1L) sprintf("[, , %d]", b) else ""), call. = FALSE)
  }
  delta <- (range[2, ] - range[1, ]) / (M - 1L)
  # The padded grid holds the kernel's reach on both sides: it must fit in memory.
  reach <- reach_sd * kernel$sd_max / delta
  if (any(reach > 2^28)) {
    j <- which.max(reach)
    stop(sprintf(paste("the kernel reaches %.3g grid spacings beyond the range on axis %d:",
                       "widen range or use a smaller bandwidth"), reach[j], j), call. = FALSE)
  }
  # No point within the kernel's reach of the grid: nothing to estimate.
  far <- info$extremes[2, ] < range[1, ] - reach * delta |
    info$extremes[1, ] > range[2, ] + reach * delta
  if (any(far))
    stop(sprintf(paste("range excludes every point: on axis %d the data lie in [%s, %s],",
                       "beyond the kernel's reach of the grid"), which(far)[1],
                 format(info$extremes[1, which(far)[1]]),
                 format(info$extremes[2, which(far)[1]])), call. = FALSE)
  estimator <- estimator_for(y_given, degree)
  powers <- estimator$powers(d, degree)
  plan <- list(d = d, names = info$names, M = M, range = range, delta = delta,
               extremes = info$extremes,
               kernel = kernel, B = kernel$B, axis_scale = kernel$axis_scale,
               estimator = estimator, degree = as.integer(degree), deriv = deriv,
               powers = powers, moments = nrow(powers), K = length(estimator$columns),
               weight_sum = info$weight_sum, n = info$n, tol = tol,
               y_range = info$y_range, weights_given = weights_given,
               # The response is gridded less its midrange: rounding then scales with the
               # spread of y, not with its offset.
               centre = if (y_given && length(info$y_range) == 2L) mean(info$y_range) else 0)
  plan <- choose_method(plan, method, info, share)
  check_plan_memory(plan)
  plan
}
