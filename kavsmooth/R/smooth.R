#' Kernel density estimation and kernel regression on a grid, to a stated accuracy
#'
#' `smooth_density()` estimates the density of data in 1 to 3 dimensions with
#' a Gaussian kernel, and `smooth_regression()` the local polynomial
#' regression of `y` on `x` (local linear by default), both on a regular grid,
#' for several bandwidths in one call, and within an accuracy the caller sets.
#'
#' **Accuracy.** The estimate at every output node differs from the exact
#' kernel estimate (the direct sum over all points with the same bandwidths
#' and weights) by at most `tol` times a scale:
#' * density: `tol * max(exact density over the output nodes)`;
#' * regression (`degree = 0`): `tol * (max(y) - min(y))` at every node where
#'   the kernel density of `x` (same bandwidth and weights) is at least `1e-3`
#'   of its maximum over the output nodes. Elsewhere the fit has too little
#'   data to be worth a guarantee (it is `NA` where the kernel weights are
#'   below `1e-9` of their maximum).
#' * local polynomial regression (`degree >= 1`): the same, at the nodes of
#'   that region whose local fit has an estimate and a reliability of at least
#'   `1e-5`. The reliability of a node is `rcond(A) * S0 / max(S0)`: `S0` the
#'   kernel weights' sum there (`max(S0)` over the output nodes), `A` the
#'   local least-squares system in bandwidth units normalised to `A[1, 1] = 1`
#'   and `rcond` its reciprocal 1-norm condition number; it is about `1` amid
#'   dense data for a local linear fit and about `0.02` for a local cubic.
#'   Below `1e-5` the fit extrapolates from data on one side and amplifies any
#'   error of its kernel sums, the FFT's rounding included, beyond what could
#'   be certified (values are still returned; `NA` below `1e-9`). A derivative
#'   (`deriv > 0`) is bounded on the scale of the coefficient it comes from:
#'   `tol * (max(y) - min(y)) * prod(factorial(deriv)) / prod(h^deriv)`, with
#'   `h` the bandwidths (for `H`, `sqrt(diag(H))`).
#'
#' The bound is derived, not estimated: each gridding method has a proven
#' error per point (in units of the kernel's peak), to which the kernel's
#' weight beyond its reach of 8.6 standard deviations, the rounding of the
#' FFTs and, for a full `H`, the rounding of its kernel values (which grows
#' with the condition number of `H`) are added. A local polynomial fit carries
#' the errors of its kernel moment sums through a perturbation bound of its
#' local least-squares system at every node. The fit's `bound` is that bound
#' divided by the estimate's own maximum (less the bound), so it is a
#' guarantee for this fit; `print()` shows it. The response is gridded less
#' its midrange, so the bound does not grow with the response's offset. When
#' the fit's own bound misses `tol` (at the fringe of the data the plan's a
#' priori aim can be short), a fit of data in memory plans once more from that
#' bound.
#'
#' **Methods.** `method = "auto"` (the default) takes, among these, the
#' cheapest configuration whose bound meets `tol`:
#' * `"nufft"`: Gaussian type-1 non-uniform FFT of the exact positions on an
#'   internal grid (the output grid refined when bandwidths span few
#'   spacings), with its spreading half-width chosen from `tol`; only the
#'   frequencies below the kernel's cut-off (where its spectrum falls below
#'   the bound) are computed, the higher ones of the grid are zero;
#' * `"binning"`: nearest-node binning on an internal grid fine enough for
#'   the bound (first order in the spacing: only for loose tolerances);
#' * `"direct"`: exact kernel sums over a stencil around each point's nearest
#'   node (cheap for small data or bandwidths near or below the spacing).
#'
#' `"auto"` may also take nearest-node binning corrected by a polynomial in each
#' point's offsets from its node (beyond one dimension for diagonal bandwidths and
#' local constant fits only) (the fit's `method` is then
#' `"corrected"` and `order` the number of terms), whose error falls like
#' `(spacing / h)^order`.
#' An explicit method uses its cheapest configuration that meets `tol` and
#' warns with the achieved bound when none does. The default `tol = 1e-6` is
#' at least ten times below the differences between the exact estimate and
#' `KernSmooth::bkde` (about 1e-4 on small data, more on large), `bkde2D` and
#' `ks::kde` (1e-3 to 1e-2): their linear binning errs by about
#' `(spacing / h)^2 / 8` and they cut the kernel at 3.4 to 4 bandwidths.
#'
#' The data's spectra, the kernel (moment) spectra of all bandwidths and all
#' their products are computed natively, in parallel ([set_num_threads()]).
#' The density integrates to one over a grid that covers the data with a
#' margin of a few bandwidths. Points outside the output range count as long
#' as they are within the kernel's reach.
#'
#' @param x Numeric data: a vector (one dimension), or a matrix or data frame
#'   with one row per point and 1 to 3 columns. At least two points, all
#'   finite; any magnitude (data far from unit scale are smoothed in a unit of
#'   a power of two, which is exact, as long as the estimate itself is a
#'   double). Or data in chunks (see [smooth_chunks]): a list of matrices or
#'   data frames, a function returning the next chunk (`NULL` at the end),
#'   file paths, a DBI connection with `table`, or a dbplyr lazy table; `y`
#'   and `weights` then name columns.
#' @param y Numeric response for `smooth_regression()`, one value per row of
#'   `x`, all finite.
#' @param h Bandwidths (standard deviations of the Gaussian kernel along each
#'   axis): a matrix with one row per bandwidth vector and one column per
#'   dimension. A plain vector is one bandwidth per entry in one dimension,
#'   and one bandwidth vector in more dimensions. By default one row from the
#'   normal reference rule, `sigma_j * (4 / ((d + 2) * n))^(1 / (d + 4))` with
#'   `sigma_j = min(sd, IQR / 1.349)` for column `j`. A character string names
#'   a bandwidth selector of `smooth_bandwidth()` (when available).
#' @param H Full bandwidth matrices instead of `h`: a `d` x `d` symmetric
#'   positive definite matrix (the kernel's variance matrix, as in `ks::kde`)
#'   or a `d` x `d` x `B` array of them. A character string names a selector
#'   as for `h`, choosing a full matrix.
#' @param gridsize Number of output grid nodes per axis (one number for all
#'   axes, or one per axis; at least 2). Defaults to 401, 151 x 151 and
#'   51 x 51 x 51 in 1, 2 and 3 dimensions.
#' @param range Extent of the output grid: `c(lower, upper)` in one dimension,
#'   otherwise a 2-row matrix (one column per axis) or a list of `c(lower,
#'   upper)` pairs. By default the data range widened by four times the
#'   largest bandwidth on each side.
#' @param method `"auto"`, `"nufft"`, `"binning"` or `"direct"` (see
#'   Methods).
#' @param tol Accuracy relative to the estimate's scale (see Accuracy); a
#'   number from `1e-13` to `0.5`.
#' @param weights Optional non-negative weights, one per point (not all zero).
#'   The density is the weighted mean of the kernels (normalised by the sum of
#'   the weights, as `stats::density(weights =)` and `ks::kde(w =)`); the
#'   regression weights each point's kernel. The default bandwidth then uses
#'   the weighted spread and the effective number of points
#'   `sum(weights)^2 / sum(weights^2)`.
#' @param degree Degree of the local polynomial: 0 (Nadaraya-Watson) to 3 in
#'   one dimension, 0 or 1 in two and three. Local linear by default.
#' @param ... For data in chunks only: `columns` (the coordinate columns, by
#'   name or position), `table` (with a DBI connection) and `chunk_bytes`
#'   (the size of the blocks read from text files).
#' @param deriv Derivative to estimate, `0 <= deriv <= degree` (one dimension,
#'   as `KernSmooth::locpoly(drv =)`); in more dimensions a vector of orders
#'   per axis with total at most `degree`.
#' @return An object of class `kavrino_smooth`: a list with `values` (an array
#'   of extents `c(gridsize, B)`, one grid per bandwidth), `grid` (the node
#'   coordinates of each axis, named after the data's columns), `h` or `H`,
#'   `type` (`"density"` or `"regression"`), `estimator`, `method` and its
#'   parameters (`refine`, `msp`, `modes`: the frequencies per axis the
#'   type-1 gridding computes, `order`), `tol`, `bound` (the guaranteed error
#'   relative to the scale above, for every degree), `n`, `n_used` (points
#'   within the kernel's
#'   reach of the grid), `padded` (extents of the periodic grid) and `call`.
#'   It has `print()`, `plot()`, `predict()` and `as.data.frame()` methods.
#' @seealso [predict.kavrino_smooth()], [plot.kavrino_smooth()]
#' @examples
#' fit <- smooth_density(faithful, h = rbind(c(0.2, 3), c(0.3, 5)))
#' fit
#' predict(fit, data.frame(eruptions = c(2, 4.5), waiting = c(55, 80)))
#' d1 <- smooth_density(faithful$eruptions, h = c(0.1, 0.25), tol = 1e-8)
#' plot(d1)
#' full <- smooth_density(faithful, H = matrix(c(0.06, 0.6, 0.6, 30), 2))
#' reg <- smooth_regression(faithful$eruptions, faithful$waiting, h = 0.3)
#' head(as.data.frame(reg))
#' @export
smooth_density <- function(x, h = NULL, gridsize = NULL, range = NULL,
                           method = c("auto", "nufft", "binning", "direct"),
                           tol = 1e-6, weights = NULL, H = NULL, ...) {
  x_name <- argument_name(substitute(x), "x")
  method <- check_method(method)
  tol <- check_tol(tol)
  if (chunks_input(x))
    return(run_chunked(x, "density", weights = weights, h = h, H = H, gridsize = gridsize,
                       range = range, method = method, tol = tol, ..., call = match.call()))
  check_no_dots(...)
  data <- input_points(x)
  if (data$d == 1L && (length(dim(x)) < 2L || is.null(colnames(x)))) data$names <- x_name
  weights <- input_weights(weights, data$n)
  fit <- run_smooth(data, NULL, weights, h, H, gridsize, range, method, tol, 0L, 0L)
  fit$rug <- rug_points(data)
  fit$call <- match.call()
  fit
}

