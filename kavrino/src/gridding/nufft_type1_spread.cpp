// Spreading of the type-1 NUFFT (see nufft_type1_spread.h).
//
// Grids that fit in the caches (every one-dimensional grid of the usual sizes among them) are
// spread directly: the points, in their own order, are cut into parts of a fixed size; each
// part is spread into a zeroed private copy of the grid, padded by M on every side, and the
// copies are added into the grid in part order. The parts and the order of the additions
// come from the data alone, so the bits do not depend on the number of threads.
//
// Larger grids are spread by tiles. The grid is cut into tiles; each point belongs to the tile
// of its nearest node and touches nodes up to M beyond it. A tile's points are spread into a
// small local block (the tile padded by M on every side), which is then added into the grid
// with periodic wrap. The tiles sharing a position along the last tiled axis form a slab,
// which one thread handles tile after tile; slabs are coloured so that the padded blocks of
// slabs of one colour never overlap, and the slabs of one colour run in parallel. Points are
// taken in batches (bounded sort memory) and sorted into tiles by a stable counting sort, which
// gives the same order however the counting is split; the sort copies the coordinates and
// values into tile order, so that spreading reads them in sequence rather than gathering
// them from all over the input. Again nothing depends on the thread count.
//
// Either way the whole spreading stage is one parallel region.
#include "gridding/nufft_type1_spread.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "common/checked_size.h"
#include "common/huge_pages.h"
#include "common/out_of_memory.h"
#include "common/parallel.h"

