// Nearest-grid-point binning of scattered points onto periodic grids, real and complex values.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "gridding/nearest_node.h"
#include "gridding/workers.h"

namespace kavrino::gridding {
namespace {

struct BinningGrid {
  int dx;
  const int64_t* extent;   // Mr
  const double* spacing;   // 2*pi / Mr
  const int64_t* stride;   // column-major strides of the grid
  int64_t cells;           // G
};

// Values of the points: y(i, k) at y[i + k * n]; complex values interleaved (re, im).
template <bool kComplex>
struct PointValues {
  const double* y;
  int64_t n;
  int K;
};

// Doubles per value while accumulating: real values need no imaginary slot, which halves the
// memory that the scattered additions touch.
template <bool kComplex>
constexpr int64_t kCellWidth = kComplex ? 2 : 1;

// Bins points [begin, end) into grid: node-major, the K values of node p at p * K ... p * K + K - 1
// (kCellWidth doubles each), so that a point touches one cache line whatever K is. A point with a
// non-finite coordinate is skipped and the first one met is reported through first_bad.
// kDx > 0 fixes the number of axes at compile time so the axis loop unrolls and the axis
// constants stay in registers; kDx = 0 handles any count.
template <bool kComplex, int kDx>
void bin_points(const double* knot, int64_t begin, int64_t end, const BinningGrid& g,
                const PointValues<kComplex>& v, double* grid, int64_t* first_bad) {
  const int64_t n = v.n;
  const int dx = kDx > 0 ? kDx : g.dx;
  const int K = v.K;
  constexpr int64_t w = kCellWidth<kComplex>;
  constexpr int kLocal = kDx > 0 ? kDx : 1;
  double spacing[kLocal];
  int64_t extent[kLocal], stride[kLocal];
  for (int j = 0; j < kLocal && j < dx; ++j) {
    spacing[j] = g.spacing[j];
    extent[j] = g.extent[j];
    stride[j] = g.stride[j];
  }
  const double* axis_spacing = kDx > 0 ? spacing : g.spacing;
  const int64_t* axis_extent = kDx > 0 ? extent : g.extent;
  const int64_t* axis_stride = kDx > 0 ? stride : g.stride;
  for (int64_t i = begin; i < end; ++i) {
    int64_t p = 0;
    bool finite = true;
    for (int j = 0; j < dx; ++j) {
      int64_t node = 0;
      finite &= nearest_node(knot[i + j * n], axis_spacing[j], axis_extent[j], &node);
      p += node * axis_stride[j];
    }
    if (!finite) {
      if (*first_bad < 0) *first_bad = i;
      continue;
    }
    double* node_values = grid + w * p * K;
    for (int k = 0; k < K; ++k) {
      double* cell = node_values + w * k;
      if constexpr (kComplex) {
        cell[0] += v.y[2 * (i + k * n)];
        cell[1] += v.y[2 * (i + k * n) + 1];
      } else {
        cell[0] += v.y[i + k * n];
      }
    }
  }
}

template <bool kComplex>
void bin_range(const double* knot, int64_t begin, int64_t end, const BinningGrid& g,
               const PointValues<kComplex>& v, double* grid, int64_t* first_bad) {
  switch (g.dx) {
    case 1: return bin_points<kComplex, 1>(knot, begin, end, g, v, grid, first_bad);
    case 2: return bin_points<kComplex, 2>(knot, begin, end, g, v, grid, first_bad);
    case 3: return bin_points<kComplex, 3>(knot, begin, end, g, v, grid, first_bad);
    default: return bin_points<kComplex, 0>(knot, begin, end, g, v, grid, first_bad);
  }
}

// Threads worth using: private grids pay off only when there are more points than cells,
// and their memory is bounded.
int binning_team(int64_t n, int64_t grid_values) {
  const int threads = fixed_team_size_for(n, 65536);
  if (n < grid_values) return 1;
  const int64_t grid_bytes = grid_values * 16;
  const int64_t budget = std::max<int64_t>(int64_t(512) << 20, grid_bytes);
  const int64_t extra = budget / std::max<int64_t>(grid_bytes, 1);
  return static_cast<int>(std::min<int64_t>(threads, 1 + extra));
}

// Points binned between two looks at the stop flag (a few hundred microseconds of work).
constexpr int64_t kPointsPerCheck = 65536;
// Grid nodes per item when the private grids are added up.
constexpr int64_t kCellsPerChunk = 16384;

// The points are cut into as many blocks as the requested thread count allows (not the load,
// so that a given thread count always gives the same bits); each block is binned into a
// private node-major grid, by as many threads as are free, and one pass then adds the grids
// cell by cell in block order and writes the sums into `out`, G * K complex values in
// column-major (node, column) order.
template <bool kComplex>
void bin_parallel(const double* knot, const BinningGrid& g, const PointValues<kComplex>& v,
                  double* out, int64_t* first_bad) {
  const int64_t cells = g.cells;
  const int K = v.K;
  constexpr int64_t w = kCellWidth<kComplex>;
  const int64_t values = w * cells * K;
  const int parts = binning_team(v.n, cells * K);
  const int threads = std::min(parts, team_size_for(v.n, 65536));
  std::vector<int64_t> bad(parts, -1);
  std::vector<std::unique_ptr<double[]>> grids(parts);
  parallel_for(parts, threads, [&](int64_t part) {
    auto grid = std::unique_ptr<double[]>(new (std::nothrow) double[values]());
    if (grid == nullptr) throw OutOfMemory("a per-thread binning grid", 8.0 * values);
    int64_t begin, end;
    static_block(v.n, static_cast<int>(part), parts, &begin, &end);
    for (int64_t from = begin; from < end; from += kPointsPerCheck) {
      if (checkpoint()) break;
      bin_range<kComplex>(knot, from, std::min(end, from + kPointsPerCheck), g, v, grid.get(),
                          &bad[part]);
    }
    grids[part] = std::move(grid);
  });
  const int64_t chunks = (cells + kCellsPerChunk - 1) / kCellsPerChunk;
  parallel_for(chunks, team_size_for(cells * K, kCellsPerChunk), [&](int64_t chunk) {
    const int64_t first = chunk * kCellsPerChunk, last = std::min(cells, first + kCellsPerChunk);
    for (int64_t p = first; p < last; ++p) {
      for (int k = 0; k < K; ++k) {
        const int64_t at = w * (p * K + k);
        double re = grids[0][at];
        double im = kComplex ? grids[0][at + 1] : 0.0;
        for (int s = 1; s < parts; ++s) {
          re += grids[s][at];
          if (kComplex) im += grids[s][at + 1];
        }
        out[2 * (p + k * cells)] = re;
        out[2 * (p + k * cells) + 1] = im;
      }
    }
  });
  for (int64_t b : bad)
    if (b >= 0 && (*first_bad < 0 || b < *first_bad)) *first_bad = b;
}

template <bool kComplex, class YMatrix>
Rcpp::ComplexVector binning_worker(const Rcpp::NumericMatrix& knot, const YMatrix& y,
                                   const Rcpp::IntegerVector& Mr) {
  if (y.nrow() != knot.nrow()) Rcpp::stop("knot and y must have same number of rows");
  const int dx = knot.ncol();
  if (Mr.size() != dx) Rcpp::stop("Mr must have length dx");

  check_extents(Mr.begin(), dx, "Mr", ExtentRule::positive);
  std::vector<int64_t> extent(dx), stride(dx);
  std::vector<double> spacing(dx);
  int64_t cells = 1;
  for (int j = 0; j < dx; ++j) {
    extent[j] = Mr[j];
    stride[j] = cells;
    spacing[j] = kTwoPi / Mr[j];
    // Past 64 bits the grid is far beyond any buffer, whatever K is.
    if (!checked_mul(cells, extent[j], &cells)) throw_buffer_too_large();
  }
  const int K = y.ncol();
  const int64_t grid_values = complex_buffer_size({cells, K});

  // With points and columns every value is written by the merge; otherwise all are zero.
  const bool any_values = K > 0 && knot.nrow() > 0;
  Rcpp::ComplexVector result = any_values ? frame::new_vector<CPLXSXP>(grid_values)
                                          : frame::new_zeroed_vector<CPLXSXP>(grid_values);
  const BinningGrid grid{dx, extent.data(), spacing.data(), stride.data(), cells};
  const PointValues<kComplex> values{reinterpret_cast<const double*>(y.begin()), knot.nrow(), K};
  int64_t first_bad = -1;
  if (any_values)
    bin_parallel<kComplex>(knot.begin(), grid, values, reinterpret_cast<double*>(result.begin()),
                           &first_bad);
  if (first_bad >= 0) {
    int column = 0;
    while (column + 1 < dx && std::isfinite(knot(first_bad, column))) ++column;
    Rcpp::stop("knot must be finite: knot[%d, %d] is not", static_cast<int>(first_bad) + 1,
               column + 1);
  }

  std::vector<int64_t> dim(extent);
  dim.push_back(K);
  frame::set_dim(result, dim);
  return result;
}

}  // namespace
}  // namespace kavrino::gridding

Rcpp::ComplexVector rcpp_nufft_binning(Rcpp::NumericMatrix knot, Rcpp::NumericMatrix y,
                                       Rcpp::IntegerVector Mr) {
  return kavrino::gridding::binning_worker<false>(knot, y, Mr);
}

Rcpp::ComplexVector rcpp_nufft_binning_complex(Rcpp::NumericMatrix knot, Rcpp::ComplexMatrix y,
                                               Rcpp::IntegerVector Mr) {
  return kavrino::gridding::binning_worker<true>(knot, y, Mr);
}
