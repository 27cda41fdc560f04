// Physical-limit figures for the type-1 NUFFT benchmark:
//   floor <dx> <W> <points> <threads>: the spreading compute floor, the same count of
//     multiply-adds as spreading `points` real-valued points with a W^dx stencil, into a
//     block small enough to stay in L1 (no sorting, no Gaussian factors, no memory traffic);
//     prints nanoseconds per point per stencil node per thread.
//   floor-complex ...: the same with complex values (real x complex multiply-adds).
//   fft <K> <Mr...>: one forward FFTW transform of K complex grids of extents Mr (planned
//     with FFTW_ESTIMATE, as the library plans); prints milliseconds.
#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

typedef double Pair __attribute__((vector_size(16), aligned(8), may_alias));
typedef double Quad __attribute__((vector_size(32), aligned(8), may_alias));

// One row of W nodes: complex values (one pair per node) or real values (four per step),
// written like the library's own row kernel.
template <bool kComplex>
static inline void row(double* p, const double* f0, int W, double re, double im) {
  if (kComplex) {
    const Pair v = {re, im};
    for (int a = 0; a < W; ++a) *reinterpret_cast<Pair*>(p + 2 * a) += v * f0[a];
  } else {
    int a = 0;
    for (; a + 4 <= W; a += 4)
      *reinterpret_cast<Quad*>(p + a) += re * *reinterpret_cast<const Quad*>(f0 + a);
    for (; a < W; ++a) p[a] += re * f0[a];
  }
}

template <bool kComplex>
static double floor_ns(int dx, int W, long points, int threads) {
  const int B = W + 1;  // block edge: B^dx values stay in L1 for W <= 13
  const int step = kComplex ? 2 : 1;
  long block_values = step;
  for (int j = 0; j < dx; ++j) block_values *= B;
  std::vector<double> checksum(threads, 0.0);
  const auto t0 = Clock::now();
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num();
    std::vector<double> block(block_values, 0.0);
    std::vector<double> f0(W), f1(W), f2(W);
    for (int w = 0; w < W; ++w) f0[w] = f1[w] = f2[w] = 1.0 / (1 + w);
    const long share = points / threads;
    for (long p = 0; p < share; ++p) {
      const double re = 1e-9 * (p & 7), im = 1e-9;
      const int shift = static_cast<int>(p & 1);
      double* origin = block.data() + step * shift * (dx == 1 ? 1 : (dx == 2 ? B + 1 : B * B + B + 1));
      if (dx == 1) {
        row<kComplex>(origin, f0.data(), W, re, im);
      } else if (dx == 2) {
        for (int b = 0; b < W; ++b)
          row<kComplex>(origin + step * b * B, f0.data(), W, re * f1[b], im * f1[b]);
      } else {
        for (int e = 0; e < W; ++e)
          for (int b = 0; b < W; ++b) {
            const double g = f1[b] * f2[e];
            row<kComplex>(origin + step * (b + e * B) * B, f0.data(), W, re * g, im * g);
          }
      }
    }
    double s = 0;
    for (double z : block) s += z;
    checksum[t] = s;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double nodes = static_cast<double>(points);
  for (int j = 0; j < dx; ++j) nodes *= W;
  if (checksum[0] == 12345.678) std::printf("#");  // keeps the loop alive
  return 1e9 * seconds * threads / nodes;
}

static double fft_ms(int K, const std::vector<int>& extent) {
  int G = 1;
  for (int e : extent) G *= e;
  std::vector<int> n(extent.rbegin(), extent.rend());  // FFTW takes row-major extents
  fftw_complex* data = fftw_alloc_complex(static_cast<size_t>(G) * K);
  fftw_plan plan = fftw_plan_many_dft(static_cast<int>(n.size()), n.data(), K, data, nullptr, 1,
                                      G, data, nullptr, 1, G, FFTW_FORWARD, FFTW_ESTIMATE);
  for (long i = 0; i < static_cast<long>(G) * K; ++i) data[i][0] = data[i][1] = 1e-3 * (i % 7);
  std::vector<double> times;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = Clock::now();
    fftw_execute(plan);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  fftw_destroy_plan(plan);
  fftw_free(data);
  std::sort(times.begin(), times.end());
  return 1e3 * times[2];
}

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string mode = argv[1];
  if ((mode == "floor" || mode == "floor-complex") && argc == 6) {
    const int dx = std::atoi(argv[2]), W = std::atoi(argv[3]), threads = std::atoi(argv[5]);
    const long points = std::atol(argv[4]);
    std::printf("%.4f\n", mode == "floor" ? floor_ns<false>(dx, W, points, threads)
                                          : floor_ns<true>(dx, W, points, threads));
    return 0;
  }
  if (mode == "fft") {
    std::vector<int> extent;
    for (int i = 3; i < argc; ++i) extent.push_back(std::atoi(argv[i]));
    std::printf("%.4f\n", fft_ms(std::atoi(argv[2]), extent));
    return 0;
  }
  return 1;
}
