// Transparent huge pages for large fresh buffers. Where the kernel offers them on request
// (THP "madvise" mode), asking before the first write replaces one page fault per 4 KiB by one
// per 2 MiB; on virtual machines with costly faults that is most of the cost of filling a fresh
// result. The advice changes no values and failures are ignored.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kavrino {

inline void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace kavrino
