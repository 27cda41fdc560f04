// Workers of the FFT and spectral convolution subsystem.
#pragma once
#include <Rcpp.h>

// An Rcpp vector passed by value is a handle on R's own memory, not a copy of the elements, so
// writing into x would change the caller's object.
Rcpp::ComplexVector rcpp_fft_axis(Rcpp::ComplexVector x, Rcpp::IntegerVector dims, int axis,
                                  bool inverse);
Rcpp::ComplexVector rcpp_fft_nd(Rcpp::ComplexVector x, Rcpp::IntegerVector dims, bool inverse);
// Real input holds one double per element where a ComplexVector holds two, so its storage cannot
// be reinterpreted as complex values in place.
Rcpp::ComplexVector rcpp_fft_nd_real(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                                     bool inverse);
// Each extent fits an int but their product need not: 2048 * 2048 * 1024 is already 2^32, so
// element counts need 64-bit arithmetic.
Rcpp::ComplexVector rcpp_fft3d_batch(Rcpp::ComplexVector x, int nrow, int ncol, int ndepth,
                                     int n_batch, bool inverse);
Rcpp::ComplexVector rcpp_fft2d_batch(Rcpp::ComplexVector x, int nrow, int ncol, int n_batch,
                                     bool inverse);
Rcpp::ComplexVector rcpp_broadcast_multiply(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                            int n_grid, int n_kdf, int n_yft);
Rcpp::ComplexVector rcpp_broadcast_multiply_nd(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                               Rcpp::IntegerVector grid_dims, int n_kdf,
                                               int n_yft);
Rcpp::ComplexVector rcpp_conv_nd_full(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                      Rcpp::IntegerVector dims, int n_kdf, int n_yft,
                                      Rcpp::IntegerMatrix crop, bool real_only);
