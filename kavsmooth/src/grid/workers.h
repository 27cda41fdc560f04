// Workers of the gridding engine: per-point work onto regular grids in one pass over the
// caller's points, read in place.
#pragma once
#include <Rcpp.h>

// Sums of c * prod_j t_j^k_j over the points at each node of a periodic lattice (nearest-node
// binning with the powers 0 .. order - 1 of the offsets t in spacings): a double array
// (P..., order^d, K), K = 1 for the column w and 2 for {w, w * y}, with attribute "dropped",
// the number of points outside the window.
Rcpp::NumericVector rcpp_bin_powers(SEXP x, SEXP weights, SEXP y, SEXP anchor, SEXP spacing,
                                    SEXP P, SEXP order, SEXP window);

// Truncated Gaussian kernel sums on a regular output grid: out[node, b, c] = sum_i c_i
// prod_j phi((g_j - x_ij) / h_bj) / h_bj over the nodes within `reach` bandwidths of the point
// on every axis; a double array (M..., B, K) with attribute "dropped", the number of points
// that reach no node.
Rcpp::NumericVector rcpp_direct_gaussian(SEXP x, SEXP weights, SEXP y, SEXP h, SEXP start,
                                         SEXP spacing, SEXP M, SEXP reach);
