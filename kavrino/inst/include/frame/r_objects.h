// Creation of R results from workers. R may raise an error while allocating or while
// validating an attribute; those calls run under R's unwind protection so that the error
// unwinds the C++ frames (releasing their buffers) before it reaches R.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checked_size.h"
#include "common/huge_pages.h"
#include "common/parallel.h"

namespace kavrino::frame {

// An uninitialised R vector of n elements; the caller writes every element. Large results
// ask for huge pages before their first write (see common/huge_pages.h).
template <int RTYPE>
Rcpp::Vector<RTYPE> new_vector(int64_t n) {
  if (n < 0 || n > R_XLEN_T_MAX) throw_result_too_long();
  SEXP x = Rcpp::unwindProtect(
      [n] { return Rf_allocVector(RTYPE, static_cast<R_xlen_t>(n)); });
  Rcpp::Vector<RTYPE> v(x);
  using Element = typename Rcpp::traits::storage_type<RTYPE>::type;
  if (n > 0) {
    advise_huge_pages(static_cast<void*>(v.begin()), n * sizeof(Element));
    prefault(static_cast<void*>(v.begin()), n * sizeof(Element));
  }
  return v;
}

// The same, zero-filled.
template <int RTYPE>
Rcpp::Vector<RTYPE> new_zeroed_vector(int64_t n) {
  Rcpp::Vector<RTYPE> v = new_vector<RTYPE>(n);
  using Element = typename Rcpp::traits::storage_type<RTYPE>::type;
  if (n > 0) std::memset(static_cast<void*>(v.begin()), 0, n * sizeof(Element));
  return v;
}

// Sets the dim attribute from 64-bit extents that the caller has checked to fit an int.
inline void set_dim(SEXP x, const std::vector<int64_t>& extents) {
  Rcpp::IntegerVector dim = new_vector<INTSXP>(static_cast<int64_t>(extents.size()));
  for (std::size_t i = 0; i < extents.size(); ++i) dim[i] = static_cast<int>(extents[i]);
  Rcpp::unwindProtect([x, &dim] {
    Rf_setAttrib(x, R_DimSymbol, dim);
    return R_NilValue;
  });
}

// Sets dim to an R integer vector as given; R validates it with its own messages.
inline void set_dim(SEXP x, SEXP dim) {
  Rcpp::unwindProtect([x, dim] {
    Rf_setAttrib(x, R_DimSymbol, dim);
    return R_NilValue;
  });
}

}  // namespace kavrino::frame
