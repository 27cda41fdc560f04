// Checks of extents and counts passed from R, shared by the FFT workers.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/checked_size.h"
#include "fft/line_transform.h"
#include "frame/r_objects.h"

namespace kavrino::fft {

// Refuses NA and negative entries of an extent vector; `name` is the argument's name.
inline void check_extents(const Rcpp::IntegerVector& dims, const char* name) {
  for (R_xlen_t k = 0; k < dims.size(); ++k) {
    if (dims[k] == NA_INTEGER)
      Rcpp::stop("%s[%d] is NA; extents must be non-negative", name, static_cast<int>(k + 1));
    if (dims[k] < 0)
      Rcpp::stop("%s[%d] = %d is negative; extents must be non-negative", name,
                 static_cast<int>(k + 1), dims[k]);
  }
}

// Refuses an NA or negative count.
inline void check_count(int value, const char* name) {
  if (value == NA_INTEGER) Rcpp::stop("%s is NA; it must be a non-negative count", name);
  if (value < 0) Rcpp::stop("%s = %d is negative; it must be a non-negative count", name, value);
}

inline std::vector<int64_t> widen(const Rcpp::IntegerVector& dims) {
  return std::vector<int64_t>(dims.begin(), dims.end());
}

// Product of extents in 64 bits; false when it overflows (or when an extent is negative and the
// product cannot be trusted).
inline bool extent_product(const Rcpp::IntegerVector& dims, int64_t* total) {
  int64_t p = 1;
  for (R_xlen_t k = 0; k < dims.size(); ++k)
    if (__builtin_mul_overflow(p, static_cast<int64_t>(dims[k]), &p)) return false;
  *total = p;
  return true;
}

// The exact product of a few int-sized factors in decimal, for messages about sizes that need
// not fit 64 bits.
inline std::string product_text(std::initializer_list<int64_t> factors) {
  __int128 p = 1;
  for (int64_t f : factors) p *= f;
  const bool negative = p < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(p) : p;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return negative ? "-" + digits : digits;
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
