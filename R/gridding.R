#' Nearest-grid-point binning onto a periodic grid
#'
#' Adds the values carried by scattered points to the nearest node of a regular
#' periodic grid with `Mr[j]` nodes on axis `j` (spacing `2 * pi / Mr[j]`).
#' Coordinates are angles in radians, as `scale_knots()` produces; a coordinate
#' goes to `round(x / spacing)` with halves away from zero, modulo `Mr[j]`.
#' Every coordinate must be finite and every `Mr[j]` at least 1.
#'
#' @param knot Numeric matrix, one row per point and one column per axis.
#' @param y Matrix of values, one row per point and one column per value
#'   series: numeric for `nufft_binning()`, complex for
#'   `nufft_binning_complex()`.
#' @param Mr Integer vector of grid extents, one per column of `knot`.
#' @return A complex array with `dim` `c(Mr, ncol(y))`: one grid per column of
#'   `y`.
#' @examples
#' knot <- cbind(c(0, 0.1, 3), c(1, 1, 6))
#' g <- nufft_binning(knot, matrix(1, 3, 1), c(8L, 8L))
#' sum(Re(g))
#' @export
nufft_binning <- function(knot, y, Mr) {
  .Call(`_kavrino_rcpp_nufft_binning`, knot, y, Mr)
}

#' @rdname nufft_binning
#' @export
nufft_binning_complex <- function(knot, y, Mr) {
  .Call(`_kavrino_rcpp_nufft_binning_complex`, knot, y, Mr)
}
