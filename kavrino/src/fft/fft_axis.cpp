// The FFT along one axis of an N-dimensional complex array.
#include <Rcpp.h>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "fft/complex_arrays.h"
#include "fft/nd_transform.h"
#include "fft/workers.h"
#include "frame/r_objects.h"

using namespace kavrino;
using namespace kavrino::fft;

// Checks the zero-based axis and the shape before allocating, then transforms `x` into a fresh
// vector that takes over `dims`. For dims 4 x 3, axis 1 means four lines of three values.
Rcpp::ComplexVector rcpp_fft_axis(Rcpp::ComplexVector x, Rcpp::IntegerVector dims, int axis,
                                  bool inverse) {
  const R_xlen_t ndim = dims.size();
  // Empty `dims` fails here for every axis, so the code below has at least one extent.
  if (axis < 0 || axis >= ndim) Rcpp::stop("axis must be in range [0, ndim-1]");
  // A product beyond 64 bits matches no vector length either.
  int64_t total;
  if (!checked_product(dims.begin(), ndim, &total) || total != x.size())
    Rcpp::stop("Array size does not match dimensions");
  check_extents(dims.begin(), ndim, "dims");

  Rcpp::ComplexVector result = new_result(total);
  // Out of place, because `x` shares its memory with the caller's R vector.
  const NdTransform transform(widen(dims), {axis},
                              inverse ? Direction::inverse : Direction::forward,
                              Placement::out_of_place);
  transform.run_parallel(complex_data(x), complex_data(result), team_size_for(total, 32768));
  frame::set_dim(result, static_cast<SEXP>(dims));
  return result;
}
