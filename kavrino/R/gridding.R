#' Nearest-grid-point binning onto a periodic grid
#'
#' Adds the values carried by scattered points to the nearest node of a regular
#' periodic grid with `Mr[j]` nodes on axis `j` (spacing `2 * pi / Mr[j]`).
#' Coordinates are angles in radians, as [scale_knots()] produces; a coordinate
#' goes to `round(x / spacing)` with halves away from zero, modulo `Mr[j]`.
#' Every coordinate must be finite and every `Mr[j]` at least 1.
#'
#' @param knot Numeric matrix, one row per point and one column per axis.
#' @param y Matrix of values, one row per point and one column per value
#'   series: numeric for `nufft_binning()`, complex for
#'   `nufft_binning_complex()`.
#' @param Mr Grid extents, whole numbers of at least 1, one per column of
#'   `knot`.
#' @return A complex array with `dim` `c(Mr, ncol(y))`: one grid per column of
#'   `y`.
#' @examples
#' knot <- cbind(c(0, 0.1, 3), c(1, 1, 6))
#' g <- nufft_binning(knot, matrix(1, 3, 1), c(8L, 8L))
#' sum(Re(g))
#' @export
nufft_binning <- function(knot, y, Mr) {
  check_whole_numbers(Mr, na_ok = TRUE)
  .Call(`_kavrino_rcpp_nufft_binning`, knot, y, Mr)
}

#' @rdname nufft_binning
#' @export
nufft_binning_complex <- function(knot, y, Mr) {
  check_whole_numbers(Mr, na_ok = TRUE)
  .Call(`_kavrino_rcpp_nufft_binning_complex`, knot, y, Mr)
}

#' Scale knots to centred angles on a periodic grid
#'
#' Multiplies the coordinates of axis `i` by `Fs[i] / N[i]` (so that one
#' period spans `N[i] / Fs[i]` data units), shifts them so that the midpoint of
#' their range lies at 0, and turns them into angles in radians wrapped into
#' `[0, 2 * pi)`. The result is the point matrix that [nufft_binning()] and
#' [nufft_type1()] take. A scaled range of one period or more makes distant
#' points share angles; that is not tested.
#'
#' @param knot Numeric matrix, one row per point and one column per axis, in
#'   data units.
#' @param N,Fs Numeric vectors with one entry per column of `knot`.
#' @return A numeric matrix of the same shape as `knot` holding the angles.
#'   A non-finite coordinate in the first row, an infinite coordinate anywhere
#'   or a non-finite scale makes its whole column `NaN`.
#' @examples
#' scale_knots(matrix(c(0, 1, 3)), N = 8, Fs = 2)
#' @export
scale_knots <- function(knot, N, Fs) {
  .Call(`_kavrino_rcpp_scale_knots`, knot, N, Fs)
}

#' Product Gaussian kernels on a grid of offsets
#'
#' Evaluates, for every bandwidth row `b` of `h` and every node `m` of the
#' grid, `exp(-0.5 * sum_j (x[m, j] / h[b, j])^2) / sqrt(2 * pi) / prod(h[b, ])`.
#' The normaliser `1 / sqrt(2 * pi)` is applied once whatever the number of
#' components; for one component the kernel is the normal density.
#'
#' @param grid_offsets Numeric array with `dim` `c(d1, ..., dk, D)`: the offset
#'   of node `m` on component `j` is element `m + j * prod(d1, ..., dk)`
#'   (0-based).
#' @param h Numeric matrix of bandwidths, one row per kernel and `D` columns.
#' @return A numeric array with `dim` `c(d1, ..., dk, nrow(h))`, one kernel grid
#'   per row of `h`.
#' @examples
#' x <- seq(-2, 2, by = 0.5)
#' offsets <- array(c(rep(x, 9), rep(x, each = 9)), c(9, 9, 2))
#' k <- gaussian_kernel_grid(offsets, rbind(c(1, 1), c(0.5, 2)))
#' dim(k)
#' @export
gaussian_kernel_grid <- function(grid_offsets, h) {
  .Call(`_kavrino_rcpp_gaussian_kernel_grid`, grid_offsets, h)
}

#' Type-1 non-uniform FFT with Gaussian gridding
#'
#' Spreads the values of scattered points onto an oversampled periodic grid
#' with a truncated Gaussian (`2 * Msp + 1` nodes per axis around each
#' point's nearest node), transforms every axis forward, and returns the
#' central block of `L[j]` frequencies per axis, divided by `n * R^dx`. The
#' oversampling factor `R` is 1 for `Msp <= 6`, 2 for `Msp` in 7 to 11 and 3
#' from 12; the Gaussian has width `tau = Msp * pi / (L^2 * R * (R - 0.5))`.
#' No deconvolution follows: the result is the spectrum of the Gaussian-spread
#' data. Output position `m` (0-based) on axis `j` holds the frequency
#' `m - floor(L[j] / 2)`, or `m - ceiling(L[j] / 2)` when `R` is 2.
#'
#' @param knot Numeric matrix of angles in radians (period `2 * pi`), one row
#'   per point and one column per axis, as [scale_knots()] produces. Every
#'   coordinate must be finite.
#' @param y Matrix of values, one row per point and one column per value
#'   series: numeric for `nufft_type1()`, complex for `nufft_type1_complex()`.
#'   A missing or infinite value reaches every frequency of its column.
#' @param L Output frequency counts, whole numbers of at least 1, one per
#'   column of `knot`.
#' @param Msp Spreading half-width, a whole number of at least 1.
#' @return A complex array with `dim` `c(L, ncol(y))`. With no points every
#'   entry is `NaN`.
#' @examples
#' set.seed(1)
#' knot <- matrix(runif(200, 0, 2 * pi), 100, 2)
#' f <- nufft_type1(knot, matrix(1, 100, 1), c(16L, 16L), 6L)
#' dim(f)
#' @export
nufft_type1 <- function(knot, y, L, Msp) {
  check_finite_matrix(knot)
  check_whole_numbers(L, na_ok = TRUE)
  .Call(`_kavrino_rcpp_nufft_type1`, knot, y, L, check_count(Msp, min = 1))
}

#' @rdname nufft_type1
#' @export
nufft_type1_complex <- function(knot, y, L, Msp) {
  check_finite_matrix(knot)
  check_whole_numbers(L, na_ok = TRUE)
  .Call(`_kavrino_rcpp_nufft_type1_complex`, knot, y, L, check_count(Msp, min = 1))
}