namespace kavrino::gridding {
namespace {

// Private copies (all value columns) up to this size are spread directly, unsorted: with the
// rows of the next points prefetched, scattered points cost less there than sorting them. A
// point touches one row in one dimension, W rows in two, and W^2 rows over W planes in three,
// so the larger the dimension, the sooner sorting pays (measured: 2-D grids of 1024^2 nodes
// spread a quarter faster by tiles, those of 512^2 about as fast either way).
int64_t direct_block_bytes(int dx) {
  switch (dx) {
    case 1:
      return int64_t(16) << 20;
    case 2:
      return int64_t(4) << 20;
    default:
      return int64_t(256) << 10;
  }
}
// Points per part of the direct path: at least this many, and otherwise four times as many as
// the copy has values (zeroing and adding it then cost at most a quarter node per point; 3-4 %
// faster than one node on 24^3 and 256^2 grids), unless that leaves fewer than kParts parts for
// the threads to share; but never fewer than half the copy's values, so that adding the copies
// of a large grid costs at most two values per point.
constexpr int64_t kMinPartPoints = 16384;
constexpr int64_t kParts = 8;

// Blocks larger than this (the second-level cache of current processors) have their rows
// prefetched before points are added to them; in smaller ones the prefetches cost more than
// the misses they save.
constexpr int64_t kCachedBlockBytes = int64_t(1) << 20;

// Tile edge per dimension count: blocks stay in the fast caches for the usual half-widths.
int64_t tile_target(int dx) {
  switch (dx) {
    case 1:
      return 2048;
    case 2:
      return 32;
    case 3:
      return 16;
    default:
      return 8;
  }
}

// Memory for sorting a batch (the sorted copy of its points): this fraction of the grid's size
// but at least kSortBytes, and more where the blocks need more points to pay for their
// zeroing.
constexpr double kSortShare = 0.25;
constexpr int64_t kSortBytes = int64_t(64) << 20;
// Axes up to this many nodes find the tile of a node in a table.
constexpr int64_t kTileTableNodes = int64_t(1) << 16;

struct TileAxis {
  int64_t count;    // tiles on the axis
  int64_t colours;  // tiles of one colour are this many tiles apart
  int64_t block;    // block extent: largest tile + 2M, or Mr on a folded axis (+ row padding)
};

struct TilePlan {
  std::vector<TileAxis> axis;
  std::vector<int64_t> tile_stride, block_stride;
  int64_t tiles = 1, block_nodes = 1;
  int slab_axis = -1;  // last axis cut into several tiles; -1 when there is a single tile
};

// `whole` asks for one tile covering the grid.
TilePlan make_tile_plan(const SpreadSetup& s, bool whole) {
  TilePlan plan;
  const int64_t M = s.half_width;
  const int64_t target = tile_target(s.dx);
  const auto cut = [&](int j, int64_t edge) {
    const int64_t Mr = s.axis[j].extent;
    TileAxis t{1, 1, Mr};
    if (!s.axis[j].folded) {
      // (colours - 1) tiles of at least `edge` nodes separate two tiles of one colour,
      // which keeps their padded blocks 2M apart.
      const int64_t colours = 1 + (2 * M + edge - 1) / edge;
      const int64_t count = colours * (Mr / (colours * edge));
      if (count >= 2 && !whole) t = TileAxis{count, colours, 0};
      t.block = (Mr + t.count - 1) / t.count + 2 * M;
    }
    // Rows of the first axis are written in whole vectors, past the stencil's end.
    if (j == 0) t.block += s.row_overhang();
    return t;
  };
  for (int j = 0; j < s.dx; ++j) {
    plan.axis.push_back(cut(j, target));
    if (plan.axis[j].count > 1) plan.slab_axis = j;
  }
  // The slabs of one colour are shared by the threads: where the usual edge leaves a single
  // slab per colour, shorter tiles on the slab axis (no shorter than the stencil, so that
  // two colours still suffice) give two. The cut depends on the grid alone, never on the
  // thread count, so the sums keep their order.
  if (plan.slab_axis >= 0) {
    const int a = plan.slab_axis;
    for (int64_t edge = target / 2; edge > 2 * M; edge /= 2) {
      if (plan.axis[a].count / plan.axis[a].colours >= 2) break;
      const TileAxis shorter = cut(a, edge);
      if (shorter.count / shorter.colours >= 2) plan.axis[a] = shorter;
    }
  }
  for (int j = 0; j < s.dx; ++j) {
    plan.tile_stride.push_back(plan.tiles);
    plan.block_stride.push_back(plan.block_nodes);
    if (!checked_mul(plan.tiles, plan.axis[j].count, &plan.tiles) ||
        !checked_mul(plan.block_nodes, plan.axis[j].block, &plan.block_nodes))
      throw_buffer_too_large();
  }
  return plan;
}

// First node of tile t on an axis of Mr nodes cut into `count` tiles of near-equal size.
inline int64_t tile_begin(int64_t t, int64_t count, int64_t Mr) { return t * Mr / count; }
inline int64_t tile_of_node(int64_t c, int64_t count, int64_t Mr) {
  return ((c + 1) * count - 1) / Mr;
}

// The common width of the axes after the first when add_group_weighted serves the run: real
// values on two or three axes, none of the later ones folded, with stencils of 3 nodes (rows
// of one quad); 0 otherwise. (Measured: 4 % faster at 3 nodes; even at 5 nodes, and 5 %
// slower at 7, where the unrolled rows are too long.)
int unrolled_width(const SpreadSetup& s) {
  if (s.complex_values || s.dx < 2 || s.dx > 3 || s.row_values != kQuad) return 0;
  for (int j = 1; j < s.dx; ++j)
    if (s.axis[j].folded || s.axis[j].width != 3) return 0;
  return 3;
}

// Spreads a run of points into a zeroed block; abandons it on a stop request. One build per
// instruction set (see KAVRINO_SIMD_CLONES), chosen once per run, and per axis count and row
// length up to three axes and four quads (a stencil of up to 13 nodes, or 7 complex ones),
// with the rows unrolled as well for the narrowest stencils of real values.
template <bool kComplex, int kDx>
KAVRINO_SPREAD_INLINE void spread_run_rows(const SpreadSetup& s, const PointRun& run,
                                           const BlockTarget& b, GroupFactors* gf) {
  const auto stop = [] { return checkpoint(); };
  if constexpr (!kComplex && (kDx == 2 || kDx == 3)) {
    if (unrolled_width(s) == 3) return spread_run_body<kComplex, kDx, 1, 3>(s, run, b, gf, stop);
  }
  switch (s.row_values / kQuad) {
    case 1:
      return spread_run_body<kComplex, kDx, 1, 0>(s, run, b, gf, stop);
    case 2:
      return spread_run_body<kComplex, kDx, 2, 0>(s, run, b, gf, stop);
    case 3:
      return spread_run_body<kComplex, kDx, 3, 0>(s, run, b, gf, stop);
    case 4:
      return spread_run_body<kComplex, kDx, 4, 0>(s, run, b, gf, stop);
    default:
      return spread_run_body<kComplex, kDx, 0, 0>(s, run, b, gf, stop);
  }
}
template <bool kComplex>
KAVRINO_SPREAD_INLINE void spread_run_any(const SpreadSetup& s, const PointRun& run,
                                          const BlockTarget& b, GroupFactors* gf) {
  switch (s.dx) {
    case 1:
      return spread_run_rows<kComplex, 1>(s, run, b, gf);
    case 2:
      return spread_run_rows<kComplex, 2>(s, run, b, gf);
    case 3:
      return spread_run_rows<kComplex, 3>(s, run, b, gf);
    default:
      return spread_run_body<kComplex, 0, 0, 0>(s, run, b, gf, [] { return checkpoint(); });
  }
}
KAVRINO_SIMD_CLONES void spread_run_real(const SpreadSetup& s, const PointRun& run,
                                         const BlockTarget& b, GroupFactors* gf) {
  spread_run_any<false>(s, run, b, gf);
}
KAVRINO_SIMD_CLONES void spread_run_complex(const SpreadSetup& s, const PointRun& run,
                                            const BlockTarget& b, GroupFactors* gf) {
  spread_run_any<true>(s, run, b, gf);
}

// The tile of each of the points from ... from + count - 1 (coordinates axis by axis, n
// apart), found four at a time and summed from the tile tables of every axis (see
// make_tile_tables). A group of four holding a point that point_node would have to reduce
// gets -1 throughout, as do the last count % 4 points: the caller places those one by one.
KAVRINO_SIMD_CLONES void tiles_from_tables(const SpreadSetup& s, const int32_t* const* table,
                                           const double* knot, int64_t n, int64_t from,
                                           int64_t count, int32_t* tile) {
  int64_t i = 0;
  for (; i + kQuad <= count; i += kQuad) {
    QuadMask inside = ~QuadMask{};
    int32_t key[kQuad] = {0, 0, 0, 0};
    for (int j = 0; j < s.dx; ++j) {
      const Quad x = *reinterpret_cast<const Quad*>(knot + from + i + j * n);
      Quad r, node;
      quad_nodes(s.axis[j], x, r, node, inside);
      node = inside ? node : Quad{};  // a node in range for the lanes placed one by one
      int64_t c[kQuad];
      quad_to_integers(node, c);
      for (int g = 0; g < kQuad; ++g) key[g] += table[j][c[g]];
    }
    const bool all_inside = inside[0] & inside[1] & inside[2] & inside[3];
    for (int g = 0; g < kQuad; ++g) tile[i + g] = all_inside ? key[g] : -1;
  }
  for (; i < count; ++i) tile[i] = -1;
}

template <bool kComplex>
class Spreader {
 public:
  Spreader(const SpreadSetup& s, const Points& p, const int64_t* grid_stride, int64_t G,
           double* grid)
      : s_(s), p_(p), grid_stride_(grid_stride), G_(G), grid_(grid) {}

