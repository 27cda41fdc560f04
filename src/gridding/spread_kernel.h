// Gaussian spreading of one point onto a block of a periodic grid: the per-axis Gaussian
// factors (computed once per point and axis) and the tensor-product accumulation.
//
// On axis j the point at x has the nearest node r (halves away from zero) and touches the
// nodes t = r - M ... r + M, with the factor exp(-(x - t*spacing)^2 / (4*tau)). Writing
// d0 = x - r*spacing and t = r + o, that factor is
//   exp(-a*d0^2) * exp(2*a*spacing*d0)^o * exp(-a*spacing^2*o^2),   a = 1 / (4*tau),
// so a point costs two exponentials and a division per axis; the last factor is a table.
// Coordinates that are not finite, and Msp = 0 (tau = 0), use the plain formula instead.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gridding/nearest_node.h"

// The accumulation loops get a second, AVX2 build on x86-64 Linux with GCC, chosen at run time.
// Both builds perform the same additions and multiplications per node, so they give the
// same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KAVRINO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KAVRINO_SIMD_CLONES
#endif

namespace kavrino::gridding {

// Rounded node indices are kept below 2^30 in magnitude, so that r +- M stays in range.
constexpr double kNodeIndexLimit = 1073741824.0;

struct SpreadAxis {
  int64_t extent;     // Mr
  double spacing;     // 2*pi / Mr
  double tau;         // Gaussian width
  double a;           // 1 / (4*tau)
  double growth;      // 2 * a * spacing
  bool folded;        // the stencil covers the whole axis: factors are summed per node
  int64_t width;      // factors per point on this axis: 2*M + 1, or Mr when folded
  std::vector<double> tail;  // exp(-a * spacing^2 * o^2), o = 0 ... M
};

struct SpreadSetup {
  int dx;
  int64_t half_width;  // M: Msp, or less where the dropped factors are exactly zero
  bool plain;          // Msp = 0: every factor from the plain formula
  std::vector<SpreadAxis> axis;
};

// Half-width beyond which every factor underflows to exactly 0: with a*spacing^2 =
// pi*(R - 0.5) / (R*Msp) the exponent at offset o is at least that times (|o| - 1/2)^2,
// which passes 750 here (exp gives 0 below about -745.2).
inline int64_t nonzero_half_width(int Msp, double R) {
  const double per_offset = 3.141592653589793 * (R - 0.5) / (R * Msp);
  return static_cast<int64_t>(std::sqrt(750.0 / per_offset) + 2.5);
}

inline SpreadSetup make_spread_setup(int dx, const int64_t* extent, const int* L, int Msp,
                                     double R) {
  SpreadSetup s;
  s.dx = dx;
  s.plain = Msp == 0;
  s.half_width = Msp == 0 ? 0 : std::min<int64_t>(Msp, nonzero_half_width(Msp, R));
  const int64_t M = s.half_width;
  s.axis.resize(dx);
  for (int j = 0; j < dx; ++j) {
    SpreadAxis& ax = s.axis[j];
    ax.extent = extent[j];
    ax.spacing = kTwoPi / static_cast<double>(extent[j]);
    const double modes = static_cast<double>(L[j]);
    ax.tau = Msp * 3.141592653589793 / (modes * modes * R * (R - 0.5));
    ax.a = 1.0 / (ax.tau * 4);
    ax.growth = 2 * ax.a * ax.spacing;
    ax.folded = 2 * M + 1 > extent[j];
    ax.width = ax.folded ? extent[j] : 2 * M + 1;
    ax.tail.resize(M + 1);
    for (int64_t o = 0; o <= M; ++o) {
      const double od = static_cast<double>(o);
      ax.tail[o] = std::exp(-(ax.a * ax.spacing * ax.spacing) * (od * od));
    }
  }
  return s;
}

// The nearest node of x, unwrapped (r) and wrapped (the return value), with the coordinate
// actually used for the distances. A coordinate too far out is first reduced modulo 2*pi;
// a non-finite one keeps its value and goes to node 0.
inline int64_t point_node(const SpreadAxis& ax, double* x, int64_t* r) {
  double q = *x / ax.spacing;
  if (!(std::fabs(q) < kNodeIndexLimit)) {
    if (!std::isfinite(*x)) {
      *r = 0;
      return 0;
    }
    *x = std::fmod(*x, kTwoPi);
    q = *x / ax.spacing;
  }
  *r = round_half_away(q);
  return wrap_index(*r, ax.extent);
}

// The 2*M + 1 factors of the nodes r - M ... r + M of the point at x.
inline void stencil_factors(const SpreadSetup& s, const SpreadAxis& ax, double x, int64_t r,
                            double* f) {
  const int64_t M = s.half_width;
  if (s.plain || !std::isfinite(x)) {
    for (int64_t w = 0; w <= 2 * M; ++w) {
      const double d = x - static_cast<double>(r - M + w) * ax.spacing;
      f[w] = std::exp(-(d * d) / (ax.tau * 4));
    }
    return;
  }
  const double d0 = x - static_cast<double>(r) * ax.spacing;
  const double centre = std::exp(-(ax.a * d0) * d0);
  const double up = std::exp(ax.growth * d0);
  const double down = 1.0 / up;
  f[M] = centre;
  double pu = centre, pd = centre;
  for (int64_t o = 1; o <= M; ++o) {
    pu *= up;
    pd *= down;
    f[M + o] = pu * ax.tail[o];
    f[M - o] = pd * ax.tail[o];
  }
}

// Factors of one point on one axis, ready for the block kernel: `width` factors starting at
// block position `start`. A folded axis gets one factor per node (the sum over all stencil
// positions that wrap onto it) and starts at 0; `scratch` holds 2*M + 1 values.
inline int64_t axis_factors(const SpreadSetup& s, const SpreadAxis& ax, double x, int64_t* node,
                            double* f, double* scratch) {
  int64_t r;
  *node = point_node(ax, &x, &r);
  if (!ax.folded) {
    stencil_factors(s, ax, x, r, f);
    return *node;
  }
  const int64_t M = s.half_width;
  stencil_factors(s, ax, x, r, scratch);
  for (int64_t c = 0; c < ax.extent; ++c) f[c] = 0.0;
  int64_t c = wrap_index(r - M, ax.extent);
  for (int64_t w = 0; w <= 2 * M; ++w) {
    f[c] += scratch[w];
    if (++c == ax.extent) c = 0;
  }
  return *node;
}

// Adds value * prod_j f_j into a block (real: one double per node; complex: interleaved
// pairs). `start[j]` is the first block position on axis j, `stride[j]` the block stride in
// nodes, `width[j]` the factor count. The first axis runs innermost over contiguous nodes.
template <bool kComplex>
struct BlockSpreader {
  int dx;
  const int64_t* stride;
  const int64_t* width;

