// Size arithmetic in 64 bits with overflow detection; no R headers.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace kavrino {

// Largest element count of a std::vector<std::complex<double>> (PTRDIFF_MAX / 16 + 1).
constexpr int64_t kComplexBufferLimit = int64_t(1) << 59;

// out = a * b for non-negative operands; false when the product overflows int64.
inline bool checked_mul(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Product of n extents; false on overflow (a negative extent yields a negative product).
inline bool checked_product(const int* extents, int n, int64_t* out) {
  int64_t p = 1;
  for (int i = 0; i < n; ++i)
    if (!checked_mul(p, extents[i], &p)) return false;
  *out = p;
  return true;
}

// Product of the factors; false when it overflows int64.
inline bool checked_product(std::initializer_list<int64_t> factors, int64_t* out) {
  int64_t p = 1;
  for (int64_t f : factors)
    if (!checked_mul(p, f, &p)) return false;
  *out = p;
  return true;
}

}  // namespace kavrino
