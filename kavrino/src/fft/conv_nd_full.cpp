// Full N-dimensional convolution from spectra: for every (kernel, data) pair the cell-by-cell
// product, its inverse N-dimensional transform on the whole grid, and a box-shaped crop.
#include <Rcpp.h>

#include <algorithm>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "fft/complex_product.h"
#include "fft/complex_arrays.h"
#include "fft/nd_transform.h"
#include "fft/workers.h"
#include "frame/r_objects.h"

using namespace kavrino;
using namespace kavrino::fft;

namespace {

struct CropBox {
  std::vector<int64_t> offset, kept, stride;  // per axis: o_a, m_a, s_a
  int64_t cells = 1;                          // D
};

// Rows of the kept block: a row is the kept run along the first axis, and rows are numbered
// over the other axes, the second fastest.
int64_t crop_row_length(const CropBox& box) { return box.kept.empty() ? 1 : box.kept[0]; }
int64_t crop_rows(const CropBox& box) {
  return box.cells / std::max<int64_t>(crop_row_length(box), 1);
}

// Copies rows [first, last) of the kept block of the grid `buf` into `dst`, the whole block's
// D values (first axis fastest).
void crop_block(const CropBox& box, const Complex* buf, Complex* dst, bool real_only,
                int64_t first, int64_t last) {
  const std::size_t ndim = box.kept.size();
  const int64_t row = crop_row_length(box);
  std::vector<int64_t> index(ndim, 0);  // position in the kept block, axes >= 1
  for (int64_t rest = first, a = 1; a < static_cast<int64_t>(ndim); ++a) {
    index[a] = rest % box.kept[a];
    rest /= box.kept[a];
  }
  for (int64_t r = first; r < last; ++r) {
    int64_t source = 0;
    for (std::size_t a = 0; a < ndim; ++a) source += (index[a] + box.offset[a]) * box.stride[a];
    const Complex* src = buf + source;
    Complex* out = dst + r * row;
    if (real_only) {
      for (int64_t i = 0; i < row; ++i) out[i] = Complex(src[i].real(), 0.0);
    } else {
      std::copy(src, src + row, out);
    }
    for (std::size_t a = 1; a < ndim; ++a) {
      if (++index[a] < box.kept[a]) break;
      index[a] = 0;
    }
  }
}

// Cells multiplied between two looks at the stop flag.
constexpr int64_t kCellsPerCheck = 65536;

struct PairWork {
  const Complex* kdf;
  const Complex* y_ft;
  int64_t cells;  // M
  int64_t n_kdf;
  const NdTransform* transform;
  const CropBox* box;
  bool real_only;
  Complex* result;

  // Cells [begin, begin + count) of pair p's product into `buf`, a grid of M values.
  void multiply(int64_t p, int64_t begin, int64_t count, Complex* buf) const {
    const int64_t j = p % n_kdf, k = p / n_kdf;
    multiply_cells(kdf + j * cells + begin, y_ft + k * cells + begin, buf + begin, count);
  }

