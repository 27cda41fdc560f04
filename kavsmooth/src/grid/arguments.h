// Checks of the arguments the gridding workers share, on R's thread, each refusal naming the
// argument: the points (read in place, never copied), small per-axis vectors, extents.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grid/points.h"

namespace kavsmooth {

// x (a double vector, or an n x d double matrix with 1 <= d <= 3), weights and y (NULL, or
// double vectors of n values).
Points read_points(SEXP x, SEXP weights, SEXP y);

// A double (or integer) vector of one value per axis; with `positive` each must be positive
// and finite, else each finite.
std::vector<double> read_axis_values(SEXP v, const char* name, int d, bool positive);

// An integer (or whole double) vector of one extent per axis, each at least 1.
std::vector<int64_t> read_extents(SEXP v, const char* name, int d);

// One whole number from `minimum` to `maximum`.
int read_count(SEXP v, const char* name, int minimum, int maximum);

// One positive finite number.
double read_positive(SEXP v, const char* name);

// Refuses point i (from 0), the first with a value that is not finite; `node_overflow(j)`
// tells whether axis j's coordinate is finite but too far from the grid for its spacing.
[[noreturn]] void refuse_point(SEXP x, const Points& points, int64_t i,
                               const std::vector<bool>& node_overflow);

// The total byte size of a result of `values` doubles given as a product; throws OutOfMemory
// naming `what` when no vector can hold it.
int64_t result_values(std::initializer_list<int64_t> factors, const char* what);

// A number in a message: NA, NaN, Inf, -Inf or its shortest exact digits.
std::string number_text(double v);

// Attribute "dropped" of a result.
void set_dropped(SEXP result, int64_t dropped);

}  // namespace kavsmooth
