// Transforms of one very long line in many small pieces (the four-step method), so that the
// work spreads over the team and a stop request is noticed within milliseconds instead of
// after one backend call of many seconds.
//
// With n = n1 * n2, input index j = n2 * j1 + j2 and output index k = k1 + n1 * k2:
//   X[k1 + n1 k2] = sum_j2 w_n^(j2 k1) * (sum_j1 x[n2 j1 + j2] w_n1^(j1 k1)) * w_n2^(j2 k2).
// Step 1 transforms the n2 columns (stride n2) into rows of `out` (A[k1, j2] at j2 * n1 + k1)
// and multiplies them by the twiddle factors; step 2 transforms, in place, the n1 lines of
// stride n1, which leaves X in order. The pieces are fixed by n alone, so the bits never
// depend on the thread count. The inverse runs unscaled and multiplies by 1/n at the end.
#pragma once
#include <cstdint>
#include <vector>

#include "fft/line_transform.h"

namespace kavrino::fft {

class LongLine {
 public:
  // True for lines long enough to split that have a factor pair with both factors >= 64.
  static bool splits(int64_t n);

  LongLine() = default;
  // Plans a line of n elements (splits(n) must hold). R's thread only.
  LongLine(int64_t n, Direction direction);

  // Transforms in[0, n) into out[0, n); in and out must not overlap. Starts regions (R's
  // thread); throws Interrupted when stopped, leaving out unfinished.
  void run(const Complex* in, Complex* out, int threads) const;

 private:
  Complex twiddle(int64_t m) const;  // w_n^m for 0 <= m < n

  int64_t n_ = 0, n1_ = 0, n2_ = 0;
  Direction direction_ = Direction::forward;
  LineBatch columns_, rows_;
  int shift_ = 0;                // twiddles: m = (q << shift_) + r
  std::vector<Complex> high_, low_;  // w^(q << shift_) and w^r
};

}  // namespace kavrino::fft
