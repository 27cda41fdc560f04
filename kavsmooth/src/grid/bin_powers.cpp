// rcpp_bin_powers: nearest-node binning of w * t^k (and w * y * t^k), all powers in one pass.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/parallel.h"
#include "frame/r_objects.h"
#include "grid/arguments.h"
#include "grid/bin_powers.h"
#include "grid/split.h"
#include "grid/workers.h"

namespace kavsmooth {
namespace {

using BlockFn = void (*)(const Points&, const PowerLattice&, int64_t, int64_t, int64_t, int64_t,
                         double*, Tally*);

// Maps run-time settings to one compiled kernel, chosen once per call, so that the loops over
// points carry no tests for them. A K other than 1 selects the two-column kernel, and a d other
// than 1 or 2 the three-axis one, so d must already be checked.
template <bool kOwner>
BlockFn block_kernel(int d, int K, bool weighted) {
#define KAVSMOOTH_POWERS_CASE(D)                                                        \
  case D:                                                                               \
    if (K == 1) return weighted ? &bin_powers_block<D, 1, true, kOwner>                 \
                                : &bin_powers_block<D, 1, false, kOwner>;               \
    return weighted ? &bin_powers_block<D, 2, true, kOwner>                             \
                    : &bin_powers_block<D, 2, false, kOwner>;
  switch (d) {
    KAVSMOOTH_POWERS_CASE(1)
    KAVSMOOTH_POWERS_CASE(2)
    default:
      KAVSMOOTH_POWERS_CASE(3)
  }
#undef KAVSMOOTH_POWERS_CASE
}

// Node-major values (node p's `width` values side by side) to R's layout (nodes fastest),
// for nodes [first, last).
void node_major_to_r(const double* work, int64_t first, int64_t last, int64_t cells,
                     int64_t width, double* out) {
  // With 3 cells and width 2, value 1 of node 1 moves from work[3] to out[4]. Different node
  // ranges touch different entries of out, so threads can convert their ranges at the same time;
  // work and out must not overlap.
  for (int64_t p = first; p < last; ++p)
    for (int64_t j = 0; j < width; ++j) out[p + cells * j] = work[p * width + j];
}

// Nodes per chunk when private grids are added up. Each cell is summed on its own, so this size
// affects only the sharing of work, not the values.
constexpr int64_t kCellsPerChunk = 4096;

// Private grids, one per fixed range of points, added in range order.
Tally bin_in_parts(const Points& pts, const PowerLattice& L, int parts, double* grids,
                   double* out) {
  // Doubles in one private grid; the grid of part g starts at g * values.
  const int64_t values = L.cells * L.width();
  const int64_t step = block_points(L.d + L.width());
  const BlockFn kernel = block_kernel<false>(L.d, L.columns, pts.weights != nullptr);
  std::vector<Tally> tallies(parts);
  const int threads = std::min(parts, kavrino::team_size_for(parts, 1));
  kavrino::parallel_for(parts, threads, [&](int64_t part) {
    double* grid = grids + part * values;
    // The kernel only adds to the grid, so it must start from zero. Clearing it here also lets the
    // thread that fills the grid be the first to write it.
    std::memset(grid, 0, values * sizeof(double));
    int64_t begin, end;
    // The range follows from the part number and not from the thread that runs it, so scheduling
    // has no influence on a part's sums.
    kavrino::static_block(pts.n, static_cast<int>(part), parts, &begin, &end);
    for (int64_t from = begin; from < end; from += step) {
      if (kavrino::checkpoint()) return;
      // The slab bounds 0, 0 are ignored, because the kernel without ownership bins each kept
      // point and fills the tally itself.
      kernel(pts, L, from, std::min(end, from + step), 0, 0, grid, &tallies[part]);
    }
  });
  const int64_t width = L.width(), cells = L.cells;
  const int64_t chunks = (cells + kCellsPerChunk - 1) / kCellsPerChunk;
  kavrino::parallel_for(chunks, kavrino::team_size_for(values, kCellsPerChunk * 16),
                        [&](int64_t chunk) {
    const int64_t first = chunk * kCellsPerChunk;
    const int64_t last = std::min(cells, first + kCellsPerChunk);
    for (int64_t p = first; p < last; ++p)
      for (int64_t j = 0; j < width; ++j) {
        // Floating-point sums depend on their order, so each cell starts with part 0 and adds the
        // others by rising number. For a given number of parts the result is then the same
        // whichever thread does the adding.
        double sum = grids[p * width + j];
        for (int g = 1; g < parts; ++g) sum += grids[g * values + p * width + j];
        out[p + cells * j] = sum;
      }
  });
  Tally tally;
  for (const Tally& t : tallies) tally.merge(t);
  return tally;
}

// One grid whose cells are each summed in point order: by R's thread alone, or by the owners
// of slabs along the last axis, balanced by a counting pass. `work` may be `out` itself when
// a node holds one value.
Tally bin_owned(const Points& pts, const PowerLattice& L, int threads, double* work,
                double* out) {
  const int64_t width = L.width(), cells = L.cells;
  const int last = L.d - 1;
  const int64_t slab_cells = L.stride[last];  // cells per node of the last axis
  const int64_t step = block_points(L.d + width);
  Tally tally;
  if (threads <= 1) {
    std::memset(work, 0, cells * width * sizeof(double));
    const BlockFn kernel = block_kernel<false>(L.d, L.columns, pts.weights != nullptr);
    for (int64_t from = 0; from < pts.n; from += step) {
      // Leaving the loop here makes the grid incomplete, which is why throw_if_stopped comes
      // before the conversion to R's layout.
      if (kavrino::checkpoint()) break;
      kernel(pts, L, from, std::min(pts.n, from + step), 0, 0, work, &tally);
    }
    kavrino::throw_if_stopped();
    // Equal pointers mean width 1, where p * width + j and p + cells * j are both p, so the two
    // layouts coincide and nothing has to move.
    if (work != out) node_major_to_r(work, 0, cells, cells, width, out);
    return tally;
  }
  // Counting pass: kept points per node of the last axis, and the tally.
  const int64_t count_step = block_points(L.d);
  // Rounds up so that a short last block is included: 10 points in steps of 4 make 3 blocks, the
  // last with 2 points.
  const int64_t blocks = (pts.n + count_step - 1) / count_step;
  const int64_t extent = L.extent[last];
  // One row of counters per thread, so that threads never add to the same counter; the rows are
  // summed once the region has ended.
  std::vector<double> counts(threads * extent, 0.0);
  // Tallies belong to blocks and not to threads, so they can be merged in point order whichever
  // thread handled a block.
  std::vector<Tally> tallies(blocks);
  kavrino::run_region(threads, [&](int t, int T, kavrino::RegionStatus& status) {
    double* mine = counts.data() + t * extent;
    kavrino::region_for(blocks, T, status, [&](int64_t b) {
      const int64_t from = b * count_step;
      count_powers_block(pts, L, from, std::min(pts.n, from + count_step), mine, &tallies[b]);
    });
  });
  for (const Tally& t : tallies) tally.merge(t);
  std::vector<double> total(extent, 0.0);
  for (int t = 0; t < threads; ++t)
    for (int64_t k = 0; k < extent; ++k) total[k] += counts[t * extent + k];
  // Owner t gets the nodes from bounds[t] up to but not including bounds[t + 1] on the last axis.
  // With 10 cells per node, bounds 3 and 7 stand for cells 30 to 69.
  const std::vector<int64_t> bounds = balanced_slabs(total, threads);
  const BlockFn kernel = block_kernel<true>(L.d, L.columns, pts.weights != nullptr);
  // Each owner scans all points but bins only those whose last-axis node falls in its slab. A cell
  // thus has a single writer, which needs no locks and adds its points in their original order.
  kavrino::run_region(threads, [&](int t, int, kavrino::RegionStatus& status) {
    const int64_t first = bounds[t] * slab_cells, last_cell = bounds[t + 1] * slab_cells;
    // An owner with an empty slab has no cells to fill and skips its scan of the points.
    if (first == last_cell) return;
    std::memset(work + first * width, 0, (last_cell - first) * width * sizeof(double));
    for (int64_t from = 0; from < pts.n; from += step) {
      if (status.abandoned()) return;
      // No tally is passed, since the counting pass has already counted dropped points and looked
      // for bad ones.
      kernel(pts, L, from, std::min(pts.n, from + step), bounds[t], bounds[t + 1], work,
             nullptr);
    }
    // Reads and writes only this owner's nodes, so it need not wait for the other owners to
    // finish.
    if (work != out) node_major_to_r(work, first, last_cell, cells, width, out);
  });
  return tally;
}

}  // namespace
}  // namespace kavsmooth

