// The windowed transform of the type-1 NUFFT (see nufft_type1_window.h). Work is cut into
// jobs by data (lines and their chunks), never by thread, so the bits do not depend on the
// thread count.
#include "gridding/nufft_type1_window.h"

#include <algorithm>
#include <utility>

#include "common/parallel.h"

namespace kavrino::gridding {
namespace {

struct Job {
  const fft::LineBatch* batch;
  int64_t base;  // complex offset of the first line of the batch
  int64_t chunk;
};

// Offsets (in complex elements) of every combination of window positions on axes
// [from, dx), each multiplied by its grid stride.
std::vector<int64_t> window_offsets(const std::vector<Window>& w, const int64_t* stride, int from) {
  std::vector<int64_t> out{0};
  for (int j = from; j < static_cast<int>(w.size()); ++j) {
    std::vector<int64_t> next;
    next.reserve(out.size() * w[j].length);
    for (int64_t m = 0; m < w[j].length; ++m)
      for (int64_t o : out) next.push_back(o + w[j].at(m) * stride[j]);
    out.swap(next);
  }
  return out;
}

}  // namespace

Window frequency_window(int64_t Mr, int64_t L) {
  const int64_t off = (Mr - L) / 2, h = (Mr + 1) / 2;
  return Window{Mr, (off + h) % Mr, L};
}

void transform_grid(fft::Complex* grid, int64_t G, int K, const std::vector<Window>& w,
                    const int64_t* stride, int threads) {
  const int dx = static_cast<int>(w.size());
  for (int j = dx - 1; j >= 0; --j) {
    const int64_t Mr = w[j].extent;
    if (Mr == 1) continue;  // a transform of length 1 is the identity
    std::vector<fft::LineBatch> batches;
    std::vector<std::pair<int, int64_t>> lines;  // (batch, base) per set of lines
    batches.reserve(2);
    if (j > 0) {
      // All lower indices at once: stride[j] lines, one element apart.
      batches.emplace_back(fft::Lines::strided(Mr, stride[j], stride[j], 1),
                           fft::Direction::forward, fft::Placement::in_place);
      for (int64_t o : window_offsets(w, stride, j + 1)) lines.push_back({0, o});
    } else if (dx == 1) {
      batches.emplace_back(fft::Lines::contiguous(Mr, 1), fft::Direction::forward,
                           fft::Placement::in_place);
      lines.push_back({0, 0});
    } else {
      // First axis: the window of axis 1 is at most two runs of consecutive lines.
      const Window& w1 = w[1];
      const int64_t run = std::min(w1.length, w1.extent - w1.first);
      const int64_t runs[2][2] = {{w1.first, run}, {0, w1.length - run}};
      const std::vector<int64_t> upper = window_offsets(w, stride, 2);
      for (const auto& r : runs) {
        if (r[1] == 0) continue;
        const int b = static_cast<int>(batches.size());
        batches.emplace_back(fft::Lines::strided(Mr, r[1], 1, Mr), fft::Direction::forward,
                             fft::Placement::in_place);
        for (int64_t o : upper) lines.push_back({b, o + r[0] * stride[1]});
      }
    }
    std::vector<Job> jobs;
    for (int k = 0; k < K; ++k)
      for (const auto& l : lines)
        for (int64_t c = 0; c < batches[l.first].chunks(); ++c)
          jobs.push_back({&batches[l.first], k * G + l.second, c});
    const int team = static_cast<int>(std::min<int64_t>(threads, jobs.size()));
    parallel_for(static_cast<int64_t>(jobs.size()), team, [&](int64_t i) {
      const Job& job = jobs[i];
      job.batch->execute_chunk(job.chunk, grid + job.base, grid + job.base);
    });
  }
}

void extract_window(const double* grid, int64_t G, int K, const std::vector<Window>& w,
                    const int64_t* stride, double denominator, double* out, int threads) {
  const int dx = static_cast<int>(w.size());
  const int64_t L0 = dx > 0 ? w[0].length : 1;
  const std::vector<int64_t> rows = window_offsets(w, stride, 1);
  const int64_t row_count = static_cast<int64_t>(rows.size());
  // The window's bins on the first axis, the same in every row.
  std::vector<int64_t> columns(L0, 0);
  if (dx > 0)
    for (int64_t m = 0; m < L0; ++m) columns[m] = w[0].at(m);
  parallel_for(row_count * K, team_size_for(row_count * K * L0, 16384), [&](int64_t r) {
    const int64_t k = r / row_count;
    const double* src = grid + 2 * (k * G + rows[r % row_count]);
    double* dst = out + 2 * r * L0;
    for (int64_t m = 0; m < L0; ++m) {
      const int64_t c = columns[m];
      dst[2 * m] = src[2 * c] / denominator;
      dst[2 * m + 1] = src[2 * c + 1] / denominator;
    }
  });
}

}  // namespace kavrino::gridding
