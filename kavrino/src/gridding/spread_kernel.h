// Gaussian spreading of points onto a block of a periodic grid: the per-axis Gaussian factors
// and the tensor-product accumulation, for a run of points at a time.
//
// On axis j the point at x has the nearest node r (halves away from zero) and touches the
// nodes t = r - M ... r + M, with the factor exp(-(x - t*spacing)^2 / (4*tau)). Writing
// d0 = x - r*spacing and t = r + o, that factor is
//   exp(-a*d0^2) * exp(2*a*spacing*d0)^o * exp(-a*spacing^2*o^2),   a = 1 / (4*tau),
// so a point costs two exponentials and a division per axis; the last factor is a table. On
// two and three axes the first factors of all axes are taken together, as one exponential of
// the summed exponents (group_factors_joint). Since |d0| <= spacing/2 and a*spacing^2 =
// pi*(R - 0.5)/(R*Msp), every exponent lies within [-2, 2] for every Msp >= 1 (a sum over
// three axes within [-6, 0]); the exponentials of a group of points are taken together by a
// short polynomial (exp_bounded) that the compiler runs four lanes wide.
// Coordinates that are not finite, and Msp = 0 (tau = 0), use the plain formula instead.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gridding/nearest_node.h"

// The spreading loops get a second, AVX2 build on x86-64 Linux with GCC, chosen at run time.
// Both builds perform the same additions and multiplications in the same order (neither
// contracts them into fused multiply-adds), so they give the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KAVRINO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KAVRINO_SIMD_CLONES
#endif
// The helpers of the spreading loops are inlined into each build of the loops; a helper
// compiled apart would run with the default instruction set only.
#if defined(__GNUC__)
#define KAVRINO_SPREAD_INLINE inline __attribute__((always_inline))
#else
#define KAVRINO_SPREAD_INLINE inline
#endif

namespace kavrino::gridding {

// Rounded node indices are kept below 2^30 in magnitude, so that r +- M stays in range.
constexpr double kNodeIndexLimit = 1073741824.0;

// Four doubles: the unit of the accumulation loops. Rows of factors are padded with zeros to
// whole units, so that a row is a few full vector operations with no remainder loop; the
// padding adds 0 to nodes the point does not touch, which leaves them as they are.
typedef double Quad __attribute__((vector_size(32), aligned(8), may_alias));
typedef uint64_t QuadBits __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t QuadMask __attribute__((vector_size(32)));  // lane comparisons: 0 or -1
constexpr int64_t kQuad = 4;

// Lanes i, j, k, l of the eight in (a, b), spelt as each compiler accepts it.
#if defined(__clang__)
#define KAVRINO_SHUFFLE(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else
#define KAVRINO_SHUFFLE(a, b, i, j, k, l) __builtin_shuffle(a, b, QuadMask{i, j, k, l})
#endif

struct SpreadAxis {
  int64_t extent;            // Mr
  double spacing;            // 2*pi / Mr
  double tau;                // Gaussian width
  double a;                  // 1 / (4*tau)
  double growth;             // 2 * a * spacing
  bool folded;               // the stencil covers the whole axis: factors are summed per node
  int64_t width;             // factors per point on this axis: 2*M + 1, or Mr when folded
  std::vector<double> tail;  // exp(-a * spacing^2 * o^2), o = 0 ... M
};

struct SpreadSetup {
  int dx;
  int64_t half_width;  // M: Msp, or less where the dropped factors are exactly zero
  bool plain;          // Msp = 0: every factor from the plain formula
  bool joint;          // two axes or more, none folded, Msp > 0: see group_factors_joint
  bool complex_values;
  int64_t row_values;  // doubles per point on the first axis: width (x2 for complex), padded
  std::vector<SpreadAxis> axis;

