#include "fft/long_line.h"

#include <algorithm>
#include <cmath>

#include "common/parallel.h"

namespace kavrino::fft {

namespace {

// Lines from this length on are split; a shorter one takes the backend a few tens of ms.
constexpr int64_t kSplitLength = int64_t(1) << 22;
constexpr int64_t kMinFactor = 64;

// The largest divisor of n not above sqrt(n).
int64_t inner_factor(int64_t n) {
  int64_t best = 1;
  for (int64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) best = d;
  return best;
}

// Lines per piece: whole groups of interleaved lines, about 64 Ki elements.
int64_t piece_lines(int64_t n, int64_t count) {
  const int64_t lines = std::max<int64_t>(1, (int64_t(65536) / n) / kInterleavedLines) *
                        kInterleavedLines;
  return std::min(lines, count);
}

// exp(sign * 2*pi*i * m / n) in extended precision, rounded once to double.
Complex unit_root(int64_t m, int64_t n, double sign) {
  const long double angle =
      sign * 6.283185307179586476925286766559L * static_cast<long double>(m) /
      static_cast<long double>(n);
  return Complex(static_cast<double>(std::cos(angle)), static_cast<double>(std::sin(angle)));
}

}  // namespace

bool LongLine::splits(int64_t n) {
  return n >= kSplitLength && inner_factor(n) >= kMinFactor;
}

LongLine::LongLine(int64_t n, Direction direction)
    : n_(n), n1_(inner_factor(n)), n2_(n / inner_factor(n)), direction_(direction) {
  const Direction pieces = direction == Direction::forward ? Direction::forward
                                                           : Direction::backward;
  columns_ = LineBatch(Lines{n1_, n2_, n2_, 1, 1, n1_}, pieces, Placement::out_of_place,
                       piece_lines(n1_, n2_));
  rows_ = LineBatch(Lines::strided(n2_, n1_, n1_, 1), pieces, Placement::in_place,
                    piece_lines(n2_, n1_));
  while ((int64_t(1) << (2 * shift_)) < n) ++shift_;
  const double sign = direction == Direction::forward ? -1.0 : 1.0;
  low_.resize(int64_t(1) << shift_);
  for (int64_t r = 0; r < static_cast<int64_t>(low_.size()); ++r) low_[r] = unit_root(r, n, sign);
  high_.resize((n >> shift_) + 1);
  for (int64_t q = 0; q < static_cast<int64_t>(high_.size()); ++q)
    high_[q] = unit_root(q << shift_, n, sign);
}

namespace {

// The textbook product, without the library's special handling of infinities (which the
// operator of std::complex adds at a high price per element).
inline Complex times(Complex a, Complex b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(),
                 a.real() * b.imag() + a.imag() * b.real());
}

}  // namespace

Complex LongLine::twiddle(int64_t m) const {
  return times(high_[m >> shift_], low_[m & ((int64_t(1) << shift_) - 1)]);
}

void LongLine::run(const Complex* in, Complex* out, int threads) const {
  const int64_t column_lines = columns_.chunk_lines();
  parallel_for(columns_.chunks(), threads, [&](int64_t c) {
    columns_.execute_chunk(c, in, out);
    const int64_t first = c * column_lines, end = std::min(n2_, first + column_lines);
    for (int64_t j2 = first; j2 < end; ++j2) {
      Complex* row = out + j2 * n1_;
      int64_t m = 0;  // j2 * k1 mod n
      for (int64_t k1 = 0; k1 < n1_; ++k1) {
        row[k1] = times(row[k1], twiddle(m));
        m += j2;
        if (m >= n_) m -= n_;
      }
    }
  });
  const bool scale = direction_ == Direction::inverse;
  const double factor = 1.0 / static_cast<double>(n_);
  const int64_t row_lines = rows_.chunk_lines();
  parallel_for(rows_.chunks(), threads, [&](int64_t c) {
    rows_.execute_chunk(c, out, out);
    if (!scale) return;
    const int64_t first = c * row_lines, end = std::min(n1_, first + row_lines);
    for (int64_t k2 = 0; k2 < n2_; ++k2)
      for (int64_t k1 = first; k1 < end; ++k1) out[k1 + n1_ * k2] *= factor;
  });
}

}  // namespace kavrino::fft
