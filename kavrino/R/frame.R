#' Thread count of kavrino's parallel loops
#'
#' `get_num_threads()` returns the number of threads the next parallel loop
#' requests (OpenMP's setting, from `OMP_NUM_THREADS` or the processor count
#' until it is set). `set_num_threads(n)` changes it; counts above the
#' processor count are kept. A single parallel loop never starts more than
#' `max(256, 4 * <processors>)` threads, and in a process forked after kavrino
#' was loaded (for example by `parallel::mclapply`) loops run on one thread.
#'
#' @param n Number of threads: one whole number from 1 to 2147483647 (`NA`,
#'   fractions, zero and negative numbers are refused).
#' @return `get_num_threads()`: an integer. `set_num_threads()`: `NULL`, invisibly.
#' @examples
#' old <- get_num_threads()
#' set_num_threads(1)
#' get_num_threads()
#' set_num_threads(old)
#' @export
get_num_threads <- function() .Call(`_kavrino_rcpp_get_num_threads`)

#' @rdname get_num_threads
#' @export
set_num_threads <- function(n) {
  n <- check_count(n, min = 1)
  invisible(.Call(`_kavrino_rcpp_set_num_threads`, n))
}

#' Capability report
#'
#' A list describing the loaded library: `version`, the `rcpp_version` and
#' `armadillo_version` it was built against, `openmp_enabled`, the current
#' `num_threads` and the fixed `capabilities` labels.
#'
#' @return A named list of six elements.
#' @examples
#' str(kavrino_info())
#' @export
kavrino_info <- function() .Call(`_kavrino_rcpp_info`)