#' @rdname smooth_density
#' @export
smooth_regression <- function(x, y, h = NULL, gridsize = NULL, range = NULL,
                              method = c("auto", "nufft", "binning", "direct"),
                              tol = 1e-6, weights = NULL, H = NULL, degree = 1L,
                              deriv = 0L, ...) {
  x_name <- argument_name(substitute(x), "x")
  y_name <- argument_name(substitute(y), "fit")
  method <- check_method(method)
  tol <- check_tol(tol)
  if (chunks_input(x))
    return(run_chunked(x, "regression", y = y, weights = weights, h = h, H = H,
                       gridsize = gridsize, range = range, method = method, tol = tol,
                       degree = degree, deriv = deriv, ..., call = match.call()))
  check_no_dots(...)
  data <- input_points(x)
  if (data$d == 1L && (length(dim(x)) < 2L || is.null(colnames(x)))) data$names <- x_name
  y <- input_response(y, data$n)
  weights <- input_weights(weights, data$n)
  degree <- check_degree(degree, deriv, data$d)
  fit <- run_smooth(data, y, weights, h, H, gridsize, range, method, tol, degree,
                    attr(degree, "deriv"))
  fit$rug <- rug_points(data)
  fit$y_name <- y_name
  fit$call <- match.call()
  fit
}
