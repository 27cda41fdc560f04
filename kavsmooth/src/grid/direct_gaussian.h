// Exact Gaussian kernel sums on a regular output grid, truncated at `reach` bandwidths: every
// point adds c * peak_b * prod_j exp(-u_j^2 / 2), u_j = (g_j - x_j) / h_bj, to the nodes g
// within reach on every axis, for each bandwidth row b and column c. Plain C++ on raw
// pointers; the worker splits the points (see split.h).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "grid/points.h"

namespace kavsmooth {

// Nodes between two exact evaluations of the exponential in the recurrence below; bounds the
// rounding the recurrence accumulates (see axis_factors).
constexpr int kRestart = 16;

struct OutputGrid {
  int d = 1;
  double start[kMaxAxes] = {};
  double spacing[kMaxAxes] = {};
  int64_t extent[kMaxAxes] = {};  // M
  int64_t stride[kMaxAxes] = {};
  int64_t cells = 1;
};

// The bandwidth rows, per row b and axis j at [b * d + j].
struct GaussianRows {
  int B = 1;
  const double* inverse = nullptr;  // 1 / h
  const double* radius = nullptr;   // reach * h / spacing: the reach in nodes
  const double* step = nullptr;     // spacing / h: u's step from node to node
  const double* decay = nullptr;    // exp(-step^2)
  const double* peak = nullptr;     // per row: 1 / ((2 pi)^(d / 2) prod_j h_bj)
};

// The nodes [lo, hi] of an axis within `radius` nodes of the point at c nodes from the start;
// false when none is on the grid. c and radius are finite (the worker sees to that).
inline bool axis_nodes(double c, double radius, int64_t extent, int64_t* lo, int64_t* hi) {
  double first = std::ceil(c - radius), last = std::floor(c + radius);
  if (first < 0) first = 0;
  if (last > static_cast<double>(extent - 1)) last = static_cast<double>(extent - 1);
  if (!(first <= last)) return false;
  *lo = static_cast<int64_t>(first);
  *hi = static_cast<int64_t>(last);
  return true;
}

// f[m - lo] = exp(-u_m^2 / 2) for the nodes m in [lo, hi] of an axis, u_m = (g_m - x) / h.
// From the node nearest the point outwards, by the recurrence e_(m+1) = e_m r_m,
// r_(m+1) = r_m exp(-a^2) (a the step of u): every factor is at most 1, so nothing overflows,
// and the exponential is evaluated afresh every kRestart nodes so that the rounding of the
// products stays that of a few operations.
inline void axis_factors(double x, double start, double spacing, double c, double inverse,
                         double a, double q, int64_t lo, int64_t hi, double* f) {
  const double half_a2 = 0.5 * a * a;
  double nearest = std::floor(c + 0.5);
  nearest = std::min(std::max(nearest, static_cast<double>(lo)), static_cast<double>(hi));
  const int64_t m0 = static_cast<int64_t>(nearest);
  auto u_at = [&](int64_t m) { return (start + static_cast<double>(m) * spacing - x) * inverse; };
  for (int64_t m = m0; m <= hi;) {
    const double u = u_at(m);
    double e = std::exp(-0.5 * u * u), r = std::exp(-a * u - half_a2);
    f[m - lo] = e;
    const int64_t stop = std::min(hi, m + kRestart - 1);
    for (int64_t k = m + 1; k <= stop; ++k) {
      e *= r;
      r *= q;
      f[k - lo] = e;
    }
    m = stop + 1;
  }
  for (int64_t m = m0 - 1; m >= lo;) {
    const double u = u_at(m);
    double e = std::exp(-0.5 * u * u), r = std::exp(a * u - half_a2);
    f[m - lo] = e;
    const int64_t stop = std::max(lo, m - kRestart + 1);
    for (int64_t k = m - 1; k >= stop; --k) {
      e *= r;
      r *= q;
      f[k - lo] = e;
    }
    m = stop - 1;
  }
}

// Nodes of point i per axis, as a fraction of the grid: c_j = (x_j - start_j) / spacing_j.
// False (a bad point) when a coordinate or c_j is not finite.
template <int D>
inline bool node_coordinates(const Points& pts, const OutputGrid& G, int64_t i, double* c) {
  bool good = true;
  for (int j = 0; j < D; ++j) {
    c[j] = (pts.x[i + j * pts.n] - G.start[j]) / G.spacing[j];
    good &= is_finite(c[j]);
  }
  return good;
}

inline bool point_is_bad(const Points& pts, const OutputGrid& G, int64_t i) {
  for (int j = 0; j < G.d; ++j)
    if (!is_finite((pts.x[i + j * pts.n] - G.start[j]) / G.spacing[j])) return true;
  if (pts.weights != nullptr && !is_finite(pts.weights[i])) return true;
  return pts.y != nullptr && !is_finite(pts.y[i]);
}

inline int64_t first_bad_point(const Points& pts, const OutputGrid& G, int64_t begin,
                               int64_t end) {
  for (int64_t i = begin; i < end; ++i)
    if (point_is_bad(pts, G, i)) return i;
  return -1;
}

// Adds the kernels of points [begin, end) into `out`, laid out as R's (M..., B, K) array.
// With kOwner only nodes whose index on the last axis lies in [slab_begin, slab_end) are
// written, and the tally is left to the caller's counting pass. `factors` holds
// sum_j extent_j doubles.
template <int D, int K, bool kWeighted, bool kOwner>
void direct_block(const Points& pts, const OutputGrid& G, const GaussianRows& R, int64_t begin,
                  int64_t end, int64_t slab_begin, int64_t slab_end, double* out,
                  double* factors, Tally* tally) {
  constexpr int last = D - 1;
  const int B = R.B;
  const int64_t block = G.cells;  // values of one (b, c) grid
  double* f[D];
  f[0] = factors;
  for (int j = 1; j < D; ++j) f[j] = f[j - 1] + G.extent[j - 1];
  int64_t dropped = 0;
  bool bad = false;
  for (int64_t i = begin; i < end; ++i) {
    double c[D];
    const bool coordinates_good = node_coordinates<D>(pts, G, i, c);
    const double w = kWeighted ? pts.weights[i] : 1.0;
    double col[K];
    col[0] = w;
    if constexpr (K == 2) col[1] = w * pts.y[i];
    if constexpr (!kOwner) {
      bool good = coordinates_good;
      if constexpr (kWeighted) good &= is_finite(w);
      if constexpr (K == 2) good &= is_finite(pts.y[i]);
      bad |= !good;
    }
    if (!coordinates_good) continue;
    bool reached = false;
    for (int b = 0; b < B; ++b) {
      const double* radius = R.radius + b * D;
      int64_t lo[D], hi[D];
      bool any = true;
      for (int j = 0; j < D; ++j) any &= axis_nodes(c[j], radius[j], G.extent[j], &lo[j], &hi[j]);
      if (!any) continue;
      int64_t first = lo[last], stop = hi[last];
      if constexpr (kOwner) {
        first = std::max(first, slab_begin);
        stop = std::min(stop, slab_end - 1);
        if (first > stop) continue;
      }
      reached = true;
      for (int j = 0; j < D; ++j)
        axis_factors(pts.x[i + j * pts.n], G.start[j], G.spacing[j], c[j], R.inverse[b * D + j],
                     R.step[b * D + j], R.decay[b * D + j], lo[j], hi[j], f[j]);
      const int64_t n1 = hi[0] - lo[0] + 1;
      const double* f1 = f[0];
      for (int k = 0; k < K; ++k) {
        const double v = col[k] * R.peak[b];
        double* grid = out + (b + static_cast<int64_t>(B) * k) * block + lo[0];
        if constexpr (D == 1) {
          for (int64_t m = 0; m < stop - first + 1; ++m)
            grid[first - lo[0] + m] += v * f1[first - lo[0] + m];
        } else if constexpr (D == 2) {
          for (int64_t m2 = first; m2 <= stop; ++m2) {
            const double v2 = v * f[1][m2 - lo[1]];
            double* row = grid + m2 * G.stride[1];
            for (int64_t m = 0; m < n1; ++m) row[m] += v2 * f1[m];
          }
        } else {
          for (int64_t m3 = first; m3 <= stop; ++m3) {
            const double v3 = v * f[2][m3 - lo[2]];
            for (int64_t m2 = lo[1]; m2 <= hi[1]; ++m2) {
              const double v2 = v3 * f[1][m2 - lo[1]];
              double* row = grid + m3 * G.stride[2] + m2 * G.stride[1];
              for (int64_t m = 0; m < n1; ++m) row[m] += v2 * f1[m];
            }
          }
        }
      }
    }
    if constexpr (!kOwner) dropped += reached ? 0 : 1;
  }
  if constexpr (!kOwner) {
    tally->dropped += dropped;
    if (bad && tally->first_bad < 0) tally->first_bad = first_bad_point(pts, G, begin, end);
  }
}

// The counting pass before ownership: the tally of points [begin, end), and per node of the
// last axis the work that lands on it, as differences (work[lo] += v, work[hi + 1] -= v)
// whose running sum the caller takes.
inline void count_direct_block(const Points& pts, const OutputGrid& G, const GaussianRows& R,
                               int64_t begin, int64_t end, double* work, Tally* tally) {
  const int d = G.d, last = d - 1;
  int64_t dropped = 0;
  bool bad = false;
  for (int64_t i = begin; i < end; ++i) {
    double c[kMaxAxes];
    bool good = true;
    for (int j = 0; j < d; ++j) {
      c[j] = (pts.x[i + j * pts.n] - G.start[j]) / G.spacing[j];
      good &= is_finite(c[j]);
    }
    if (pts.weights != nullptr) good &= is_finite(pts.weights[i]);
    if (pts.y != nullptr) good &= is_finite(pts.y[i]);
    bad |= !good;
    if (!good) continue;
    bool reached = false;
    for (int b = 0; b < R.B; ++b) {
      int64_t lo[kMaxAxes], hi[kMaxAxes];
      bool any = true;
      double nodes = 1;
      for (int j = 0; j < d; ++j) {
        any &= axis_nodes(c[j], R.radius[b * d + j], G.extent[j], &lo[j], &hi[j]);
        if (any && j < last) nodes *= static_cast<double>(hi[j] - lo[j] + 1);
      }
      if (!any) continue;
      reached = true;
      work[lo[last]] += nodes;
      work[hi[last] + 1] -= nodes;
    }
    dropped += reached ? 0 : 1;
  }
  tally->dropped += dropped;
  if (bad && tally->first_bad < 0) tally->first_bad = first_bad_point(pts, G, begin, end);
}

}  // namespace kavsmooth
