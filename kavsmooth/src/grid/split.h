// How a one-pass gridding shares its points among threads so that its sums never depend on
// them. Two ways, chosen from the sizes alone:
//  - parts: the points are cut into a number of ranges fixed by the amount of work (never by
//    the threads); each range is summed into a private grid, and the grids are added cell by
//    cell in range order;
//  - ownership: the grid is cut into slabs along its last axis; the owner of a slab passes over
//    all points and adds those that land in it, so every cell is summed in point order, exactly
//    as one thread alone sums it, whatever the number of slabs.
// Parts suit small grids (zeroing and adding them is cheap); ownership suits large ones, where
// a grid per part would cost more than the points.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kavsmooth {

// Work, in units of one binned value, between two looks at the stop flag: well under a
// millisecond, so that a stop request is answered at once.
constexpr double kBlockWork = 65536 * 4.0;
// Work of one part: enough to pay for its private grid and for handing it to a thread.
constexpr double kPartWork = 65536 * 8.0;
constexpr int kMaxParts = 16;

// Number of private grids for n points of `work_per_point` units each onto grids of
// `grid_values` values; 1 means ownership. Depends on the sizes only.
inline int private_parts(int64_t n, double work_per_point, int64_t grid_values) {
  const double work = static_cast<double>(n) * work_per_point;
  const double parts = std::min<double>(kMaxParts, std::ceil(work / kPartWork));
  if (parts < 2) return 1;
  // Zeroing and adding the grids must stay a small share of the work.
  if (parts * static_cast<double>(grid_values) * 4 > work) return 1;
  return static_cast<int>(parts);
}

// Points per block between looks at the stop flag.
inline int64_t block_points(double work_per_point) {
  return std::max<int64_t>(1, static_cast<int64_t>(kBlockWork / std::max(1.0, work_per_point)));
}

// Cuts the nodes [0, extent) of an axis into `slabs` ranges [bounds[s], bounds[s + 1]) holding
// about equal shares of `counts` (the work that lands on each node).
inline std::vector<int64_t> balanced_slabs(const std::vector<double>& counts, int slabs) {
  const int64_t extent = static_cast<int64_t>(counts.size());
  double total = 0;
  for (double c : counts) total += c;
  std::vector<int64_t> bounds(slabs + 1, extent);
  bounds[0] = 0;
  double running = 0;
  int s = 1;
  for (int64_t node = 0; node < extent && s < slabs; ++node) {
    running += counts[node];
    while (s < slabs && running >= total * s / slabs) bounds[s++] = node + 1;
  }
  return bounds;
}

}  // namespace kavsmooth
