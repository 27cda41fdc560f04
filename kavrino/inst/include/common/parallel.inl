#include "common/parallel.h"

#include <pthread.h>
#ifdef __linux__
#include <dirent.h>
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kavrino {

namespace {

HostProbes host;

// Set in the child of a fork made after the library was loaded; the host probe covers forks
// made before (the library first loaded inside the child).
std::atomic<bool> forked_after_load{false};
pid_t pid_at_load = 0;

void mark_forked_child() { forked_after_load.store(true, std::memory_order_relaxed); }

// The pool's threads, as they recorded themselves (detail::record_worker).
constexpr int kRecordedWorkers = 256;
std::atomic<long> worker_tid[kRecordedWorkers];
std::atomic<int> workers_recorded{0};

// How often R's thread asks the host about interrupts while a call runs.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
std::chrono::steady_clock::time_point next_poll;

}  // namespace

namespace detail {

std::atomic<bool> stop_flag{false};

void record_worker() noexcept {
#ifdef __linux__
  const int slot = workers_recorded.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kRecordedWorkers)
    worker_tid[slot].store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
}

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

int requested_team_size() {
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

namespace {

#ifdef __linux__
// Threads of the whole system that are running or ready to run: the first count of the
// fourth field of /proc/loadavg ("running/existing"), the kernel's current figure (the
// same one /proc/stat gives, which costs more to read: it assembles every processor's times).
int system_running() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return -1;
  int running = -1;
  if (std::fscanf(f, "%*s %*s %*s %d/", &running) != 1) running = -1;
  std::fclose(f);
  return running;
}

// 1 when the thread `task` (a name under /proc/self/task) is running or ready to run, 0 when
// not, -1 when it is gone.
int task_running(const char* task) {
  char path[320], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", task);
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  const std::size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  // The state follows the parenthesised command name.
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'R' ? 1 : 0;
}

// Threads of this process that are running or ready to run, counting the calling thread (R's,
// which is running) without a look and reading only the pool's threads: a scan of every task
// costs several times more, and an isolated short call pays it whole. Past the record's
// capacity every task is read.
int own_running() {
  const int recorded = workers_recorded.load(std::memory_order_acquire);
  char task[32];
  if (recorded <= kRecordedWorkers) {
    int running = 1;
    for (int i = 0; i < recorded; ++i) {
      const long tid = worker_tid[i].load(std::memory_order_relaxed);
      if (tid <= 0) continue;  // claimed, not yet written
      std::snprintf(task, sizeof task, "%ld", tid);
      running += std::max(0, task_running(task));
    }
    return running;
  }
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int running = 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') running += std::max(0, task_running(entry->d_name));
  closedir(dir);
  return running;
}
#endif

// Processors that other processes leave to this one, smoothed over the last ~100 ms. A
// thread that another process keeps busy holds up every barrier of a region, so on a loaded
// machine a smaller team finishes sooner (and leaves the others their share).
int free_processors(int processors) {
#ifdef __linux__
  static std::chrono::steady_clock::time_point next_sample;
  static bool sampled = false;
  static double smoothed = 0;
  const auto now = std::chrono::steady_clock::now();
  if (now >= next_sample) {
    next_sample = now + std::chrono::milliseconds(50);
    const int all = system_running(), own = own_running();
    if (all >= 0 && own >= 0) {
      const double free = std::max(0, processors - std::max(0, all - own));
      smoothed = sampled ? 0.5 * smoothed + 0.5 * free : free;
      sampled = true;
    }
  }
  if (!sampled) return processors;
  return std::max(1, static_cast<int>(smoothed + 0.5));
#else
  return processors;
#endif
}

}  // namespace

int team_size() {
  const int requested = requested_team_size();
  if (requested <= 1) return requested;
#ifdef _OPENMP
  // A count above the processor count is the user's explicit choice and stays as it is.
  const int processors = omp_get_num_procs();
  if (requested > processors) return requested;
  return std::min(requested, free_processors(processors));
#else
  return 1;
#endif
}

int team_size_for(int64_t work, int64_t min_per_thread) {
  const int64_t useful = std::max<int64_t>(1, work / std::max<int64_t>(1, min_per_thread));
  return static_cast<int>(std::min<int64_t>(team_size(), useful));
}

int fixed_team_size_for(int64_t work, int64_t min_per_thread) {
  const int64_t useful = std::max<int64_t>(1, work / std::max<int64_t>(1, min_per_thread));
  return static_cast<int>(std::min<int64_t>(requested_team_size(), useful));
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
