// Backends of the line transform: FFTW3 with a plan cache, or Armadillo's FFT.
#ifdef KAVRINO_HAVE_FFTW
#include <fftw3.h>
#else
#include <RcppArmadillo.h>
#endif

#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>
#include <tuple>

#include "common/huge_pages.h"
#include "common/out_of_memory.h"
#include "fft/line_transform.h"

namespace kavrino::fft {

namespace {

void check_layout(const Lines& l) {
  if (l.n < 0 || l.count < 0 || l.in_stride < 0 || l.out_stride < 0 || l.in_distance < 0 ||
      l.out_distance < 0)
    throw std::logic_error("internal error in the line transform: a negative size");
}

// Multiplies both parts of every output value by 1/n, as the inverse transform requires.
void scale_lines(const Lines& l, Complex* out) {
  const double factor = 1.0 / static_cast<double>(l.n);
  for (int64_t line = 0; line < l.count; ++line) {
    Complex* p = out + line * l.out_distance;
    if (l.out_stride == 1) {
      for (int64_t i = 0; i < l.n; ++i) p[i] *= factor;
    } else {
      for (int64_t i = 0; i < l.n; ++i) p[i * l.out_stride] *= factor;
    }
  }
}

}  // namespace

#ifdef KAVRINO_HAVE_FFTW

namespace detail {

struct Backend {
  fftw_plan plan = nullptr;
  bool in_place = false;
  ~Backend() {
    if (plan != nullptr) fftw_destroy_plan(plan);
  }
  void execute(const Lines& l, Direction d, const Complex* in, Complex* out) const {
    if (aligned(in) && aligned(out)) {
      run(in, out);
    } else {
      execute_staged(l, in, out);
    }
    if (d == Direction::inverse && l.n > 1) scale_lines(l, out);
  }

