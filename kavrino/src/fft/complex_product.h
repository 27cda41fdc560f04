// The complex product of the spectral routines: the plain formula, with C's Annex G recovery of
// infinities when both parts of the formula come out NaN. Written out rather than left to
// std::complex so that it holds whatever floating-point flags the library is built with.
#pragma once
#include <cmath>
#include <complex>

namespace kavrino::fft {

namespace detail {

inline double box_inf(double v) { return std::copysign(std::isinf(v) ? 1.0 : 0.0, v); }
inline double nan_to_zero(double v) { return std::isnan(v) ? std::copysign(0.0, v) : v; }

// (a + bi)(c + di) when a*c - b*d and a*d + b*c are both NaN.
[[gnu::noinline]] inline std::complex<double> recover_product(double a, double b, double c,
                                                              double d) {
  const double ac = a * c, bd = b * d, ad = a * d, bc = b * c;
  bool recalc = false;
  if (std::isinf(a) || std::isinf(b)) {
    a = box_inf(a);
    b = box_inf(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (std::isinf(c) || std::isinf(d)) {
    c = box_inf(c);
    d = box_inf(d);
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    recalc = true;
  }
  if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (!recalc) return {ac - bd, ad + bc};
  return {HUGE_VAL * (a * c - b * d), HUGE_VAL * (a * d + b * c)};
}

}  // namespace detail

inline std::complex<double> multiply(std::complex<double> x, std::complex<double> y) {
  const double a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  const double re = a * c - b * d, im = a * d + b * c;
  if (std::isnan(re) && std::isnan(im)) [[unlikely]]
    return detail::recover_product(a, b, c, d);
  return {re, im};
}

// out[i] = x[i] * y[i] for i < n.
inline void multiply_cells(const std::complex<double>* x, const std::complex<double>* y,
                           std::complex<double>* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = multiply(x[i], y[i]);
}

}  // namespace kavrino::fft
