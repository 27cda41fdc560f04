// R complex vectors seen as arrays of Complex, and the extents of an R integer vector widened
// for the transform planners.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "fft/line_transform.h"
#include "frame/r_objects.h"

namespace kavrino::fft {

inline std::vector<int64_t> widen(const Rcpp::IntegerVector& dims) {
  return std::vector<int64_t>(dims.begin(), dims.end());
}

// A fresh complex result of n values (uninitialised: the caller writes every one).
inline Rcpp::ComplexVector new_result(int64_t n) {
  return frame::new_vector<CPLXSXP>(n);
}

inline Complex* complex_data(Rcpp::ComplexVector& v) {
  return reinterpret_cast<Complex*>(v.begin());
}
inline const Complex* complex_data(const Rcpp::ComplexVector& v) {
  return reinterpret_cast<const Complex*>(v.begin());
}

}  // namespace kavrino::fft
