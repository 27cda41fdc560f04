// The windowed transform of the type-1 NUFFT: the spread grid transformed along every axis,
// and the central block of frequencies cut out and scaled. Raw pointers, no R objects.
#pragma once
#include <cstdint>
#include <vector>

#include "fft/line_transform.h"

namespace kavrino::gridding {

// The bins of one axis that the result keeps. After the transform, signed frequency f sits at
// the unshifted bin f mod Mr; the result's first frequency is off - Mr/2 with off = (Mr - L)/2,
// so the window starts at bin (off + h) mod Mr, h = (Mr + 1)/2, and has L bins.
struct Window {
  int64_t extent, first, length;
  int64_t at(int64_t m) const { return (first + m) % extent; }
};

Window frequency_window(int64_t Mr, int64_t L);

// Forward transform of the K grids of G nodes (strides `stride`) along every axis, from the
// last to the first; each axis transforms only the lines inside the windows of the axes done
// before it, since only those reach the result.
void transform_grid(fft::Complex* grid, int64_t G, int K, const std::vector<Window>& w,
                    const int64_t* stride, int threads);

// out(m, k) = grid(window positions of m, k) / denominator, both parts; `out` holds the
// windows' nodes of each grid in turn, first axis fastest.
void extract_window(const double* grid, int64_t G, int K, const std::vector<Window>& w,
                    const int64_t* stride, double denominator, double* out, int threads);

}  // namespace kavrino::gridding
