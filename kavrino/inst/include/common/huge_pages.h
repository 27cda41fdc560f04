// First-touch page faults dominate the time of routines that write a large fresh result (on
// virtual machines a 4 KiB fault can cost more than copying the page). Asking for transparent
// huge pages before the first write makes them 512 times fewer. No R headers.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kavrino {

// Advises the kernel to back the whole pages inside [data, data + bytes) with huge pages.
// Only worth it for large buffers that nothing has touched yet; a refusal changes nothing.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kMinBytes = std::size_t(4) << 20;
  constexpr uintptr_t kPage = 4096;
  if (bytes < kMinBytes) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Gives back what allocate_work gave: unmaps a mapped buffer (`mapped` bytes long), frees the
// others.
struct WorkFree {
  std::size_t mapped = 0;
  template <class T>
  void operator()(T* p) const noexcept {
    if (p == nullptr) return;
    if (mapped > 0) {
      munmap(static_cast<void*>(p), mapped);
    } else {
      std::free(static_cast<void*>(p));
    }
  }
};

// `bytes` of memory for a work buffer, 64-byte aligned and zeroed when `zeroed` is set;
// nullptr when the system has none, else *release is the deleter that gives it back. No
// exceptions, so it may be called inside a parallel region. Buffers of a huge page or more
// are mapped from the system directly, aligned to the huge page and a whole number of huge
// pages long (at most a huge page of rounding, less than their size), and advised: every page
// of them can then be a huge one. A block from malloc starts just past a page boundary, and
// the partial huge pages at its two ends fault 4 KiB at a time: on virtual machines, where a
// fault costs about 10 us, that is up to 5 ms a buffer. Mapped memory comes zeroed. Under
// AddressSanitizer every buffer comes from the allocator, whose bounds it checks.
inline void* allocate_work(std::size_t bytes, bool zeroed, WorkFree* release) {
  release->mapped = 0;
#if defined(MAP_ANONYMOUS) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
  if (bytes >= kHugePageBytes) {
    if (bytes > SIZE_MAX - 2 * kHugePageBytes) return nullptr;
    const std::size_t length = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    // One huge page more than needed; the slack before and after the aligned part goes back.
    void* raw = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t end = begin + length + kHugePageBytes;
    const uintptr_t aligned = (begin + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    if (aligned > begin) munmap(raw, aligned - begin);
    if (end > aligned + length)
      munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    release->mapped = length;
    return reinterpret_cast<void*>(aligned);
  }
#endif
  if (bytes == 0) bytes = 1;
  void* p = nullptr;
  if (posix_memalign(&p, 64, bytes) != 0) return nullptr;
  if (zeroed) std::memset(p, 0, bytes);
  return p;
}

}  // namespace kavrino
