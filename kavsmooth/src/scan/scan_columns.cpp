// rcpp_scan_columns: the extremes, sums and first non-finite rows of a point matrix's columns
// in one parallel pass that reads R's vector in place.
#include "scan/workers.h"

#include <vector>

#include "common/parallel.h"
#include "scan/column_scan.h"

namespace {
// Rows per block: large enough that a block costs far more than handing it out, small enough
// that R's thread answers an interrupt between blocks within milliseconds.
constexpr int64_t kBlockRows = 1 << 16;
}  // namespace

Rcpp::NumericMatrix rcpp_scan_columns(SEXP x, int columns) {
  if (TYPEOF(x) != REALSXP) Rcpp::stop("x must be a double vector or matrix");
  if (columns < 1) Rcpp::stop("columns must be at least 1");
  const int64_t length = Rf_xlength(x);
  if (length % columns != 0)
    Rcpp::stop("x holds %d values, not a whole number of rows for %d columns",
               static_cast<long long>(length), columns);
  const int64_t rows = length / columns;
  const double* data = REAL(x);
  const int64_t blocks_per_column = rows == 0 ? 0 : (rows + kBlockRows - 1) / kBlockRows;
  const int64_t blocks = blocks_per_column * columns;
  std::vector<kavsmooth::ColumnSummary> parts(static_cast<std::size_t>(blocks));
  kavrino::parallel_for(blocks, kavrino::team_size_for(rows * columns, kBlockRows),
                        [&](int64_t b) {
                          const int64_t j = b / blocks_per_column;
                          const int64_t begin = (b % blocks_per_column) * kBlockRows;
                          const int64_t end = begin + kBlockRows < rows ? begin + kBlockRows
                                                                        : rows;
                          parts[b] = kavsmooth::scan_rows(data + j * rows, begin, end);
                        });
  Rcpp::NumericMatrix out(4, columns);
  for (int j = 0; j < columns; ++j) {
    kavsmooth::ColumnSummary column;
    for (int64_t b = 0; b < blocks_per_column; ++b)
      kavsmooth::merge_summary(column, parts[j * blocks_per_column + b]);
    out(0, j) = column.lower;
    out(1, j) = column.upper;
    out(2, j) = column.sum;
    out(3, j) = static_cast<double>(column.first_bad + 1);
  }
  return out;
}