  void run(int threads) {
    plan_ = make_tile_plan(s_, true);
    const int64_t direct_bytes = 8 * kStep * plan_.block_nodes * p_.K;
    if (direct_bytes <= direct_block_bytes(s_.dx)) {
      spread_direct(threads);
      return;
    }
    plan_ = make_tile_plan(s_, false);
    if (plan_.slab_axis < 0) {
      // A grid too large for the caches that no axis can be cut into tiles (stencils about
      // as wide as the grid): spread it directly all the same.
      plan_ = make_tile_plan(s_, true);
      spread_direct(threads);
      return;
    }
    spread_tiled(threads);
  }

 private:
  static constexpr int kStep = kComplex ? 2 : 1;

  // Where a tile's block lies on the grid.
  struct Geometry {
    std::vector<int64_t> first;   // first node of the tile
    std::vector<int64_t> origin;  // grid position of block position 0
    std::vector<int64_t> used;    // block extent in use
  };

  Geometry geometry(int64_t tile) const {
    const int dx = s_.dx;
    const int64_t M = s_.half_width;
    Geometry g{std::vector<int64_t>(dx), std::vector<int64_t>(dx), std::vector<int64_t>(dx)};
    int64_t rest = tile;
    for (int j = dx - 1; j >= 0; --j) {
      const int64_t tj = rest / plan_.tile_stride[j];
      rest -= tj * plan_.tile_stride[j];
      const SpreadAxis& ax = s_.axis[j];
      if (ax.folded) {
        g.first[j] = g.origin[j] = 0;
        g.used[j] = ax.extent;
      } else {
        const int64_t count = plan_.axis[j].count;
        g.first[j] = tile_begin(tj, count, ax.extent);
        g.origin[j] = g.first[j] - M;
        g.used[j] = tile_begin(tj + 1, count, ax.extent) - g.first[j] + 2 * M;
      }
    }
    return g;
  }

