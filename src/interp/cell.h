// Cell location on one rectilinear axis and the corner sum of a multilinear interpolant.
// Plain C++ over pointers; shared by the single and the batched interpolation.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace kavrino::interp {

// Corners are counted in a 32-bit int, so 2^dx must stay below 2^31.
constexpr int kMaxAxes = 30;

// Lower-bound position of x among nodes[0, n): the first node not less than x, or n. The
// textbook bisection, written with selects so that it examines exactly the nodes the branchy
// form would (also for unsorted nodes). "Less" means x > node, so a NaN x yields 0.
inline int64_t lower_bound_position(const double* nodes, int64_t n, double x) {
  int64_t first = 0, count = n;
  while (count > 0) {
    const int64_t half = count / 2;
    const bool after = x > nodes[first + half];
    first = after ? first + half + 1 : first;
    count = after ? count - half - 1 : half;
  }
  return first;
}

// Clamped location: outside the nodes the weight is held at 0 or 1, so the field is constant
// beyond the end nodes. n >= 1. On a single node x above it gives cell -1, which the corner
// clamp maps back onto that node.
inline void locate_clamped(const double* nodes, int64_t n, double x, int64_t* cell, double* t) {
  const int64_t p = lower_bound_position(nodes, n, x);
  if (p == 0) {
    *cell = 0;
    *t = 0.0;
  } else if (p < n) {
    const double lo = nodes[p - 1], hi = nodes[p];
    *cell = p - 1;
    *t = hi > lo ? (x - lo) / (hi - lo) : 0.0;
  } else {
    *cell = n - 2;
    *t = 1.0;
  }
}

// Extending location: the cell whose lower node is the last node not greater than x (cell 0
// below the grid, cell n-2 at or beyond its end) and an unclamped weight, so the first and
// last cells extend linearly. A NaN x fails every comparison and lands in the last cell with
// weight NaN. A single node gives weight 0 without a second node being read. n >= 1.
inline void locate_extended(const double* nodes, int32_t n, double x, int32_t* cell, double* t) {
  if (n == 1) {
    *cell = 0;
    *t = 0.0;
    return;
  }
  int32_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    const bool below = x < nodes[mid];
    hi = below ? mid : hi;
    lo = below ? lo : mid;
  }
  const int32_t c = std::max<int32_t>(lo >= n - 1 ? n - 2 : lo, 0);
  const double a = nodes[c], b = nodes[c + 1];
  *cell = c;
  *t = b > a ? (x - a) / (b - a) : 0.0;
}

// Per-axis input of the corner sum: offsets of the lower and upper node of the cell (node
// indices already clamped into the axis and multiplied by its stride) and the weight t.
struct CellAxes {
  int64_t lower[kMaxAxes];
  int64_t upper[kMaxAxes];
  double t[kMaxAxes];
  double one_minus_t[kMaxAxes];

  void set(int j, int64_t cell, int64_t extent, int64_t stride, double weight) {
    lower[j] = std::clamp<int64_t>(cell, 0, extent - 1) * stride;
    upper[j] = std::clamp<int64_t>(cell + 1, 0, extent - 1) * stride;
    t[j] = weight;
    one_minus_t[j] = 1.0 - weight;
  }
};

struct RealSum {
  double value = 0.0;
  void add(double w, const double* v, int64_t offset) { value += w * v[offset]; }
};

// Complex values interleaved (re, im); both parts summed separately with the same weights.
struct ComplexSum {
  double re = 0.0, im = 0.0;
  void add(double w, const double* v, int64_t offset) {
    re += w * v[2 * offset];
    im += w * v[2 * offset + 1];
  }
};

// Adds every one of the 2^dx corners in increasing corner number, zero weights included, so
// a non-finite value anywhere in the cell reaches the result. Bit j of the corner number picks
// the upper node on axis j; the weight is the product over j = 0, 1, ... in that order.
// kAxes >= 0 fixes dx at compile time so the loops unroll; -1 takes dx at run time.
template <int kAxes, class Sum>
inline void corner_sum(int dx, const CellAxes& cell, int64_t base, const double* values,
                       Sum& sum) {
  const int axes = kAxes >= 0 ? kAxes : dx;
  const int32_t corners = int32_t(1) << axes;
  for (int32_t r = 0; r < corners; ++r) {
    double w = 1.0;
    int64_t offset = base;
    for (int j = 0; j < axes; ++j) {
      const bool upper = (r >> j) & 1;
      w *= upper ? cell.t[j] : cell.one_minus_t[j];
      offset += upper ? cell.upper[j] : cell.lower[j];
    }
    sum.add(w, values, offset);
  }
}

// Calls body(std::integral_constant<int, dx>) for small dx and with -1 (run time) otherwise.
template <class Body>
inline void dispatch_axes(int dx, Body&& body) {
  switch (dx) {
    case 0: body(std::integral_constant<int, 0>{}); break;
    case 1: body(std::integral_constant<int, 1>{}); break;
    case 2: body(std::integral_constant<int, 2>{}); break;
    case 3: body(std::integral_constant<int, 3>{}); break;
    case 4: body(std::integral_constant<int, 4>{}); break;
    default: body(std::integral_constant<int, -1>{}); break;
  }
}

}  // namespace kavrino::interp
