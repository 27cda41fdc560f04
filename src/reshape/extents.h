// Validation of the extents and box arguments shared by the reshaping workers.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "common/checked_size.h"

namespace kavrino::reshape {

// Checks that dims is non-empty with non-negative entries and that x holds all the elements
// they describe; returns the extents widened to 64 bits.
inline std::vector<int64_t> checked_extents(const Rcpp::IntegerVector& dims, R_xlen_t x_length) {
  if (dims.size() == 0) Rcpp::stop("dims must have at least one entry");
  std::vector<int64_t> extent(dims.size());
  int64_t total = 1;
  bool overflow = false;
  for (R_xlen_t k = 0; k < dims.size(); ++k) {
    if (dims[k] == NA_INTEGER) Rcpp::stop("dims[%d] is NA", k + 1);
    if (dims[k] < 0) Rcpp::stop("dims[%d] = %d is negative", k + 1, dims[k]);
    extent[k] = dims[k];
    overflow = overflow || !checked_mul(total, extent[k], &total);
  }
  if (overflow) Rcpp::stop("dims describe more elements than a vector can hold");
  if (x_length < total)
    Rcpp::stop("x has %d elements but dims describe %d", static_cast<int64_t>(x_length), total);
  return extent;
}

}  // namespace kavrino::reshape
