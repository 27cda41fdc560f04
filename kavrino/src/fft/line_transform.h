// The one-dimensional transform of the library: "transform these lines".
//
// Contract (every transform of the library follows it):
//   forward  X[k] = sum_j x[j] * exp(-2*pi*i*j*k/n), unscaled;
//   inverse  x[j] = (1/n) * sum_k X[k] * exp(+2*pi*i*j*k/n), the factor applied after the sum
//            by multiplying both parts of every output value by the double 1.0/n;
//   every length n >= 1 at its own length (primes included); n = 1 is the identity.
//
// A set of lines is described in complex elements: line l (0 <= l < count) has its element i
// (0 <= i < n) at in[i * in_stride + l * in_distance] and writes it to
// out[i * out_stride + l * out_distance]. Strides and distances may be any non-negative values
// that keep the lines of the output disjoint; in and out either do not overlap at all
// (Placement::out_of_place) or are the same pointer with the same layout (Placement::in_place).
//
// Usage:
//   1. On R's thread (FFTW's planner is not thread-safe), build a LinePlan, or a LineBatch for
//      a large number of lines. Plans come from a process-wide cache keyed by
//      (n, count, strides, distances, direction, placement), so building one again for the
//      same layout is cheap.
//   2. Call execute() (or LineBatch::execute_chunk()) from any thread, including from inside
//      OpenMP regions and concurrently on different arrays: execution only reads the plan.
//   3. Let the plan objects go out of scope on R's thread again, after the region.
//
// Alignment: plans are made for SIMD-aligned arrays (FFTW's own alignment, 16 bytes on x86-64),
// which R's vectors of more than 8 complex values and every LineBuffer are. execute() accepts
// arrays of any alignment: a misaligned one (small R vectors are only 8-byte aligned) is staged
// through aligned scratch memory and transformed by the same plan, so the bits never depend on
// where the data lie. Keep hot loops on aligned arrays (LineBuffer for private buffers).
//
// Strides: FFTW's plans on large strides (power-of-two ones above all) run many times slower
// than on contiguous lines, so a layout with a stride above kInterleavedLines is transformed a
// group of kInterleavedLines lines at a time: the group is gathered into a small per-thread
// buffer with its lines interleaved (one short run per row when the lines are neighbours),
// transformed there and scattered back.
//
// Determinism: a plan gives the same bits for the same input on every call, in every run and on
// every thread (plans are chosen without timing). Splitting the same lines differently (another
// count) may change the last bits, so callers that run in parallel split lines by data, never by
// thread count: LineBatch does exactly that.
//
// Backends: FFTW3 when KAVRINO_HAVE_FFTW is defined, otherwise Armadillo's FFT. execute() may
// throw std::bad_alloc; the region helpers of common/parallel.h record that and raise it after
// the region.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/huge_pages.h"

namespace kavrino::fft {

using Complex = std::complex<double>;

// backward is the inverse transform without the factor 1/n, for callers that compose longer
// transforms out of shorter ones and scale once at the end.
enum class Direction { forward, inverse, backward };
enum class Placement { out_of_place, in_place };

// Layout of a set of lines, in complex elements (see the header comment).
struct Lines {
  int64_t n = 0;
  int64_t count = 0;
  int64_t in_stride = 1;
  int64_t in_distance = 0;
  int64_t out_stride = 1;
  int64_t out_distance = 0;

  // count lines of n contiguous elements, one after the other, on both sides.
  static Lines contiguous(int64_t n, int64_t count) { return {n, count, 1, n, 1, n}; }
  // The same strided layout on both sides (an in-place transform, or an out-of-place one from
  // one array into another of the same shape).
  static Lines strided(int64_t n, int64_t count, int64_t stride, int64_t distance) {
    return {n, count, stride, distance, stride, distance};
  }
};

// Lines per interleaved group (see Strides above); FFTW transforms this many interleaved lines
// as fast as contiguous ones.
constexpr int64_t kInterleavedLines = 16;

namespace detail {
struct Backend;  // a planned transform of one backend; immutable once built
}

class LinePlan {
 public:
  // An empty plan: execute() does nothing. Plans with n = 0 or count = 0 are empty too.
  LinePlan() = default;
  // Plans the transform of `lines`. R's thread only. Throws std::logic_error for negative
  // sizes and std::bad_alloc when the backend cannot plan.
  LinePlan(const Lines& lines, Direction direction, Placement placement);

  // Transforms the lines of `in` into `out` (the same pointer for an in-place plan). Safe to
  // call concurrently from any number of threads, on disjoint outputs. May throw
  // std::bad_alloc (Armadillo backend, or staging of misaligned arrays).
  void execute(const Complex* in, Complex* out) const;

 private:
  void execute_grouped(const Complex* in, Complex* out) const;

  Lines lines_;
  Direction direction_ = Direction::forward;
  std::shared_ptr<const detail::Backend> backend_;  // the lines as they lie
  // Large strides: plans for a full interleaved group and for the last, shorter one.
  std::shared_ptr<const detail::Backend> group_, group_last_;
};

// Many lines split into chunks of a fixed number of lines that depends only on the layout
// (n and count), never on the thread count, so that a parallel loop over chunks gives the same
// bits with any team. Chunk c covers lines [c * chunk_lines, min(count, (c + 1) * chunk_lines)).
class LineBatch {
 public:
  LineBatch() = default;
  // Plans the full chunk and, when count is not a multiple of the chunk, the last one.
  // R's thread only. `chunk_lines` <= 0 picks a size from the layout (see default_chunk_lines).
  LineBatch(const Lines& lines, Direction direction, Placement placement, int64_t chunk_lines = 0);

  int64_t chunks() const { return chunks_; }
  int64_t chunk_lines() const { return chunk_lines_; }
  // Transforms the lines of chunk c; in and out are the bases of the whole set of lines.
  void execute_chunk(int64_t c, const Complex* in, Complex* out) const;

 private:
  Lines lines_;
  int64_t chunk_lines_ = 0;
  int64_t chunks_ = 0;
  LinePlan full_, last_;
};

// Lines per chunk: enough lines that a chunk is worth scheduling (about 64 Ki elements), at
// most `count`, at least 1.
int64_t default_chunk_lines(int64_t n, int64_t count);

// A 64-byte aligned buffer of complex values, e.g. one per thread inside a region. The values
// are not initialised. allocate() returns false (no exception) when the memory cannot be
// obtained, so it can be called inside a region. Large buffers (a whole grid) are huge pages
// from their first byte to their last (see allocate_work).
class LineBuffer {
 public:
  LineBuffer() = default;
  explicit LineBuffer(int64_t n);  // throws std::bad_alloc
  bool allocate(int64_t n) noexcept;
  Complex* data() const { return data_.get(); }
  int64_t size() const { return size_; }

 private:
  std::unique_ptr<Complex, WorkFree> data_;
  int64_t size_ = 0;
};

}  // namespace kavrino::fft
