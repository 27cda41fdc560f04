// Batched multilinear interpolation: many fields stacked as the last axis of one array, all
// evaluated at the same query points, with linear extension beyond the grid.
#include <Rcpp.h>

#include <algorithm>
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

// Query rows per task, both for locating and for gathering one member.
constexpr int64_t kQueryBlock = 2048;

struct BatchGrid {
  int dx;
  const double* const* nodes;
  const AxisLocator* locator;
  const int32_t* extent;
  const int64_t* stride;
  int64_t cells;  // nodes per member
};

// Query tables, row-major by query: cell[k * dx + j], weight[k * dx + j].
struct QueryCells {
  int32_t* cell;
  double* weight;
};

void locate_queries(const BatchGrid& g, const double* query, int64_t q, const QueryCells& qc,
                    int threads) {
  const int64_t blocks = (q + kQueryBlock - 1) / kQueryBlock;
  parallel_for(blocks, threads, [&](int64_t blk) {
    const int64_t end = std::min(q, (blk + 1) * kQueryBlock);
    for (int j = 0; j < g.dx; ++j)
      for (int64_t k = blk * kQueryBlock; k < end; ++k)
        locate_extended(g.locator[j], g.nodes[j], g.extent[j], query[k + j * q],
                        &qc.cell[k * g.dx + j], &qc.weight[k * g.dx + j]);
  });
}

// One task = one member and one block of query rows; a member's column is written by its own
// tasks only and every element depends on its row and member alone, so the bits do not depend
// on the thread count. Tasks run member-major so a thread keeps one member's values in cache.
template <int kAxes>
void gather(const BatchGrid& g, const double* values, const QueryCells& qc, int64_t q, int64_t nb,
            int threads, double* out) {
  const int64_t blocks = (q + kQueryBlock - 1) / kQueryBlock;
  parallel_for(nb * blocks, threads, [&](int64_t task) {
    const int64_t b = task / blocks, blk = task % blocks;
    const int64_t end = std::min(q, (blk + 1) * kQueryBlock);
    const int64_t base = b * g.cells;
    double* column = out + b * q;
    CellAxes cell;
    for (int64_t k = blk * kQueryBlock; k < end; ++k) {
      for (int j = 0; j < (kAxes >= 0 ? kAxes : g.dx); ++j)
        cell.set(j, qc.cell[k * g.dx + j], g.extent[j], g.stride[j], qc.weight[k * g.dx + j]);
      RealSum sum;
      corner_sum<kAxes>(g.dx, cell, base, values, sum);
      column[k] = sum.value;
    }
  });
}

}  // namespace
}  // namespace kavrino::interp

Rcpp::NumericMatrix rcpp_interp_batch_nd(Rcpp::List grid_vectors, Rcpp::NumericVector values,
                                         Rcpp::IntegerVector dims,
                                         Rcpp::NumericMatrix query_points) {
  using namespace kavrino;
  using namespace kavrino::interp;
  const R_xlen_t dx = grid_vectors.size();
  const int64_t q = query_points.nrow();
  if (query_points.ncol() != dx)
    Rcpp::stop("query_points must have %d columns (got %d)", dx, query_points.ncol());
  if (dims.size() != dx + 1)
    Rcpp::stop("dims must have length dx + 1 (got %d, expected %d)", dims.size(), dx + 1);

  const int64_t total = extent_product(dims.begin(), dx + 1, "dims");
  if (total != values.size())
    Rcpp::stop("values size mismatch: expected %d, got %d", total, values.size());

  std::vector<std::vector<double>> nodes(dx);
  for (R_xlen_t j = 0; j < dx; ++j) {
    const Rcpp::NumericVector g = Rcpp::as<Rcpp::NumericVector>(grid_vectors[j]);
    if (g.size() != dims[j])
      Rcpp::stop("grid_vectors[%d] size mismatch: expected %d, got %d", j, dims[j], g.size());
    nodes[j].assign(g.begin(), g.end());
  }
  // Every node count now equals a vector length, and a negative or NA member count cannot
  // have passed the size check with nodes on every axis: only empty axes remain to refuse.
  for (R_xlen_t j = 0; j < dx; ++j)
    if (dims[j] == 0) Rcpp::stop("grid_vectors[%d] has no nodes; every axis needs at least one", j);
  if (dx > kMaxAxes) Rcpp::stop("grid_vectors has %d axes; at most %d are supported", dx, kMaxAxes);
  for (R_xlen_t j = 0; j < dx; ++j)
    check_axis_nodes("grid_vectors", static_cast<int>(j), nodes[j]);

  std::vector<const double*> node_ptr(dx);
  std::vector<AxisLocator> locator;
  locator.reserve(dx);
  std::vector<int64_t> stride(dx);
  int64_t cells = 1;
  for (R_xlen_t j = 0; j < dx; ++j) {
    node_ptr[j] = nodes[j].data();
    locator.emplace_back(node_ptr[j], dims[j]);
    stride[j] = cells;
    cells *= dims[j];
  }
  const int nb = dims[dx];
  const BatchGrid g{static_cast<int>(dx), node_ptr.data(), locator.data(),
                    dims.begin(),         stride.data(),   cells};

  // At most kMaxAxes columns of a matrix R holds: the product fits.
  const int64_t table_size = q * dx;
  const auto cell_table = fresh_array<int32_t>(table_size, "the table of query cells");
  const auto weight_table = fresh_array<double>(table_size, "the table of query weights");
  const QueryCells qc{cell_table.get(), weight_table.get()};

  Rcpp::NumericVector result = frame::new_vector<REALSXP>(q * int64_t(nb));
  if (q > 0) {
    const int64_t blocks = (q + kQueryBlock - 1) / kQueryBlock;
    locate_queries(g, query_points.begin(), q, qc, team_size_for(blocks, 2));
    if (nb > 0) {
      const int threads = team_size_for(blocks * nb * (int64_t(1) << dx), 2);
      dispatch_axes(static_cast<int>(dx), [&](auto axes) {
        gather<decltype(axes)::value>(g, values.begin(), qc, q, nb, threads, result.begin());
      });
    }
  }
  frame::set_dim(result, std::vector<int64_t>{q, nb});
  return Rcpp::NumericMatrix(result);
}
