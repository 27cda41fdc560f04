# The native engine's routines, one R function each.

# One parallel pass over the d columns of a double vector or matrix, read in place: a 4 x d
# matrix of the extremes and the sum of each column's finite values, and the row of its
# first missing or infinite value (0 for none).
scan_columns <- function(x, d) .Call(`_kavsmooth_rcpp_scan_columns`, x, as.integer(d))
