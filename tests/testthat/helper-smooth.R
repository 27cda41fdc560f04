# Direct kernel sums and error bounds for the smoothing tests.

# Product Gaussian kernel sums at every node of `grid` (a list of node vectors), first axis
# fastest, as a vector: the mean over points of prod_j dnorm((g_j - x_j) / h_j) / h_j, and, with y, the
# weighted sum ratio (Nadaraya-Watson).
direct_kernel_sums <- function(x, grid, h, y = NULL) {
  x <- as.matrix(x)
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  weights <- matrix(1, nrow(nodes), nrow(x))
  for (j in seq_len(ncol(x)))
    weights <- weights * dnorm(outer(nodes[, j], x[, j], "-"), sd = h[j])
  if (is.null(y)) return(rowMeans(weights))
  as.vector(weights %*% y) / rowSums(weights)
}

# Peak of the d-variate product Gaussian density with bandwidths h.
kernel_peak <- function(h) prod(dnorm(0, sd = h))

# Worst change of a kernel sum (in units of the kernel peak) when every point moves by at
# most half a spacing per axis (nearest-node binning: |d/du phi(u)| <= phi(0) exp(-1/2)
# per axis by the mean value theorem) or is replaced by linear-binning weights (the linear
# interpolant of the kernel along each axis, off by at most delta^2 / 8 * max|phi''| =
# delta^2 / (8 h^2) peaks).
nearest_binning_bound <- function(delta, h) exp(-0.5) * sum(delta / (2 * h))
linear_binning_bound <- function(delta, h) sum(delta^2 / (8 * h^2))

# KernSmooth rescales its truncated discrete kernel to unit Riemann sum; the relative factor
# this adds on an axis with spacing delta, bandwidth h and truncation at tau * h.
kernsmooth_rescaling <- function(delta, h, tau) {
  L <- floor(tau * h / delta)
  l <- -L:L
  1 / (delta * sum(dnorm(l * delta, sd = h))) - 1
}

# n points on nodes of the grid range[1] + (0:(M - 1)) * delta, including nodes lo and hi,
# so that the midpoint of their range is a node when lo + hi is even.
points_on_nodes <- function(n, range, M, lo, hi) {
  d <- length(M)
  sapply(seq_len(d), function(j) {
    delta <- (range[2, j] - range[1, j]) / (M[j] - 1)
    k <- c(lo[j], hi[j], sample(lo[j]:hi[j], n - 2, replace = TRUE))
    range[1, j] + k * delta
  })
}
