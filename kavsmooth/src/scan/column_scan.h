// One pass over the columns of a point matrix, as R stores it (column after column): per
// column the extremes of its finite values, the sum of its values and the row of its first
// missing or infinite value. Plain C++ on raw pointers; the worker splits the rows into
// blocks and merges the blocks' results in order, so the sums never depend on the threads.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

namespace kavsmooth {

struct ColumnSummary {
  double lower = std::numeric_limits<double>::infinity();
  double upper = -std::numeric_limits<double>::infinity();
  double sum = 0;
  int64_t first_bad = -1;  // row index from 0; -1 when every value is finite
};

// Rows [begin, end) of one column.
inline ColumnSummary scan_rows(const double* column, int64_t begin, int64_t end) {
  ColumnSummary out;
  double lower = out.lower, upper = out.upper, sum = 0;
  for (int64_t i = begin; i < end; ++i) {
    const double v = column[i];
    // No test per value: a NaN or an infinity shows in the sum, and then the slow loop below
    // finds it.
    lower = v < lower ? v : lower;
    upper = v > upper ? v : upper;
    sum += v;
  }
  if (!std::isfinite(sum) || !std::isfinite(lower) || !std::isfinite(upper)) {
    // Some value is missing or infinite (or the sum overflowed): find the first bad row and
    // redo the extremes over the finite values.
    lower = out.lower;
    upper = out.upper;
    sum = 0;
    for (int64_t i = begin; i < end; ++i) {
      const double v = column[i];
      if (!std::isfinite(v)) {
        if (out.first_bad < 0) out.first_bad = i;
        continue;
      }
      lower = v < lower ? v : lower;
      upper = v > upper ? v : upper;
      sum += v;
    }
  }
  out.lower = lower;
  out.upper = upper;
  out.sum = sum;
  return out;
}

// Folds the summary of a later block into an earlier one.
inline void merge_summary(ColumnSummary& into, const ColumnSummary& later) {
  if (later.lower < into.lower) into.lower = later.lower;
  if (later.upper > into.upper) into.upper = later.upper;
  into.sum += later.sum;
  if (into.first_bad < 0) into.first_bad = later.first_bad;
}

}  // namespace kavsmooth