  // The whole of pair p on the calling thread, with `buf` of M values and the transform's
  // workspace.
  void run(int64_t p, Complex* buf, Complex* work) const {
    for (int64_t begin = 0; begin < cells; begin += kCellsPerCheck) {
      if (checkpoint()) return;  // the caller discards the unfinished result
      multiply(p, begin, std::min(kCellsPerCheck, cells - begin), buf);
    }
    transform->run(buf, buf, work);
    if (checkpoint()) return;
    crop_block(*box, buf, result + p * box->cells, real_only, 0, crop_rows(*box));
  }
};

// Cells per work item when the team shares one pair: enough that an item outweighs handing
// it out, and a grid of 64^3 still gives every thread many items.
constexpr int64_t kCellsPerItem = 16384;

// The team shares every stage of each pair (product, the transform's passes, crop), all inside
// one region so that no thread team is started per stage; the barriers between stages are
// those of the loops.
void convolve_pairs_shared(const PairWork& work, int64_t pairs, int threads) {
  const int64_t M = work.cells;
  const NdTransform& transform = *work.transform;
  const CropBox& box = *work.box;
  LineBuffer buf(M);
  Complex* b = buf.data();
  const int64_t chunks = (M + kCellsPerItem - 1) / kCellsPerItem;
  const int64_t rows = crop_rows(box);
  const int64_t rows_per_item =
      std::max<int64_t>(1, kCellsPerItem / std::max<int64_t>(crop_row_length(box), 1));
  const int64_t crop_items = (rows + rows_per_item - 1) / rows_per_item;
  run_region(threads, [&](int, int T, RegionStatus& status) {
    LineBuffer workspace;
    if (!workspace.allocate(transform.workspace_size()))
      status.fail_allocation("a transform work buffer", 16.0 * transform.workspace_size());
    for (int64_t p = 0; p < pairs; ++p) {
      region_for(chunks, T, status, [&](int64_t c) {
        const int64_t begin = c * kCellsPerItem;
        work.multiply(p, begin, std::min(kCellsPerItem, M - begin), b);
      });
      transform.run_shared(b, b, workspace.data(), T, status);
      region_for(crop_items, T, status, [&](int64_t c) {
        const int64_t first = c * rows_per_item;
        crop_block(box, b, work.result + p * box.cells, work.real_only, first,
                   std::min(rows, first + rows_per_item));
      });
    }
  });
}

// Lines too long for one backend call: the transform splits them over the team in regions
// of its own, so the stages of each pair run one after the other.
void convolve_pairs_long(const PairWork& work, int64_t pairs, int threads) {
  const int64_t M = work.cells;
  LineBuffer buf(M);
  Complex* b = buf.data();
  const int64_t chunks = (M + kCellsPerItem - 1) / kCellsPerItem;
  for (int64_t p = 0; p < pairs; ++p) {
    parallel_for(chunks, threads, [&](int64_t c) {
      const int64_t begin = c * kCellsPerItem;
      work.multiply(p, begin, std::min(kCellsPerItem, M - begin), b);
    });
    work.transform->run_parallel(b, b, threads);
    crop_block(*work.box, b, work.result + p * work.box->cells, work.real_only, 0,
               crop_rows(*work.box));
  }
}

// Items each thread should get from every stage before the team shares a pair's stages:
// fewer, and the barriers between stages would cost more than the sharing gains.
constexpr int64_t kSharedItemsPerThread = 4;

void convolve_pairs(const PairWork& work, int64_t pairs) {
  const int64_t M = work.cells;
  const int threads = team_size_for(pairs * M, 32768);
  // Large grids share each pair among the team even when there are pairs enough for every
  // thread: a thread that another process delays then holds up one item, not a whole pair.
  const bool large = M >= threads * kSharedItemsPerThread * kCellsPerItem;
  if (pairs < threads || (threads > 1 && large)) {
    if (work.transform->has_long_lines()) {
      convolve_pairs_long(work, pairs, threads);
    } else {
      convolve_pairs_shared(work, pairs, threads);
    }
    return;
  }
  // Whole pairs per thread, each thread with one work buffer for all its pairs.
  run_region(threads, [&](int, int T, RegionStatus& status) {
    LineBuffer buf, workspace;
    if (!buf.allocate(M)) status.fail_allocation("a per-thread convolution grid", 16.0 * M);
    if (!workspace.allocate(work.transform->workspace_size()))
      status.fail_allocation("a transform work buffer", 16.0 * work.transform->workspace_size());
    region_for(pairs, T, status, [&](int64_t p) { work.run(p, buf.data(), workspace.data()); });
  });
}

void check_crop(const Rcpp::IntegerMatrix& crop, const Rcpp::IntegerVector& dims) {
  const int ndim = static_cast<int>(dims.size());
  if (crop.nrow() < 2 || crop.ncol() < ndim)
    Rcpp::stop("crop must have 2 rows and %d columns (one per axis of dims), not %d x %d", ndim,
               crop.nrow(), crop.ncol());
  for (int a = 0; a < ndim; ++a) {
    const int first = crop(0, a), last = crop(1, a);
    if (first == NA_INTEGER || last == NA_INTEGER)
      Rcpp::stop("crop[, %d] contains NA", a + 1);
    if (first < 1 || first > dims[a])
      Rcpp::stop("crop[1, %d] = %d lies outside 1..dims[%d] = %d", a + 1, first, a + 1, dims[a]);
    if (last < first || last > dims[a])
      Rcpp::stop("crop[2, %d] = %d lies outside crop[1, %d]..dims[%d], that is %d..%d", a + 1,
                 last, a + 1, a + 1, first, dims[a]);
  }
}

}  // namespace

Rcpp::ComplexVector rcpp_conv_nd_full(Rcpp::ComplexVector kdf, Rcpp::ComplexVector y_ft,
                                      Rcpp::IntegerVector dims, int n_kdf, int n_yft,
                                      Rcpp::IntegerMatrix crop, bool real_only) {
  const int ndim = static_cast<int>(dims.size());
  const int64_t M = extent_product(dims.begin(), ndim, "dims");
  int64_t expected;
  if (!checked_product({n_kdf, M}, &expected) || kdf.size() != expected)
    Rcpp::stop("kdf size mismatch: expected %s, got %d", product_text({n_kdf, M}),
               static_cast<int64_t>(kdf.size()));
  if (!checked_product({n_yft, M}, &expected) || y_ft.size() != expected)
    Rcpp::stop("y_ft size mismatch: expected %s, got %d", product_text({n_yft, M}),
               static_cast<int64_t>(y_ft.size()));
  check_extents(dims.begin(), ndim, "dims", ExtentRule::positive);
  check_count(n_kdf, "n_kdf");
  check_count(n_yft, "n_yft");
  if (ndim > 0) check_crop(crop, dims);

  CropBox box;
  std::vector<int64_t> result_dims;
  int64_t stride = 1;
  for (int a = 0; a < ndim; ++a) {
    box.offset.push_back(crop(0, a) - 1);
    box.kept.push_back(crop(1, a) - crop(0, a) + 1);
    box.stride.push_back(stride);
    stride *= dims[a];
    box.cells *= box.kept.back();
    result_dims.push_back(box.kept.back());
  }
  result_dims.push_back(n_kdf);
  result_dims.push_back(n_yft);
  const int64_t pairs = static_cast<int64_t>(n_kdf) * n_yft;
  const int64_t total = result_length({pairs, box.cells});
  // The work buffer holds a whole grid.
  if (pairs > 0) require_complex_buffer(M);

  Rcpp::ComplexVector result = new_result(total);
  if (pairs > 0) {
    std::vector<int> axes(ndim);
    for (int a = 0; a < ndim; ++a) axes[a] = ndim - 1 - a;
    const NdTransform transform(widen(dims), axes, Direction::inverse, Placement::in_place);
    const PairWork work{complex_data(kdf), complex_data(y_ft), M,         n_kdf,
                        &transform,        &box,               real_only, complex_data(result)};
    convolve_pairs(work, pairs);
  }
  frame::set_dim(result, result_dims);
  return result;
}
