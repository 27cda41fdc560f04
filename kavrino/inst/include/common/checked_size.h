// Sizes and extents: 64-bit arithmetic with overflow detection, and the checks every worker
// makes on extents, counts and buffer sizes, with one wording for each failure. No R headers:
// a refused argument is an ArgumentError, which the entry reports like any failed check.
#pragma once
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "common/argument_error.h"

namespace kavrino {

// Largest element count of a std::vector<std::complex<double>> (PTRDIFF_MAX / 16 + 1).
constexpr int64_t kComplexBufferLimit = int64_t(1) << 59;
// R's integer NA, as an int argument or an element of an integer vector arrives.
constexpr int kIntegerNA = INT_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// out = a * b; false when the product overflows int64.
inline bool checked_mul(int64_t a, int64_t b, int64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Product of n extents; false on overflow (a negative extent yields a negative product).
inline bool checked_product(const int* extents, int64_t n, int64_t* out) {
  int64_t p = 1;
  for (int64_t i = 0; i < n; ++i)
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

// The exact product of a few int-sized factors in decimal, for messages about sizes that need
// not fit 64 bits.
inline std::string product_text(std::initializer_list<int64_t> factors) {
  __int128 p = 1;
  for (int64_t f : factors) p *= f;
  const bool negative = p < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(p) : p;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  return negative ? "-" + digits : digits;
}

// ---- Buffers and results --------------------------------------------------------------------

// A work buffer that no std::vector could hold: the standard library's own words, so the error
// reads the same whether this check or the container refuses the size.
[[noreturn]] inline void throw_buffer_too_large() {
  throw std::length_error("cannot create std::vector larger than max_size()");
}

// Refuses a complex work buffer of `elements` values (negative counts included).
inline void require_complex_buffer(int64_t elements) {
  if (elements < 0 || elements >= kComplexBufferLimit) throw_buffer_too_large();
}

// The product of the factors as the size of a complex work buffer.
inline int64_t complex_buffer_size(std::initializer_list<int64_t> factors) {
  int64_t n;
  if (!checked_product(factors, &n)) throw_buffer_too_large();
  require_complex_buffer(n);
  return n;
}

// A result longer than R's longest vector (or whose length does not even fit 64 bits).
[[noreturn]] inline void throw_result_too_long() {
  throw std::length_error("result is too long for an R vector");
}

// The length of a result as the product of the factors; R's own limit is checked when the
// vector is created.
inline int64_t result_length(std::initializer_list<int64_t> factors) {
  int64_t n;
  if (!checked_product(factors, &n) || n < 0) throw_result_too_long();
  return n;
}

// ---- Extents and counts passed from R -------------------------------------------------------

enum class ExtentRule { non_negative, positive };

// Refuses an NA entry, or one below `minimum`, of the extent vector `name`; `requirement`
// states the rule:
//   "dims[2] is NA; extents must be non-negative"
//   "dims[2] = -3 is negative; extents must be non-negative"
//   "L[1] = 0; the number of frequencies must be at least 1"
inline void check_extents(const int* extents, int64_t n, const char* name, int minimum,
                          const char* requirement) {
  for (int64_t k = 0; k < n; ++k) {
    const int d = extents[k];
    if (d == kIntegerNA) refuse("%s[%lld] is NA; %s", name, (long long)(k + 1), requirement);
    if (d >= minimum) continue;
    if (minimum == 0)
      refuse("%s[%lld] = %d is negative; %s", name, (long long)(k + 1), d, requirement);
    refuse("%s[%lld] = %d; %s", name, (long long)(k + 1), d, requirement);
  }
}

// The two rules extents follow: an array may be empty, a grid has a node on every axis.
inline void check_extents(const int* extents, int64_t n, const char* name,
                          ExtentRule rule = ExtentRule::non_negative) {
  if (rule == ExtentRule::positive)
    check_extents(extents, n, name, 1, "grid extents must be at least 1");
  else
    check_extents(extents, n, name, 0, "extents must be non-negative");
}

// Refuses an NA or negative count `name`.
inline void check_count(int value, const char* name) {
  if (value == kIntegerNA) refuse("%s is NA; it must be a non-negative count", name);
  if (value < 0) refuse("%s = %d is negative; it must be a non-negative count", name, value);
}

// The number of elements n extents describe; refuses a product beyond 64 bits, which no vector
// can match. Negative extents give a product that matches no length either.
inline int64_t extent_product(const int* extents, int64_t n, const char* name) {
  int64_t total;
  if (!checked_product(extents, n, &total))
    refuse("%s describe more elements than a vector can hold", name);
  return total;
}

// The extents `dims` of an array x of x_length elements, for routines that need at least one
// axis and read the first prod(dims) elements of x; returns the element count.
inline int64_t check_array_extents(const int* dims, int64_t n, int64_t x_length) {
  if (n == 0) refuse("dims must have at least one entry");
  check_extents(dims, n, "dims");
  const int64_t total = extent_product(dims, n, "dims");
  if (x_length < total)
    refuse("x has %lld elements but dims describe %lld", (long long)x_length, (long long)total);
  return total;
}

// Refuses a size beyond the 32-bit range of a routine's interface:
//   "x has 3000000000 values; at most 2147483647 are supported"
inline void check_int32_size(int64_t size, const char* what) {
  if (size > kInt32Max)
    refuse("%s has %lld values; at most 2147483647 are supported", what, (long long)size);
}

}  // namespace kavrino
