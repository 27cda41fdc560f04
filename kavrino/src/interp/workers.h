// Workers of the grid interpolation subsystem.
#pragma once
#include <Rcpp.h>

// Declares the entry points that take values on a grid and a matrix of query points: a real and a
// complex form returning vectors, and a batch form returning a matrix.
Rcpp::NumericVector rcpp_interp_nd(Rcpp::List grid, Rcpp::NumericVector values,
                                   Rcpp::NumericMatrix points);
Rcpp::ComplexVector rcpp_interp_nd_complex(Rcpp::List grid, Rcpp::ComplexVector values,
                                           Rcpp::NumericMatrix points);
Rcpp::NumericMatrix rcpp_interp_batch_nd(Rcpp::List grid_vectors, Rcpp::NumericVector values,
                                         Rcpp::IntegerVector dims,
                                         Rcpp::NumericMatrix query_points);
