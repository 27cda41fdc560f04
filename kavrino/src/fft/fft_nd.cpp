// The N-dimensional FFT of a complex or real array: one pass per axis, last axis first, the
// first pass reading the input and every later one working in place in the result.
#include <Rcpp.h>

#include <numeric>

#include "common/parallel.h"
#include "fft/complex_arrays.h"
#include "fft/nd_transform.h"
#include "fft/workers.h"
#include "frame/r_objects.h"

using namespace kavrino;
using namespace kavrino::fft;

namespace {

std::vector<int> last_axis_first(R_xlen_t ndim) {
  std::vector<int> axes(ndim);
  for (R_xlen_t k = 0; k < ndim; ++k) axes[k] = static_cast<int>(ndim - 1 - k);
  return axes;
}

}  // namespace

Rcpp::ComplexVector rcpp_fft_nd(Rcpp::ComplexVector x, Rcpp::IntegerVector dims, bool inverse) {
  Rcpp::ComplexVector result = new_result(x.size());
  // R validates dims as a dim attribute, with its own messages (empty, NA, negative, product).
  frame::set_dim(result, static_cast<SEXP>(dims));
  const NdTransform transform(widen(dims), last_axis_first(dims.size()),
                              inverse ? Direction::inverse : Direction::forward,
                              Placement::out_of_place);
  transform.run_parallel(complex_data(x), complex_data(result), team_size_for(x.size(), 32768));
  return result;
}

Rcpp::ComplexVector rcpp_fft_nd_real(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                                     bool inverse) {
  const int64_t total = x.size();
  Rcpp::ComplexVector result = new_result(total);
  frame::set_dim(result, static_cast<SEXP>(dims));
  Complex* z = complex_data(result);
  const double* re = x.begin();
  const int threads = team_size_for(total, 32768);
  constexpr int64_t kChunk = 16384;
  parallel_for((total + kChunk - 1) / kChunk, threads, [&](int64_t c) {
    const int64_t end = std::min(total, (c + 1) * kChunk);
    for (int64_t i = c * kChunk; i < end; ++i) z[i] = Complex(re[i], 0.0);
  });
  const NdTransform transform(widen(dims), last_axis_first(dims.size()),
                              inverse ? Direction::inverse : Direction::forward,
                              Placement::in_place);
  transform.run_parallel(z, z, threads);
  return result;
}
