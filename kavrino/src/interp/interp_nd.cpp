// Multilinear interpolation of one real or complex field on a rectilinear grid, with the
// field held constant beyond the end nodes of every axis.
#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "interp/cell.h"
#include "interp/grid_nodes.h"
#include "interp/workers.h"

namespace kavrino::interp {
namespace {

struct Grid {
  int dx;
  const double* const* nodes;  // nodes[j]: the n_j node coordinates of axis j
  const AxisLocator* locator;
  const int64_t* extent;
  const int64_t* stride;
};

// Rows [begin, end) of points (q rows, column j = axis j) into out. Rows go in groups: all
// cells of a group are located and their corners prefetched before any corner is summed, so
// the cache misses of a large grid overlap instead of following one another.
template <int kAxes, bool kComplex>
void interp_rows(const Grid& g, const double* values, const double* points, int64_t q,
                 int64_t begin, int64_t end, double* out) {
  constexpr int kGroup = 16;
  const int dx = kAxes >= 0 ? kAxes : g.dx;
  CellAxes cells[kGroup];
  for (int64_t k0 = begin; k0 < end; k0 += kGroup) {
    const int m = static_cast<int>(std::min<int64_t>(kGroup, end - k0));
    for (int i = 0; i < m; ++i) {
      CellAxes& cell = cells[i];
      for (int j = 0; j < dx; ++j) {
        int64_t c;
        double t;
        locate_clamped(g.locator[j], g.nodes[j], g.extent[j], points[k0 + i + j * q], &c, &t);
        cell.set(j, c, g.extent[j], g.stride[j], t);
      }
      prefetch_corners<kAxes, kComplex>(dx, cell, values);
    }
    for (int i = 0; i < m; ++i) {
      const int64_t k = k0 + i;
      if constexpr (kComplex) {
        ComplexSum sum;
        corner_sum<kAxes>(dx, cells[i], 0, values, sum);
        out[2 * k] = sum.re;
        out[2 * k + 1] = sum.im;
      } else {
        RealSum sum;
        corner_sum<kAxes>(dx, cells[i], 0, values, sum);
        out[k] = sum.value;
      }
    }
  }
}

// Rows are independent, so any split over threads gives the same bits.
template <bool kComplex>
void interp_parallel(const Grid& g, const double* values, const double* points, int64_t q,
                     double* out) {
  constexpr int64_t kRowsPerBlock = 1024;
  const int64_t blocks = (q + kRowsPerBlock - 1) / kRowsPerBlock;
  const int64_t corners = int64_t(1) << g.dx;
  const int threads = team_size_for(blocks * corners, 4);
  dispatch_axes(g.dx, [&](auto axes) {
    parallel_for(blocks, threads, [&](int64_t b) {
      const int64_t begin = b * kRowsPerBlock;
      interp_rows<decltype(axes)::value, kComplex>(g, values, points, q, begin,
                                                   std::min(q, begin + kRowsPerBlock), out);
    });
  });
}

template <bool kComplex, class Values>
Rcpp::Vector<kComplex ? CPLXSXP : REALSXP> interp_worker(const Rcpp::List& grid,
                                                         const Values& values,
                                                         const Rcpp::NumericMatrix& points) {
  const R_xlen_t dx = grid.size();
  const int64_t q = points.nrow();
  if (points.ncol() != dx) Rcpp::stop("points must have same number of columns as dimensions");

  std::vector<std::vector<double>> nodes(dx);
  for (R_xlen_t j = 0; j < dx; ++j) {
    const Rcpp::NumericVector g = Rcpp::as<Rcpp::NumericVector>(grid[j]);
    nodes[j].assign(g.begin(), g.end());
  }
  int64_t cells = 1;
  bool overflow = false;
  for (const auto& g : nodes) overflow = overflow || !checked_mul(cells, g.size(), &cells);
  if (overflow || cells != values.size()) Rcpp::stop("Array size does not match grid dimensions");
  for (R_xlen_t j = 0; j < dx; ++j)
    if (nodes[j].empty())
      Rcpp::stop("grid[[%d]] has no nodes; every axis needs at least one", j + 1);
  if (dx > kMaxAxes) Rcpp::stop("grid has %d axes; at most %d are supported", dx, kMaxAxes);
  for (R_xlen_t j = 0; j < dx; ++j) check_axis_nodes("grid", static_cast<int>(j), nodes[j]);

  std::vector<const double*> node_ptr(dx);
  std::vector<AxisLocator> locator;
  locator.reserve(dx);
  std::vector<int64_t> extent(dx), stride(dx);
  int64_t s = 1;
  for (R_xlen_t j = 0; j < dx; ++j) {
    node_ptr[j] = nodes[j].data();
    extent[j] = static_cast<int64_t>(nodes[j].size());
    locator.emplace_back(node_ptr[j], extent[j]);
    stride[j] = s;
    s *= extent[j];
  }

  auto result = frame::new_vector < kComplex ? CPLXSXP : REALSXP > (q);
  const Grid g{static_cast<int>(dx), node_ptr.data(), locator.data(), extent.data(), stride.data()};
  if (q > 0)
    interp_parallel<kComplex>(g, reinterpret_cast<const double*>(values.begin()), points.begin(), q,
                              reinterpret_cast<double*>(result.begin()));
  return result;
}

}  // namespace
}  // namespace kavrino::interp

Rcpp::NumericVector rcpp_interp_nd(Rcpp::List grid, Rcpp::NumericVector values,
                                   Rcpp::NumericMatrix points) {
  return kavrino::interp::interp_worker<false>(grid, values, points);
}

Rcpp::ComplexVector rcpp_interp_nd_complex(Rcpp::List grid, Rcpp::ComplexVector values,
                                           Rcpp::NumericMatrix points) {
  return kavrino::interp::interp_worker<true>(grid, values, points);
}
