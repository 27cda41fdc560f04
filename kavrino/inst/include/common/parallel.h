// The parallel-loop convention: every region starts on R's thread after all checks and
// allocations of R objects; nothing inside a region calls R or lets an exception escape.
// Failures inside a region (a private buffer that could not be allocated) are recorded in a
// RegionStatus and raised as ordinary C++ exceptions on the calling thread after the region.
//
// Interrupts: long loops call checkpoint() between blocks of work. On R's thread it asks the
// host, at most every kPollInterval, whether the user wants to stop (the frame installs that
// probe); every thread reads the resulting stop flag and skips its remaining blocks. After the
// region, on R's thread, throw_if_stopped() unwinds the routine with Interrupted and the entry
// raises R's interrupt once all C++ frames (and so all buffers) are gone.
#pragma once
#ifdef _OPENMP
#include <omp.h>
#endif

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "common/huge_pages.h"
#include "common/out_of_memory.h"

namespace kavrino {

#ifdef _OPENMP
inline int thread_index() { return omp_get_thread_num(); }
#else
inline int thread_index() { return 0; }
#endif

// ---- The host process, as the frame reports it.

struct HostProbes {
  // True when this process is a forked child (whenever the fork happened).
  bool (*forked_child)() = nullptr;
  // R's thread only: true when the user asked to stop the running call.
  bool (*stop_wanted)() = nullptr;
};

// Called once when the library is loaded, on R's thread.
void install_host_probes(const HostProbes& probes);

// True in a forked child: GCC's OpenMP runtime hangs there when its thread pool was in use
// before the fork, so children run every loop on R's thread.
bool in_forked_child();

// ---- Team sizes.

// The thread count the user set (OpenMP's), capped so that an absurd setting cannot abort the
// process while starting a team, and 1 in a forked child.
int requested_team_size();

// Number of threads a region should request: the requested count, reduced to the processors
// other processes leave free (sampled from the system every 50 ms), at least 1.
int team_size();

// Threads worth starting for `work` independent items when one thread should get at least
// `min_per_thread` of them; always in [1, team_size()].
int team_size_for(int64_t work, int64_t min_per_thread);

// The same from the requested count alone, for loops whose bits depend on the number of
// threads (private grids added in thread order): their result must not follow the load.
int fixed_team_size_for(int64_t work, int64_t min_per_thread);

// ---- Interrupts.

// Thrown on R's thread when a call stops early because the user interrupted it. Not derived
// from std::exception so that no handler for ordinary failures takes it.
struct Interrupted {};

namespace detail {
extern std::atomic<bool> stop_flag;
bool poll_host() noexcept;  // R's thread: rate-limited question to the host

// Each thread of the pool records its system thread id the first time it works in a region,
// so that measuring the load reads the states of these threads alone (see team_size).
void record_worker() noexcept;
inline void note_worker() noexcept {
  thread_local bool noted = false;
  if (noted) return;
  noted = true;
  if (thread_index() > 0) record_worker();
}
}  // namespace detail

// Forgets an earlier stop; the entry calls it as every call begins.
void reset_stop() noexcept;

// Any thread, between blocks of work: true when the running call should stop. On R's thread
// this is also where the user's request is noticed.
inline bool checkpoint() noexcept {
  if (detail::stop_flag.load(std::memory_order_relaxed)) return true;
  if (thread_index() == 0) return detail::poll_host();
  return false;
}

// R's thread, outside regions: throws Interrupted when the call was asked to stop.
void throw_if_stopped();

// ---- Region status.

class RegionStatus {
 public:
  // Records that `bytes` of `what` (a string literal) could not be allocated; the first
  // failure names the buffer in the error raised after the region.
  void fail_allocation(const char* what = nullptr, double bytes = 0) noexcept {
    const char* none = nullptr;
    if (what != nullptr && failed_what_.compare_exchange_strong(none, what))
      failed_bytes_.store(bytes, std::memory_order_relaxed);
    alloc_failed_.store(true, std::memory_order_relaxed);
  }
  void fail_allocation(const std::bad_alloc& failure) noexcept {
    if (auto* known = dynamic_cast<const OutOfMemory*>(&failure)) {
      fail_allocation(known->buffer(), known->bytes());
    } else {
      fail_allocation();
    }
  }
  void fail_internal() noexcept { other_failed_.store(true, std::memory_order_relaxed); }
  bool failed() const noexcept {
    return alloc_failed_.load(std::memory_order_relaxed) ||
           other_failed_.load(std::memory_order_relaxed);
  }
  // True when a thread should skip its remaining work: a failure, or a stop request.
  bool abandoned() const noexcept { return failed() || checkpoint(); }
  // Called on the calling thread once the region has ended: raises a recorded failure, then
  // a stop request.
  void raise_if_failed() const;

