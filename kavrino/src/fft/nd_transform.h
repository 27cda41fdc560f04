// Multi-dimensional transforms of a column-major array as a sequence of one-axis passes, each
// pass being line transforms (line_transform.h) over blocks of lines.
//
// A pass along axis a sees the array as (inner, n, outer) with inner = d_0 * ... * d_(a-1),
// n = d_a, and numbers its lines l = o * inner + i. Lines are split into groups of a fixed
// number of consecutive lines that depends on the data only, one plan execution per group, and
// groups into items (the unit of parallel work). Contiguous lines (inner = 1) are transformed
// where they lie. Strided lines are gathered, a group at a time, into a small buffer with the
// lines interleaved (every row of the group is one short contiguous run in memory), transformed
// there and scattered back: FFTW's plans on large power-of-two strides are many times slower
// than this. Groups are always transformed by the same plans, so running items on one thread
// or on many gives the same bits.
#pragma once
#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "fft/line_transform.h"
#include "fft/long_line.h"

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
  // Complex values of workspace that run() needs (0 when every pass is contiguous).
  int64_t workspace_size() const { return workspace_; }

  // Transforms `in` into `out` (n-dimensional result in out) on the calling thread, with
  // `work` a LineBuffer of workspace_size() values. Usable inside parallel regions; may throw
  // Interrupted (long lines) or an allocation failure.
  void run(const Complex* in, Complex* out, Complex* work) const;
  // The same with every pass spread over `threads` threads (R's thread; starts regions).
  void run_parallel(const Complex* in, Complex* out, int threads) const;
  // Inside a run_region body, called by every thread of its team of T: the passes shared
  // among the team, each ending at the team's barrier; `work` is this thread's workspace.
  // Only for transforms without long lines (those start regions of their own).
  bool has_long_lines() const;
  void run_shared(const Complex* in, Complex* out, Complex* work, int T,
                  RegionStatus& status) const;

 private:
  struct Pass {
    int64_t inner = 1, n = 1, outer = 1;
    int64_t lines = 0;             // inner * outer
    int64_t group = 1;             // lines transformed by one plan execution
    int64_t groups = 0;
    int64_t groups_per_item = 1;
    int64_t items = 0;
    bool from_input = false;  // the first pass of an out-of-place transform reads `in`
    LinePlan full, last;      // a full item and the last one, on their own layout
    bool long_lines = false;  // contiguous lines split into pieces by run_parallel
    LongLine long_line;
  };
  void run_pass_parallel(const Pass& pass, const Complex* in, Complex* out, int threads) const;
  // Long contiguous lines, in pieces; with threads = 1 no region is started, so it also runs
  // inside one. Throws Interrupted when stopped.
  void run_long_pass(const Pass& pass, const Complex* in, Complex* out, int threads) const;
  void run_item(const Pass& pass, int64_t item, const Complex* in, Complex* out,
                Complex* work) const;
  void copy_through(const Complex* in, Complex* out, int threads) const;

  std::vector<Pass> passes_;
  int64_t size_ = 0;
  int64_t workspace_ = 0;
  bool in_place_ = false;
};

}  // namespace kavrino::fft
