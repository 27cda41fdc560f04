// The nearest-node rule of the periodic grid: a coordinate x on an axis of M nodes with
// spacing 2*pi/M goes to round(x / spacing), halves away from zero, reduced modulo M.
#pragma once
#include <cmath>
#include <cstdint>

namespace kavrino::gridding {

constexpr double kTwoPi = 6.283185307179586;

// Nearest integer to q with halves away from zero, for |q| < 2^62 (callers check). The
// fraction q - trunc(q) is exact, so this agrees with std::round without calling it; the
// adjustment is branch-free because random coordinates would mispredict a branch half the time.
inline int64_t round_half_away(double q) {
  const int64_t r = static_cast<int64_t>(q);
  const double frac = q - static_cast<double>(r);
  return r + static_cast<int64_t>(frac >= 0.5) - static_cast<int64_t>(frac <= -0.5);
}

// Non-negative residue of r modulo m (m >= 1); the common in-range case avoids a division.
inline int64_t wrap_index(int64_t r, int64_t m) {
  if (static_cast<uint64_t>(r) < static_cast<uint64_t>(m)) return r;
  const int64_t c = r % m;
  return c < 0 ? c + m : c;
}

// Node of the rounded quotient x / spacing when that quotient overflows a double (|x| close
// to the largest double over a small spacing). Scaling x by 2^-64 is exact and so is the
// division's rounding scaled back, so q below is the correctly rounded quotient over 2^64, an
// integer far above 2^53; its residue times 2^64 mod m is the node the rule gives.
inline int64_t overflowed_node(double x, double spacing, int64_t m) {
  const double q = std::ldexp(x, -64) / spacing;
  double c = std::fmod(q, static_cast<double>(m));
  if (c < 0) c += static_cast<double>(m);
  int64_t scale = 1 % m;
  for (int i = 0; i < 64; ++i) scale = scale * 2 % m;
  return static_cast<int64_t>(c) * scale % m;
}

// Node of coordinate x on an axis of m nodes with the given spacing. Returns false for a
// non-finite coordinate. Rounded indices beyond the 32-bit range are reduced modulo m in
// exact floating-point arithmetic, which gives the same node as the integer rule would.
inline bool nearest_node(double x, double spacing, int64_t m, int64_t* node) {
  const double q = x / spacing;
  if (std::fabs(q) < 2147483647.0) {
    *node = wrap_index(round_half_away(q), m);
    return true;
  }
  if (!std::isfinite(x)) return false;
  if (!std::isfinite(q)) {
    *node = overflowed_node(x, spacing, m);
    return true;
  }
  double c = std::fmod(std::round(q), static_cast<double>(m));
  if (c < 0) c += static_cast<double>(m);
  *node = static_cast<int64_t>(c);
  return true;
}

}  // namespace kavrino::gridding