  // Nodes a row of the first axis may write beyond the point's stencil (the padding).
  int64_t row_overhang() const { return row_values / (complex_values ? 2 : 1) - axis[0].width; }
};

// Half-width beyond which every factor underflows to exactly 0: with a*spacing^2 =
// pi*(R - 0.5) / (R*Msp) the exponent at offset o is at least that times (|o| - 1/2)^2,
// which passes 750 here (exp gives 0 below about -745.2).
inline int64_t nonzero_half_width(int Msp, double R) {
  const double per_offset = 3.141592653589793 * (R - 0.5) / (R * Msp);
  return static_cast<int64_t>(std::sqrt(750.0 / per_offset) + 2.5);
}

inline SpreadSetup make_spread_setup(int dx, const int64_t* extent, const int* L, int Msp, double R,
                                     bool complex_values) {
  SpreadSetup s;
  s.dx = dx;
  s.plain = Msp == 0;
  s.complex_values = complex_values;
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
  s.joint = !s.plain && dx >= 2;
  for (int j = 0; j < dx; ++j) s.joint = s.joint && !s.axis[j].folded;
  const int64_t values = dx > 0 ? s.axis[0].width * (complex_values ? 2 : 1) : 0;
  s.row_values = (values + kQuad - 1) / kQuad * kQuad;
  return s;
}

// The nearest node of x, unwrapped (r) and wrapped (the return value), with the coordinate
// actually used for the distances. A coordinate too far out is first reduced modulo 2*pi;
// a non-finite one keeps its value and goes to node 0.
KAVRINO_SPREAD_INLINE int64_t point_node(const SpreadAxis& ax, double* x, int64_t* r) {
  double q = *x / ax.spacing;
  if (!(std::fabs(q) < kNodeIndexLimit)) [[unlikely]] {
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

// exp(x) for |x| <= 700, within 2 ulp, for kCount quads at once: x = n*ln2 + f with
// |f| <= ln2/2, exp(f) by its Taylor polynomial of degree 13 (truncation below 1e-17
// relative), times 2^n built in the exponent bits. The polynomial is summed in pairs of terms
// (Estrin's scheme), which shortens the chain of dependent operations from 26 to 9, and the
// quads are taken step by step side by side, so that the processor works on several chains
// while each waits for its previous result. Plain multiplications and additions only, so every
// lane, every count and every build rounds alike.
template <int kCount>
KAVRINO_SPREAD_INLINE void exp_bounded(Quad* x) {
  const Quad shifter = Quad{} + 0x1.8p52;  // adding it rounds to an integer in the low bits
  Quad kd[kCount], f[kCount], f2[kCount], f4[kCount], p[kCount];
#pragma GCC unroll 4
  for (int i = 0; i < kCount; ++i) {
    kd[i] = x[i] * 1.4426950408889634 + shifter;
    const Quad n = kd[i] - shifter;
    f[i] = (x[i] - n * 0x1.62e42fee00000p-1) - n * 0x1.a39ef35793c76p-33;
  }
#pragma GCC unroll 4
  for (int i = 0; i < kCount; ++i) {
    f2[i] = f[i] * f[i];
    f4[i] = f2[i] * f2[i];
  }
#pragma GCC unroll 4
  for (int i = 0; i < kCount; ++i) {
    const Quad q0 = f[i] + 1.0, q1 = f[i] * (1.0 / 6.0) + 0.5;
    const Quad q2 = f[i] * (1.0 / 120.0) + 1.0 / 24.0;
    const Quad q3 = f[i] * (1.0 / 5040.0) + 1.0 / 720.0;
    const Quad r0 = q1 * f2[i] + q0, r1 = q3 * f2[i] + q2;
    p[i] = r1 * f4[i] + r0;
  }
#pragma GCC unroll 4
  for (int i = 0; i < kCount; ++i) {
    const Quad q4 = f[i] * (1.0 / 362880.0) + 1.0 / 40320.0;
    const Quad q5 = f[i] * (1.0 / 39916800.0) + 1.0 / 3628800.0;
    const Quad q6 = f[i] * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    const Quad r2 = q5 * f2[i] + q4;
    p[i] = (r2 + q6 * f4[i]) * (f4[i] * f4[i]) + p[i];
  }
#pragma GCC unroll 4
  for (int i = 0; i < kCount; ++i) {
    // The low bits of kd hold n; shifted into the exponent field with the bias they give 2^n.
    QuadBits bits;
    std::memcpy(&bits, &kd[i], sizeof bits);
    bits = (bits + 1023) << 52;
    Quad scale;
    std::memcpy(&scale, &bits, sizeof scale);
    x[i] = p[i] * scale;
  }
}

// Points are taken in groups of this many: their exponentials form whole vectors.
constexpr int kGroup = 8;

// Per-group scratch: the factors of up to kGroup points on every axis, and where they start.
// On the first axis each point has a row of its own (point g's factors at g * row_values),
// since the accumulation reads it in whole quads; on the other axes factor w of point g sits
// at w * kGroup + g, the layout in which the factors are formed for the group at once.
struct GroupFactors {
  std::vector<std::vector<double>> factors;
  std::vector<int64_t> start;  // kGroup entries per axis: first block position (wrapped node)
  // The stencils of the group on one axis, w * kGroup + g; the rows past the stencil stay 0
  // and become the padding of the first axis' rows (real values).
  std::vector<double> scratch;
  std::vector<double> folded;  // one point's folded factors
  std::vector<int64_t> digit;  // odometer over the axes after the first (four axes or more)
  std::vector<double> values;  // one point's values, one quad per value series
  int64_t begin = 0;           // the group's points are begin ... begin + count - 1
  int count = 0;
  int64_t base[kGroup];  // block position of each point's first node, in nodes

  GroupFactors(const SpreadSetup& s, int K)
      : factors(s.dx),
        start(static_cast<std::size_t>(s.dx) * kGroup),
        scratch(static_cast<std::size_t>(std::max(2 * s.half_width + 1, s.row_values)) * kGroup),
        digit(s.dx),
        values(static_cast<std::size_t>(K) * kQuad) {
    for (int j = 0; j < s.dx; ++j) {
      const int64_t per_point = j == 0 ? s.row_values : s.axis[j].width;
      factors[j].assign(static_cast<std::size_t>(kGroup * per_point), 0.0);
      if (s.axis[j].folded) folded.resize(std::max<std::size_t>(folded.size(), s.axis[j].width));
    }
  }
};

// The 2*M + 1 factors of the nodes r - M ... r + M of the point at x, by the plain formula,
// `step` apart.
inline void plain_factors(const SpreadSetup& s, const SpreadAxis& ax, double x, int64_t r,
                          double* f, int64_t step) {
  const int64_t M = s.half_width;
  for (int64_t w = 0; w <= 2 * M; ++w) {
    const double d = x - static_cast<double>(r - M + w) * ax.spacing;
    f[w * step] = std::exp(-(d * d) / (ax.tau * 4));
  }
}

// The same from the central factor and the growth over one spacing (see the header comment).
KAVRINO_SPREAD_INLINE void recurrence_factors(const SpreadAxis& ax, int64_t M, double centre,
                                              double up, double down, double* f, int64_t step) {
  f[M * step] = centre;
  double pu = centre, pd = centre;
  for (int64_t o = 1; o <= M; ++o) {
    pu *= up;
    pd *= down;
    f[(M + o) * step] = pu * ax.tail[o];
    f[(M - o) * step] = pd * ax.tail[o];
  }
}

// The same for four points side by side, with the same operations: factor w of lane g lands at
// f[w * step + g]. (Quad is spelt out rather than a template parameter, which would lose its
// relaxed alignment.)
KAVRINO_SPREAD_INLINE void recurrence_factors_quad(const SpreadAxis& ax, int64_t M,
                                                   const Quad& centre, const Quad& up,
                                                   const Quad& down, double* f, int64_t step) {
  const double* tail = ax.tail.data();
  *reinterpret_cast<Quad*>(f + M * step) = centre;
  Quad pu = centre, pd = centre;
  for (int64_t o = 1; o <= M; ++o) {
    pu *= up;
    pd *= down;
    *reinterpret_cast<Quad*>(f + (M + o) * step) = pu * tail[o];
    *reinterpret_cast<Quad*>(f + (M - o) * step) = pd * tail[o];
  }
}

// One factor per node of a folded axis, `f_step` apart: the sum of the stencil factors
// (`kGroup` apart) that wrap onto it.
inline void fold_factors(const SpreadAxis& ax, int64_t M, int64_t r, const double* stencil,
                         double* f, int64_t f_step) {
  for (int64_t c = 0; c < ax.extent; ++c) f[c * f_step] = 0.0;
  int64_t c = wrap_index(r - M, ax.extent);
  for (int64_t w = 0; w <= 2 * M; ++w) {
    f[c * f_step] += stencil[w * kGroup];
    if (++c == ax.extent) c = 0;
  }
}

// The central factor, the growth over one spacing and its inverse for eight offsets d0 from
// the nearest nodes (two quads): their four exponentials are taken together.
KAVRINO_SPREAD_INLINE void central_factors(const SpreadAxis& ax, const Quad* d, Quad* centre,
                                           Quad* up, Quad* down) {
  Quad e[4];
  for (int h = 0; h < 2; ++h) {
    e[2 * h] = -(ax.a * d[h]) * d[h];
    e[2 * h + 1] = ax.growth * d[h];
  }
  exp_bounded<4>(e);
  for (int h = 0; h < 2; ++h) {
    centre[h] = e[2 * h];
    up[h] = e[2 * h + 1];
    down[h] = 1.0 / e[2 * h + 1];
  }
}

// The nearest nodes of four coordinates, as point_node finds them: unwrapped (n) and wrapped
// (node), as whole numbers. Lanes of `inside` turn false where a coordinate is not finite or
// its node index lies outside [0, 2 Mr): point_node reduces such points.
KAVRINO_SPREAD_INLINE void quad_nodes(const SpreadAxis& ax, const Quad& xq, Quad& n, Quad& node,
                                      QuadMask& inside) {
  const Quad zero{}, one = zero + 1.0, half = zero + 0.5;
  const Quad shifter = zero + 0x1.8p52;  // adding it rounds to an integer, ties to even
  const Quad limit = zero + kNodeIndexLimit, twice = zero + 2.0 * ax.extent;
  const Quad extent = zero + static_cast<double>(ax.extent);
  const Quad q = xq / ax.spacing;
  n = (q + shifter) - shifter;
  // Ties go away from zero, as round_half_away has them; q - n is exact.
  const Quad frac = q - n;
  n += ((frac == half) & (q > zero)) ? one : zero;
  n -= ((frac == -half) & (q < zero)) ? one : zero;
  inside &= (q < limit) & (q > -limit) & (n >= zero) & (n < twice);
  node = n - ((n >= extent) ? extent : zero);
}

// Four whole numbers below 2^51 in magnitude as integers: plus the shifter, such a number holds
// itself in the low bits.
KAVRINO_SPREAD_INLINE void quad_to_integers(const Quad& whole, int64_t* out) {
  const Quad shifter = Quad{} + 0x1.8p52;
  const Quad shifted = whole + shifter;
  QuadBits bits, shifter_bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  std::memcpy(&shifter_bits, &shifter, sizeof shifter_bits);
  const QuadBits integers = bits - shifter_bits;
  std::memcpy(out, &integers, sizeof integers);
}

// The group's coordinates on one axis, kGroup of them: a full group is read where it lies, a
// short one is copied into `padded` with zeros after its points.
KAVRINO_SPREAD_INLINE const double* group_coordinates(const double* x_in, int count,
                                                      double* padded) {
  if (count == kGroup) return x_in;
  for (int g = 0; g < kGroup; ++g) padded[g] = g < count ? x_in[g] : 0.0;
  return padded;
}

// For the kGroup coordinates x on one axis, as two quads: the offsets d0 from the nearest nodes
// and the block positions node - first (whole numbers), the nodes as point_node finds them.
// Lanes of `inside` are false where point_node would reduce the coordinate (see quad_nodes).
KAVRINO_SPREAD_INLINE void group_offsets(const SpreadAxis& ax, const double* x, int64_t first,
                                         Quad* d0, Quad* position, QuadMask* inside) {
  const Quad first_node = Quad{} + static_cast<double>(first);
  for (int h = 0; h < 2; ++h) {
    const Quad xq = *reinterpret_cast<const Quad*>(x + kQuad * h);
    Quad n, node;
    inside[h] = ~QuadMask{};
    quad_nodes(ax, xq, n, node, inside[h]);
    position[h] = node - first_node;  // whole numbers, exact
    d0[h] = xq - n * ax.spacing;
  }
}

// The stencils of a group on an unfolded axis with every lane computed side by side: the
// nearest node (as point_node finds it), the start position and the recurrence. Stencil w of
// point g goes to f[w * kGroup + g]; start positions are written for all kGroup lanes (those
// past `count` are never read). Returns false, having written nothing, when a coordinate is
// not finite or its node index lies outside [0, 2 Mr): point_node reduces such points.
KAVRINO_SPREAD_INLINE bool quad_stencils(const SpreadAxis& ax, int64_t M, const double* x_in,
                                         int count, int64_t first, double* f, int64_t* start) {
  alignas(32) double padded[kGroup];
  Quad d0[2], position[2];
  QuadMask inside[2];
  group_offsets(ax, group_coordinates(x_in, count, padded), first, d0, position, inside);
  const QuadMask both = inside[0] & inside[1];
  if (!(both[0] & both[1] & both[2] & both[3])) return false;
  for (int h = 0; h < 2; ++h) quad_to_integers(position[h], start + kQuad * h);
  Quad centre[2], up[2], down[2];
  central_factors(ax, d0, centre, up, down);
  for (int h = 0; h < 2; ++h)
    recurrence_factors_quad(ax, M, centre[h], up[h], down[h], f + kQuad * h, kGroup);
  return true;
}

// Rows from columns: the quads at `columns`, kGroup apart, hold factors w0 ... w0 + 3 of four
// points; each point's four go to its row (`row_values` apart from the next point's) at w0.
KAVRINO_SPREAD_INLINE void transpose_to_rows(const double* columns, int64_t w0, int64_t row_values,
                                             double* rows) {
  const Quad c0 = *reinterpret_cast<const Quad*>(columns);
  const Quad c1 = *reinterpret_cast<const Quad*>(columns + kGroup);
  const Quad c2 = *reinterpret_cast<const Quad*>(columns + 2 * kGroup);
  const Quad c3 = *reinterpret_cast<const Quad*>(columns + 3 * kGroup);
  const Quad t0 = KAVRINO_SHUFFLE(c0, c1, 0, 4, 2, 6);
  const Quad t1 = KAVRINO_SHUFFLE(c0, c1, 1, 5, 3, 7);
  const Quad t2 = KAVRINO_SHUFFLE(c2, c3, 0, 4, 2, 6);
  const Quad t3 = KAVRINO_SHUFFLE(c2, c3, 1, 5, 3, 7);
  *reinterpret_cast<Quad*>(rows + w0) = KAVRINO_SHUFFLE(t0, t2, 0, 1, 4, 5);
  *reinterpret_cast<Quad*>(rows + row_values + w0) = KAVRINO_SHUFFLE(t1, t3, 0, 1, 4, 5);
  *reinterpret_cast<Quad*>(rows + 2 * row_values + w0) = KAVRINO_SHUFFLE(t0, t2, 2, 3, 6, 7);
  *reinterpret_cast<Quad*>(rows + 3 * row_values + w0) = KAVRINO_SHUFFLE(t1, t3, 2, 3, 6, 7);
}

// The rows of the first axis (a row per point, factors in (f, f) pairs for complex values)
// from the stencils of an unfolded first axis in the scratch, w * kGroup + g.
KAVRINO_SPREAD_INLINE void first_axis_rows(const SpreadSetup& s, int count, GroupFactors& out) {
  const double* stencil = out.scratch.data();
  if (s.complex_values) {
    for (int g = 0; g < count; ++g) {
      double* f = out.factors[0].data() + g * s.row_values;
      for (int64_t w = 0; w < s.axis[0].width; ++w)
        f[2 * w] = f[2 * w + 1] = stencil[w * kGroup + g];
    }
    return;
  }
  for (int h = 0; h < kGroup / kQuad; ++h)
    for (int64_t w0 = 0; w0 < s.row_values; w0 += kQuad)
      transpose_to_rows(stencil + w0 * kGroup + kQuad * h, w0, s.row_values,
                        out.factors[0].data() + kQuad * h * s.row_values);
}

// Factors and start positions of `count` <= kGroup points on axis j; x_in[g] is the
// coordinate of point g and `first` the node at which the block's tile begins (0 for a block
// that covers the whole grid). A stencil starts at block position node - first, since the
// block begins M nodes before its tile.
KAVRINO_SPREAD_INLINE void group_axis_factors(const SpreadSetup& s, int j, const double* x_in,
                                              int count, int64_t first, GroupFactors& out) {
  const SpreadAxis& ax = s.axis[j];
  const int64_t M = s.half_width;
  int64_t* start = out.start.data() + j * kGroup;
  // The stencils, w * kGroup + g: in place on an unfolded later axis.
  const bool in_place = j > 0 && !ax.folded;
  double* stencil = in_place ? out.factors[j].data() : out.scratch.data();
  alignas(32) double x[kGroup];
  int64_t r[kGroup];
  const bool side_by_side =
      !s.plain && !ax.folded && quad_stencils(ax, M, x_in, count, first, stencil, start);
  if (!side_by_side) {
    alignas(32) double d0[kGroup];
    bool plain[kGroup];
    bool any_plain = s.plain;
    for (int g = 0; g < kGroup; ++g) {
      x[g] = g < count ? x_in[g] : 0.0;
      const int64_t node = point_node(ax, &x[g], &r[g]);
      start[g] = ax.folded ? 0 : node - first;
      d0[g] = x[g] - static_cast<double>(r[g]) * ax.spacing;
      plain[g] = s.plain || !std::isfinite(x[g]);
      any_plain |= plain[g];
    }
    // Lanes of non-finite coordinates yield NaN here, and take the plain formula below.
    alignas(32) double centre[kGroup], up[kGroup], down[kGroup];
    if (!s.plain)
      central_factors(ax, reinterpret_cast<const Quad*>(d0), reinterpret_cast<Quad*>(centre),
                      reinterpret_cast<Quad*>(up), reinterpret_cast<Quad*>(down));
    for (int g = 0; g < count; ++g) {
      if (any_plain && plain[g]) {
        plain_factors(s, ax, x[g], r[g], stencil + g, kGroup);
      } else {
        recurrence_factors(ax, M, centre[g], up[g], down[g], stencil + g, kGroup);
      }
    }
  }
  if (in_place) return;
  if (j > 0) {
    for (int g = 0; g < count; ++g)
      fold_factors(ax, M, r[g], stencil + g, out.factors[j].data() + g, kGroup);
    return;
  }
  // The first axis: a row per point, factors in (f, f) pairs for complex values.
  if (ax.folded) {
    for (int g = 0; g < count; ++g) {
      fold_factors(ax, M, r[g], stencil + g, out.folded.data(), 1);
      double* f = out.factors[0].data() + g * s.row_values;
      const int64_t step = s.complex_values ? 2 : 1;
      for (int64_t w = 0; w < ax.width * step; ++w) f[w] = out.folded[w / step];
    }
    return;
  }
  first_axis_rows(s, count, out);
}

// Where a run of points goes: a block of nodes with strides `stride` (in nodes), one value
// series after the other `column_values` doubles apart, and the grid node at which block
// position 0 of each unfolded axis begins, shifted by M (`first`).
struct BlockTarget {
  double* data;
  const int64_t* stride;
  int64_t column_values;
  const int64_t* first;
  bool prefetch_rows;  // the block is too large for the fast caches
};

// The points of a run and their values (see Points in nufft_type1_spread.h).
struct PointRun {
  const double* knot;
  const double* y;
  int64_t n;
  int dx;
  int K;
  int64_t begin;  // first point of the run
  int64_t count;
};

// Adds `values` (whole quads) of v * f to p: one row of the first axis.
// kQuads is values / 4 when known at compile time (the loop is then unrolled), else 0.
template <int kQuads>
KAVRINO_SPREAD_INLINE void add_row(double* p, const double* f, int64_t values, const Quad& v) {
  if constexpr (kQuads > 0) {
#pragma GCC unroll 8
    for (int a = 0; a < kQuads * kQuad; a += kQuad)
      *reinterpret_cast<Quad*>(p + a) += v * *reinterpret_cast<const Quad*>(f + a);
  } else {
    for (int64_t a = 0; a < values; a += kQuad)
      *reinterpret_cast<Quad*>(p + a) += v * *reinterpret_cast<const Quad*>(f + a);
  }
}

// Adds one point's values (one Quad per value series: (re, re, re, re) for real values, and
// (re, im, re, im) for complex ones, whose first-axis factors come in pairs) times the
// product of its factors into the block: an odometer over the axes after the first, for
// points of four axes or more (add_group_fixed below serves fewer).
template <int kQuads>
KAVRINO_SPREAD_INLINE void add_point(const SpreadSetup& s, const BlockTarget& b, GroupFactors& gf,
                                     int g, const Quad* v, int K) {
  const int dx = s.dx;
  const int step = s.complex_values ? 2 : 1;
  const int64_t base = gf.base[g];
  const double* f0 = gf.factors[0].data() + g * s.row_values;
  const int64_t values = s.row_values;
  int64_t* digit = gf.digit.data();
  for (int k = 0; k < K; ++k) {
    double* origin = b.data + k * b.column_values + step * base;
    std::fill(digit, digit + dx, 0);
    for (;;) {
      double w = 1.0;
      int64_t offset = 0;
      for (int j = 1; j < dx; ++j) {
        w *= gf.factors[j][digit[j] * kGroup + g];
        offset += digit[j] * b.stride[j];
      }
      add_row<kQuads>(origin + step * offset, f0, values, v[k] * w);
      int j = 1;
      while (j < dx && ++digit[j] == s.axis[j].width) digit[j++] = 0;
      if (j == dx) break;
    }
  }
}

// Points spread between two looks at the stop flag.
constexpr int64_t kPointsPerCheck = 256;

// Asks for the block rows a prepared point will add to, for writing (blocks too large for the
// fast caches); up to three axes.
template <int kDx>
KAVRINO_SPREAD_INLINE void prefetch_rows(const SpreadSetup& s, const BlockTarget& b,
                                         const GroupFactors& gf, int g, int K) {
  const int dx = kDx > 0 ? kDx : s.dx;
  const int step = s.complex_values ? 2 : 1;
  const int64_t base = gf.base[g];
  const int64_t w1 = dx > 1 ? s.axis[1].width : 1, w2 = dx > 2 ? s.axis[2].width : 1;
  const int64_t s1 = dx > 1 ? step * b.stride[1] : 0, s2 = dx > 2 ? step * b.stride[2] : 0;
  constexpr int64_t kLine = 8;  // doubles per cache line
  for (int k = 0; k < K; ++k) {
    const double* origin = b.data + k * b.column_values + step * base;
    for (int64_t i2 = 0; i2 < w2; ++i2)
      for (int64_t i1 = 0; i1 < w1; ++i1) {
        const double* row = origin + i1 * s1 + i2 * s2;
        // A row of up to two lines is covered by its two ends.
        __builtin_prefetch(row, 1);
        for (int64_t a = kLine; a < s.row_values - 1; a += kLine) __builtin_prefetch(row + a, 1);
        __builtin_prefetch(row + s.row_values - 1, 1);
      }
  }
}

// The factors and start positions of a group on all kDx axes at once (setup.joint): as
// group_axis_factors gives them, except that the factors at the nearest nodes of all axes,
// exp(-a_j d_j^2), are taken as one exponential of their summed exponents, which the stencils
// of the first axis carry, and the stencils of the later axes start from 1. A point's products
// of factors are the same; the group costs two exponentials per point fewer in three
// dimensions. Returns false, having written nothing that is read, when a coordinate is not
// finite: the axes are then taken one by one.
template <int kDx>
KAVRINO_SPREAD_INLINE bool group_factors_joint(const SpreadSetup& s, const PointRun& run,
                                               const int64_t* first, GroupFactors& out) {
  const int64_t M = s.half_width;
  const int count = out.count;
  Quad d0[kDx][2], position[kDx][2];
  for (int j = 0; j < kDx; ++j) {
    const SpreadAxis& ax = s.axis[j];
    alignas(32) double padded[kGroup];
    const double* x = group_coordinates(run.knot + out.begin + j * run.n, count, padded);
    QuadMask inside[2];
    group_offsets(ax, x, first[j], d0[j], position[j], inside);
    const QuadMask both = inside[0] & inside[1];
    if (!(both[0] & both[1] & both[2] & both[3])) [[unlikely]] {
      // Lanes that point_node would reduce take its node and reduced coordinate, with the
      // same operations as the lanes above, so that a far-out point gets the factors of its
      // reduced value; a coordinate that is not finite needs the plain formula.
      for (int g = 0; g < kGroup; ++g) {
        const int h = g / kQuad, lane = g % kQuad;
        if (inside[h][lane]) continue;
        double xg = x[g];
        int64_t r;
        const int64_t node = point_node(ax, &xg, &r);
        if (!std::isfinite(xg)) return false;
        position[j][h][lane] = static_cast<double>(node - first[j]);
        d0[j][h][lane] = xg - static_cast<double>(r) * ax.spacing;
      }
    }
  }
  for (int j = 0; j < kDx; ++j)
    for (int h = 0; h < 2; ++h)
      quad_to_integers(position[j][h], out.start.data() + j * kGroup + kQuad * h);
  // Exponents: the joint centre of each half, then the growth of every axis and half.
  Quad e[2 + 2 * kDx];
  for (int h = 0; h < 2; ++h) {
    e[h] = -(s.axis[0].a * d0[0][h]) * d0[0][h];
    for (int j = 1; j < kDx; ++j) e[h] += -(s.axis[j].a * d0[j][h]) * d0[j][h];
  }
  for (int j = 0; j < kDx; ++j)
    for (int h = 0; h < 2; ++h) e[2 + 2 * j + h] = s.axis[j].growth * d0[j][h];
  exp_bounded<2 + 2 * kDx>(e);
  const Quad one = Quad{} + 1.0;
  for (int j = 0; j < kDx; ++j) {
    double* stencil = j == 0 ? out.scratch.data() : out.factors[j].data();
    for (int h = 0; h < 2; ++h) {
      const Quad up = e[2 + 2 * j + h];
      recurrence_factors_quad(s.axis[j], M, j == 0 ? e[h] : one, up, 1.0 / up, stencil + kQuad * h,
                              kGroup);
    }
  }
  first_axis_rows(s, count, out);
  return true;
}

// Forms the indices, start positions and factors of the group of points from q0 on.
template <bool kComplex, int kDx>
KAVRINO_SPREAD_INLINE void prepare_group(const SpreadSetup& s, const PointRun& run,
                                         const BlockTarget& b, int64_t q0, GroupFactors& gf) {
  const int count = static_cast<int>(std::min<int64_t>(kGroup, run.count - q0));
  gf.count = count;
  gf.begin = run.begin + q0;
  const int dx = kDx > 0 ? kDx : s.dx;
  bool formed = false;
  if constexpr (kDx == 2 || kDx == 3)
    formed = s.joint && group_factors_joint<kDx>(s, run, b.first, gf);
  if (!formed)
    for (int j = 0; j < dx; ++j)
      group_axis_factors(s, j, run.knot + gf.begin + j * run.n, count, b.first[j], gf);
  for (int g = 0; g < kGroup; ++g) {
    int64_t base = 0;
    for (int j = 0; j < dx; ++j) base += gf.start[j * kGroup + g] * b.stride[j];
    gf.base[g] = base;
  }
  if (b.prefetch_rows && dx <= 3)
    for (int g = 0; g < count; ++g) prefetch_rows<kDx>(s, b, gf, g, run.K);
}

// The value of point i in series k as add_point takes it (see there). (An out parameter: a
// vector returned by value would change the calling convention between the builds.)
template <bool kComplex>
KAVRINO_SPREAD_INLINE void point_value(const PointRun& run, int64_t i, int k, Quad& v) {
  if constexpr (kComplex) {
    const double re = run.y[2 * (i + k * run.n)], im = run.y[2 * (i + k * run.n) + 1];
    v = Quad{re, im, re, im};
  } else {
    v = Quad{} + run.y[i + k * run.n];
  }
}

// The points of a group with one to three axes, in order, with everything but the factors
// held in locals: the block's quads may alias anything, so a field read inside the loops
// would be read again after every store.
template <bool kComplex, int kDx, int kQuads>
KAVRINO_SPREAD_INLINE void add_group_fixed(const SpreadSetup& s, const PointRun& run,
                                           const BlockTarget& b, const GroupFactors& gf) {
  constexpr int64_t step = kComplex ? 2 : 1;
  const int count = gf.count, K = run.K;
  const int64_t values = s.row_values, column = b.column_values;
  const int64_t w1 = kDx > 1 ? s.axis[1].width : 1, w2 = kDx > 2 ? s.axis[2].width : 1;
  const int64_t s1 = kDx > 1 ? step * b.stride[1] : 0, s2 = kDx > 2 ? step * b.stride[2] : 0;
  const double* f0_all = gf.factors[0].data();
  const double* f1_all = kDx > 1 ? gf.factors[1].data() : nullptr;
  const double* f2_all = kDx > 2 ? gf.factors[2].data() : nullptr;
  double* const data = b.data;
  for (int g = 0; g < count; ++g) {
    const int64_t i = gf.begin + g;
    const double* f0 = f0_all + g * values;
    double* const point_origin = data + step * gf.base[g];
    for (int k = 0; k < K; ++k) {
      Quad v;
      point_value<kComplex>(run, i, k, v);
      double* const origin = point_origin + k * column;
      if constexpr (kDx == 1) {
        add_row<kQuads>(origin, f0, values, v);
      } else if constexpr (kDx == 2) {
        const double* f1 = f1_all + g;
        for (int64_t i1 = 0; i1 < w1; ++i1)
          add_row<kQuads>(origin + i1 * s1, f0, values, v * f1[i1 * kGroup]);
      } else {
        const double* f1 = f1_all + g;
        const double* f2 = f2_all + g;
        for (int64_t i2 = 0; i2 < w2; ++i2) {
          const double f2_value = f2[i2 * kGroup];
          double* const plane = origin + i2 * s2;
          for (int64_t i1 = 0; i1 < w1; ++i1)
            add_row<kQuads>(plane + i1 * s1, f0, values, v * (f1[i1 * kGroup] * f2_value));
        }
      }
    }
  }
}

// add_group_fixed for real values on two or three axes whose later axes are all kWidth wide:
// the weight of every row (the point's value times its factors on the later axes) is formed
// for the whole group at once, a quad per four points, value series by value series, and
// each row then costs one load, two arithmetic operations and one store, in loops unrolled
// at compile time. Every lane performs the operations of add_group_fixed in the same order,
// and within each series the points still come in order, so the sums are the same.
template <int kDx, int kQuads, int kWidth>
KAVRINO_SPREAD_INLINE void add_group_weighted(const SpreadSetup& s, const PointRun& run,
                                              const BlockTarget& b, const GroupFactors& gf) {
  static_assert((kDx == 2 || kDx == 3) && kWidth > 0);
  constexpr int kRows = kDx == 3 ? kWidth * kWidth : kWidth;
  const int count = gf.count, K = run.K;
  const int64_t values = s.row_values, column = b.column_values;
  const int64_t s1 = b.stride[1], s2 = kDx > 2 ? b.stride[2] : 0;
  const double* const f0_all = gf.factors[0].data();
  const double* const f1 = gf.factors[1].data();
  const double* const f2 = kDx > 2 ? gf.factors[2].data() : nullptr;
  double* const data = b.data;
  alignas(32) double weight[kRows * kGroup];  // row r of point g at r * kGroup + g
  for (int k = 0; k < K; ++k) {
    alignas(32) double y[kGroup];
    const double* const y_in = run.y + gf.begin + k * run.n;
    for (int g = 0; g < kGroup; ++g) y[g] = g < count ? y_in[g] : 0.0;
#pragma GCC unroll 2
    for (int h = 0; h < kGroup / kQuad; ++h) {
      const Quad v = *reinterpret_cast<const Quad*>(y + kQuad * h);
#pragma GCC unroll 8
      for (int i2 = 0; i2 < (kDx == 3 ? kWidth : 1); ++i2) {
        const Quad f2q =
            kDx == 3 ? *reinterpret_cast<const Quad*>(f2 + i2 * kGroup + kQuad * h) : Quad{};
#pragma GCC unroll 8
        for (int i1 = 0; i1 < kWidth; ++i1) {
          const Quad f1q = *reinterpret_cast<const Quad*>(f1 + i1 * kGroup + kQuad * h);
          *reinterpret_cast<Quad*>(weight + (i2 * kWidth + i1) * kGroup + kQuad * h) =
              kDx == 3 ? v * (f1q * f2q) : v * f1q;
        }
      }
    }
    for (int g = 0; g < count; ++g) {
      const double* const f0 = f0_all + g * values;
      double* const origin = data + gf.base[g] + k * column;
#pragma GCC unroll 8
      for (int i2 = 0; i2 < (kDx == 3 ? kWidth : 1); ++i2) {
#pragma GCC unroll 8
        for (int i1 = 0; i1 < kWidth; ++i1)
          add_row<kQuads>(origin + i1 * s1 + i2 * s2, f0, values,
                          Quad{} + weight[(i2 * kWidth + i1) * kGroup + g]);
      }
    }
  }
}

// Adds the prepared group's points into the block, in order.
template <bool kComplex, int kDx, int kQuads, int kWidth>
KAVRINO_SPREAD_INLINE void add_group(const SpreadSetup& s, const PointRun& run,
                                     const BlockTarget& b, GroupFactors& gf) {
  if constexpr (!kComplex && kWidth > 0 && (kDx == 2 || kDx == 3)) {
    add_group_weighted<kDx, kQuads, kWidth>(s, run, b, gf);
  } else if constexpr (kDx >= 1 && kDx <= 3) {
    add_group_fixed<kComplex, kDx, kQuads>(s, run, b, gf);
  } else {
    Quad* v = reinterpret_cast<Quad*>(gf.values.data());
    for (int g = 0; g < gf.count; ++g) {
      for (int k = 0; k < run.K; ++k) point_value<kComplex>(run, gf.begin + g, k, v[k]);
      add_point<kQuads>(s, b, gf, g, v, run.K);
    }
  }
}

// Spreads a run of points into a zeroed block, a group at a time in two stages: the factors
// of the next group are formed (and its nodes prefetched) before the current group is added,
// so that the memory accesses of one overlap with the arithmetic of the other. `stop` is
// polled between groups of kPointsPerCheck points; when it returns true the run is abandoned
// (the caller discards the block). The accumulation order is the run's order, whatever thread
// runs it.
// kDx is the number of axes, or 0 for any number, kQuads the quads per row (see add_row) and
// kWidth the common width of the later axes for add_group_weighted, or 0: the loops over axes,
// along rows and over the rows of the usual sizes are unrolled at compile time.
template <bool kComplex, int kDx, int kQuads, int kWidth, class Stop>
KAVRINO_SPREAD_INLINE void spread_run_body(const SpreadSetup& s, const PointRun& run,
                                           const BlockTarget& b, GroupFactors* gf, Stop stop) {
  GroupFactors* current = &gf[0];
  GroupFactors* next = &gf[1];
  if (run.count > 0) prepare_group<kComplex, kDx>(s, run, b, 0, *current);
  for (int64_t q0 = 0; q0 < run.count; q0 += kGroup) {
    if (q0 % kPointsPerCheck == 0 && stop()) return;
    if (q0 + kGroup < run.count) prepare_group<kComplex, kDx>(s, run, b, q0 + kGroup, *next);
    add_group<kComplex, kDx, kQuads, kWidth>(s, run, b, *current);
    std::swap(current, next);
  }
}

}  // namespace kavrino::gridding
