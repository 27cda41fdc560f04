// Type-1 non-uniform FFT with Gaussian gridding: spread the points onto an oversampled
// periodic grid (nufft_type1_spread.cpp), transform every axis and cut the central block of
// frequencies out (nufft_type1_window.cpp). This file holds the workers: the argument checks
// in order, the sizes, the allocations and the result's attributes.
#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "gridding/nufft_type1_spread.h"
#include "gridding/nufft_type1_window.h"
#include "gridding/workers.h"

namespace kavrino::gridding {
namespace {

// kComplex must agree with YMatrix: y is passed on as bare doubles, and kComplex alone tells
// whether a value takes one or two. Sizes are checked before the grid is allocated; the values are
// then spread, transformed within the grid and cut out into the result.
template <bool kComplex, class YMatrix>
Rcpp::ComplexVector nufft_type1_worker(const Rcpp::NumericMatrix& knot, const YMatrix& y,
                                       const Rcpp::IntegerVector& L, int Msp) {
  if (y.nrow() != knot.nrow()) Rcpp::stop("knot and y must have same number of rows");
  const int dx = knot.ncol();
  if (L.size() != dx) Rcpp::stop("L must have length dx");
  // A negative half-width makes the stencil width negative: a buffer no container can hold.
  if (Msp < 0) throw_buffer_too_large();

  // Grid nodes per requested frequency on every axis: L = 64 with Msp = 12 gives R = 3 and 192
  // nodes.
  const double R = Msp <= 6 ? 1.0 : (Msp <= 11 ? 2.0 : 3.0);
  std::vector<int> modes(dx);
  std::vector<int64_t> extent(dx), stride(dx);
  int64_t G = 1, P = 1;
  check_extents(L.begin(), dx, "L", 1, "the number of frequencies must be at least 1");
  for (int j = 0; j < dx; ++j) {
    // Multiplied as doubles, which hold the product exactly where an int could overflow before the
    // test.
    const double Mr = L[j] * R;
    if (Mr > INT_MAX)
      Rcpp::stop(
          "L[%d] = %d is too large: the oversampled grid would have more than "
          "2147483647 nodes on that axis",
          j + 1, L[j]);
    modes[j] = L[j];
    extent[j] = static_cast<int64_t>(Mr);
    // The stride is the product of the earlier extents, so it is taken before G grows: extents 4,
    // 6, 5 give strides 1, 4, 24 and G = 120.
    stride[j] = G;
    if (!checked_mul(G, extent[j], &G)) throw_buffer_too_large();
    // R is at least 1, so the checked product G bounds this one, and the check of G * K below
    // covers P * K as well.
    P *= L[j];  // P <= G
  }
  const int K = y.ncol();
  const int64_t grid_complex = complex_buffer_size({G, K});
  // Needed only for this check. On three axes Msp = 644 passes (1289^3 = 2141700569) and 645 is
  // refused.
  int64_t stencil = 1;
  for (int j = 0; j < dx; ++j)
    if (!checked_mul(stencil, 2 * static_cast<int64_t>(Msp) + 1, &stencil) || stencil > INT_MAX)
      Rcpp::stop(
          "Msp = %d is too large for %d axes: the stencil would have more than "
          "2147483647 nodes",
          Msp, dx);

  const int64_t n = knot.nrow();
  const Points points{knot.begin(), reinterpret_cast<const double*>(y.begin()), n, K};
  // Must start at zero because spreading adds into it. Real input also gets two doubles per node,
  // since the transform is complex.
  ZeroedGrid grid = zeroed_doubles(2 * grid_complex, "the oversampled grid");
  if (n > 0 && K > 0) {
    if (dx == 0) {
      // One node: each point adds its values with weight 1.
      for (int k = 0; k < K; ++k)
        for (int64_t i = 0; i < n; ++i) {
          if constexpr (kComplex) {
            grid[2 * k] += points.y[2 * (i + k * n)];
            grid[2 * k + 1] += points.y[2 * (i + k * n) + 1];
          } else {
            // Only the real slot is added to; the imaginary one keeps its zero.
            grid[2 * k] += points.y[i + k * n];
          }
        }
    } else {
      const SpreadSetup setup =
          make_spread_setup(dx, extent.data(), modes.data(), Msp, R, kComplex);
      spread_onto_grid<kComplex>(setup, points, stride.data(), G, grid.get(),
                                 team_size_for(n, 4096));
    }
  }

  // Computed once so that the transform and the extraction work from the same windows.
  std::vector<Window> window(dx);
  for (int j = 0; j < dx; ++j) window[j] = frequency_window(extent[j], modes[j]);
  // The team now follows the number of grid values, not the number of points as in spreading.
  const int threads = team_size_for(grid_complex, 32768);
  // Without points or columns nothing was spread, and a grid of zeros is its own transform.
  if (n > 0 && K > 0)
    transform_grid(reinterpret_cast<fft::Complex*>(grid.get()), G, K, window, stride.data(),
                   threads);

  Rcpp::ComplexVector result = frame::new_vector<CPLXSXP>(P * K);
  // The point count times the oversampling over all axes: 100 points, R = 2 and two axes give 400.
  const double denominator = static_cast<double>(n) * std::pow(R, dx);
  if (P * K > 0)
    extract_window(grid.get(), G, K, window, stride.data(), denominator,
                   reinterpret_cast<double*>(result.begin()), threads);
  // The column axis is kept even for one column: L = (8, 8) with K = 1 gives dimensions 8, 8, 1.
  std::vector<int64_t> dim(modes.begin(), modes.end());
  dim.push_back(K);
  frame::set_dim(result, dim);
  return result;
}

}  // namespace
}  // namespace kavrino::gridding

Rcpp::ComplexVector rcpp_nufft_type1(Rcpp::NumericMatrix knot, Rcpp::NumericMatrix y,
                                     Rcpp::IntegerVector L, int Msp) {
  return kavrino::gridding::nufft_type1_worker<false>(knot, y, L, Msp);
}

Rcpp::ComplexVector rcpp_nufft_type1_complex(Rcpp::NumericMatrix knot, Rcpp::ComplexMatrix y,
                                             Rcpp::IntegerVector L, int Msp) {
  return kavrino::gridding::nufft_type1_worker<true>(knot, y, L, Msp);
}