  int64_t block_values() const { return kStep * plan_.block_nodes * p_.K; }

  // Per-thread workspace: a block and the group scratch, allocated before the region.
  struct Workspace {
    ZeroedGrid block;
    std::vector<GroupFactors> factors;  // two groups in flight
  };
  std::vector<Workspace> workspaces(int count) const {
    std::vector<Workspace> w;
    w.reserve(count);
    for (int t = 0; t < count; ++t)
      w.push_back(Workspace{zeroed_doubles(block_values(), "a per-thread spreading block"),
                            std::vector<GroupFactors>(2, GroupFactors(s_, p_.K))});
    return w;
  }

  // Spreads points begin ... begin + count - 1 of `source` into the workspace's block, which
  // is zero: calloc leaves it so, and add_block clears what it has added.
  void spread(const Geometry& g, const Points& source, int64_t begin, int64_t count,
              Workspace& w) const {
    double* block = w.block.get();
    const PointRun run{source.knot, source.y, source.n, s_.dx, p_.K, begin, count};
    const bool large = 8 * block_values() > kCachedBlockBytes;
    const BlockTarget target{block, plan_.block_stride.data(), kStep * plan_.block_nodes,
                             g.first.data(), large};
    if constexpr (kComplex) {
      spread_run_complex(s_, run, target, w.factors.data());
    } else {
      spread_run_real(s_, run, target, w.factors.data());
    }
  }

  // Parts of a fixed size spread into private copies, added into the grid in part order.
  void spread_direct(int threads) {
    const int64_t part_points =
        std::max({kMinPartPoints, std::min(4 * block_values(), (p_.n + kParts - 1) / kParts),
                  block_values() / 2});
    const int64_t parts = (p_.n + part_points - 1) / part_points;
    const int team = static_cast<int>(std::min<int64_t>(threads, parts));
    std::vector<Workspace> work = workspaces(team);
    const Geometry g = geometry(0);
    run_region(team, [&](int t, int, RegionStatus& status) {
      Workspace& w = work[t];
#pragma omp for schedule(dynamic, 1) ordered
      for (int64_t part = 0; part < parts; ++part) {
        const int64_t begin = part * part_points;
        const int64_t count = std::min(p_.n, begin + part_points) - begin;
        if (!status.abandoned()) spread(g, p_, begin, count, w);
#pragma omp ordered
        if (!status.abandoned()) {
          try {
            add_block(g, w.block.get());
          } catch (const std::bad_alloc& failure) {
            status.fail_allocation(failure);
          }
        }
      }
    });
  }

  // Per axis, the tile of every node times the axis' tile stride, where the axis is short
  // enough for a table (an integer division per point and axis costs more than the rest of
  // the sort).
  void make_tile_tables() {
    tile_table_.assign(s_.dx, {});
    for (int j = 0; j < s_.dx; ++j) {
      const int64_t Mr = s_.axis[j].extent;
      if (Mr > kTileTableNodes) continue;
      tile_table_[j].resize(Mr);
      for (int64_t c = 0; c < Mr; ++c)
        tile_table_[j][c] =
            static_cast<int32_t>(tile_of_node(c, plan_.axis[j].count, Mr) * plan_.tile_stride[j]);
    }
  }

  int64_t tile_of_point(int64_t i) const {
    int64_t tile = 0;
    for (int j = 0; j < s_.dx; ++j) {
      double x = p_.knot[i + j * p_.n];
      int64_t r;
      const int64_t c = point_node(s_.axis[j], &x, &r);
      tile += tile_table_[j].empty()
                  ? tile_of_node(c, plan_.axis[j].count, s_.axis[j].extent) * plan_.tile_stride[j]
                  : tile_table_[j][c];
    }
    return tile;
  }

