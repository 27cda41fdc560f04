// Control for thread-scaling figures on a shared machine: an ideal parallel loop (pure
// arithmetic, no shared data) timed at 1 and at 2 threads. Its speed-up is the most any
// routine can show at that moment. Prints the median times in milliseconds and the ratio.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

static double work(int threads) {
  const long n = 200000000;
  double total = 0;
  auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static)
  for (long i = 0; i < n; ++i) total += std::sqrt(static_cast<double>(i));
  auto t1 = std::chrono::steady_clock::now();
  if (total < 0) std::printf("%g", total);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int main() {
  std::vector<double> one, two;
  for (int r = 0; r < 5; ++r) {
    one.push_back(work(1));
    two.push_back(work(2));
  }
  std::sort(one.begin(), one.end());
  std::sort(two.begin(), two.end());
  std::printf("%.1f %.1f %.2f\n", one[2], two[2], one[2] / two[2]);
  return 0;
}
