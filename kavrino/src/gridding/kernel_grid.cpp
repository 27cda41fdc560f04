// Product Gaussian kernels evaluated on a grid of offsets, one grid per bandwidth row.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "gridding/workers.h"

namespace kavrino::gridding {
namespace {

constexpr double kInvSqrtTwoPi = 0.3989422804014327;

// Nodes per work item: enough to amortise scheduling, few enough that even a single
// bandwidth row splits over every thread. Items are (row, block of nodes); every value is
// computed on its own, so the split never changes a bit.
constexpr int64_t kNodesPerBlock = 4096;

struct KernelGrid {
  const double* offsets;  // node m, component j at offsets[m + j * nodes]
  int64_t nodes;          // G
  int components;         // D
  const double* h;        // bandwidth row b, component j at h[b + j * rows]
  int64_t rows;           // B
};

// Kernel row b on nodes [begin, end). The squared scaled offsets are summed component by
// component over the block, so each node's sum takes its terms in component order from 0.0.
void kernel_block(const KernelGrid& g, int64_t b, double factor, int64_t begin, int64_t end,
                  double* out) {
  double sum[kNodesPerBlock];
  const int64_t len = end - begin;
  std::fill(sum, sum + len, 0.0);
  for (int j = 0; j < g.components; ++j) {
    const double bandwidth = g.h[b + j * g.rows];
    const double* x = g.offsets + begin + j * g.nodes;
    for (int64_t m = 0; m < len; ++m) {
      const double t = x[m] / bandwidth;
      sum[m] += t * t;
    }
  }
  double* dst = out + b * g.nodes + begin;
  for (int64_t m = 0; m < len; ++m) dst[m] = std::exp(sum[m] * -0.5) * factor;
}

void kernel_grid(const KernelGrid& g, const std::vector<double>& normaliser, double* out) {
  const int64_t blocks = (g.nodes + kNodesPerBlock - 1) / kNodesPerBlock;
  const int64_t items = blocks * g.rows;
  const int threads = team_size_for(g.nodes * g.rows, 2 * kNodesPerBlock);
  parallel_for(items, threads, [&](int64_t item) {
    const int64_t b = item / blocks, block = item % blocks;
    const int64_t begin = block * kNodesPerBlock;
    const int64_t end = std::min(g.nodes, begin + kNodesPerBlock);
    kernel_block(g, b, kInvSqrtTwoPi / normaliser[b], begin, end, out);
  });
}

}  // namespace
}  // namespace kavrino::gridding

Rcpp::NumericVector rcpp_gaussian_kernel_grid(Rcpp::NumericVector grid_offsets,
                                              Rcpp::NumericMatrix h) {
  // A missing dim fails here with the conversion message of an integer vector.
  Rcpp::IntegerVector dim = grid_offsets.attr("dim");
  const int rank = dim.size();
  if (rank < 1) Rcpp::stop("grid_offsets must have a dim attribute");
  const int D = dim[rank - 1];
  if (D != h.ncol()) Rcpp::stop("h must have dx columns");

  // R keeps prod(dim) equal to the length, so the leading extents are non-negative and their
  // product is at most the length unless D is 0.
  int64_t nodes;
  if (!kavrino::checked_product(dim.begin(), rank - 1, &nodes)) kavrino::throw_buffer_too_large();
  const int64_t rows = h.nrow();
  int64_t total;
  if (!kavrino::checked_mul(nodes, rows, &total)) kavrino::throw_buffer_too_large();

  std::vector<int64_t> result_dim(dim.begin(), dim.end());
  result_dim.back() = rows;
  Rcpp::NumericVector result = kavrino::frame::new_vector<REALSXP>(total);

  std::vector<double> normaliser(rows);
  for (int64_t b = 0; b < rows; ++b) {
    double p = 1.0;
    for (int j = 0; j < D; ++j) p *= h(b, j);
    normaliser[b] = p;
  }
  const kavrino::gridding::KernelGrid grid{grid_offsets.begin(), nodes, D, h.begin(), rows};
  if (total > 0) kavrino::gridding::kernel_grid(grid, normaliser, result.begin());

  kavrino::frame::set_dim(result, result_dim);
  return result;
}
