# The native engine's routines, one R function each.

# One parallel pass over the d columns of a double vector or matrix, read in place: a 4 x d
# matrix of the extremes and the sum of each column's finite values, and the row of its
# first missing or infinite value (0 for none).
scan_columns <- function(x, d) .Call(`_kavsmooth_rcpp_scan_columns`, x, as.integer(d))

# Nearest-node binning with powers of the offsets, in one pass over the points read in place.
# x: a double vector (d = 1) or an n x d double matrix; weights, y: NULL or double vectors of
# n values (the gridded columns are w, and w * y when y is given; w = 1 without weights). The
# lattice has P[j] nodes on axis j at anchor[j] + k * spacing[j] and is periodic (node numbers
# wrap modulo P). A point's node is floor(s + 1/2), s = (x - anchor) / spacing, its offset
# t = s - node; it adds c * prod_j t_j^k_j for every power index (k_1, .., k_d) in
# 0 .. order - 1. window (2 x d: lower and upper bounds; default none) drops the points outside
# it. Returns a double array (P..., order^d, K), power index with axis 1 fastest, with
# attribute "dropped".
engine_bin_powers <- function(x, anchor, spacing, P, order = 1L, weights = NULL, y = NULL,
                              window = NULL) {
  if (is.null(window)) {
    d <- if (is.matrix(x)) ncol(x) else 1L
    window <- rbind(rep(-Inf, d), rep(Inf, d))
  }
  .Call(`_kavsmooth_rcpp_bin_powers`, x, weights, y, anchor, spacing, P, order, window)
}

# Exact Gaussian kernel sums on a regular output grid (M[j] nodes on axis j at start[j] +
# k * spacing[j]), for diagonal bandwidth rows h (B x d; a vector of B bandwidths when d = 1):
# out[node, b, c] = sum_i c_i prod_j phi((g_j - x_ij) / h_bj) / h_bj over the nodes within
# reach * h_bj of x_ij on every axis (node k of axis j counts when
# ceil(c - r) <= k <= floor(c + r), c = (x - start) / spacing, r = reach * h / spacing). x,
# weights and y as for engine_bin_powers(). Returns a double array (M..., B, K) with attribute
# "dropped": the points that reach no node for any bandwidth row.
engine_direct_gaussian <- function(x, h, start, spacing, M, reach = 5.5, weights = NULL,
                                   y = NULL)
  .Call(`_kavsmooth_rcpp_direct_gaussian`, x, weights, y, h, start, spacing, M, reach)
