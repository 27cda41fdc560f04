// Workers of the gridding subsystem.
#pragma once
#include <Rcpp.h>

// Real y still gives a complex result, the same return type as the complex variant.
Rcpp::ComplexVector rcpp_nufft_binning(Rcpp::NumericMatrix knot, Rcpp::NumericMatrix y,
                                       Rcpp::IntegerVector Mr);
// Rcpp matrices fix their element type, so complex y needs its own entry point.
Rcpp::ComplexVector rcpp_nufft_binning_complex(Rcpp::NumericMatrix knot, Rcpp::ComplexMatrix y,
                                               Rcpp::IntegerVector Mr);
