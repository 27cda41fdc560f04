// Cell location on one rectilinear axis and the corner sum of a multilinear interpolant.
// Plain C++ over pointers; shared by the single and the batched interpolation.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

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

// The cell search of the extending location: lo/hi bisection over [0, n-1] with x < node.
inline int64_t bracket_position(const double* nodes, int64_t n, double x) {
  int64_t lo = 0, hi = n - 1;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    const bool below = x < nodes[mid];
    hi = below ? mid : hi;
    lo = below ? lo : mid;
  }
  return lo;
}

// Finds positions among the nodes of one axis. For ascending finite nodes both searches have
// a unique answer (the count of nodes below x, or not above x), which a bucket table over the
// node range narrows to a few nodes before bisecting: bucket() is monotone, so every node of
// a lower bucket than x lies below x and every node of a higher bucket above it. Other node
// lists (unsorted, NaN, infinite, short) are searched by the plain bisections, whose exact
// probing sequence then defines the result.
class AxisLocator {
 public:
  AxisLocator(const double* nodes, int64_t n) : g_(nodes), n_(n) {
    if (n < 8) return;
    for (int64_t i = 0; i < n; ++i)
      if (!std::isfinite(nodes[i]) || (i > 0 && !(nodes[i - 1] <= nodes[i]))) return;
    const double range = nodes[n - 1] - nodes[0];
    scale_ = static_cast<double>(n) / range;
    if (!(range > 0) || !std::isfinite(scale_)) return;
    last_bucket_ = n - 1;
    start_.resize(n + 1);
    int64_t p = 0;
    for (int64_t b = 0; b <= n; ++b) {
      while (p < n && bucket(nodes[p]) < b) ++p;
      start_[b] = p;
    }
    fast_ = true;
  }

  // First position whose node is not less than x (x > node counts as less), or n.
  int64_t lower_bound(double x) const {
    if (!fast_) return lower_bound_position(g_, n_, x);
    if (!(x > g_[0])) return 0;  // also NaN
    if (x > g_[n_ - 1]) return n_;
    const int64_t b = bucket(x);
    int64_t first = start_[b], count = start_[b + 1] - first;
    while (count > 0) {
      const int64_t half = count / 2;
      const bool after = x > g_[first + half];
      first = after ? first + half + 1 : first;
      count = after ? count - half - 1 : half;
    }
    return first;
  }

  // Lower node of the extending location's cell: the last node not greater than x, held in
  // [0, n-2]; NaN fails every comparison and gives n-2. Requires n >= 2.
  int64_t bracket(double x) const {
    if (!fast_) return bracket_position(g_, n_, x);
    int64_t above;  // first position whose node is greater than x
    if (std::isnan(x) || x >= g_[n_ - 1]) {
      above = n_;
    } else if (x < g_[0]) {
      above = 0;
    } else {
      const int64_t b = bucket(x);
      int64_t first = start_[b], count = start_[b + 1] - first;
      while (count > 0) {
        const int64_t half = count / 2;
        const bool after = !(x < g_[first + half]);
        first = after ? first + half + 1 : first;
        count = after ? count - half - 1 : half;
      }
      above = first;
    }
    return std::clamp<int64_t>(above - 1, 0, n_ - 2);
  }

 private:
  int64_t bucket(double v) const {
    const double scaled = (v - g_[0]) * scale_;
    return scaled < 1 ? 0 : std::min(static_cast<int64_t>(scaled), last_bucket_);
  }

  const double* g_;
  int64_t n_;
  bool fast_ = false;
  double scale_ = 0;
  int64_t last_bucket_ = 0;
  std::vector<int64_t> start_;
};

// Clamped location: outside the nodes the weight is held at 0 or 1, so the field is constant
// beyond the end nodes. n >= 1. On a single node x above it gives cell -1, which the corner
// clamp maps back onto that node.
inline void locate_clamped(const AxisLocator& axis, const double* nodes, int64_t n, double x,
                           int64_t* cell, double* t) {
  const int64_t p = axis.lower_bound(x);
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
// last cells extend linearly. A NaN x lands in the last cell with weight NaN. A single node
// gives weight 0 without a second node being read. n >= 1.
inline void locate_extended(const AxisLocator& axis, const double* nodes, int64_t n, double x,
                            int32_t* cell, double* t) {
  if (n == 1) {
    *cell = 0;
    *t = 0.0;
    return;
  }
  const int64_t c = axis.bracket(x);
  const double a = nodes[c], b = nodes[c + 1];
  *cell = static_cast<int32_t>(c);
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
inline void corner_sum(int dx, const CellAxes& cell, int64_t base, const double* values, Sum& sum) {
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

// Prefetches the values at the corners of a located cell (all of them up to 3 axes, the
// lower corner beyond).
template <int kAxes, bool kComplex>
inline void prefetch_corners(int dx, const CellAxes& cell, const double* values) {
  constexpr int kScale = kComplex ? 2 : 1;
  if constexpr (kAxes >= 0 && kAxes <= 3) {
    for (int r = 0; r < (1 << kAxes); ++r) {
      int64_t offset = 0;
      for (int j = 0; j < kAxes; ++j) offset += (r >> j) & 1 ? cell.upper[j] : cell.lower[j];
      __builtin_prefetch(values + kScale * offset);
    }
  } else {
    int64_t offset = 0;
    for (int j = 0; j < dx; ++j) offset += cell.lower[j];
    __builtin_prefetch(values + kScale * offset);
  }
}

// Calls body(std::integral_constant<int, dx>) for small dx and with -1 (run time) otherwise.
template <class Body>
inline void dispatch_axes(int dx, Body&& body) {
  switch (dx) {
    case 0:
      body(std::integral_constant<int, 0>{});
      break;
    case 1:
      body(std::integral_constant<int, 1>{});
      break;
    case 2:
      body(std::integral_constant<int, 2>{});
      break;
    case 3:
      body(std::integral_constant<int, 3>{});
      break;
    case 4:
      body(std::integral_constant<int, 4>{});
      break;
    default:
      body(std::integral_constant<int, -1>{});
      break;
  }
}

}  // namespace kavrino::interp
