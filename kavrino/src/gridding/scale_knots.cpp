// Knot scaling: data coordinates to centred angles wrapped into one period, axis by axis.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "frame/r_objects.h"
#include "gridding/nearest_node.h"
#include "gridding/workers.h"

namespace kavrino::gridding {
namespace {

// Rows per thread below which a second thread costs more than it saves.
constexpr int64_t kRowsPerThread = 32768;
// Rows handed to a thread at a time.
constexpr int64_t kRowsPerChunk = 65536;

struct Range {
  double min, max;
};

// Writes knot[r] * scale into out[r] and returns the range over the block, starting from the
// seed. The comparisons are strict, so a NaN met after the seed leaves the range alone.
Range scale_block(const double* knot, double scale, int64_t begin, int64_t end, Range seed,
                  double* out) {
  Range range = seed;
  for (int64_t r = begin; r < end; ++r) {
    const double v = knot[r] * scale;
    out[r] = v;
    if (v < range.min) range.min = v;
    if (v > range.max) range.max = v;
  }
  return range;
}

// Centres by `shift` and wraps into [0, 2*pi]; each operation is rounded on its own, so the
// angles are the same bits whatever the block split.
void wrap_block(double shift, int64_t begin, int64_t end, double* out) {
  for (int64_t r = begin; r < end; ++r) {
    const double a = (out[r] + shift) * kTwoPi;
    const double g = std::floor(a / kTwoPi);
    out[r] = a - g * kTwoPi;
  }
}

// One axis: scale and find the range, then centre and wrap. Rows go in chunks; the chunks'
// ranges are merged in chunk order, though minimum and maximum do not depend on that order.
void scale_axis(const double* knot, int64_t n, double scale, double* out) {
  const double seed = knot[0] * scale;
  const int threads = team_size_for(n, kRowsPerThread);
  const int64_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  std::vector<Range> ranges(chunks, Range{seed, seed});
  parallel_for(chunks, threads, [&](int64_t c) {
    const int64_t begin = c * kRowsPerChunk, end = std::min(n, begin + kRowsPerChunk);
    ranges[c] = scale_block(knot, scale, begin, end, Range{seed, seed}, out);
  });
  Range range{seed, seed};
  for (const Range& local : ranges) {
    if (range.min > local.min) range.min = local.min;
    if (range.max < local.max) range.max = local.max;
  }
  const double shift = -0.5 - ((range.max + range.min) * 0.5 - 0.5);
  parallel_for(chunks, threads, [&](int64_t c) {
    const int64_t begin = c * kRowsPerChunk, end = std::min(n, begin + kRowsPerChunk);
    wrap_block(shift, begin, end, out);
  });
}

}  // namespace
}  // namespace kavrino::gridding

Rcpp::NumericMatrix rcpp_scale_knots(Rcpp::NumericMatrix knot, Rcpp::NumericVector N,
                                     Rcpp::NumericVector Fs) {
  const int dx = knot.ncol();
  if (N.size() != dx || Fs.size() != dx) Rcpp::stop("N and Fs must have length dx");
  const int64_t n = knot.nrow();
  Rcpp::NumericVector values = kavrino::frame::new_vector<REALSXP>(n * dx);
  kavrino::frame::set_dim(values, std::vector<int64_t>{n, dx});
  Rcpp::NumericMatrix result(values);
  // With no rows there is no first row to seed the range from: the result is simply empty.
  if (n > 0) {
    for (int i = 0; i < dx; ++i) {
      const double scale = Fs[i] / N[i];
      kavrino::gridding::scale_axis(knot.begin() + i * n, n, scale, result.begin() + i * n);
    }
  }
  return result;
}
