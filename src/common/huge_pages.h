// First-touch page faults dominate the time of routines that write a large fresh result (on
// virtual machines a 4 KiB fault can cost more than copying the page). Asking for transparent
// huge pages before the first write makes them 512 times fewer. No R headers.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace kavrino