 private:
  static bool aligned(const Complex* p) {
    return fftw_alignment_of(reinterpret_cast<double*>(const_cast<Complex*>(p))) == 0;
  }
  void run(const Complex* in, Complex* out) const {
    // The plan preserves its input (FFTW_PRESERVE_INPUT); const is dropped for the C signature.
    fftw_execute_dft(plan, reinterpret_cast<fftw_complex*>(const_cast<Complex*>(in)),
                     reinterpret_cast<fftw_complex*>(out));
  }
  // SIMD and scalar code round differently, so misaligned arrays are copied into aligned memory
  // of the same layout and transformed by this very plan.
  void execute_staged(const Lines& l, const Complex* in, Complex* out) const {
    const int64_t in_span = (l.n - 1) * l.in_stride + (l.count - 1) * l.in_distance + 1;
    const int64_t out_span = (l.n - 1) * l.out_stride + (l.count - 1) * l.out_distance + 1;
    LineBuffer staged_in(in_span);
    LineBuffer staged_out(in_place ? 0 : out_span);
    Complex* si = staged_in.data();
    Complex* so = in_place ? si : staged_out.data();
    for (int64_t k = 0; k < l.count; ++k)
      for (int64_t i = 0; i < l.n; ++i)
        si[i * l.in_stride + k * l.in_distance] = in[i * l.in_stride + k * l.in_distance];
    run(si, so);
    for (int64_t k = 0; k < l.count; ++k)
      for (int64_t i = 0; i < l.n; ++i)
        out[i * l.out_stride + k * l.out_distance] = so[i * l.out_stride + k * l.out_distance];
  }
};

}  // namespace detail

namespace {

using Key = std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int, int>;

Key key_of(const Lines& l, Direction d, Placement p) {
  return Key{l.n,          l.count,        l.in_stride,         l.in_distance,
             l.out_stride, l.out_distance, static_cast<int>(d), static_cast<int>(p)};
}

// Plans live as long as some LinePlan uses them or the cache holds them. The cache is reset
// when it grows past this many layouts; plans still in use survive through their owners.
constexpr std::size_t kCacheLimit = 256;

std::map<Key, std::shared_ptr<const detail::Backend>>& plan_cache() {
  static std::map<Key, std::shared_ptr<const detail::Backend>> cache;
  return cache;
}

// Planning arrays: FFTW_ESTIMATE never touches them; they only show FFTW the alignment
// (64 bytes, as every LineBuffer) and whether the transform is in place.
alignas(64) fftw_complex planning_in[4];
alignas(64) fftw_complex planning_out[4];

std::shared_ptr<const detail::Backend> plan_lines(const Lines& l, Direction d, Placement p) {
  auto& cache = plan_cache();
  const Key key = key_of(l, d, p);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;

  fftw_iodim64 dim{l.n, l.in_stride, l.out_stride};
  fftw_iodim64 lines{l.count, l.in_distance, l.out_distance};
  // ESTIMATE: the plan depends only on the layout, never on timings, so every process
  // computes the same bits. On the layouts planned here (groups of contiguous lines, 16
  // interleaved lines) MEASURE plans are no faster: bench/bench-fft.R's "MEASURE vs ESTIMATE"
  // rows, e.g. for batches of 64 x 64.
  const unsigned flags = FFTW_ESTIMATE | FFTW_PRESERVE_INPUT;
  fftw_complex* out = p == Placement::in_place ? planning_in : planning_out;
  auto backend = std::make_shared<detail::Backend>();
  backend->in_place = p == Placement::in_place;
  backend->plan =
      fftw_plan_guru64_dft(1, &dim, 1, &lines, planning_in, out,
                           d == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD, flags);
  if (backend->plan == nullptr) throw std::bad_alloc();
  if (cache.size() >= kCacheLimit) cache.clear();
  cache.emplace(key, backend);
  return backend;
}

}  // namespace

#else  // Armadillo's FFT

namespace detail {

struct Backend {
  void execute(const Lines& l, Direction d, const Complex* in, Complex* out) const {
    const arma::uword n = static_cast<arma::uword>(l.n);
    arma::cx_vec line(n), transformed(n);
    for (int64_t k = 0; k < l.count; ++k) {
      const Complex* src = in + k * l.in_distance;
      for (int64_t i = 0; i < l.n; ++i) line[i] = src[i * l.in_stride];
      // arma::ifft multiplies by 1/n after the sum, as the contract says; the unscaled
      // backward sum is the conjugate of the forward sum of the conjugates (both exact steps).
      if (d == Direction::forward) {
        transformed = arma::fft(line);
      } else if (d == Direction::inverse) {
        transformed = arma::ifft(line);
      } else {
        transformed = arma::conj(arma::fft(arma::cx_vec(arma::conj(line))));
      }
      Complex* dst = out + k * l.out_distance;
      for (int64_t i = 0; i < l.n; ++i) dst[i * l.out_stride] = transformed[i];
    }
  }
};

}  // namespace detail

namespace {

std::shared_ptr<const detail::Backend> plan_lines(const Lines&, Direction, Placement) {
  static const auto backend = std::make_shared<const detail::Backend>();
  return backend;
}

}  // namespace

#endif

namespace {

// The layout of g interleaved lines of n elements: element k of line r at k * g + r.
Lines interleaved(int64_t n, int64_t g) { return Lines::strided(n, g, g, 1); }

int64_t round_up4(int64_t v) { return (v + 3) / 4 * 4; }

}  // namespace

LinePlan::LinePlan(const Lines& lines, Direction direction, Placement placement)
    : lines_(lines), direction_(direction) {
  check_layout(lines);
  if (lines.n == 0 || lines.count == 0) return;
  if (lines.n > 1 &&
      (lines.in_stride > kInterleavedLines || lines.out_stride > kInterleavedLines)) {
    const int64_t g = std::min(kInterleavedLines, lines.count);
    const int64_t rest = lines.count - (lines.count - 1) / g * g;
    group_ = plan_lines(interleaved(lines.n, g), direction, Placement::out_of_place);
    group_last_ = rest == g
                      ? group_
                      : plan_lines(interleaved(lines.n, rest), direction, Placement::out_of_place);
    return;
  }
  backend_ = plan_lines(lines, direction, placement);
}

void LinePlan::execute(const Complex* in, Complex* out) const {
  if (backend_ != nullptr) {
    backend_->execute(lines_, direction_, in, out);
  } else if (group_ != nullptr) {
    execute_grouped(in, out);
  }
}

void LinePlan::execute_grouped(const Complex* in, Complex* out) const {
  const Lines& l = lines_;
  const int64_t g = std::min(kInterleavedLines, l.count);
  const int64_t half = round_up4(g * l.n);
  // One buffer per thread, kept for the thread's later groups.
  thread_local LineBuffer buffer;
  if (buffer.size() < 2 * half && !buffer.allocate(2 * half))
    throw OutOfMemory("a transform work buffer", 32.0 * half);
  Complex* gathered = buffer.data();
  Complex* transformed = buffer.data() + half;
  for (int64_t first = 0; first < l.count; first += g) {
    const int64_t count = std::min(g, l.count - first);
    const Complex* src = in + first * l.in_distance;
    for (int64_t k = 0; k < l.n; ++k) {
      const Complex* row = src + k * l.in_stride;
      Complex* dst = gathered + k * count;
      if (l.in_distance == 1) {
        std::copy(row, row + count, dst);
      } else {
        for (int64_t r = 0; r < count; ++r) dst[r] = row[r * l.in_distance];
      }
    }
    const Lines group = interleaved(l.n, count);
    (count == g ? group_ : group_last_)->execute(group, direction_, gathered, transformed);
    Complex* dst = out + first * l.out_distance;
    for (int64_t k = 0; k < l.n; ++k) {
      Complex* row = dst + k * l.out_stride;
      const Complex* src_row = transformed + k * count;
      if (l.out_distance == 1) {
        std::copy(src_row, src_row + count, row);
      } else {
        for (int64_t r = 0; r < count; ++r) row[r * l.out_distance] = src_row[r];
      }
    }
  }
}

int64_t default_chunk_lines(int64_t n, int64_t count) {
  constexpr int64_t kChunkElements = 65536;
  const int64_t lines = std::max<int64_t>(1, kChunkElements / std::max<int64_t>(n, 1));
  return std::max<int64_t>(1, std::min(lines, count));
}

LineBatch::LineBatch(const Lines& lines, Direction direction, Placement placement,
                     int64_t chunk_lines)
    : lines_(lines) {
  check_layout(lines);
  if (lines.n == 0 || lines.count == 0) return;
  chunk_lines_ = chunk_lines > 0 ? std::min(chunk_lines, lines.count)
                                 : default_chunk_lines(lines.n, lines.count);
  chunks_ = (lines.count + chunk_lines_ - 1) / chunk_lines_;
  Lines chunk = lines;
  chunk.count = chunk_lines_;
  full_ = LinePlan(chunk, direction, placement);
  const int64_t rest = lines.count - (chunks_ - 1) * chunk_lines_;
  if (rest != chunk_lines_) {
    chunk.count = rest;
    last_ = LinePlan(chunk, direction, placement);
  } else {
    last_ = full_;
  }
}

void LineBatch::execute_chunk(int64_t c, const Complex* in, Complex* out) const {
  const int64_t first = c * chunk_lines_;
  const LinePlan& plan = c + 1 == chunks_ ? last_ : full_;
  plan.execute(in + first * lines_.in_distance, out + first * lines_.out_distance);
}

LineBuffer::LineBuffer(int64_t n) {
  if (!allocate(n)) throw OutOfMemory("a transform buffer", 16.0 * n);
}

bool LineBuffer::allocate(int64_t n) noexcept {
  data_.reset();
  size_ = 0;
  if (n <= 0) return true;
  if (static_cast<uint64_t>(n) > SIZE_MAX / sizeof(Complex)) return false;
  WorkFree release;
  void* p = allocate_work(static_cast<std::size_t>(n) * sizeof(Complex), false, &release);
  if (p == nullptr) return false;
  data_ = std::unique_ptr<Complex, WorkFree>(static_cast<Complex*>(p), release);
  size_ = n;
  return true;
}

}  // namespace kavrino::fft
