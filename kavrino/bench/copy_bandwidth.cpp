// Physical limit for the reshaping routines: a plain copy of n doubles, into freshly
// allocated memory (advised for huge pages, as the library does for large results) and into
// memory that is already mapped. Prints the median times in milliseconds.
// Usage: copy_bandwidth <n> <threads> <reps>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static void parallel_copy(const double* in, double* out, int64_t n, int threads) {
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), T = omp_get_num_threads();
    const int64_t begin = n * t / T, end = n * (t + 1) / T;
    std::memcpy(out + begin, in + begin, (end - begin) * sizeof(double));
  }
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  const int64_t n = std::atoll(argv[1]);
  const int threads = std::atoi(argv[2]), reps = std::atoi(argv[3]);
  std::vector<double> in(n);
  for (int64_t i = 0; i < n; ++i) in[i] = static_cast<double>(i);
  std::vector<double> fresh, warm;
  std::vector<double> target(n, 0.0);
  double sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    double* out = static_cast<double*>(std::malloc(n * sizeof(double)));
    madvise(reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(out) + 4095) & ~uintptr_t(4095)),
            n * sizeof(double) - 4096, MADV_HUGEPAGE);
    parallel_copy(in.data(), out, n, threads);
    auto t1 = std::chrono::steady_clock::now();
    sink += out[(r * 7919) % n];
    std::free(out);
    auto t2 = std::chrono::steady_clock::now();
    parallel_copy(in.data(), target.data(), n, threads);
    auto t3 = std::chrono::steady_clock::now();
    sink += target[(r * 104729) % n];
    fresh.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    warm.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::printf("%.3f %.3f %g\n", median(fresh), median(warm), sink);
  return 0;
}