  // Batches of points sorted into tiles by a stable counting sort, then the slabs colour by
  // colour; one region for all batches.
  void spread_tiled(int threads) {
    if (plan_.tiles > INT32_MAX) throw_buffer_too_large();
    const int64_t tiles = plan_.tiles;
    const int64_t grid_bytes = G_ * p_.K * 16;
    // Every batch zeroes and adds the blocks of all its tiles: batches at least twice as
    // large as all blocks together keep that below one value per point.
    const int64_t all_blocks = tiles * block_values();
    const int64_t point_bytes = 8 * (s_.dx + kStep * p_.K) + 4;
    const int64_t batch = std::min<int64_t>(
        p_.n, std::clamp<int64_t>(
                  std::max(static_cast<int64_t>(
                               std::max(kSortShare * grid_bytes, double(kSortBytes)) / point_bytes),
                           2 * all_blocks),
                  16384, int64_t(1) << 22));
    make_tile_tables();
    std::vector<const int32_t*> tables;
    for (const auto& table : tile_table_)
      if (!table.empty()) tables.push_back(table.data());
    const bool tabled = static_cast<int>(tables.size()) == s_.dx;
    // The batch's points in tile order: coordinates axis by axis, then the values column by
    // column, `batch` apart.
    const auto tile_of = fresh_array<int32_t>(batch, "the tile of every point");
    const auto sorted =
        fresh_array<double>(batch * (s_.dx + kStep * p_.K), "the points sorted into tiles");
    const Points sorted_points{sorted.get(), sorted.get() + batch * s_.dx, batch, p_.K};
    const int a = plan_.slab_axis;
    const int64_t slabs = plan_.axis[a].count, colours = plan_.axis[a].colours;
    // The slabs of one colour are the units of parallel work: threads beyond their number
    // would only wait at the barriers (and, spinning there, take processor time from the
    // others on a loaded machine).
    threads = static_cast<int>(std::min<int64_t>(threads, slabs / colours));
    std::vector<std::vector<int64_t>> slab_tiles(slabs);
    for (auto& list : slab_tiles) list.reserve(tiles / slabs);
    std::vector<int64_t> counts(static_cast<std::size_t>(threads) * tiles), first(tiles + 1);
    std::vector<Workspace> work = workspaces(threads);

    run_region(threads, [&](int t, int T, RegionStatus& status) {
      for (int64_t begin = 0; begin < p_.n; begin += batch) {
        const int64_t m = std::min(p_.n, begin + batch) - begin;
        // Count the points of each tile in this thread's share of the batch.
        int64_t b, e;
        static_block(m, t, T, &b, &e);
        int64_t* count = counts.data() + t * tiles;
        std::fill(count, count + tiles, 0);
        if (tabled)
          tiles_from_tables(s_, tables.data(), p_.knot, p_.n, begin + b, e - b, tile_of.get() + b);
        for (int64_t i = b; i < e; ++i) {
          int32_t tile = tabled ? tile_of[i] : -1;
          if (tile < 0) tile_of[i] = tile = static_cast<int32_t>(tile_of_point(begin + i));
          ++count[tile];
        }
#pragma omp barrier
#pragma omp single
        {
          int64_t running = 0;
          for (int64_t tile = 0; tile < tiles; ++tile) {
            first[tile] = running;
            for (int u = 0; u < T; ++u) {
              int64_t& c = counts[u * tiles + tile];
              const int64_t here = c;
              c = running;
              running += here;
            }
          }
          first[tiles] = running;
          for (auto& list : slab_tiles) list.clear();
          for (int64_t tile = 0; tile < tiles; ++tile)
            if (first[tile + 1] > first[tile])
              slab_tiles[(tile / plan_.tile_stride[a]) % slabs].push_back(tile);
        }
        // Sizes and pointers in locals: the stores below may alias the fields they come from.
        const int dx = s_.dx, K = p_.K;
        const int64_t n = p_.n;
        const double* const knot = p_.knot;
        const double* const values = p_.y;
        double* const sorted_knot = sorted.get();
        double* const y = sorted_knot + batch * dx;
        for (int64_t i = b; i < e; ++i) {
          const int64_t to = count[tile_of[i]]++, from = begin + i;
          for (int j = 0; j < dx; ++j) sorted_knot[to + j * batch] = knot[from + j * n];
          for (int k = 0; k < K; ++k) {
            if constexpr (kComplex) {
              y[2 * (to + k * batch)] = values[2 * (from + k * n)];
              y[2 * (to + k * batch) + 1] = values[2 * (from + k * n) + 1];
            } else {
              y[to + k * batch] = values[from + k * n];
            }
          }
        }
#pragma omp barrier
        for (int64_t colour = 0; colour < colours; ++colour) {
          region_for(slabs / colours, T, status, [&](int64_t item) {
            Workspace& w = work[t];
            for (int64_t tile : slab_tiles[item * colours + colour]) {
              const Geometry g = geometry(tile);
              spread(g, sorted_points, first[tile], first[tile + 1] - first[tile], w);
              add_block(g, w.block.get());
            }
          });
        }
      }
    });
  }

