// The caller's points as R stores them, read in place: the coordinates column after column, an
// optional weight and an optional response per point. Plain C++, shared by the gridding kernels.
#pragma once
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace kavsmooth {

// The engine grids up to three axes: the kernels keep per-axis state in fixed arrays.
constexpr int kMaxAxes = 3;

struct Points {
  const double* x = nullptr;        // x[i + j * n], axis j of point i
  int64_t n = 0;
  int d = 1;
  const double* weights = nullptr;  // nullptr: every weight is one
  const double* y = nullptr;        // nullptr: no response
  // The gridded columns: {w}, or {w, w * y} with a response.
  int columns() const { return y != nullptr ? 2 : 1; }
};

// A finite double: one comparison, false for NaN and both infinities.
inline bool is_finite(double v) { return std::fabs(v) <= DBL_MAX; }

// What a pass over points found besides its sums: points it dropped and the first point with a
// value that is not finite (from 0; -1 for none).
struct Tally {
  int64_t dropped = 0;
  int64_t first_bad = -1;
  void merge(const Tally& other) {
    dropped += other.dropped;
    if (other.first_bad >= 0 && (first_bad < 0 || other.first_bad < first_bad))
      first_bad = other.first_bad;
  }
};

}  // namespace kavsmooth
