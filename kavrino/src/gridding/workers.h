// Workers of the gridding subsystem.
#pragma once
#include <Rcpp.h>

// Declares the gridding routines that init.cpp registers for .Call, so renaming one means changing
// its table row too. Rcpp vectors and matrices share R's memory when the type already matches, so
// a worker that writes into an argument changes the caller's object.
Rcpp::ComplexVector rcpp_nufft_binning(Rcpp::NumericMatrix knot, Rcpp::NumericMatrix y,
                                       Rcpp::IntegerVector Mr);
// Takes y as a ComplexMatrix because coercing complex data to a NumericMatrix drops the imaginary
// parts.
Rcpp::ComplexVector rcpp_nufft_binning_complex(Rcpp::NumericMatrix knot, Rcpp::ComplexMatrix y,
                                               Rcpp::IntegerVector Mr);
Rcpp::NumericMatrix rcpp_scale_knots(Rcpp::NumericMatrix knot, Rcpp::NumericVector N,
                                     Rcpp::NumericVector Fs);
Rcpp::NumericVector rcpp_gaussian_kernel_grid(Rcpp::NumericVector grid_offsets,
                                              Rcpp::NumericMatrix h);
Rcpp::ComplexVector rcpp_nufft_type1(Rcpp::NumericMatrix knot, Rcpp::NumericMatrix y,
                                     Rcpp::IntegerVector L, int Msp);
// Differs from the real form in the type of y alone; both return complex values.
Rcpp::ComplexVector rcpp_nufft_type1_complex(Rcpp::NumericMatrix knot, Rcpp::ComplexMatrix y,
                                             Rcpp::IntegerVector L, int Msp);
