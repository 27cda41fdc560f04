// Spreading of the type-1 NUFFT (see nufft_type1_spread.h).
#include "gridding/nufft_type1_spread.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/checked_size.h"
#include "common/out_of_memory.h"
#include "common/parallel.h"

namespace kavrino::gridding {
namespace {

[[noreturn]] void too_large() {
  throw std::length_error("cannot create std::vector larger than max_size()");
}

// Spreading by tiles. The grid is cut into tiles; each point belongs to the tile of its
// nearest node and touches nodes up to M beyond it. A tile's points are spread into a small
// local block (the tile padded by M on every side), which is then added into the grid with
// periodic wrap. The tiles sharing a position along the last tiled axis form a slab, which
// one thread handles tile after tile; slabs are coloured so that the padded blocks of slabs
// of one colour never overlap, and the slabs of one colour run in parallel. Points are taken
// in batches (bounded sort memory) and sorted into tiles by a stable counting sort. Nothing
// depends on the thread count, so neither do the bits of the grid.
//
// Small grids are spread differently: each thread spreads its share of the points, unsorted,
// into a private padded copy of the whole grid, and the copies are added in thread order.

// Tile edge per dimension count: blocks stay in the fast caches for the usual half-widths.
int64_t tile_target(int dx) {
  switch (dx) {
    case 1: return 2048;
    case 2: return 32;
    case 3: return 16;
    default: return 8;
  }
}

// Grids up to this size (all value columns) use private copies per thread.
constexpr int64_t kPrivateGridBytes = int64_t(256) << 10;
// Memory for sorting a batch (4 bytes per point), as a fraction of the grid's size.
constexpr double kSortShare = 0.25;

struct TileAxis {
  int64_t count;    // tiles on the axis
  int64_t colours;  // tiles of one colour are this many tiles apart
  int64_t block;    // block extent: largest tile + 2M, or Mr on a folded axis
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
  for (int j = 0; j < s.dx; ++j) {
    const int64_t Mr = s.axis[j].extent;
    TileAxis t{1, 1, Mr};
    if (!s.axis[j].folded) {
      // (colours - 1) tiles of at least `target` nodes separate two tiles of one colour,
      // which keeps their padded blocks 2M apart.
      const int64_t colours = 1 + (2 * M + target - 1) / target;
      const int64_t count = colours * (Mr / (colours * target));
      if (count >= 2 && !whole) t = TileAxis{count, colours, 0};
      t.block = (Mr + t.count - 1) / t.count + 2 * M;
    }
    plan.axis.push_back(t);
    if (t.count > 1) plan.slab_axis = j;
  }
  for (int j = 0; j < s.dx; ++j) {
    plan.tile_stride.push_back(plan.tiles);
    plan.block_stride.push_back(plan.block_nodes);
    if (!checked_mul(plan.tiles, plan.axis[j].count, &plan.tiles) ||
        !checked_mul(plan.block_nodes, plan.axis[j].block, &plan.block_nodes))
      too_large();
  }
  return plan;
}

// First node of tile t on an axis of Mr nodes cut into `count` tiles of near-equal size.
inline int64_t tile_begin(int64_t t, int64_t count, int64_t Mr) { return t * Mr / count; }
inline int64_t tile_of_node(int64_t c, int64_t count, int64_t Mr) {
  return ((c + 1) * count - 1) / Mr;
}

// Points spread between two looks at the stop flag.
constexpr int64_t kPointsPerCheck = 256;

// Points ahead whose data are prefetched while one is spread.
constexpr int64_t kPrefetchDistance = 8;

template <bool kComplex>
class TiledSpreader {
 public:
  TiledSpreader(const SpreadSetup& s, const Points& p, const int64_t* grid_stride, int64_t G,
                double* grid)
      : s_(s), p_(p), grid_stride_(grid_stride), G_(G), grid_(grid) {}

  // The private path's bits depend on its thread count, which therefore comes from the
  // requested count alone; the tiled path's do not, and it takes the team the load allows.
  void run(int fixed_threads, int threads) {
    const int64_t grid_bytes = G_ * p_.K * 16;
    plan_ = make_tile_plan(s_, false);
    if (plan_.slab_axis < 0 || grid_bytes <= kPrivateGridBytes) {
      spread_private(fixed_threads, threads);
      return;
    }
    if (plan_.tiles > INT32_MAX) too_large();
    const int64_t batch = std::min<int64_t>(
        p_.n, std::clamp<int64_t>(static_cast<int64_t>(kSortShare * grid_bytes / 4), 16384,
                                  int64_t(1) << 22));
    order_.resize(batch);
    counts_.assign(static_cast<std::size_t>(threads) * plan_.tiles, 0);
    first_.resize(plan_.tiles + 1);
    slab_tiles_.resize(plan_.axis[plan_.slab_axis].count);
    allocate_blocks(threads);
    for (int64_t begin = 0; begin < p_.n; begin += batch)
      spread_batch(begin, std::min(p_.n, begin + batch), threads);
  }

