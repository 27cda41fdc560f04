// Extraction of a box-shaped block of an N-dimensional real array.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "reshape/workers.h"

namespace kavrino::reshape {
namespace {

// The box as runs: `run` elements contiguous in x (the first axis, extended over following
// axes as long as the box spans every earlier axis completely), repeated over the row axes.
struct BoxRuns {
  int64_t run;
  int64_t first;                   // offset in x of the box's first element
  std::vector<int64_t> extent;     // row axes: box extents
  std::vector<int64_t> in_stride;  // row axes: strides in x
};

BoxRuns plan_runs(const std::vector<int64_t>& dims, const std::vector<int64_t>& start,
                  const std::vector<int64_t>& box) {
  BoxRuns r{1, 0, {}, {}};
  int64_t stride = 1;
  bool contiguous = true;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    r.first += start[k] * stride;
    if (contiguous) {
      r.run *= box[k];
      contiguous = box[k] == dims[k];
    } else if (box[k] != 1) {
      r.extent.push_back(box[k]);
      r.in_stride.push_back(stride);
    }
    stride *= dims[k];
  }
  return r;
}

// Rows are copied in chunks; a chunk decodes its first row's coordinates once and then steps
// them like an odometer.
void copy_runs(const double* x, double* out, const BoxRuns& r) {
  int64_t rows = 1;
  for (int64_t e : r.extent) rows *= e;
  const int64_t rows_per_chunk = std::max<int64_t>(1, (int64_t(1) << 14) / r.run);
  const int64_t chunks = (rows + rows_per_chunk - 1) / rows_per_chunk;
  const int threads = team_size_for(rows * r.run, int64_t(1) << 15);
  const std::size_t nr = r.extent.size();
  parallel_for(chunks, threads, [&](int64_t chunk) {
    const int64_t begin = chunk * rows_per_chunk, end = std::min(rows, begin + rows_per_chunk);
    int64_t coord[64];  // row axes have extents >= 2 and a product below 2^62
    int64_t offset = r.first, w = begin;
    for (std::size_t k = 0; k < nr; ++k) {
      coord[k] = w % r.extent[k];
      w /= r.extent[k];
      offset += coord[k] * r.in_stride[k];
    }
    for (int64_t row = begin; row < end; ++row) {
      std::memcpy(out + row * r.run, x + offset, r.run * sizeof(double));
      for (std::size_t k = 0; k < nr; ++k) {
        offset += r.in_stride[k];
        if (++coord[k] < r.extent[k]) break;
        offset -= coord[k] * r.in_stride[k];
        coord[k] = 0;
      }
    }
  });
}

}  // namespace
}  // namespace kavrino::reshape

Rcpp::NumericVector rcpp_extract_subarray(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                                          Rcpp::IntegerVector starts, Rcpp::IntegerVector ends) {
  using namespace kavrino;
  using namespace kavrino::reshape;
  const R_xlen_t nd = dims.size();
  if (starts.size() != nd || ends.size() != nd)
    Rcpp::stop("starts and ends must have same length as dims");
  check_array_extents(dims.begin(), nd, x.size());
  const std::vector<int64_t> extent(dims.begin(), dims.end());
  std::vector<int64_t> start(nd), box(nd);
  int64_t total = 1;
  for (R_xlen_t k = 0; k < nd; ++k) {
    if (starts[k] == NA_INTEGER) Rcpp::stop("starts[%d] is NA", k + 1);
    if (ends[k] == NA_INTEGER) Rcpp::stop("ends[%d] is NA", k + 1);
    if (starts[k] < 1)
      Rcpp::stop("starts[%d] = %d lies outside dims[%d] = %d", k + 1, starts[k], k + 1, dims[k]);
    if (ends[k] > dims[k])
      Rcpp::stop("ends[%d] = %d lies outside dims[%d] = %d", k + 1, ends[k], k + 1, dims[k]);
    if (int64_t(ends[k]) < int64_t(starts[k]) - 1)
      Rcpp::stop("ends[%d] = %d is below starts[%d] - 1 = %d", k + 1, ends[k], k + 1,
                 int64_t(starts[k]) - 1);
    start[k] = starts[k] - 1;
    box[k] = int64_t(ends[k]) - starts[k] + 1;
    total *= box[k];
  }
  Rcpp::NumericVector result = frame::new_vector<REALSXP>(total);
  if (total > 0) copy_runs(x.begin(), result.begin(), plan_runs(extent, start, box));
  frame::set_dim(result, box);
  return result;
}
