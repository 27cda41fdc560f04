// Workers of the one-pass scans over the caller's data.
#pragma once
#include <Rcpp.h>

// Rows: lower, upper (over the finite values), sum (of the finite values) and the row (from
// 1; 0 for none) of the first missing or infinite value, one column per column of x.
Rcpp::NumericMatrix rcpp_scan_columns(SEXP x, int columns);
