/*
 * Turns the R arguments of the gridding workers into plain C++ values, or stops with a message
 * that names the argument and its position. Points stay in R's memory and are passed on as raw
 * pointers, while small vectors go through numbers_of, which settles type and length before each
 * reader applies its own range test. read_points has to come first, because the number of axes it
 * finds is the length the per-axis readers demand. After the computation, refuse_point turns a
 * reported point index into a message, and set_dropped attaches the count of dropped points to the
 * result.
 */
#include "grid/arguments.h"

#include <cmath>
#include <string>

#include "common/argument_error.h"
#include "common/checked_size.h"
#include "common/huge_pages.h"
#include "common/out_of_memory.h"
#include "frame/r_objects.h"

namespace kavsmooth {
namespace {

using kavrino::refuse;

// Results from this size on are probed before R allocates them.
constexpr double kProbeBytes = 1 << 30;

// "a character vector", "a list", "NULL": what a refused argument is.
std::string kind_of(SEXP v) {
  switch (TYPEOF(v)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "a logical vector";
    case INTSXP: return "an integer vector";
    case REALSXP: return "a double vector";
    case CPLXSXP: return "a complex vector";
    case STRSXP: return "a character vector";
    case VECSXP: return "a list";
    default: return std::string("an object of type ") + Rf_type2char(TYPEOF(v));
  }
}

// The dim attribute of v when it has one of two entries matching its length: rows and columns.
bool matrix_shape(SEXP v, const char* name, int64_t* rows, int64_t* cols) {
  // Without a dim attribute the outputs stay untouched, so the caller's own values for a plain
  // vector remain in force.
  SEXP dim = Rf_getAttrib(v, R_DimSymbol);
  if (dim == R_NilValue) return false;
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2)
    refuse("%s must be a vector or a matrix, not an array with %lld dimensions", name,
           (long long)Rf_xlength(dim));
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
  // Both factors are already 64-bit here, so two int extents cannot overflow the product.
  if (*rows * *cols != Rf_xlength(v))
    refuse("%s is a damaged matrix: its dim says %lld x %lld but it holds %lld values", name,
           (long long)*rows, (long long)*cols, (long long)Rf_xlength(v));
  return true;
}

// Returns a pointer into v's own storage, so v must stay alive as long as the pointer is used.
// NULL gives nullptr, which later code tests to see whether the column exists.
const double* read_column(SEXP v, const char* name, int64_t n) {
  if (v == R_NilValue) return nullptr;
  if (TYPEOF(v) != REALSXP)
    refuse("%s must be NULL or a double vector with one value per point, not %s", name,
           kind_of(v).c_str());
  if (Rf_xlength(v) != n)
    refuse("%s has %lld values but x has %lld points", name, (long long)Rf_xlength(v),
           (long long)n);
  return REAL(v);
}

// A small numeric vector as doubles, refusing other types.
std::vector<double> numbers_of(SEXP v, const char* name, int64_t length, const char* what) {
  // Type and length are settled before any element is read, so the loop below stays inside v.
  if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || Rf_xlength(v) != length)
    refuse("%s must be a numeric vector of length %lld (%s), not %s of length %lld", name,
           (long long)length, what, kind_of(v).c_str(), (long long)Rf_xlength(v));
  std::vector<double> out(length);
  for (int64_t k = 0; k < length; ++k) {
    // R stores an integer NA as the smallest int. A plain conversion would give -2147483648, a
    // finite number that passes a finiteness test and reads wrongly in a message, so it becomes a
    // double NA.
    if (TYPEOF(v) == INTSXP) {
      const int value = INTEGER(v)[k];
      out[k] = value == NA_INTEGER ? NA_REAL : value;
    } else {
      out[k] = REAL(v)[k];
    }
  }
  return out;
}

}  // namespace

std::string number_text(double v) {
  // NA is itself a NaN with a special payload, so it has to be tested before isnan or it would
  // print as NaN.
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", v);
  return text;
}

// The returned Points borrows the storage of x, weights and y, so all three must outlive it.
// Integer input is refused rather than converted, since a conversion would need a copy.
Points read_points(SEXP x, SEXP weights, SEXP y) {
  if (TYPEOF(x) != REALSXP)
    refuse("x must be a double vector or a double matrix with one column per axis, not %s",
           kind_of(x).c_str());
  Points p;
  p.x = REAL(x);
  // Starting values for a plain vector: 10 numbers are 10 points on one axis. A 10 x 2 matrix
  // replaces them with 10 rows and 2 columns.
  int64_t rows = Rf_xlength(x), cols = 1;
  matrix_shape(x, "x", &rows, &cols);
  if (cols < 1) refuse("x must have at least one column");
  // Fixed arrays of kMaxAxes entries hold the per-axis data later on, so this bound also keeps
  // their indices in range.
  if (cols > kMaxAxes)
    refuse("x has %lld columns; at most %d axes are supported", (long long)cols, kMaxAxes);
  p.n = rows;
  p.d = static_cast<int>(cols);
  p.weights = read_column(weights, "weights", p.n);
  p.y = read_column(y, "y", p.n);
  return p;
}

