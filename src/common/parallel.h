// The parallel-loop convention: every region starts on R's thread after all checks and
// allocations of R objects; nothing inside a region calls R or lets an exception escape.
// Failures inside a region (a private buffer that could not be allocated) are recorded in a
// RegionStatus and raised as ordinary C++ exceptions on the calling thread after the region.
#pragma once
#include <omp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

namespace kavrino {

// Number of threads a region should request: the OpenMP thread count, capped so that an
// absurd setting cannot abort the process while starting a team, and 1 in a forked child
// (GCC's OpenMP runtime hangs there when its thread pool was in use before the fork).
int team_size();

// Threads worth starting for `work` independent items when one thread should get at least
// `min_per_thread` of them; always in [1, team_size()].
int team_size_for(int64_t work, int64_t min_per_thread);

// True in a process forked after the library was loaded.
bool in_forked_child();

// Registers the fork handler; called once when the library is loaded.
void install_fork_guard();

class RegionStatus {
 public:
  void fail_allocation() noexcept { alloc_failed_.store(true, std::memory_order_relaxed); }
  void fail_internal() noexcept { other_failed_.store(true, std::memory_order_relaxed); }
  bool failed() const noexcept {
    return alloc_failed_.load(std::memory_order_relaxed) ||
           other_failed_.load(std::memory_order_relaxed);
  }
  // Allocates n value-initialised elements, or records the failure and returns null.
  template <class T>
  std::unique_ptr<T[]> allocate(std::size_t n) noexcept {
    try {
      return std::unique_ptr<T[]>(new T[n]());
    } catch (...) {
      fail_allocation();
      return nullptr;
    }
  }
  // Called on the calling thread once the region has ended.
  void raise_if_failed() const;

 private:
  std::atomic<bool> alloc_failed_{false};
  std::atomic<bool> other_failed_{false};
};

// Runs body(thread, thread_count, status) on a team of `threads` threads. The body must not
// throw; should it do so anyway the exception is caught at the region's edge and recorded.
template <class Body>
void run_region(int threads, Body&& body) {
  RegionStatus status;
#pragma omp parallel num_threads(threads)
  {
    try {
      body(omp_get_thread_num(), omp_get_num_threads(), status);
    } catch (const std::bad_alloc&) {
      status.fail_allocation();
    } catch (...) {
      status.fail_internal();
    }
  }
  status.raise_if_failed();
}

// Static schedule over [0, n): thread t of T takes one contiguous block of iterations.
template <class Body>
void parallel_for_static(int64_t n, int threads, Body&& body) {
  RegionStatus status;
#pragma omp parallel for schedule(static) num_threads(threads)
  for (int64_t i = 0; i < n; ++i) {
    try {
      body(i);
    } catch (...) {
      status.fail_internal();
    }
  }
  status.raise_if_failed();
}

// Dynamic schedule with chunk 1 over [0, n): for uneven items (members, pairs, rows).
template <class Body>
void parallel_for_dynamic(int64_t n, int threads, Body&& body) {
  RegionStatus status;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (int64_t i = 0; i < n; ++i) {
    try {
      body(i);
    } catch (const std::bad_alloc&) {
      status.fail_allocation();
    } catch (...) {
      status.fail_internal();
    }
  }
  status.raise_if_failed();
}

// Static block of [0, n) owned by thread t of T, the same split OpenMP's static schedule makes.
inline void static_block(int64_t n, int t, int T, int64_t* begin, int64_t* end) {
  const int64_t q = n / T, r = n % T;
  *begin = t < r ? t * (q + 1) : t * q + r;
  *end = *begin + (t < r ? q + 1 : q);
}

}  // namespace kavrino
