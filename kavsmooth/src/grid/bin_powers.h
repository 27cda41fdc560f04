// Binning with powers of the offset: every point adds c * prod_j t_j^k_j (k_j = 0 .. N - 1) to
// its nearest node of a periodic lattice, t_j its offset from the node in spacings, for each of
// its columns c (w, or w and w * y). Plain C++ on raw pointers; the worker splits the points
// (see split.h) and lays the grids out for R.
#pragma once
#include <cmath>
#include <cstdint>

#include "grid/points.h"

namespace kavsmooth {

constexpr int kMaxOrder = 16;

struct PowerLattice {
  int d = 1;
  double anchor[kMaxAxes] = {};   // coordinate of node 0
  double inverse[kMaxAxes] = {};  // 1 / spacing
  double lower[kMaxAxes] = {};    // the window: points outside it are dropped
  double upper[kMaxAxes] = {};
  int64_t extent[kMaxAxes] = {};  // P
  int64_t stride[kMaxAxes] = {};
  int64_t cells = 1;
  int order = 1;       // N
  int64_t powers = 1;  // N^d
  int columns = 1;     // K
  // Values per node of the work grids, which hold a node's powers and columns side by side
  // (node-major) so that a point touches a few cache lines.
  int64_t width() const { return powers * columns; }
};

// The node of the whole number f on an axis of m nodes, wrapping as a periodic grid does.
inline int64_t wrap_node(double f, int64_t m) {
  if (std::fabs(f) < 4503599627370496.0) {  // 2^52: the cast is exact
    const int64_t r = static_cast<int64_t>(f);
    if (static_cast<uint64_t>(r) < static_cast<uint64_t>(m)) return r;
    const int64_t c = r % m;
    return c < 0 ? c + m : c;
  }
  double c = std::fmod(f, static_cast<double>(m));  // exact for whole numbers
  if (c < 0) c += static_cast<double>(m);
  return static_cast<int64_t>(c);
}

// One axis of one point: s = (x - anchor) / spacing, written as a product with the inverse as
// the R code does. A point is kept on this axis when x lies in the window and s is finite.
struct AxisSpot {
  bool keep;
  bool finite;
  int64_t node;
  double t;
};

inline AxisSpot locate(const PowerLattice& L, int j, double x) {
  const double s = (x - L.anchor[j]) * L.inverse[j];
  AxisSpot a;
  a.finite = is_finite(s);
  a.keep = a.finite && x >= L.lower[j] && x <= L.upper[j];
  a.node = 0;
  a.t = 0;
  if (a.keep) {
    const double f = std::floor(s + 0.5);
    a.t = s - f;
    a.node = wrap_node(f, L.extent[j]);
  }
  return a;
}

// Whether point i has a value that is not finite (or a node number beyond doubles).
inline bool point_is_bad(const Points& p, const PowerLattice& L, int64_t i) {
  for (int j = 0; j < L.d; ++j)
    if (!locate(L, j, p.x[i + j * p.n]).finite) return true;
  if (p.weights != nullptr && !is_finite(p.weights[i])) return true;
  return p.y != nullptr && !is_finite(p.y[i]);
}

inline int64_t first_bad_point(const Points& p, const PowerLattice& L, int64_t begin,
                               int64_t end) {
  for (int64_t i = begin; i < end; ++i)
    if (point_is_bad(p, L, i)) return i;
  return -1;
}

// Bins points [begin, end) into a node-major grid (node p's values at p * width(), power index
// fastest, then column). With kOwner only points whose node on the last axis lies in
// [slab_begin, slab_end) are binned, and the tally is left to the caller's counting pass.
template <int D, int K, bool kWeighted, bool kOwner>
void bin_powers_block(const Points& pts, const PowerLattice& L, int64_t begin, int64_t end,
                      int64_t slab_begin, int64_t slab_end, double* grid, Tally* tally) {
  const int N = L.order;
  const int64_t NP = L.powers;
  const int64_t width = L.width();
  const int64_t n = pts.n;
  constexpr int last = D - 1;
  double pw[D][kMaxOrder];
  int64_t dropped = 0;
  bool bad = false;
  for (int64_t i = begin; i < end; ++i) {
    AxisSpot spot[D];
    bool keep = true, good = true;
    if constexpr (kOwner) {
      spot[last] = locate(L, last, pts.x[i + last * n]);
      if (!spot[last].keep || spot[last].node < slab_begin || spot[last].node >= slab_end)
        continue;
    }
    for (int j = 0; j < (kOwner ? last : D); ++j) {
      spot[j] = locate(L, j, pts.x[i + j * n]);
      keep &= spot[j].keep;
      good &= spot[j].finite;
    }
    const double w = kWeighted ? pts.weights[i] : 1.0;
    double col[K];
    col[0] = w;
    if constexpr (K == 2) col[1] = w * pts.y[i];
    if constexpr (!kOwner) {
      if constexpr (kWeighted) good &= is_finite(w);
      if constexpr (K == 2) good &= is_finite(pts.y[i]);
      bad |= !good;
      dropped += keep ? 0 : 1;
    }
    if (!keep) continue;
    int64_t p = 0;
    for (int j = 0; j < D; ++j) {
      p += spot[j].node * L.stride[j];
      pw[j][0] = 1.0;
      for (int k = 1; k < N; ++k) pw[j][k] = pw[j][k - 1] * spot[j].t;
    }
    double* cell = grid + p * width;
    for (int c = 0; c < K; ++c) {
      double* out = cell + c * NP;
      if constexpr (D == 1) {
        for (int k = 0; k < N; ++k) out[k] += col[c] * pw[0][k];
      } else if constexpr (D == 2) {
        for (int k2 = 0; k2 < N; ++k2) {
          const double v = col[c] * pw[1][k2];
          double* row = out + k2 * N;
          for (int k1 = 0; k1 < N; ++k1) row[k1] += v * pw[0][k1];
        }
      } else {
        for (int k3 = 0; k3 < N; ++k3) {
          const double v3 = col[c] * pw[2][k3];
          for (int k2 = 0; k2 < N; ++k2) {
            const double v = v3 * pw[1][k2];
            double* row = out + (k3 * N + k2) * N;
            for (int k1 = 0; k1 < N; ++k1) row[k1] += v * pw[0][k1];
          }
        }
      }
    }
  }
  if constexpr (!kOwner) {
    tally->dropped += dropped;
    if (bad && tally->first_bad < 0) tally->first_bad = first_bad_point(pts, L, begin, end);
  }
}

// The counting pass before ownership binning: the tally of points [begin, end) and the number
// of kept points per node of the last axis.
inline void count_powers_block(const Points& pts, const PowerLattice& L, int64_t begin,
                               int64_t end, double* counts, Tally* tally) {
  const int d = L.d;
  const int64_t n = pts.n;
  int64_t dropped = 0;
  bool bad = false;
  for (int64_t i = begin; i < end; ++i) {
    bool keep = true, good = true;
    int64_t node = 0;
    for (int j = 0; j < d; ++j) {
      const AxisSpot a = locate(L, j, pts.x[i + j * n]);
      keep &= a.keep;
      good &= a.finite;
      node = a.node;
    }
    if (pts.weights != nullptr) good &= is_finite(pts.weights[i]);
    if (pts.y != nullptr) good &= is_finite(pts.y[i]);
    bad |= !good;
    if (keep) {
      counts[node] += 1;
    } else {
      ++dropped;
    }
  }
  tally->dropped += dropped;
  if (bad && tally->first_bad < 0) tally->first_bad = first_bad_point(pts, L, begin, end);
}

}  // namespace kavsmooth