  // One value series: v = (re) or (re, im). `digit` is scratch for dx entries.
  KAVRINO_SIMD_CLONES void add(double* block, const int64_t* start, const double* const* f,
                               const double* v, int64_t* digit) const {
    int64_t base = 0;
    for (int j = 0; j < dx; ++j) base += start[j] * stride[j];
    constexpr int kStep = kComplex ? 2 : 1;
    double* origin = block + kStep * base;
    const int64_t w0 = width[0];
    const double* f0 = f[0];
    if (dx == 1) {
      row(origin, f0, w0, v[0], kComplex ? v[1] : 0.0);
      return;
    }
    if (dx == 2) {
      const double* f1 = f[1];
      for (int64_t b = 0; b < width[1]; ++b) {
        double* p = origin + kStep * b * stride[1];
        row(p, f0, w0, v[0] * f1[b], kComplex ? v[1] * f1[b] : 0.0);
      }
      return;
    }
    if (dx == 3) {
      const double *f1 = f[1], *f2 = f[2];
      for (int64_t c = 0; c < width[2]; ++c) {
        for (int64_t b = 0; b < width[1]; ++b) {
          const double g = f1[b] * f2[c];
          double* p = origin + kStep * (b * stride[1] + c * stride[2]);
          row(p, f0, w0, v[0] * g, kComplex ? v[1] * g : 0.0);
        }
      }
      return;
    }
    // Four axes or more: an odometer over the axes after the first.
    for (int j = 0; j < dx; ++j) digit[j] = 0;
    for (;;) {
      double g = 1.0;
      int64_t offset = 0;
      for (int j = 1; j < dx; ++j) {
        g *= f[j][digit[j]];
        offset += digit[j] * stride[j];
      }
      row(origin + kStep * offset, f0, w0, v[0] * g, kComplex ? v[1] * g : 0.0);
      int j = 1;
      while (j < dx && ++digit[j] == width[j]) digit[j++] = 0;
      if (j == dx) return;
    }
  }

 private:
  // Unaligned, aliasing views of 2 and 4 doubles: one complex node, or four real nodes.
  typedef double Pair __attribute__((vector_size(16), aligned(8), may_alias));
  typedef double Quad __attribute__((vector_size(32), aligned(8), may_alias));

  static void row(double* p, const double* f0, int64_t w0, double re, double im) {
    if constexpr (kComplex) {
      const Pair v = {re, im};
      for (int64_t a = 0; a < w0; ++a) *reinterpret_cast<Pair*>(p + 2 * a) += v * f0[a];
    } else {
      int64_t a = 0;
      for (; a + 4 <= w0; a += 4)
        *reinterpret_cast<Quad*>(p + a) += re * *reinterpret_cast<const Quad*>(f0 + a);
      for (; a < w0; ++a) p[a] += re * f0[a];
    }
  }
};

}  // namespace kavrino::gridding
