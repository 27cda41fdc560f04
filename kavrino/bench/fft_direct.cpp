// Physical-limit figures for the FFT benchmarks. Plans the same transform directly with FFTW
// (FFTW_MEASURE, and FFTW_ESTIMATE for comparison) and runs the library's own transform kernel
// on the same pre-faulted buffers, alternating the three, and prints the median seconds of each:
//
//   fft_direct nd <threads> <reps> d0 d1 ...        forward N-D transform, column-major extents
//   fft_direct batch2 <threads> <reps> nrow ncol n  n forward 2-D transforms of nrow x ncol
//
// Output: "fftw_measure fftw_estimate kavrino_kernel fresh_pages" (seconds); fresh_pages is
// what a fresh result of the output's size costs before anything is computed: new memory from
// the system, advised to huge pages as the library does, its pages faulted in once.
#include <fftw3.h>
#include <sys/mman.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fft/nd_transform.h"

using kavrino::fft::Complex;

namespace {

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: fft_direct nd|batch2 threads reps extents...\n");
    return 2;
  }
  const bool batch = std::strcmp(argv[1], "batch2") == 0;
  const int threads = std::atoi(argv[2]);
  const int reps = std::atoi(argv[3]);
  std::vector<int64_t> ext;
  for (int i = 4; i < argc; ++i) ext.push_back(std::atoll(argv[i]));
  fftw_init_threads();
  fftw_plan_with_nthreads(threads);
  omp_set_num_threads(threads);
  int64_t total = 1;
  for (int64_t e : ext) total *= e;
  fftw_complex* in = fftw_alloc_complex(total);
  fftw_complex* out = fftw_alloc_complex(total);

  fftw_plan plans[2];
  const unsigned flags[2] = {FFTW_MEASURE, FFTW_ESTIMATE};
  for (int f = 0; f < 2; ++f) {
    if (batch) {
      int n[2] = {static_cast<int>(ext[1]), static_cast<int>(ext[0])};  // row-major order
      const int dist = n[0] * n[1];
      plans[f] = fftw_plan_many_dft(2, n, static_cast<int>(ext[2]), in, nullptr, 1, dist, out,
                                    nullptr, 1, dist, FFTW_FORWARD, flags[f]);
    } else {
      std::vector<int> n(ext.rbegin(), ext.rend());
      plans[f] = fftw_plan_dft(static_cast<int>(n.size()), n.data(), in, out, FFTW_FORWARD,
                               flags[f]);
    }
  }
  for (int64_t i = 0; i < total; ++i) {
    in[i][0] = std::sin(0.001 * i);
    in[i][1] = std::cos(0.003 * i);
  }

  std::vector<int64_t> member = ext;
  int64_t members = 1;
  std::vector<int> axes;
  if (batch) {
    member.pop_back();
    members = ext[2];
    axes = {0, 1};
  } else {
    for (int a = static_cast<int>(ext.size()) - 1; a >= 0; --a) axes.push_back(a);
  }
  // The library plans its lines single-threaded and runs them in its own region; a threaded
  // FFTW plan run inside that region would start a second team per line.
  fftw_plan_with_nthreads(1);
  const kavrino::fft::NdTransform transform(member, axes, kavrino::fft::Direction::forward,
                                            kavrino::fft::Placement::out_of_place);
  const Complex* x = reinterpret_cast<const Complex*>(in);
  Complex* y = reinterpret_cast<Complex*>(out);
  const int64_t vol = transform.size();
  auto run_kernel = [&] {
    if (members == 1) {
      transform.run_parallel(x, y, threads);
      return;
    }
#pragma omp parallel num_threads(threads)
    {
      kavrino::fft::LineBuffer work(transform.workspace_size());
#pragma omp for schedule(dynamic, 1)
      for (int64_t b = 0; b < members; ++b) transform.run(x + b * vol, y + b * vol, work.data());
    }
  };

  const std::size_t out_bytes = static_cast<std::size_t>(total) * sizeof(fftw_complex);
  auto fresh_pages = [&] {
    void* p = mmap(nullptr, out_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, out_bytes, MADV_HUGEPAGE);
    volatile char* c = static_cast<volatile char*>(p);
    for (std::size_t at = 0; at < out_bytes; at += 4096) c[at] = 0;
    munmap(p, out_bytes);
  };

  std::vector<double> t[4];
  fftw_execute(plans[0]);
  fftw_execute(plans[1]);
  run_kernel();
  for (int r = 0; r < reps; ++r) {
    t[0].push_back(seconds([&] { fftw_execute(plans[0]); }));
    t[1].push_back(seconds([&] { fftw_execute(plans[1]); }));
    t[2].push_back(seconds(run_kernel));
    t[3].push_back(seconds(fresh_pages));
  }
  std::printf("%.9f %.9f %.9f %.9f\n", median(t[0]), median(t[1]), median(t[2]), median(t[3]));
  fftw_destroy_plan(plans[0]);
  fftw_destroy_plan(plans[1]);
  fftw_free(in);
  fftw_free(out);
  return 0;
}