 private:
  std::atomic<bool> alloc_failed_{false};
  std::atomic<bool> other_failed_{false};
  std::atomic<const char*> failed_what_{nullptr};
  std::atomic<double> failed_bytes_{0};
};

// Runs body(thread, thread_count, status) on a team of `threads` threads (on R's thread alone
// when threads <= 1, without starting a region). The body must not throw; should it do so
// anyway the exception is caught at the region's edge and recorded. Bodies with long loops call
// status.abandoned() between blocks.
template <class Body>
void run_region(int threads, Body&& body) {
  RegionStatus status;
  auto guarded = [&](int t, int T) {
    try {
      body(t, T, status);
    } catch (const Interrupted&) {
      // The stop flag is set; the stop is raised after the region.
    } catch (const std::bad_alloc& failure) {
      status.fail_allocation(failure);
    } catch (...) {
      status.fail_internal();
    }
  };
  if (threads <= 1) {
    guarded(0, 1);
  } else {
#pragma omp parallel num_threads(threads)
    {
      detail::note_worker();
#ifdef _OPENMP
      guarded(omp_get_thread_num(), omp_get_num_threads());
#else
      guarded(0, 1);
#endif
    }
  }
  status.raise_if_failed();
}

// Inside a run_region body: items [0, n) shared among the T threads of the team, handed out
// one at a time (a plain loop when the body runs alone), ending at the team's barrier. Every
// thread of the team must call it. An item that throws is recorded in `status`; after a
// failure or a stop request the remaining items are skipped.
template <class Fn>
void region_for(int64_t n, int T, RegionStatus& status, Fn&& fn) {
  auto item = [&](int64_t i) {
    if (status.abandoned()) return;
    try {
      fn(i);
    } catch (const Interrupted&) {
      // The stop flag is set; the stop is raised after the region.
    } catch (const std::bad_alloc& failure) {
      status.fail_allocation(failure);
    } catch (...) {
      status.fail_internal();
    }
  };
  if (T <= 1) {
    for (int64_t i = 0; i < n; ++i) item(i);
    return;
  }
#pragma omp for schedule(dynamic, 1)
  for (int64_t i = 0; i < n; ++i) item(i);
}

// Runs body(i) for every i in [0, n) on `threads` threads. Items are handed out one at a time
// as threads become free, so a thread the system delays holds up at most one item, and R's
// thread keeps checking for interrupts until the last item has been taken. Items must write
// disjoint outputs (or per-item buffers) so that the result never depends on which thread ran
// an item; a stop request skips the items not yet started.
template <class Body>
void parallel_for(int64_t n, int threads, Body&& body) {
  RegionStatus status;
  auto item = [&](int64_t i) {
    if (status.abandoned()) return;
    try {
      body(i);
    } catch (const Interrupted&) {
      // The stop flag is set; the stop is raised after the region.
    } catch (const std::bad_alloc& failure) {
      status.fail_allocation(failure);
    } catch (...) {
      status.fail_internal();
    }
  };
  if (threads <= 1 || n <= 1) {
    for (int64_t i = 0; i < n; ++i) item(i);
  } else {
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t i = 0; i < n; ++i) {
      detail::note_worker();
      item(i);
    }
  }
  status.raise_if_failed();
}

// Touches every page of a large fresh buffer, in order, shared by the team and interruptibly.
// On virtual machines a page fault costs milliseconds; taken here they do not stall the
// scattered writes of a transform one at a time, where no thread could answer a stop request.
// The buffer's contents are unspecified afterwards, as before.
inline void prefault(void* data, std::size_t bytes) {
  constexpr std::size_t kMinBytes = std::size_t(64) << 20, kChunk = std::size_t(8) << 20;
  constexpr std::size_t kPage = 4096;
  if (bytes < kMinBytes) return;
  volatile char* base = static_cast<volatile char*>(data);
  const int64_t chunks = static_cast<int64_t>((bytes + kChunk - 1) / kChunk);
  parallel_for(chunks, team_size(), [&](int64_t c) {
    const std::size_t begin = static_cast<std::size_t>(c) * kChunk;
    const std::size_t end = begin + kChunk < bytes ? begin + kChunk : bytes;
    for (std::size_t at = begin; at < end; at += kPage) base[at] = 0;
  });
}

// An uninitialised work array of n trivial values for the caller to fill; large ones get huge
// pages (see allocate_work) and are faulted in by the team (see prefault). R's thread; throws
// OutOfMemory naming `what`.
template <class T>
std::unique_ptr<T[], WorkFree> fresh_array(int64_t n, const char* what) {
  static_assert(std::is_trivial_v<T>, "work arrays hold trivial values");
  const double bytes = static_cast<double>(n) * sizeof(T);
  const std::size_t count = static_cast<std::size_t>(n > 0 ? n : 1);
  WorkFree release;
  void* data = n > 0 && static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)
                   ? nullptr
                   : allocate_work(count * sizeof(T), false, &release);
  if (data == nullptr) throw OutOfMemory(what, bytes);
  std::unique_ptr<T[], WorkFree> a(static_cast<T*>(data), release);
  if (n > 0) prefault(a.get(), count * sizeof(T));
  return a;
}

// Static block of [0, n) owned by part t of T: the split OpenMP's static schedule makes.
inline void static_block(int64_t n, int t, int T, int64_t* begin, int64_t* end) {
  const int64_t q = n / T, r = n % T;
  *begin = t < r ? t * (q + 1) : t * q + r;
  *end = *begin + (t < r ? q + 1 : q);
}

}  // namespace kavrino
