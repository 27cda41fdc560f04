// rcpp_direct_gaussian: exact truncated Gaussian kernel sums on the output grid, for several
// diagonal bandwidth rows and the columns w and w * y, in one pass over the points.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/parallel.h"
#include "frame/r_objects.h"
#include "grid/arguments.h"
#include "grid/direct_gaussian.h"
#include "grid/split.h"
#include "grid/workers.h"

namespace kavsmooth {
namespace {

using DirectFn = void (*)(const Points&, const OutputGrid&, const GaussianRows&, int64_t,
                          int64_t, int64_t, int64_t, double*, double*, Tally*);

// Picks the direct_block instantiation for the axes, columns and weights known only at run time,
// so that the inner loops carry no such tests. Any K other than 1 is taken as 2.
template <bool kOwner>
DirectFn direct_kernel(int d, int K, bool weighted) {
#define KAVSMOOTH_DIRECT_CASE(D)                                                        \
  case D:                                                                               \
    if (K == 1) return weighted ? &direct_block<D, 1, true, kOwner>                     \
                                : &direct_block<D, 1, false, kOwner>;                   \
    return weighted ? &direct_block<D, 2, true, kOwner>                                 \
                    : &direct_block<D, 2, false, kOwner>;
  switch (d) {
    KAVSMOOTH_DIRECT_CASE(1)
    KAVSMOOTH_DIRECT_CASE(2)
    default:
      // The default label shares the three-axis case, so every path returns a kernel.
      KAVSMOOTH_DIRECT_CASE(3)
  }
#undef KAVSMOOTH_DIRECT_CASE
}

constexpr int64_t kValuesPerChunk = 65536;

// Holds references, so the points, grid and bandwidth rows must outlive the job.
struct DirectJob {
  const Points& pts;
  const OutputGrid& G;
  const GaussianRows& R;
  int K;
  int64_t values;   // of the result
  int64_t scratch;  // factor values per thread
  int64_t step;     // points per block
};

// Private grids, one per fixed range of points, added in range order.
Tally direct_in_parts(const DirectJob& job, int parts, int threads, double* grids,
                      double* factors, double* out) {
  const DirectFn kernel = direct_kernel<false>(job.G.d, job.K, job.pts.weights != nullptr);
  std::vector<Tally> tallies(parts);
  const int64_t values = job.values;
  kavrino::parallel_for(parts, threads, [&](int64_t part) {
    double* grid = grids + part * values;
    // Factor scratch belongs to the thread, but the grid belongs to the part: a thread may reuse
    // its factors from point to point, while each part's sums must stay apart until they are
    // added.
    double* mine = factors + kavrino::thread_index() * job.scratch;
    // The kernel only adds to its grid, so the grid must start at zero.
    std::memset(grid, 0, values * sizeof(double));
    int64_t begin, end;
    kavrino::static_block(job.pts.n, static_cast<int>(part), parts, &begin, &end);
    for (int64_t from = begin; from < end; from += job.step) {
      if (kavrino::checkpoint()) return;
      kernel(job.pts, job.G, job.R, from, std::min(end, from + job.step), 0, 0, grid, mine,
             &tallies[part]);
    }
  });
  // Rounds up so that a short last chunk is covered: 70000 values give 2 chunks, the second
  // holding values 65536 to 69999.
  const int64_t chunks = (values + kValuesPerChunk - 1) / kValuesPerChunk;
  kavrino::parallel_for(chunks, kavrino::team_size_for(values, kValuesPerChunk * 4),
                        [&](int64_t chunk) {
    const int64_t first = chunk * kValuesPerChunk;
    const int64_t last = std::min(values, first + kValuesPerChunk);
    for (int64_t v = first; v < last; ++v) {
      // Floating-point addition depends on order. Starting from part 0 and adding the others in
      // turn gives the same bits however the chunks are shared among threads.
      double sum = grids[v];
      for (int g = 1; g < parts; ++g) sum += grids[g * values + v];
      out[v] = sum;
    }
  });
  Tally tally;
  for (const Tally& t : tallies) tally.merge(t);
  return tally;
}

// Every cell summed in point order: by R's thread alone, or by the owners of slabs along the
// last axis, balanced by a counting pass of the work on each of its nodes.
Tally direct_owned(const DirectJob& job, int threads, double* factors, double* out) {
  const OutputGrid& G = job.G;
  const int last = G.d - 1;
  const int64_t extent = G.extent[last];
  const int64_t slab_cells = G.stride[last];
  const int64_t blocks_of_values = job.values / G.cells;  // B * K grids
  Tally tally;
  // Without owners the kernel keeps the tally itself and ignores the slab bounds, hence the zeros
  // passed for them and no counting pass.
  if (threads <= 1) {
    std::memset(out, 0, job.values * sizeof(double));
    const DirectFn kernel = direct_kernel<false>(G.d, job.K, job.pts.weights != nullptr);
    for (int64_t from = 0; from < job.pts.n; from += job.step) {
      if (kavrino::checkpoint()) break;
      kernel(job.pts, G, job.R, from, std::min(job.pts.n, from + job.step), 0, 0, out, factors,
             &tally);
    }
    // The loop may have broken off with out only partly summed, so the stop is dealt with before
    // the tally is returned.
    kavrino::throw_if_stopped();
    return tally;
  }
  const int64_t count_step = block_points(G.d * job.R.B);
  const int64_t blocks = (job.pts.n + count_step - 1) / count_step;
  // One slot more than the nodes per thread: a point reaching the last node, extent - 1, writes
  // its closing difference at index extent.
  std::vector<double> counts(threads * (extent + 1), 0.0);
  std::vector<Tally> tallies(blocks);
  kavrino::run_region(threads, [&](int t, int T, kavrino::RegionStatus& status) {
    double* mine = counts.data() + t * (extent + 1);
    kavrino::region_for(blocks, T, status, [&](int64_t b) {
      const int64_t from = b * count_step;
      count_direct_block(job.pts, G, job.R, from, std::min(job.pts.n, from + count_step), mine,
                         &tallies[b]);
    });
  });
  for (const Tally& t : tallies) tally.merge(t);
  std::vector<double> work(extent, 0.0);
  double running = 0;
  for (int64_t k = 0; k < extent; ++k) {
    // Turns the differences of all threads into work per node. A point covering nodes 2 to 4 with
    // 5 cells each left +5 at 2 and -5 at 5, so the running sum holds 5 on nodes 2, 3 and 4 and
    // falls back to 0 at 5.
    for (int t = 0; t < threads; ++t) running += counts[t * (extent + 1) + k];
    work[k] = std::max(0.0, running);
  }
  // Work {4, 1, 1, 2} for 2 threads totals 8; node 0 already reaches the half share of 4, so the
  // bounds are 0, 1, 4.
  const std::vector<int64_t> bounds = balanced_slabs(work, threads);
  const DirectFn kernel = direct_kernel<true>(G.d, job.K, job.pts.weights != nullptr);
  kavrino::run_region(threads, [&](int t, int, kavrino::RegionStatus& status) {
    // One heavy node can fill several shares and leave empty slabs: work {10, 1} for 3 threads
    // gives bounds 0, 1, 1, 2.
    if (bounds[t] == bounds[t + 1]) return;
    const int64_t first = bounds[t] * slab_cells, count = (bounds[t + 1] - bounds[t]) * slab_cells;
    // A slab is contiguous only within one grid of a bandwidth row and column, so each of these
    // grids has its own stretch to clear.
    for (int64_t g = 0; g < blocks_of_values; ++g)
      std::memset(out + g * G.cells + first, 0, count * sizeof(double));
    double* mine = factors + t * job.scratch;
    for (int64_t from = 0; from < job.pts.n; from += job.step) {
      if (status.abandoned()) return;
      // The owner kernel never touches the tally, which the counting pass has already filled;
      // otherwise each point would be counted once per owner.
      kernel(job.pts, G, job.R, from, std::min(job.pts.n, from + job.step), bounds[t],
             bounds[t + 1], out, mine, nullptr);
    }
  });
  return tally;
}

}  // namespace
}  // namespace kavsmooth

