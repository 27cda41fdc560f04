// Error conditions the entry builds itself, beside Rcpp's translation of exceptions.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <string>

#include "common/out_of_memory.h"

namespace kavrino::frame {

// An allocation failure: the message names the buffer and its size when the library knows
// them; the class stays that of the standard exception.
inline SEXP memory_condition(const std::bad_alloc& failure) {
  const auto* known = dynamic_cast<const OutOfMemory*>(&failure);
  const std::string message =
      known != nullptr ? known->what()
                       : "not enough memory: a work buffer of this call could not be allocated";
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = shelter(get_last_call());
  SEXP classes = shelter(get_exception_classes("std::bad_alloc"));
  return make_condition(message, call, R_NilValue, classes);
}

template <class T>
struct is_matrix : std::false_type {};
template <int RTYPE, template <class> class Storage>
struct is_matrix<Rcpp::Matrix<RTYPE, Storage>> : std::true_type {};

// A matrix whose dim disagrees with its length (a damaged object, e.g. read from a corrupted
// file) would be read past its end: refuse it. `position` counts the arguments from 1.
template <class M>
void check_matrix_shape(const M& m, int position) {
  const int64_t expected = static_cast<int64_t>(m.nrow()) * m.ncol();
  const int64_t length = Rf_xlength(m);
  if (expected != length)
    Rcpp::stop("argument %d is a damaged matrix: its dim says %d x %d but it holds %d values",
               position, m.nrow(), m.ncol(), length);
}

}  // namespace kavrino::frame
