/*
 * Reads and sets the size of OpenMP's thread teams and gathers it, with version numbers and
 * capability names, into a list for R. With OpenMP the setting lives in its runtime, so a change
 * shows in the next report.
 */
#include <RcppArmadillo.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include "frame/workers.h"

#ifdef _OPENMP
// The limit for the next region; omp_get_num_threads would give 1 outside a parallel region.
int rcpp_get_num_threads() { return omp_get_max_threads(); }

// OpenMP needs a positive count, so zero, negatives and R's NA (the smallest int) become 1.
void rcpp_set_num_threads(int n) { omp_set_num_threads(n >= 1 ? n : 1); }
#else
// Built without OpenMP: every loop runs on R's thread.
int rcpp_get_num_threads() { return 1; }

void rcpp_set_num_threads(int) {}
#endif

Rcpp::List rcpp_info() {
  const int num_threads = rcpp_get_num_threads();
  Rcpp::CharacterVector capabilities = {
      "fft_nd",  "fft2d_batch",        "interp_nd", "interp_batch_1d", "aperm",
      "complex_ops", "broadcast_multiply", "openmp", "nufft_type1", "nufft_type1_complex"};
  // Armadillo's version as major * 10000 + minor * 100 + patch.
  const int armadillo_version =
      ARMA_VERSION_MAJOR * 10000 + ARMA_VERSION_MINOR * 100 + ARMA_VERSION_PATCH;
  return Rcpp::List::create(
      Rcpp::Named("version") = Rcpp::CharacterVector::create("2.0.0"),
      Rcpp::Named("rcpp_version") = Rcpp::IntegerVector::create(RCPP_VERSION),
      Rcpp::Named("armadillo_version") = Rcpp::IntegerVector::create(armadillo_version),
      Rcpp::Named("openmp_enabled") = Rcpp::LogicalVector::create(true),
      Rcpp::Named("num_threads") = Rcpp::IntegerVector::create(num_threads),
      Rcpp::Named("capabilities") = capabilities);
}
