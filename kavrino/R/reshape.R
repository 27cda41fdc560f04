#' Permute the axes of an array
#'
#' Output axis `k` is input axis `perm[k]`, as in [base::aperm()], for real
#' (`aperm_nd()`) and complex (`aperm_nd_complex()`) arrays. The copy is done
#' in parallel, in cache-sized tiles.
#'
#' @param x Numeric (or complex) array, column-major with extents `dims`.
#' @param perm Integer permutation of `seq_along(dims)`, 1-based.
#' @param dims Integer extents of `x`; by default `dim(x)`, or `length(x)`
#'   for a plain vector. Elements of `x` beyond `prod(dims)` are ignored.
#' @return An array with `dim` `dims[perm]` and no other attributes.
#' @examples
#' x <- array(1:24, c(2, 3, 4))
#' identical(aperm_nd(x, c(3, 1, 2)), aperm(x * 1, c(3, 1, 2)))
#' aperm_nd_complex(matrix(complex(real = 1:6, imaginary = 6:1), 2), 2:1)
#' @export
aperm_nd <- function(x, perm, dims = NULL) {
  if (is.null(dims)) dims <- array_extents(x)
  check_whole_numbers(perm, na_ok = TRUE)
  check_whole_numbers(dims, na_ok = TRUE)
  .Call(`_kavrino_rcpp_aperm`, x, dims, perm)
}

#' @rdname aperm_nd
#' @export
aperm_nd_complex <- function(x, perm, dims = NULL) {
  if (is.null(dims)) dims <- array_extents(x)
  check_whole_numbers(perm, na_ok = TRUE)
  check_whole_numbers(dims, na_ok = TRUE)
  .Call(`_kavrino_rcpp_aperm_complex`, x, dims, perm)
}

#' Extract a box-shaped block of an array
#'
#' Copies the block `starts[k]:ends[k]` on every axis `k` (1-based, both
#' inclusive) out of a numeric array, like `x[starts[1]:ends[1], ...,
#' drop = FALSE]`. An axis with `ends[k] == starts[k] - 1` gives an empty
#' result. The box must lie inside the array.
#'
#' @param x Numeric array, column-major with extents `dims`.
#' @param starts,ends Integer vectors, one entry per axis.
#' @param dims Integer extents of `x`; by default `dim(x)`, or `length(x)`
#'   for a plain vector.
#' @return A numeric array with `dim` `ends - starts + 1` (no axis dropped) and
#'   no other attributes.
#' @examples
#' x <- array(as.double(1:20), c(4, 5))
#' extract_subarray(x, c(2, 1), c(3, 5))
#' @export
extract_subarray <- function(x, starts, ends, dims = NULL) {
  if (is.null(dims)) dims <- array_extents(x)
  check_whole_numbers(starts, na_ok = TRUE)
  check_whole_numbers(ends, na_ok = TRUE)
  check_whole_numbers(dims, na_ok = TRUE)
  .Call(`_kavrino_rcpp_extract_subarray`, x, dims, starts, ends)
}