// Checks all arguments, describes the lattice, then bins in one of two ways: private grids that
// are added up, or one grid shared out by ownership. Both fill the result in R's layout. Bad
// values found by the kernels are reported only afterwards, from this function, by point index.
Rcpp::NumericVector rcpp_bin_powers(SEXP x, SEXP weights, SEXP y, SEXP anchor, SEXP spacing,
                                    SEXP P, SEXP order, SEXP window) {
  using namespace kavsmooth;
  const Points pts = read_points(x, weights, y);
  const int d = pts.d;
  const std::vector<double> anchors = read_axis_values(anchor, "anchor", d, false);
  const std::vector<double> spacings = read_axis_values(spacing, "spacing", d, true);
  const std::vector<int64_t> extents = read_extents(P, "P", d);
  const int N = read_count(order, "order", 1, kMaxOrder);
  // Only doubles are accepted, because the bounds are read through REAL() below without
  // conversion.
  if (TYPEOF(window) != REALSXP || Rf_xlength(window) != 2 * d)
    kavrino::refuse("window must be a 2 x %d double matrix: the lower and upper bound on each "
                    "axis", d);
  // A plain vector of length 2 * d is accepted, but a dim, if present, must be 2 x d. For three
  // axes a 3 x 2 matrix has the same length and would pair the wrong numbers as bounds.
  if (Rf_getAttrib(window, R_DimSymbol) != R_NilValue &&
      !(Rf_isMatrix(window) && Rf_nrows(window) == 2 && Rf_ncols(window) == d))
    kavrino::refuse("window must be a 2 x %d double matrix: the lower and upper bound on each "
                    "axis", d);

  PowerLattice L;
  L.d = d;
  L.order = N;
  L.columns = pts.columns();
  for (int j = 0; j < d; ++j) {
    L.anchor[j] = anchors[j];
    // Even a positive spacing can overflow here: 1 / 1e-310 exceeds the largest double and becomes
    // infinite.
    L.inverse[j] = 1 / spacings[j];
    if (!is_finite(L.inverse[j]))
      kavrino::refuse("spacing[%d] = %s is too small: its inverse is not finite", j + 1,
                      number_text(spacings[j]).c_str());
    // R stores matrices by column, so axis j has its lower bound at 2 * j and its upper bound
    // right after it.
    L.lower[j] = REAL(window)[2 * j];
    L.upper[j] = REAL(window)[2 * j + 1];
    // A NaN bound makes each comparison in locate false and would silently drop all points.
    // Infinite bounds are allowed and leave that side open; equal bounds keep only points exactly
    // on them.
    if (std::isnan(L.lower[j]) || std::isnan(L.upper[j]) || L.lower[j] > L.upper[j])
      kavrino::refuse("window[, %d] = (%s, %s); it must hold a lower bound not above the upper "
                      "one", j + 1, number_text(L.lower[j]).c_str(),
                      number_text(L.upper[j]).c_str());
    L.extent[j] = extents[j];
    // The stride is the product of the earlier extents: extents 10 and 20 give strides 1 and 10,
    // and 200 cells.
    L.stride[j] = L.cells;
    L.cells *= extents[j];  // at most 3 factors below 2^31: no overflow
    L.powers *= N;
  }
  // Done before any grid is allocated, so a result that is too large is refused early. Two axes of
  // 10 and 20 nodes, order 3 and two columns need 200 * 9 * 2 = 3600 values.
  const int64_t values = result_values({L.cells, L.powers, L.columns}, "the binned grids");
  const int64_t width = L.width();
  // Rough cost of a point: one step per axis to locate it and one addition per value of its node.
  // Two axes, order 3 and two columns give 2 + 18 = 20.
  const double work_per_point = d + static_cast<double>(width);
  const int parts = private_parts(pts.n, work_per_point, values);

  Tally tally;
  Rcpp::NumericVector result;
  if (parts >= 2) {
    result = kavrino::frame::new_vector<REALSXP>(values);
    // This way costs `parts` full grids on top of the result.
    auto grids = kavrino::fresh_array<double>(parts * values, "the private binning grids");
    tally = bin_in_parts(pts, L, parts, grids.get(), result.begin());
  } else {
    // A slab is at least one node thick, so more owners than nodes on the last axis would have
    // nothing to do: 5 nodes allow at most 5 threads.
    const int threads = std::min<int64_t>(
        L.extent[d - 1],
        kavrino::team_size_for(static_cast<int64_t>(pts.n * work_per_point), kPartWork));
    result = kavrino::frame::new_vector<REALSXP>(values);
    std::unique_ptr<double[], kavrino::WorkFree> work;
    // With one value per node the kernel can write straight into the result, so no second grid is
    // needed.
    if (width > 1) work = kavrino::fresh_array<double>(values, "the binning work grid");
    tally = bin_owned(pts, L, threads, width > 1 ? work.get() : result.begin(), result.begin());
  }
  // A negative index means that no bad point was seen. Otherwise the filled result is abandoned,
  // because refuse_point never returns.
  if (tally.first_bad >= 0) {
    std::vector<bool> overflow(d);
    // Recomputes which axes overflow for this point. With anchor 0 and spacing 0.001, a coordinate
    // of 1e308 is finite but its node number is not.
    for (int j = 0; j < d; ++j)
      overflow[j] = !locate(L, j, pts.x[tally.first_bad + j * pts.n]).finite;
    refuse_point(x, pts, tally.first_bad, overflow);
  }
  // The result's dim is the lattice extents, then the powers, then the columns, such as 10 x 20 x
  // 9 x 2. The last two stay even when they are 1, so the number of dimensions depends only on d.
  std::vector<int64_t> dim(extents);
  dim.push_back(L.powers);
  dim.push_back(L.columns);
  kavrino::frame::set_dim(result, dim);
  set_dropped(result, tally.dropped);
  return result;
}