std::vector<double> read_axis_values(SEXP v, const char* name, int d, bool positive) {
  std::vector<double> out = numbers_of(v, name, d, "one value per axis");
  for (int j = 0; j < d; ++j) {
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused too.
    if (positive && !(out[j] > 0 && std::isfinite(out[j])))
      refuse("%s[%d] = %s; it must be positive and finite", name, j + 1,
             number_text(out[j]).c_str());
    if (!std::isfinite(out[j]))
      refuse("%s[%d] = %s; it must be finite", name, j + 1, number_text(out[j]).c_str());
  }
  return out;
}

std::vector<int64_t> read_extents(SEXP v, const char* name, int d) {
  const std::vector<double> values = numbers_of(v, name, d, "one extent per axis");
  std::vector<int64_t> out(d);
  for (int j = 0; j < d; ++j) {
    const double e = values[j];
    // NaN fails the first comparison, and 2.5 fails the floor test. What passes is a whole number
    // within int range, so the cast below is exact.
    if (!(e >= 1 && e <= kavrino::kInt32Max && e == std::floor(e)))
      refuse("%s[%d] = %s; it must be a whole number of nodes from 1 to 2147483647", name,
             j + 1, number_text(e).c_str());
    out[j] = static_cast<int64_t>(e);
  }
  return out;
}

int read_count(SEXP v, const char* name, int minimum, int maximum) {
  // Passing length 1 makes numbers_of refuse an empty or longer vector, so element 0 exists.
  const double value = numbers_of(v, name, 1, "one whole number")[0];
  if (!(value >= minimum && value <= maximum && value == std::floor(value)))
    refuse("%s = %s; it must be a whole number from %d to %d", name, number_text(value).c_str(),
           minimum, maximum);
  return static_cast<int>(value);
}

double read_positive(SEXP v, const char* name) {
  const double value = numbers_of(v, name, 1, "one number")[0];
  if (!(value > 0 && std::isfinite(value)))
    refuse("%s = %s; it must be positive and finite", name, number_text(value).c_str());
  return value;
}

// Checks the point's values in a fixed order, coordinates by axis, then weight, then response, and
// throws at the first offender. Each path ends in an exception, as [[noreturn]] requires.
void refuse_point(SEXP x, const Points& p, int64_t i, const std::vector<bool>& node_overflow) {
  // The message follows the user's own indexing: x[5, 2] for a matrix, x[5] for a plain vector.
  const bool matrix = Rf_getAttrib(x, R_DimSymbol) != R_NilValue;
  for (int j = 0; j < p.d; ++j) {
    const double v = p.x[i + j * p.n];
    const std::string at = matrix ? "x[" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + "]"
                                  : "x[" + std::to_string(i + 1) + "]";
    if (!std::isfinite(v))
      refuse("%s = %s; coordinates must be finite", at.c_str(), number_text(v).c_str());
    // Has to follow the test above: an infinite coordinate also sets its overflow flag, and would
    // otherwise be blamed on the spacing.
    if (node_overflow[j])
      refuse("%s = %s lies too far from the grid for spacing[%d]: its node number is not finite",
             at.c_str(), number_text(v).c_str(), j + 1);
  }
  if (p.weights != nullptr && !std::isfinite(p.weights[i]))
    refuse("weights[%lld] = %s; weights must be finite", (long long)(i + 1),
           number_text(p.weights[i]).c_str());
  if (p.y != nullptr && !std::isfinite(p.y[i]))
    refuse("y[%lld] = %s; responses must be finite", (long long)(i + 1),
           number_text(p.y[i]).c_str());
  // Reached only when the caller reports a point in which none of the tests above finds a bad
  // value.
  throw std::logic_error("internal error in the gridding engine: point " + std::to_string(i + 1) +
                         " was reported but all its values are finite");
}

// Returns the number of doubles, not bytes: factors 200, 9 and 2 give 3600 values, taking 28800
// bytes. The byte size is kept as a double so that the error can still state it when the integer
// product does not fit.
int64_t result_values(std::initializer_list<int64_t> factors, const char* what) {
  double bytes = 8;
  for (int64_t f : factors) bytes *= static_cast<double>(f);
  int64_t values;
  if (!kavrino::checked_product(factors, &values) || values > R_XLEN_T_MAX)
    throw kavrino::OutOfMemory(what, bytes);
  // Large results are first asked of the system without touching them, so that a refusal
  // reads as the engine's other allocation failures do rather than as R's.
  if (bytes >= kProbeBytes) {
    // The probe is given back at once, so it shows only that the memory could be had at this
    // moment; the later allocation can still fail.
    kavrino::WorkFree release;
    void* probe = kavrino::allocate_work(static_cast<std::size_t>(bytes), false, &release);
    if (probe == nullptr) throw kavrino::OutOfMemory(what, bytes);
    release(static_cast<char*>(probe));
  }
  return values;
}

// The count is stored as a double because it may exceed R's integer range. Setting an attribute
// can raise an R error, which unwindProtect turns into a C++ exception so that destructors still
// run.
void set_dropped(SEXP result, int64_t dropped) {
  Rcpp::NumericVector value = kavrino::frame::new_vector<REALSXP>(1);
  value[0] = static_cast<double>(dropped);
  Rcpp::unwindProtect([result, &value] {
    Rf_setAttrib(result, Rf_install("dropped"), value);
    return R_NilValue;
  });
}

}  // namespace kavsmooth