 private:
  // Where a tile's block lies on the grid.
  struct Geometry {
    std::vector<int64_t> first;   // first node of the tile
    std::vector<int64_t> origin;  // grid position of block position 0
    std::vector<int64_t> used;    // block extent in use
  };

  void allocate_blocks(int threads) {
    blocks_.resize(threads);
    const int64_t values = (kComplex ? 2 : 1) * plan_.block_nodes * p_.K;
    for (auto& b : blocks_) b = zeroed_doubles(values, "a per-thread spreading block");
  }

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

  int64_t tile_of_point(int64_t i) const {
    int64_t tile = 0;
    for (int j = 0; j < s_.dx; ++j) {
      double x = p_.knot[i + j * p_.n];
      int64_t r;
      const int64_t c = point_node(s_.axis[j], &x, &r);
      tile += tile_of_node(c, plan_.axis[j].count, s_.axis[j].extent) * plan_.tile_stride[j];
    }
    return tile;
  }

  // Small grids: private padded grids per thread, points split by thread, no sorting.
  // The points are cut into `parts` blocks (from the requested thread count, so that the bits
  // do not follow the load), each spread into its own copy, which `threads` threads share.
  void spread_private(int parts, int threads) {
    plan_ = make_tile_plan(s_, true);
    const int64_t private_bytes = 16 * plan_.block_nodes * p_.K;
    const int64_t affordable = std::max<int64_t>(1, (int64_t(64) << 20) / private_bytes);
    parts = static_cast<int>(std::min<int64_t>(parts, affordable));
    allocate_blocks(parts);
    const Geometry g = geometry(0);
    parallel_for(parts, std::min(parts, threads), [&](int64_t t) {
      int64_t b, e;
      static_block(p_.n, static_cast<int>(t), parts, &b, &e);
      spread_points(g, [b](int64_t q) { return b + q; }, e - b, blocks_[t].get());
    });
    for (int t = 0; t < parts; ++t) add_block(g, blocks_[t].get());
  }

  // Stable counting sort of points [begin, end) by tile, then the slabs colour by colour.
  void spread_batch(int64_t begin, int64_t end, int threads) {
    const int64_t m = end - begin;
    const int64_t tiles = plan_.tiles;
    // Chunks of the batch, one per thread; the sorted order is the same for any split.
    parallel_for(threads, threads, [&](int64_t t) {
      int64_t b, e;
      static_block(m, static_cast<int>(t), threads, &b, &e);
      int64_t* count = counts_.data() + t * tiles;
      std::fill(count, count + tiles, 0);
      for (int64_t i = b; i < e; ++i) ++count[tile_of_point(begin + i)];
    });
    int64_t running = 0;
    for (int64_t tile = 0; tile < tiles; ++tile) {
      first_[tile] = running;
      for (int t = 0; t < threads; ++t) {
        int64_t& c = counts_[t * tiles + tile];
        const int64_t here = c;
        c = running;
        running += here;
      }
    }
    first_[tiles] = running;
    parallel_for(threads, threads, [&](int64_t t) {
      int64_t b, e;
      static_block(m, static_cast<int>(t), threads, &b, &e);
      int64_t* next = counts_.data() + t * tiles;
      for (int64_t i = b; i < e; ++i)
        order_[next[tile_of_point(begin + i)]++] = static_cast<int32_t>(i);
    });

    const int a = plan_.slab_axis;
    const int64_t slabs = plan_.axis[a].count, colours = plan_.axis[a].colours;
    for (auto& list : slab_tiles_) list.clear();
    for (int64_t tile = 0; tile < tiles; ++tile)
      if (first_[tile + 1] > first_[tile])
        slab_tiles_[(tile / plan_.tile_stride[a]) % slabs].push_back(tile);
    for (int64_t colour = 0; colour < colours; ++colour) {
      const int64_t items = slabs / colours;
      const int team = static_cast<int>(std::min<int64_t>(threads, items));
      parallel_for(items, team, [&](int64_t item) {
        double* block = blocks_[thread_index()].get();
        for (int64_t tile : slab_tiles_[item * colours + colour]) {
          const Geometry g = geometry(tile);
          const int64_t from = first_[tile];
          const int32_t* order = order_.data();
          spread_points(g, [=](int64_t q) { return begin + order[from + q]; },
                        first_[tile + 1] - from, block);
          add_block(g, block);
        }
      });
    }
  }

