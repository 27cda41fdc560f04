/*
 * Plans one pass per requested axis longer than 1 and runs the passes strictly in turn, each cut
 * into items that touch disjoint lines. The constructor fixes block sizes and line plans; running
 * only reads them, and run_item turns an item's number into an offset and a plan. Out of place,
 * the first pass carries the data from `in` to `out` and later passes work within `out`.
 */
#include "fft/nd_transform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/parallel.h"

namespace kavrino::fft {

namespace {

// Elements per work item: a few hundred KiB of complex values, big enough to amortise a plan
// execution, small enough to stay in cache between the transform's stages.
constexpr int64_t kItemElements = 16384;

}  // namespace

NdTransform::NdTransform(const std::vector<int64_t>& extents, const std::vector<int>& axes,
                         Direction direction, Placement placement)
    : in_place_(placement == Placement::in_place) {
  size_ = 1;
  for (int64_t d : extents) {
    if (d < 0) throw std::length_error("negative extent in a transform");
    size_ *= d;
  }
  // An empty array gets no passes, so running it touches no data; going on could divide by a zero
  // extent below.
  if (size_ == 0) return;
  for (int axis : axes) {
    Pass p;
    p.n = extents[axis];
    if (p.n == 1) continue;
    for (int k = 0; k < axis; ++k) p.inner *= extents[k];
    p.outer = size_ / (p.inner * p.n);
    // True for the first pass kept, not the first axis listed: axes skipped above leave passes_
    // empty, so the next one still reads `in`.
    p.from_input = passes_.empty() && !in_place_;
    const Placement place = p.from_input ? Placement::out_of_place : Placement::in_place;
    const int64_t per_item = std::max<int64_t>(1, kItemElements / p.n);
    Lines lines;
    if (p.inner == 1) {
      // Contiguous lines, one after the other: chunks of whole lines.
      p.block = std::min(per_item, p.outer);
      p.blocks = (p.outer + p.block - 1) / p.block;
      p.items = p.blocks;
      lines = Lines::contiguous(p.n, p.block);
      p.full = LinePlan(lines, direction, place);
      // Lines left for the final item, from 1 to block. With n = 100 and outer = 400, block is 163
      // and blocks is 3, leaving 400 - 2 * 163 = 74.
      lines.count = p.outer - (p.blocks - 1) * p.block;
    } else {
      // Lines at stride inner: blocks of neighbouring lines within one outer slab.
      p.block = std::min(per_item, p.inner);
      p.blocks = (p.inner + p.block - 1) / p.block;
      p.items = p.blocks * p.outer;
      lines = Lines::strided(p.n, p.block, p.inner, 1);
      p.full = LinePlan(lines, direction, place);
      lines.count = p.inner - (p.blocks - 1) * p.block;
    }
    p.last = lines.count == p.block ? p.full : LinePlan(lines, direction, place);
    passes_.push_back(std::move(p));
  }
}

int64_t NdTransform::items() const {
  int64_t total = 0;
  for (const Pass& p : passes_) total += p.items;
  return total;
}

void NdTransform::run_item(const Pass& p, int64_t item, const Complex* in, Complex* out) const {
  const Complex* src = p.from_input ? in : out;
  int64_t offset;
  bool last;
  if (p.inner == 1) {
    offset = item * p.block * p.n;
    last = item + 1 == p.blocks;
  } else {
    // Items run through one slab's blocks before the next slab. With inner = 300, n = 100, block =
    // 163 and blocks = 2, item 3 is block 1 of slab 1, at offset 30000 + 163.
    const int64_t slab = item / p.blocks, b = item % p.blocks;
    offset = slab * p.inner * p.n + b * p.block;
    last = b + 1 == p.blocks;
  }
  (last ? p.last : p.full).execute(src + offset, out + offset);
}

void NdTransform::copy_through(const Complex* in, Complex* out, int threads) const {
  if (in == out || size_ == 0) return;
  const int64_t chunks = (size_ + kItemElements - 1) / kItemElements;
  parallel_for_static(chunks, threads, [&](int64_t c) {
    const int64_t begin = c * kItemElements, end = std::min(size_, begin + kItemElements);
    std::memcpy(static_cast<void*>(out + begin), in + begin, (end - begin) * sizeof(Complex));
  });
}

void NdTransform::run(const Complex* in, Complex* out) const {
  if (passes_.empty()) {
    if (in != out && size_ > 0)
      std::memcpy(static_cast<void*>(out), in, size_ * sizeof(Complex));
    return;
  }
  for (const Pass& p : passes_)
    for (int64_t i = 0; i < p.items; ++i) run_item(p, i, in, out);
}

void NdTransform::run_parallel(const Complex* in, Complex* out, int threads) const {
  if (passes_.empty()) {
    copy_through(in, out, threads);
    return;
  }
  // Each pass needs the finished output of the one before; parallel_for_dynamic returns only after
  // its whole team is done, so passes never overlap.
  for (const Pass& p : passes_) {
    const int team = static_cast<int>(std::min<int64_t>(threads, p.items));
    if (team <= 1) {
      for (int64_t i = 0; i < p.items; ++i) run_item(p, i, in, out);
    } else {
      parallel_for_dynamic(p.items, team, [&](int64_t i) { run_item(p, i, in, out); });
    }
  }
}

}  // namespace kavrino::fft
