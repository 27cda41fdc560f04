#' Kernel density estimation and kernel regression on a grid
#'
#' `smooth_density()` estimates the density of data in 1 to 3 dimensions with
#' a product Gaussian kernel, and `smooth_regression()` computes the
#' Nadaraya-Watson (local constant) regression of `y` on `x`, both on a
#' regular grid and for several bandwidth vectors in one call.
#'
#' The data are first put on a periodic grid that extends the output grid by
#' enough nodes that the kernel cannot wrap around (the kernel's weight at the
#' wrap-around distance is below `1e-16` of its peak). Gridding is either
#' nearest-grid-point binning (`method = "binning"`, each point moves by at
#' most half a grid spacing per axis) or the Gaussian type-1 non-uniform FFT
#' (`method = "nufft"`, which computes the data's Fourier coefficients from the
#' exact positions; accurate when every bandwidth spans at least two grid
#' spacings). The kernels are evaluated on the grid for all bandwidth rows at
#' once, all spectra are taken in batched FFTs, and every (kernel, data)
#' product is transformed back and cropped to the output grid natively and in
#' parallel ([set_num_threads()]).
#'
#' The density estimate at a node `g` is
#' `mean(prod_j dnorm(g[j] - x[, j], sd = h[b, j]))`; it integrates to one over
#' a grid that covers the data with a margin of a few bandwidths. The
#' regression estimate is `sum(K(g - x) * y) / sum(K(g - x))`; it is `NA`
#' where the kernel weights sum to less than `1e-9` of their maximum over the
#' grid (no data within reach of the kernel).
#'
#' @param x Numeric data: a vector (one dimension), or a matrix or data frame
#'   with one row per point and 1 to 3 columns. At least two points, all
#'   finite.
#' @param y Numeric response for `smooth_regression()`, one value per row of
#'   `x`, all finite.
#' @param h Bandwidths (standard deviations of the Gaussian kernel): a matrix
#'   with one row per bandwidth vector and one column per dimension. A plain
#'   vector is one bandwidth per entry in one dimension, and one bandwidth
#'   vector in more dimensions. By default one row from the normal reference
#'   rule, `sigma_j * (4 / ((d + 2) * n))^(1 / (d + 4))` with
#'   `sigma_j = min(sd, IQR / 1.349)` for column `j`.
#' @param gridsize Number of output grid nodes per axis (one number for all
#'   axes, or one per axis; at least 2). Defaults to 401, 151 x 151 and
#'   51 x 51 x 51 in 1, 2 and 3 dimensions.
#' @param range Extent of the output grid: `c(lower, upper)` in one dimension,
#'   otherwise a 2-row matrix (one column per axis) or a list of `c(lower,
#'   upper)` pairs. By default the data range widened by four times the
#'   largest bandwidth on each side. Points outside the grid (by more than
#'   half a spacing) are left out, but densities are still divided by the
#'   number of all points.
#' @param method Gridding step: `"binning"` (nearest grid point, the default)
#'   or `"nufft"` (Gaussian type-1 non-uniform FFT).
#' @return An object of class `kavrino_smooth`: a list with `values` (an array
#'   of extents `c(gridsize, nrow(h))`, one grid per bandwidth row), `grid`
#'   (the node coordinates of each axis), `h`, `type` (`"density"` or
#'   `"regression"`), `method`, `n` (points given), `n_used` (points on the
#'   grid), `padded` (extents of the periodic grid) and `call`. It has
#'   `print()`, `plot()`, `predict()` and `as.data.frame()` methods.
#' @seealso [predict.kavrino_smooth()], [plot.kavrino_smooth()]
#' @examples
#' fit <- smooth_density(faithful, h = rbind(c(0.2, 3), c(0.3, 5)))
#' fit
#' predict(fit, rbind(c(2, 55), c(4.5, 80)))
#' d1 <- smooth_density(faithful$eruptions, h = c(0.1, 0.25))
#' plot(d1)
#' reg <- smooth_regression(faithful$eruptions, faithful$waiting, h = 0.3)
#' head(as.data.frame(reg))
#' @export
smooth_density <- function(x, h = NULL, gridsize = NULL, range = NULL,
                           method = c("binning", "nufft")) {
  method <- match.arg(method)
  data <- smooth_points(x)
  fit <- smooth_run(data, NULL, NULL, h, NULL, gridsize, range, method, NULL, 0L, 0L)
  fit$call <- match.call()
  fit
}

#' @rdname smooth_density
#' @export
smooth_regression <- function(x, y, h = NULL, gridsize = NULL, range = NULL,
                              method = c("binning", "nufft")) {
  method <- match.arg(method)
  data <- smooth_points(x)
  y <- smooth_response(y, data$n)
  fit <- smooth_run(data, y, NULL, h, NULL, gridsize, range, method, NULL, 0L, 0L)
  fit$call <- match.call()
  fit
}

# summarise -> plan -> grid the data -> finish, for data in memory.
smooth_run <- function(data, y, weights, h, H, gridsize, range, method, tol, degree, deriv) {
  info <- smooth_summary(data, y, weights, need_scale = is.null(h) && is.null(H))
  plan <- smooth_plan(info, y_given = !is.null(y), h = h, H = H, gridsize = gridsize,
                      range = range, method = method, tol = tol,
                      weights_given = !is.null(weights), degree = degree, deriv = deriv)
  acc <- smooth_grid_data(plan, data$x, y, weights)
  smooth_finish(plan, acc, info)
}

smooth_response <- function(y, n) {
  if (missing(y) || !is.numeric(y) || length(dim(y)) > 1L && ncol(y) != 1L)
    stop("y must be a numeric vector with one value per row of x", call. = FALSE)
  if (!is.double(y) || !is.null(dim(y))) y <- as.double(y)
  if (length(y) != n)
    stop(sprintf("y has %d values but x has %d rows", length(y), n), call. = FALSE)
  if (!all(is.finite(c(min(y), max(y)))))
    stop("y contains missing or non-finite values", call. = FALSE)
  y
}

# Data as an n x d double matrix with d in 1:3 and at least two rows, with the per-column
# extremes (which also prove that every value is finite). Large inputs are not copied.
smooth_points <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1))))
      stop("x must be numeric: every column of the data frame must be numeric", call. = FALSE)
    x <- as.matrix(x)
  }
  if (!is.numeric(x) || length(dim(x)) > 2L)
    stop("x must be a numeric vector, matrix or data frame", call. = FALSE)
  # A plain vector stays one: making it a matrix would copy it, and one dimension gets its
  # angles from plain arithmetic (see smooth_angles).
  if (!is.double(x)) storage.mode(x) <- "double"
  d <- if (is.null(dim(x))) 1L else ncol(x)
  n <- if (is.null(dim(x))) length(x) else nrow(x)
  if (d < 1L || d > 3L)
    stop(sprintf("x must have 1 to 3 columns (dimensions), not %d", d), call. = FALSE)
  if (n < 2L)
    stop(sprintf("x must have at least two points (rows), not %d", n), call. = FALSE)
  extremes <- matrix(0, 2L, d)
  for (j in seq_len(d)) {
    column <- if (is.null(dim(x))) x else x[, j]
    extremes[, j] <- c(min(column), max(column))
    if (!all(is.finite(extremes[, j])))
      stop(sprintf("x[, %d] contains missing or non-finite values", j), call. = FALSE)
  }
  names <- colnames(x)
  if (is.null(names)) names <- if (d == 1L) "x" else paste0("x", seq_len(d))
  list(x = x, n = n, d = d, extremes = extremes, names = names)
}