  // Spreads `count` points, the q-th being point index(q), into a zeroed block.
  template <class Index>
  void spread_points(const Geometry& g, Index index, int64_t count, double* block) const {
    const int dx = s_.dx;
    const int64_t M = s_.half_width;
    constexpr int kStep = kComplex ? 2 : 1;
    const int64_t column_values = kStep * plan_.block_nodes;
    std::fill(block, block + column_values * p_.K, 0.0);
    std::vector<int64_t> start(dx), width(dx), digit(dx);
    std::vector<std::vector<double>> factors(dx);
    std::vector<const double*> f(dx);
    std::vector<double> scratch(2 * M + 1);
    for (int j = 0; j < dx; ++j) {
      width[j] = s_.axis[j].width;
      factors[j].resize(width[j]);
      f[j] = factors[j].data();
    }
    const BlockSpreader<kComplex> spreader{dx, plan_.block_stride.data(), width.data()};
    const int64_t n = p_.n;
    for (int64_t q = 0; q < count; ++q) {
      // A stop request abandons the block; the caller discards the grid.
      if (q % kPointsPerCheck == 0 && checkpoint()) return;
      const int64_t i = index(q);
      // Sorted points are scattered in memory: fetch the coordinates and values of a point a
      // few iterations ahead so that the misses overlap with the spreading.
      if (q + kPrefetchDistance < count) {
        const int64_t ahead = index(q + kPrefetchDistance);
        for (int j = 0; j < dx; ++j) __builtin_prefetch(p_.knot + ahead + j * n);
        for (int k = 0; k < p_.K; ++k) __builtin_prefetch(p_.y + kStep * (ahead + k * n));
      }
      for (int j = 0; j < dx; ++j) {
        int64_t node;
        axis_factors(s_, s_.axis[j], p_.knot[i + j * n], &node, factors[j].data(),
                     scratch.data());
        start[j] = s_.axis[j].folded ? 0 : node - g.first[j];
      }
      for (int k = 0; k < p_.K; ++k) {
        double v[2];
        if constexpr (kComplex) {
          v[0] = p_.y[2 * (i + k * n)];
          v[1] = p_.y[2 * (i + k * n) + 1];
        } else {
          v[0] = p_.y[i + k * n];
          v[1] = 0.0;
        }
        spreader.add(block + k * column_values, start.data(), f.data(), v, digit.data());
      }
    }
  }

  // Adds the used part of a block into the grid, wrapping every axis periodically.
  void add_block(const Geometry& g, const double* block) const {
    const int dx = s_.dx;
    constexpr int kStep = kComplex ? 2 : 1;
    const int64_t Mr0 = s_.axis[0].extent;
    const int64_t first0 = wrap_index(g.origin[0], Mr0);
    std::vector<int64_t> digit(dx, 0);
    for (int k = 0; k < p_.K; ++k) {
      const double* column = block + k * kStep * plan_.block_nodes;
      double* grid = grid_ + 2 * k * G_;
      std::fill(digit.begin(), digit.end(), 0);
      for (;;) {
        int64_t grid_row = 0, block_row = 0;
        for (int j = 1; j < dx; ++j) {
          grid_row += wrap_index(g.origin[j] + digit[j], s_.axis[j].extent) * grid_stride_[j];
          block_row += digit[j] * plan_.block_stride[j];
        }
        const double* src = column + kStep * block_row;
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
  std::vector<int32_t> order_;
  std::vector<int64_t> counts_, first_;
  std::vector<std::vector<int64_t>> slab_tiles_;
  std::vector<ZeroedGrid> blocks_;
};

}  // namespace

ZeroedGrid zeroed_doubles(int64_t count, const char* what) {
  void* p = std::calloc(static_cast<std::size_t>(std::max<int64_t>(count, 1)), sizeof(double));
  if (p == nullptr) throw OutOfMemory(what, 8.0 * count);
  return ZeroedGrid(static_cast<double*>(p));
}

template <bool kComplex>
void spread_onto_grid(const SpreadSetup& s, const Points& p, const int64_t* grid_stride, int64_t G,
                   double* grid, int fixed_threads, int threads) {
  TiledSpreader<kComplex>(s, p, grid_stride, G, grid).run(fixed_threads, threads);
}

template void spread_onto_grid<false>(const SpreadSetup&, const Points&, const int64_t*, int64_t,
                                   double*, int, int);
template void spread_onto_grid<true>(const SpreadSetup&, const Points&, const int64_t*, int64_t,
                                  double*, int, int);

}  // namespace kavrino::gridding
