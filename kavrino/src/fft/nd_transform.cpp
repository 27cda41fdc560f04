#include "fft/nd_transform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/parallel.h"

namespace kavrino::fft {

namespace {

// Elements per work item: a few hundred KiB of complex values, big enough to amortise a plan
// execution, small enough that an item's gather, transform and scatter stay in cache.
constexpr int64_t kItemElements = 16384;

// Copies lines [first, first + count) of a pass (line l = o * inner + i starts at
// o * inner * n + i, elements at stride inner) into `block` with the lines interleaved:
// element k of line first + r goes to block[k * count + r].
void gather(const Complex* src, int64_t inner, int64_t n, int64_t first, int64_t count,
            Complex* block) {
  for (int64_t l = first; l < first + count;) {
    const int64_t o = l / inner, i = l % inner;
    const int64_t run = std::min(inner - i, first + count - l);
    const Complex* base = src + o * inner * n + i;
    Complex* dst = block + (l - first);
    for (int64_t k = 0; k < n; ++k)
      std::memcpy(static_cast<void*>(dst + k * count), base + k * inner, run * sizeof(Complex));
    l += run;
  }
}

// The inverse of gather.
void scatter(const Complex* block, int64_t inner, int64_t n, int64_t first, int64_t count,
             Complex* dst) {
  for (int64_t l = first; l < first + count;) {
    const int64_t o = l / inner, i = l % inner;
    const int64_t run = std::min(inner - i, first + count - l);
    Complex* base = dst + o * inner * n + i;
    const Complex* src = block + (l - first);
    for (int64_t k = 0; k < n; ++k)
      std::memcpy(static_cast<void*>(base + k * inner), src + k * count, run * sizeof(Complex));
    l += run;
  }
}

}  // namespace

NdTransform::NdTransform(const std::vector<int64_t>& extents, const std::vector<int>& axes,
                         Direction direction, Placement placement)
    : in_place_(placement == Placement::in_place) {
  size_ = 1;
  for (int64_t d : extents) {
    if (d < 0) throw std::logic_error("internal error in the N-d transform: a negative extent");
    size_ *= d;
  }
  if (size_ == 0) return;
  for (int axis : axes) {
    Pass p;
    p.n = extents[axis];
    if (p.n == 1) continue;
    for (int k = 0; k < axis; ++k) p.inner *= extents[k];
    p.outer = size_ / (p.inner * p.n);
    p.lines = p.inner * p.outer;
    p.from_input = passes_.empty() && !in_place_;
    if (p.inner == 1) {
      // Contiguous lines, transformed where they lie, a chunk of whole lines per item.
      p.group = std::min(std::max<int64_t>(1, kItemElements / p.n), p.lines);
      p.groups_per_item = 1;
      const int64_t rest = p.lines - (p.lines - 1) / p.group * p.group;
      const Placement place = p.from_input ? Placement::out_of_place : Placement::in_place;
      if (LongLine::splits(p.n)) {
        // Planned in pieces only: a whole-line plan of this length would cost time and
        // memory for tables that are never used.
        p.long_lines = true;
        p.long_line = LongLine(p.n, direction);
      } else {
        p.full = LinePlan(Lines::contiguous(p.n, p.group), direction, place);
        p.last = rest == p.group ? p.full
                                 : LinePlan(Lines::contiguous(p.n, rest), direction, place);
      }
    } else {
      // Strided lines, gathered interleaved in groups into one half of the workspace and
      // transformed into the other; several groups per item.
      p.group = std::min(kInterleavedLines, p.lines);
      p.groups_per_item = std::max<int64_t>(1, kItemElements / (p.group * p.n));
      const int64_t rest = p.lines - (p.lines - 1) / p.group * p.group;
      p.full = LinePlan(Lines::strided(p.n, p.group, p.group, 1), direction,
                        Placement::out_of_place);
      p.last = rest == p.group ? p.full
                               : LinePlan(Lines::strided(p.n, rest, rest, 1), direction,
                                          Placement::out_of_place);
      workspace_ = std::max(workspace_, 2 * (p.group * p.n + 3) / 4 * 4);
    }
    p.groups = (p.lines + p.group - 1) / p.group;
    p.items = (p.groups + p.groups_per_item - 1) / p.groups_per_item;
    passes_.push_back(std::move(p));
  }
}

int64_t NdTransform::items() const {
  int64_t total = 0;
  for (const Pass& p : passes_) total += p.items;
  return total;
}

void NdTransform::run_item(const Pass& p, int64_t item, const Complex* in, Complex* out,
                           Complex* work) const {
  const Complex* src = p.from_input ? in : out;
  const int64_t first_group = item * p.groups_per_item;
  const int64_t end_group = std::min(p.groups, first_group + p.groups_per_item);
  for (int64_t g = first_group; g < end_group; ++g) {
    const int64_t first = g * p.group;
    const bool last = g + 1 == p.groups;
    const int64_t count = last ? p.lines - first : p.group;
    const LinePlan& plan = last ? p.last : p.full;
    if (p.inner == 1) {
      plan.execute(src + first * p.n, out + first * p.n);
      continue;
    }
    // The second half starts a multiple of 4 values in, so both halves keep the buffer's
    // alignment.
    Complex* gathered = work;
    Complex* transformed = work + (p.group * p.n + 3) / 4 * 4;
    gather(src, p.inner, p.n, first, count, gathered);
    plan.execute(gathered, transformed);
    scatter(transformed, p.inner, p.n, first, count, out);
  }
}

void NdTransform::copy_through(const Complex* in, Complex* out, int threads) const {
  if (in == out || size_ == 0) return;
  const int64_t chunks = (size_ + kItemElements - 1) / kItemElements;
  parallel_for(chunks, threads, [&](int64_t c) {
    const int64_t begin = c * kItemElements, end = std::min(size_, begin + kItemElements);
    std::memcpy(static_cast<void*>(out + begin), in + begin, (end - begin) * sizeof(Complex));
  });
}

void NdTransform::run(const Complex* in, Complex* out, Complex* work) const {
  if (passes_.empty()) {
    if (in != out && size_ > 0)
      std::memcpy(static_cast<void*>(out), in, size_ * sizeof(Complex));
    return;
  }
  // A stop request leaves `out` unfinished; the caller discards it.
  for (const Pass& p : passes_) {
    if (p.long_lines) {
      run_long_pass(p, in, out, 1);  // one thread: no region is started
      continue;
    }
    for (int64_t i = 0; i < p.items; ++i) {
      if (checkpoint()) return;
      run_item(p, i, in, out, work);
    }
  }
}

bool NdTransform::has_long_lines() const {
  for (const Pass& p : passes_)
    if (p.long_lines) return true;
  return false;
}

void NdTransform::run_shared(const Complex* in, Complex* out, Complex* work, int T,
                             RegionStatus& status) const {
  if (passes_.empty()) {
    if (in == out || size_ == 0) return;
    const int64_t chunks = (size_ + kItemElements - 1) / kItemElements;
    region_for(chunks, T, status, [&](int64_t c) {
      const int64_t begin = c * kItemElements, end = std::min(size_, begin + kItemElements);
      std::memcpy(static_cast<void*>(out + begin), in + begin, (end - begin) * sizeof(Complex));
    });
    return;
  }
  // The barrier at the end of each pass's loop ends the pass before the next one starts.
  for (const Pass& p : passes_)
    region_for(p.items, T, status, [&](int64_t i) { run_item(p, i, in, out, work); });
}

void NdTransform::run_parallel(const Complex* in, Complex* out, int threads) const {
  if (passes_.empty()) {
    copy_through(in, out, threads);
    return;
  }
  if (has_long_lines()) {
    for (const Pass& p : passes_) run_pass_parallel(p, in, out, threads);
    return;
  }
  const int team = static_cast<int>(std::min<int64_t>(threads, items()));
  run_region(team, [&](int, int T, RegionStatus& status) {
    LineBuffer work;
    if (!work.allocate(workspace_))
      status.fail_allocation("a transform work buffer", 16.0 * workspace_);
    run_shared(in, out, work.data(), T, status);
  });
}

void NdTransform::run_pass_parallel(const Pass& p, const Complex* in, Complex* out,
                                    int threads) const {
  if (p.long_lines) {
    run_long_pass(p, in, out, threads);
    return;
  }
  const int team = static_cast<int>(std::min<int64_t>(threads, p.items));
  run_region(team, [&](int, int T, RegionStatus& status) {
    LineBuffer work;
    if (!work.allocate(workspace_))
      status.fail_allocation("a transform work buffer", 16.0 * workspace_);
    region_for(p.items, T, status, [&](int64_t i) { run_item(p, i, in, out, work.data()); });
  });
}

void NdTransform::run_long_pass(const Pass& p, const Complex* in, Complex* out,
                                int threads) const {
  const Complex* src = p.from_input ? in : out;
  // The pieces cannot work in place: an in-place line is copied out first.
  LineBuffer copy(src == out ? p.n : 0);
  for (int64_t line = 0; line < p.lines; ++line) {
    const Complex* from = src + line * p.n;
    if (src == out) {
      parallel_for((p.n + kItemElements - 1) / kItemElements, threads, [&](int64_t c) {
        const int64_t begin = c * kItemElements, end = std::min(p.n, begin + kItemElements);
        std::memcpy(static_cast<void*>(copy.data() + begin), from + begin,
                    (end - begin) * sizeof(Complex));
      });
      from = copy.data();
    }
    p.long_line.run(from, out + line * p.n, threads);
  }
}

}  // namespace kavrino::fft
