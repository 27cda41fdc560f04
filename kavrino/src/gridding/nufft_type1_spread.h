// Spreading of the type-1 NUFFT: every point's values added onto the oversampled periodic
// grid with the truncated Gaussian of spread_kernel.h. Raw pointers, no R objects.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/huge_pages.h"
#include "gridding/spread_kernel.h"

namespace kavrino::gridding {

using ZeroedGrid = std::unique_ptr<double[], WorkFree>;

// `count` zeroed doubles (at least one), whose pages the system zeroes on first touch where
// the grid is large (see allocate_work); throws OutOfMemory naming `what`.
ZeroedGrid zeroed_doubles(int64_t count, const char* what);

// The points and their values: knot(i, j) at knot[i + j * n], y(i, k) at y[i + k * n] (real)
// or at 2 * (i + k * n) as an interleaved (re, im) pair (complex).
struct Points {
  const double* knot;
  const double* y;
  int64_t n;
  int K;
};

// Adds every point onto `grid`: K complex grids of G nodes, interleaved (re, im), with node
// strides `grid_stride`, on up to `threads` threads. The bits do not depend on the thread
// count.
template <bool kComplex>
void spread_onto_grid(const SpreadSetup& s, const Points& p, const int64_t* grid_stride, int64_t G,
                      double* grid, int threads);

}  // namespace kavrino::gridding
