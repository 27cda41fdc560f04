// Axis permutation of real and complex N-dimensional arrays.
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/checked_size.h"
#include "common/parallel.h"
#include "frame/r_objects.h"
#include "reshape/workers.h"

namespace kavrino::reshape {
namespace {

struct Complex16 {
  double re, im;
};

// One axis of the result: its extent, the stride of the matching axis of x and its own stride.
struct PermAxis {
  int64_t extent, in_stride, out_stride;
};

// The result's axes in its storage order, with extent-1 axes dropped and neighbours merged
// when they are neighbours in x too; the copy then sees the fewest, longest axes.
std::vector<PermAxis> simplify(const std::vector<int64_t>& extent, const std::vector<int>& perm) {
  std::vector<int64_t> in_stride(extent.size());
  int64_t s = 1;
  for (std::size_t i = 0; i < extent.size(); ++i) {
    in_stride[i] = s;
    s *= extent[i];
  }
  std::vector<PermAxis> axes;
  int64_t out_stride = 1;
  for (int p : perm) {
    const int64_t e = extent[p];
    if (e == 1) continue;
    if (!axes.empty() && axes.back().in_stride * axes.back().extent == in_stride[p])
      axes.back().extent *= e;
    else
      axes.push_back({e, in_stride[p], out_stride});
    out_stride *= e;
  }
  return axes;
}

template <class T>
void parallel_copy(const T* in, T* out, int64_t n) {
  constexpr int64_t kChunk = int64_t(1) << 16;
  const int64_t chunks = (n + kChunk - 1) / kChunk;
  parallel_for(chunks, team_size_for(chunks, 4), [&](int64_t c) {
    const int64_t begin = c * kChunk;
    std::memcpy(out + begin, in + begin, std::min(kChunk, n - begin) * sizeof(T));
  });
}

// Runs contiguous in both arrays ("units") at least this long are copied whole, row by row;
// shorter ones are moved in square tiles so that reads and writes both stay in cache.
constexpr int64_t kLongUnit = 16;

// Tile side in elements: 256-byte rows, so a tile and its 8 KiB buffer stay in L1.
template <class T>
constexpr int64_t tile_side() {
  return sizeof(T) == 8 ? 32 : 16;
}

// Moves one tile of single elements through a buffer: read along x's contiguous axis b,
// then write along the result's contiguous axis a. Neither pass revisits a cache line, so
// power-of-two strides (which map every row of a tile to the same cache sets) do no harm.
template <class T>
void transpose_tile(const T* src, int64_t src_stride, T* dst, int64_t dst_stride, int64_t na,
                    int64_t nb) {
  constexpr int64_t kSide = tile_side<T>();
  alignas(64) T buffer[kSide * kSide];
  for (int64_t ia = 0; ia < na; ++ia) {
    const T* row = src + ia * src_stride;
    for (int64_t ib = 0; ib < nb; ++ib) buffer[ib * kSide + ia] = row[ib];
  }
  for (int64_t ib = 0; ib < nb; ++ib)
    std::memcpy(dst + ib * dst_stride, buffer + ib * kSide, na * sizeof(T));
}

// Copies x into the result along the simplified axes. The result is written tile by tile: a
// tile spans the result's fastest unit axis (a) and the axis that is fastest in x (b), so each
// tile reads and writes whole cache lines. Tiles are independent, decoded from their number
// by a few divisions, and walked with incremental offsets inside.
template <class T>
void permute(const T* in, T* out, int64_t total, const std::vector<PermAxis>& axes) {
  std::size_t first = 0;
  int64_t unit = 1;
  if (!axes.empty() && axes[0].in_stride == 1) {
    unit = axes[0].extent;
    first = 1;
  }
  if (first == axes.size()) return parallel_copy(in, out, total);

  const PermAxis a = axes[first];
  std::size_t b_index = axes.size();
  for (std::size_t k = first + 1; k < axes.size(); ++k)
    if (axes[k].in_stride == unit) b_index = k;
  if (b_index == axes.size())
    throw std::logic_error("internal error in aperm: no axis is fastest in x");
  const PermAxis b = axes[b_index];
  std::vector<PermAxis> outer;
  for (std::size_t k = first + 1; k < axes.size(); ++k)
    if (k != b_index) outer.push_back(axes[k]);

  const bool tiled = unit < kLongUnit;
  const int64_t side = unit == 1 ? tile_side<T>() : kLongUnit;
  const int64_t tile_a = tiled ? std::min(side, a.extent) : a.extent;
  const int64_t tile_b = tiled ? std::min(side, b.extent) : 1;
  const int64_t tiles_a = (a.extent + tile_a - 1) / tile_a;
  const int64_t tiles_b = (b.extent + tile_b - 1) / tile_b;
  int64_t outer_count = 1;
  for (const PermAxis& o : outer) outer_count *= o.extent;

  const int64_t items = outer_count * tiles_b * tiles_a;
  const int threads = team_size_for(total, int64_t(1) << 15);
  parallel_for(items, threads, [&](int64_t item) {
    const int64_t ta = item % tiles_a;
    int64_t rest = item / tiles_a;
    const int64_t tb = rest % tiles_b;
    rest /= tiles_b;
    int64_t in_base = 0, out_base = 0;
    for (const PermAxis& o : outer) {
      const int64_t c = rest % o.extent;
      rest /= o.extent;
      in_base += c * o.in_stride;
      out_base += c * o.out_stride;
    }
    const int64_t a0 = ta * tile_a, a1 = std::min(a.extent, a0 + tile_a);
    const int64_t b0 = tb * tile_b, b1 = std::min(b.extent, b0 + tile_b);
    if (unit == 1) {
      transpose_tile(in + in_base + b0 + a0 * a.in_stride, a.in_stride,
                     out + out_base + b0 * b.out_stride + a0, b.out_stride, a1 - a0, b1 - b0);
      return;
    }
    for (int64_t ib = b0; ib < b1; ++ib) {
      const T* src = in + in_base + ib * unit + a0 * a.in_stride;
      T* dst = out + out_base + ib * b.out_stride + a0 * unit;
      for (int64_t ia = 0; ia < a1 - a0; ++ia)
        std::memcpy(dst + ia * unit, src + ia * a.in_stride, unit * sizeof(T));
    }
  });
}

template <class T, int RTYPE>
Rcpp::Vector<RTYPE> aperm_worker(const Rcpp::Vector<RTYPE>& x, const Rcpp::IntegerVector& dims,
                                 const Rcpp::IntegerVector& perm) {
  const R_xlen_t nd = dims.size();
  if (perm.size() != nd) Rcpp::stop("perm must have same length as dims");
  std::vector<int> p(nd);
  for (R_xlen_t k = 0; k < nd; ++k) {
    // NA arrives as the smallest int and fails the lower bound.
    if (perm[k] < 1 || perm[k] > nd) Rcpp::stop("Invalid permutation index");
    p[k] = perm[k] - 1;
  }
  check_array_extents(dims.begin(), nd, x.size());
  const std::vector<int64_t> extent(dims.begin(), dims.end());
  std::vector<R_xlen_t> seen_at(nd, -1);
  for (R_xlen_t k = 0; k < nd; ++k) {
    if (seen_at[p[k]] >= 0)
      Rcpp::stop("perm[%d] = %d repeats perm[%d]; perm must list every axis once", k + 1, perm[k],
                 seen_at[p[k]] + 1);
    seen_at[p[k]] = k;
  }

  int64_t total = 1;
  std::vector<int64_t> out_extent(nd);
  for (R_xlen_t k = 0; k < nd; ++k) {
    out_extent[k] = extent[p[k]];
    total *= extent[k];
  }
  Rcpp::Vector<RTYPE> result = frame::new_vector<RTYPE>(total);
  if (total > 0)
    permute(reinterpret_cast<const T*>(x.begin()), reinterpret_cast<T*>(result.begin()), total,
            simplify(extent, p));
  frame::set_dim(result, out_extent);
  return result;
}

}  // namespace
}  // namespace kavrino::reshape

Rcpp::NumericVector rcpp_aperm(Rcpp::NumericVector x, Rcpp::IntegerVector dims,
                               Rcpp::IntegerVector perm) {
  return kavrino::reshape::aperm_worker<double>(x, dims, perm);
}

Rcpp::ComplexVector rcpp_aperm_complex(Rcpp::ComplexVector x, Rcpp::IntegerVector dims,
                                       Rcpp::IntegerVector perm) {
  return kavrino::reshape::aperm_worker<kavrino::reshape::Complex16>(x, dims, perm);
}
