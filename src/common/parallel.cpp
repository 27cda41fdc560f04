#include "common/parallel.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace kavrino {

namespace {

HostProbes host;

// Set in the child of a fork made after the library was loaded; the host probe covers forks
// made before (the library first loaded inside the child).
std::atomic<bool> forked_after_load{false};
pid_t pid_at_load = 0;

void mark_forked_child() { forked_after_load.store(true, std::memory_order_relaxed); }

// How often R's thread asks the host about interrupts while a call runs.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
std::chrono::steady_clock::time_point next_poll;

}  // namespace

namespace detail {

std::atomic<bool> stop_flag{false};

bool poll_host() noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll) return false;
  next_poll = now + kPollInterval;
  if (host.stop_wanted != nullptr && host.stop_wanted()) {
    stop_flag.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

}  // namespace detail

void install_host_probes(const HostProbes& probes) {
  static bool atfork_registered = false;
  host = probes;
  pid_at_load = getpid();
  if (!atfork_registered) {
    pthread_atfork(nullptr, nullptr, &mark_forked_child);
    atfork_registered = true;
  }
}

bool in_forked_child() {
  return forked_after_load.load(std::memory_order_relaxed) || getpid() != pid_at_load ||
         (host.forked_child != nullptr && host.forked_child());
}

int team_size() {
  if (in_forked_child()) return 1;
#ifdef _OPENMP
  // Counts above the processor count are honoured up to a ceiling: GCC's runtime exits the
  // process when it cannot allocate the team for a count such as 2e9.
  const int ceiling = std::max(256, 4 * omp_get_num_procs());
  return std::max(1, std::min(omp_get_max_threads(), ceiling));
#else
  return 1;
#endif
}

int team_size_for(int64_t work, int64_t min_per_thread) {
  const int64_t useful = std::max<int64_t>(1, work / std::max<int64_t>(1, min_per_thread));
  return static_cast<int>(std::min<int64_t>(team_size(), useful));
}

void reset_stop() noexcept {
  detail::stop_flag.store(false, std::memory_order_relaxed);
  // Calls shorter than one interval never ask the host.
  next_poll = std::chrono::steady_clock::now() + kPollInterval;
}

void throw_if_stopped() {
  if (detail::stop_flag.load(std::memory_order_relaxed)) throw Interrupted();
}

void RegionStatus::raise_if_failed() const {
  if (alloc_failed_.load(std::memory_order_relaxed)) {
    const char* what = failed_what_.load(std::memory_order_relaxed);
    if (what != nullptr) throw OutOfMemory(what, failed_bytes_.load(std::memory_order_relaxed));
    throw std::bad_alloc();
  }
  if (other_failed_.load(std::memory_order_relaxed))
    throw std::runtime_error("internal error: a parallel task failed");
  throw_if_stopped();
}

}  // namespace kavrino
