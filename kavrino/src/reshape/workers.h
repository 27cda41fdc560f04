// Workers of the array reshaping subsystem.
#pragma once
#include <Rcpp.h>

// Declares the entry points that permute the axes of real or complex arrays and cut a box from a
// real one, each returning a newly allocated array with its dim set.
Rcpp::NumericVector rcpp_aperm(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                               Rcpp::IntegerVector perm);
Rcpp::ComplexVector rcpp_aperm_complex(Rcpp::ComplexVector x, Rcpp::IntegerVector dims,
                                       Rcpp::IntegerVector perm);
Rcpp::NumericVector rcpp_extract_subarray(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                                          Rcpp::IntegerVector starts, Rcpp::IntegerVector ends);
