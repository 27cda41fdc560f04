# Direct kernel sums and error bounds for the smoothing tests.

# Product Gaussian kernel sums at every node of `grid` (a list of node vectors), first axis
# fastest, as a vector: the mean over points of prod_j dnorm((g_j - x_j) / h_j) / h_j, and, with y, the
# weighted sum ratio (Nadaraya-Watson).
direct_kernel_sums <- function(x, grid, h, y = NULL, H = NULL, w = NULL, rows = FALSE) {
  x <- as.matrix(x)
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  if (is.null(w)) w <- rep(1, nrow(x))
  one <- function(hb, Hb) {
    if (!is.null(Hb)) {
      Hinv <- solve(Hb)
      weights <- matrix(0, nrow(nodes), nrow(x))
      for (i in seq_len(ncol(x))) for (k in seq_len(ncol(x)))
        weights <- weights + Hinv[i, k] * outer(nodes[, i], x[, i], "-") *
          outer(nodes[, k], x[, k], "-")
      weights <- exp(-weights / 2) / ((2 * pi)^(ncol(x) / 2) * sqrt(det(Hb)))
    } else {
      weights <- matrix(1, nrow(nodes), nrow(x))
      for (j in seq_len(ncol(x)))
        weights <- weights * dnorm(outer(nodes[, j], x[, j], "-"), sd = hb[j])
    }
    weights <- weights * rep(w, each = nrow(nodes))
    if (is.null(y)) return(rowSums(weights) / sum(w))
    as.vector(weights %*% y) / rowSums(weights)
  }
  if (!is.null(H)) {
    H <- if (length(dim(H)) == 3L) H else array(H, c(dim(as.matrix(H)), 1L))
    return(as.vector(sapply(seq_len(dim(H)[3]), function(b) one(NULL, matrix(H[, , b], ncol(x))))))
  }
  h <- matrix(h, ncol = ncol(x))
  as.vector(sapply(seq_len(nrow(h)), function(b) one(h[b, ], NULL)))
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

# smooth_density() by any gridding method, also those the chooser keeps to itself
# ("corrected": binning with a polynomial in each point's offset, 1-D).
density_by <- function(method, x, h = NULL, H = NULL, gridsize = NULL, range = NULL,
                       tol = 1e-6, weights = NULL) {
  if (method != "corrected")
    return(smooth_density(x, h = h, H = H, gridsize = gridsize, range = range, tol = tol,
                          method = method, weights = weights))
  kavsmooth:::run_smooth(kavsmooth:::input_points(x), NULL, weights, h, H, gridsize, range,
                       method, tol, 0L, 0L)
}
