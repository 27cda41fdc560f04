#' Smoothing data that do not fit in memory
#'
#' Gridding is linear in the points: the grids of disjoint chunks add up to
#' the grid of all the data. [smooth_density()] and [smooth_regression()]
#' therefore also take data in chunks. The grid and the bandwidths are fixed
#' first (given, or from summary passes that find the count, extremes, weight
#' sum, standard deviations and exact quartiles), then each chunk is gridded
#' and added: memory holds the grids and the chunk at hand, and the result
#' equals the in-memory one to rounding.
#'
#' Forms of `x`:
#' * a list of matrices or data frames (the chunks);
#' * a function returning the next chunk and `NULL` at the end; with a
#'   `reset` argument it can be read more than once (`f(reset = TRUE)` only
#'   rewinds: its value is ignored and the next `f()` returns the first
#'   chunk), otherwise `h` and `range` must be given;
#' * file paths: CSV or TSV (also `.gz`, `.bz2`, `.xz`) read with
#'   `data.table::fread` in blocks of `chunk_bytes` (default 64 MB, option
#'   `kavsmooth.chunk_bytes`), Parquet and Arrow IPC through the `arrow`
#'   package;
#' * a DBI connection with `table =`, or a dbplyr lazy table: the database
#'   bins the rows itself with one `GROUP BY` over grid cells and only the
#'   cells come back (`fit$cells`; `fit$binning` holds the cell size and the
#'   binning bound).
#'
#' `columns =` picks the coordinate columns; `y =` and `weights =` name
#' columns. When a `future` plan other than sequential is set
#' (`future::plan(future::multisession)`, a cluster, `future.batchtools`,
#' ...), the chunks are gridded on the workers and only the grids come back.
#' A progress bar follows the chunks in interactive sessions and Ctrl-C stops
#' between chunks. Chunks with other columns, missing or non-finite values, a
#' failing worker, or a database column of the wrong type stop the call with
#' an error naming the chunk (or table) and the column; empty chunks are
#' skipped.
#'
#' @name smooth_chunks
#' @examples
#' parts <- split(faithful, rep(1:3, length.out = nrow(faithful)))
#' fit <- smooth_density(unname(parts), h = c(0.2, 3))
#' fit
#' # The same from a function that hands out the chunks one by one.
#' chunk_reader <- function() {
#'   i <- 0
#'   function(reset = FALSE) {
#'     if (reset) {
#'       i <<- 0
#'       return(invisible(NULL))
#'     }
#'     i <<- i + 1
#'     if (i <= length(parts)) parts[[i]] else NULL
#'   }
#' }
#' smooth_density(chunk_reader(), h = c(0.2, 3))
NULL
