#include "common/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

namespace kavrino {

namespace {

// Set in the child of a fork; inherited by grandchildren through the copied memory.
std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

void install_fork_guard() {
  static bool installed = false;
  if (!installed) {
    pthread_atfork(nullptr, nullptr, &mark_forked_child);
    installed = true;
  }
}

int team_size() {
  if (in_forked_child()) return 1;
  // Counts above the processor count are honoured up to a ceiling: GCC's runtime exits the
  // process when it cannot allocate the team for a count such as 2e9.
  const int ceiling = std::max(256, 4 * omp_get_num_procs());
  return std::max(1, std::min(omp_get_max_threads(), ceiling));
}

int team_size_for(int64_t work, int64_t min_per_thread) {
  const int64_t useful = std::max<int64_t>(1, work / std::max<int64_t>(1, min_per_thread));
  return static_cast<int>(std::min<int64_t>(team_size(), useful));
}

void RegionStatus::raise_if_failed() const {
  if (alloc_failed_.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (other_failed_.load(std::memory_order_relaxed))
    throw std::runtime_error("internal error: a parallel task failed");
}

}  // namespace kavrino