Rcpp::NumericVector rcpp_direct_gaussian(SEXP x, SEXP weights, SEXP y, SEXP h, SEXP start,
                                         SEXP spacing, SEXP M, SEXP reach) {
  using namespace kavsmooth;
  const Points pts = read_points(x, weights, y);
  const int d = pts.d;
  // h: B x d, or for one axis a vector of B bandwidths.
  if (TYPEOF(h) != REALSXP && TYPEOF(h) != INTSXP)
    kavrino::refuse("h must be a numeric matrix with one row of bandwidths per kernel and one "
                    "column per axis");
  // For several axes a plain vector of length d is accepted as a single row.
  int64_t B = d == 1 ? Rf_xlength(h) : 1;
  if (Rf_getAttrib(h, R_DimSymbol) != R_NilValue) {
    if (!Rf_isMatrix(h) || Rf_ncols(h) != d)
      kavrino::refuse("h must be a numeric matrix with %d column%s, one per axis", d,
                      d == 1 ? "" : "s");
    B = Rf_nrows(h);
  } else if (d > 1 && Rf_xlength(h) != d) {
    kavrino::refuse("h must be a numeric matrix with %d columns, one per axis", d);
  }
  if (B < 1) kavrino::refuse("h must have at least one row of bandwidths");
  const std::vector<double> starts = read_axis_values(start, "start", d, false);
  const std::vector<double> spacings = read_axis_values(spacing, "spacing", d, true);
  const std::vector<int64_t> extents = read_extents(M, "M", d);
  const double reach_sd = read_positive(reach, "reach");

  // Strides are the running product of the extents, first axis fastest: M = (10, 20, 5) gives
  // strides 1, 10, 200 and 1000 cells.
  OutputGrid G;
  G.d = d;
  for (int j = 0; j < d; ++j) {
    G.start[j] = starts[j];
    G.spacing[j] = spacings[j];
    G.extent[j] = extents[j];
    G.stride[j] = G.cells;
    G.cells *= extents[j];  // at most 3 factors below 2^31: no overflow
  }
  const int K = pts.columns();
  const int64_t values = result_values({G.cells, B, K}, "the kernel sums");

  std::vector<double> inverse(B * d), radius(B * d), step(B * d), decay(B * d), peak(B);
  double work_per_point = 0;
  for (int64_t b = 0; b < B; ++b) {
    double product = 1, nodes = 1;
    for (int j = 0; j < d; ++j) {
      // R stores h column after column, at b + B * j, while the tables below run row by row, at b
      // * d + j. An integer NA becomes a real one, which fails the next test.
      const double hv = TYPEOF(h) == INTSXP
                            ? (INTEGER(h)[b + B * j] == NA_INTEGER ? NA_REAL
                                                                   : INTEGER(h)[b + B * j])
                            : REAL(h)[b + B * j];
      const int64_t at = b * d + j;
      // Written as a negation so that NaN is refused too. The reciprocal is tested because a tiny
      // bandwidth such as 1e-310 is finite but its inverse is not.
      if (!(hv > 0 && std::isfinite(hv) && std::isfinite(1 / hv)))
        kavrino::refuse("h[%lld, %d] = %s; bandwidths must be positive and finite",
                        (long long)(b + 1), j + 1, number_text(hv).c_str());
      inverse[at] = 1 / hv;
      // With reach 4, h = 0.5 and spacing 0.1 the kernel extends 20 nodes to either side;
      // axis_nodes needs this value finite.
      radius[at] = reach_sd * hv / spacings[j];
      if (!std::isfinite(radius[at]))
        kavrino::refuse("h[%lld, %d] = %s is too wide for spacing[%d] = %s: its reach in nodes "
                        "is not finite", (long long)(b + 1), j + 1, number_text(hv).c_str(), j + 1,
                        number_text(spacings[j]).c_str());
      step[at] = spacings[j] / hv;
      decay[at] = std::exp(-step[at] * step[at]);
      product *= hv;
      // An upper bound on the nodes reached, capped by the axis: a radius of 20 counts as 42 nodes
      // at most.
      nodes *= std::min<double>(extents[j], 2 * radius[at] + 2);
    }
    peak[b] = 1 / (std::pow(2 * M_PI, 0.5 * d) * product);
    work_per_point += nodes * K + 16.0 * d;
  }
  // Borrows the vectors' storage, so they must not be resized or destroyed while the kernels run.
  GaussianRows R;
  R.B = static_cast<int>(B);
  R.inverse = inverse.data();
  R.radius = radius.data();
  R.step = step.data();
  R.decay = decay.data();
  R.peak = peak.data();

  int64_t scratch = 0;
  // direct_block lays the factors of the axes end to end, each with room for its whole extent.
  for (int j = 0; j < d; ++j) scratch += extents[j];
  const DirectJob job{pts, G, R, K, values, scratch, block_points(work_per_point)};
  // The route and the number of parts ignore the thread count, since a different split would round
  // the sums differently.
  const int parts = private_parts(pts.n, work_per_point, values);
  // The cap keeps the product below 2^63, so that the conversion to int64_t is defined.
  const int threads = kavrino::team_size_for(
      static_cast<int64_t>(std::min(9e18, pts.n * work_per_point)), kPartWork);
  Tally tally;
  Rcpp::NumericVector result;
  if (parts >= 2) {
    const int team = std::min(parts, threads);
    result = kavrino::frame::new_vector<REALSXP>(values);
    auto grids = kavrino::fresh_array<double>(parts * values, "the private kernel-sum grids");
    auto factors = kavrino::fresh_array<double>(team * scratch, "the kernel factors");
    tally = direct_in_parts(job, parts, team, grids.get(), factors.get(), result.begin());
  } else {
    // The last axis is cut at whole nodes, so threads beyond its extent would have no slab.
    const int team = static_cast<int>(std::min<int64_t>(threads, extents[d - 1]));
    result = kavrino::frame::new_vector<REALSXP>(values);
    auto factors = kavrino::fresh_array<double>(team * scratch, "the kernel factors");
    tally = direct_owned(job, team, factors.get(), result.begin());
  }
  // Values that are not finite are noticed during the summing pass itself, so the result is
  // checked here, before it is given its attributes.
  if (tally.first_bad >= 0) {
    std::vector<bool> overflow(d);
    // Marks the axes whose node coordinate is not finite, which can happen to a finite x: 1e300
    // over a spacing of 1e-10 overflows.
    for (int j = 0; j < d; ++j)
      overflow[j] = !is_finite((pts.x[tally.first_bad + j * pts.n] - starts[j]) / spacings[j]);
    refuse_point(x, pts, tally.first_bad, overflow);
  }
  // This order matches the kernel's layout, where grid (b, k) starts at (b + B * k) * cells.
  std::vector<int64_t> dim(extents);
  dim.push_back(B);
  dim.push_back(K);
  kavrino::frame::set_dim(result, dim);
  set_dropped(result, tally.dropped);
  return result;
}
