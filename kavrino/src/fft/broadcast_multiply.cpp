// All pairwise cell-by-cell products of a set of kernel spectra with a set of data spectra.
#include <Rcpp.h>

#include <algorithm>
#include <string>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "fft/complex_product.h"
#include "fft/complex_arrays.h"
#include "fft/workers.h"
#include "frame/r_objects.h"

using namespace kavrino;
using namespace kavrino::fft;

namespace {

// Cells per work item, so that a single pair is still spread over the team.
constexpr int64_t kCellsPerItem = 16384;

// The result of pair (j, k), cell i, at i + n_grid * (j + n_kdf * k).
void broadcast_kernel(const Complex* kdf, const Complex* y_ft, int64_t n_grid, int64_t n_kdf,
                      int64_t n_yft, Complex* out) {
  const int64_t pairs = n_kdf * n_yft;
  if (pairs == 0 || n_grid == 0) return;
  const int64_t blocks = (n_grid + kCellsPerItem - 1) / kCellsPerItem;
  const int threads = team_size_for(pairs * n_grid, 32768);
  parallel_for(pairs * blocks, threads, [&](int64_t item) {
    const int64_t pair = item / blocks, block = item % blocks;
    const int64_t j = pair % n_kdf, k = pair / n_kdf;
    const int64_t begin = block * kCellsPerItem;
    const int64_t cells = std::min(kCellsPerItem, n_grid - begin);
    multiply_cells(kdf + j * n_grid + begin, y_ft + k * n_grid + begin,
                   out + pair * n_grid + begin, cells);
  });
}

// grid_dims: the extents n_grid came from (the _nd variant), or null.
Rcpp::ComplexVector broadcast_worker(const Rcpp::ComplexVector& kdf,
                                     const Rcpp::ComplexVector& y_ft, int64_t n_grid, int n_kdf,
                                     int n_yft, const Rcpp::IntegerVector* grid_dims) {
  int64_t kdf_expected, yft_expected;
  if (!checked_mul(n_grid, n_kdf, &kdf_expected) || kdf.size() != kdf_expected)
    Rcpp::stop("kdf size mismatch: expected %s, got %d", product_text({n_grid, n_kdf}),
               static_cast<int64_t>(kdf.size()));
  if (!checked_mul(n_grid, n_yft, &yft_expected) || y_ft.size() != yft_expected)
    Rcpp::stop("y_ft size mismatch: expected %s, got %d", product_text({n_grid, n_yft}),
               static_cast<int64_t>(y_ft.size()));
  if (grid_dims != nullptr) {
    check_extents(grid_dims->begin(), grid_dims->size(), "grid_dims");
  } else {
    check_count(static_cast<int>(n_grid), "n_grid");
  }
  check_count(n_kdf, "n_kdf");
  check_count(n_yft, "n_yft");
  check_int32_size(n_grid, "the grid");
  int64_t total;
  if (!checked_mul(kdf_expected, n_yft, &total) || total > kInt32Max)
    Rcpp::stop("the result would hold n_grid * n_kdf * n_yft = %s values; at most 2147483647 "
               "are supported",
               product_text({n_grid, n_kdf, n_yft}));

  Rcpp::ComplexVector result = new_result(total);
  broadcast_kernel(complex_data(kdf), complex_data(y_ft), n_grid, n_kdf, n_yft,
                   complex_data(result));
  frame::set_dim(result, std::vector<int64_t>{n_grid, n_kdf, n_yft});
  return result;
}

}  // namespace

Rcpp::ComplexVector rcpp_broadcast_multiply(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                            int n_grid, int n_kdf, int n_yft) {
  return broadcast_worker(kdf, y_ft, n_grid, n_kdf, n_yft, nullptr);
}

Rcpp::ComplexVector rcpp_broadcast_multiply_nd(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                               Rcpp::IntegerVector grid_dims, int n_kdf,
                                               int n_yft) {
  // The grid's cell count; it cannot overflow unless the extents are absurd (or negative and
  // huge), and then no vector can match it.
  const int64_t n_grid = extent_product(grid_dims.begin(), grid_dims.size(), "grid_dims");
  return broadcast_worker(kdf, y_ft, n_grid, n_kdf, n_yft, &grid_dims);
}
