// Multi-dimensional transforms of a column-major array as a sequence of one-axis passes, each
// pass being line transforms (line_transform.h) over blocks of lines.
//
// A pass along axis a sees the array as (inner, n, outer) with inner = d_0 * ... * d_(a-1),
// n = d_a. Its lines are split into items by data only: contiguous lines (inner = 1) in chunks
// of whole lines, strided lines in blocks of neighbouring lines of one outer slab, so that one
// item reads whole cache lines. Items are independent and always transformed by the same plans,
// so running them on one thread or on many gives the same bits.
#pragma once
#include <cstdint>
#include <vector>

#include "fft/line_transform.h"

namespace kavrino::fft {

class NdTransform {
 public:
  // Plans the passes along `axes`, in that order, for an array of `extents`. Axes of extent 1
  // are skipped (a length-1 transform is the identity). R's thread only.
  // in_place: run() will be given in == out.
  NdTransform(const std::vector<int64_t>& extents, const std::vector<int>& axes,
              Direction direction, Placement placement);

  int64_t size() const { return size_; }
  int64_t items() const;  // work items over all passes, a measure of available parallelism

  // Transforms `in` into `out` (n-dimensional result in out) on the calling thread. Usable
  // inside parallel regions.
  void run(const Complex* in, Complex* out) const;
  // The same with every pass spread over `threads` threads (R's thread; starts regions).
  void run_parallel(const Complex* in, Complex* out, int threads) const;

 private:
  struct Pass {
    int64_t inner = 1, n = 1, outer = 1;
    int64_t block = 1;        // lines per item
    int64_t blocks = 1;       // items per outer slab (strided) or in total (contiguous)
    int64_t items = 0;
    bool from_input = false;  // the first pass of an out-of-place transform reads `in`
    LinePlan full, last;
  };
  void run_item(const Pass& pass, int64_t item, const Complex* in, Complex* out) const;
  void copy_through(const Complex* in, Complex* out, int threads) const;

  std::vector<Pass> passes_;
  int64_t size_ = 0;
  bool in_place_ = false;
};

}  // namespace kavrino::fft