  // Adds the used part of a block into the grid, wrapping every axis periodically, and leaves
  // the block zero for the next run: each row is cleared, whole, while it is still in the
  // first-level cache. Nothing is written outside these rows (the stencils end within the used
  // extent on every axis after the first).
  void add_block(const Geometry& g, double* block) const {
    const int dx = s_.dx;
    const int64_t Mr0 = s_.axis[0].extent;
    const int64_t first0 = wrap_index(g.origin[0], Mr0);
    std::vector<int64_t> digit(dx, 0);
    for (int k = 0; k < p_.K; ++k) {
      double* column = block + k * kStep * plan_.block_nodes;
      double* grid = grid_ + 2 * k * G_;
      std::fill(digit.begin(), digit.end(), 0);
      for (;;) {
        int64_t grid_row = 0, block_row = 0;
        for (int j = 1; j < dx; ++j) {
          grid_row += wrap_index(g.origin[j] + digit[j], s_.axis[j].extent) * grid_stride_[j];
          block_row += digit[j] * plan_.block_stride[j];
        }
        double* src = column + kStep * block_row;
        double* dst = grid + 2 * grid_row;
        int64_t c = first0, a = 0;
        while (a < g.used[0]) {
          const int64_t len = std::min(g.used[0] - a, Mr0 - c);
          for (int64_t u = 0; u < len; ++u) {
            if constexpr (kComplex) {
              dst[2 * (c + u)] += src[2 * (a + u)];
              dst[2 * (c + u) + 1] += src[2 * (a + u) + 1];
            } else {
              dst[2 * (c + u)] += src[a + u];
            }
          }
          a += len;
          c = 0;
        }
        std::fill(src, src + kStep * plan_.axis[0].block, 0.0);
        int j = 1;
        while (j < dx && ++digit[j] == g.used[j]) digit[j++] = 0;
        if (j >= dx) break;
      }
    }
  }

  const SpreadSetup& s_;
  const Points& p_;
  TilePlan plan_;
  const int64_t* grid_stride_;
  int64_t G_;
  double* grid_;
  std::vector<std::vector<int32_t>> tile_table_;
};

}  // namespace

ZeroedGrid zeroed_doubles(int64_t count, const char* what) {
  const std::size_t values = static_cast<std::size_t>(std::max<int64_t>(count, 1));
  WorkFree release;
  void* p = values > SIZE_MAX / sizeof(double)
                ? nullptr
                : allocate_work(values * sizeof(double), true, &release);
  if (p == nullptr) throw OutOfMemory(what, 8.0 * count);
  return ZeroedGrid(static_cast<double*>(p), release);
}

template <bool kComplex>
void spread_onto_grid(const SpreadSetup& s, const Points& p, const int64_t* grid_stride, int64_t G,
                      double* grid, int threads) {
  Spreader<kComplex>(s, p, grid_stride, G, grid).run(threads);
}

template void spread_onto_grid<false>(const SpreadSetup&, const Points&, const int64_t*, int64_t,
                                      double*, int);
template void spread_onto_grid<true>(const SpreadSetup&, const Points&, const int64_t*, int64_t,
                                     double*, int);

}  // namespace kavrino::gridding
