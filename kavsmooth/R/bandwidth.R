#' Data-driven bandwidths for kernel density estimation and regression
#'
#' `smooth_bandwidth()` chooses the bandwidth of the Gaussian kernel for
#' [smooth_density()] and [smooth_regression()] from the data, and scores any
#' number of candidate bandwidths under the chosen criterion in one call.
#'
#' Every criterion is a sum over pairs of points of Gaussian kernels (or their
#' derivatives) at the pairwise differences. These sums are computed from the
#' data's exact Fourier coefficients, which a type-1 non-uniform FFT gives from
#' the positions (no binning), after which each candidate bandwidth costs one
#' pass over the frequency grid. The criteria agree with the direct O(n^2) sums
#' to a few millionths of the kernel's peak, which moves the selected bandwidth
#' by at most about `2e-6` relative. (One-dimensional data of more than 50,000
#' points are first merged onto nodes 1/1024 of the smallest kernel's standard
#' deviation apart, which changes the selected bandwidth by about `1e-7`
#' relative.)
#'
#' Density methods (`y = NULL`):
#' * `"nrd"`: normal reference rule, `sigma_j * (4 / ((d + 2) n))^(1 / (d + 4))`
#'   with `sigma_j = min(sd, IQR / 1.349)`; with `full = TRUE` the matrix
#'   `(4 / ((d + 2) n))^(2 / (d + 4)) * cov(x)`.
#' * `"plugin"`: direct plug-in. In one dimension the two-stage rule of
#'   Sheather and Jones (the bandwidth of `bw.SJ(method = "dpi")` and
#'   `KernSmooth::dpik`); in 2 and 3 dimensions the two-stage multivariate
#'   plug-in with a scalar pilot minimising the summed AMSE of the fourth-order
#'   functionals, on data scaled to unit variances (`full = FALSE`) or sphered
#'   (`full = TRUE`).
#' * `"ste"`: the Sheather-Jones solve-the-equation rule (one dimension; the
#'   bandwidth of `bw.SJ()`).
#' * `"ucv"`: least-squares (unbiased) cross-validation, minimising
#'   `int fhat^2 - 2 / n sum_i fhat[-i](x[i])`.
#' * `"scv"`: smoothed cross-validation with a pilot chosen from the data.
#'
#' Regression methods (`y` given), for the local polynomial of degree
#' `degree` (0 or 1):
#' * `"plugin"`: direct plug-in for local linear regression (one dimension,
#'   equal weights), after Ruppert, Sheather and Wand, the bandwidth of
#'   `KernSmooth::dpill`: blocked quartic fits give the pilots, a local cubic
#'   fit estimates `int m''^2` and a local linear fit the residual variance
#'   (both on a 401-node grid of linearly binned data).
#' * `"cv"`: leave-one-out cross-validation, minimising
#'   `sum_i w_i (y_i - mhat[-i](x[i]))^2`.
#'
#' The cross-validation criteria are minimised over a logarithmic grid of
#' bandwidths along the normal reference direction (for densities in 2 and 3
#' dimensions, every combination of per-axis bandwidths around it), scored in
#' one batched call and widened while the minimum sits at one of its ends, then
#' refined: Brent's method in one dimension; shrinking grids per axis for
#' density bandwidths in 2 and 3 dimensions, followed for `full = TRUE` by
#' Nelder-Mead on the Cholesky factor of `H`; Nelder-Mead on the log
#' bandwidths for regression. A minimum that stays at the end of the widened
#' grid gives a warning. The result does not depend on random numbers or the
#' number of threads beyond rounding.
#'
#' The frequency grid grows like (data range / smallest bandwidth searched)^d.
#' The transform's grid is kept below `2^24` cells (option
#' `kavsmooth.bandwidth_max_cells`; larger spectra are computed in blocks) and
#' the spectrum below `2^25` cells (option `kavsmooth.bandwidth_max_power`); in
#' three dimensions cross-validation of widely spread data at small bandwidths
#' can exceed that, and the error says to give larger candidates.
#'
#' With `weights`, each point carries weight `w_i / sum(w)`: the density
#' estimate is `sum_i w_i K(x - x_i)`, sample sizes in the rules become the
#' effective size `1 / sum(w_i^2)`, and leave-one-out terms are renormalised
#' by `1 - sum(w_i^2)` (which is exact for equal weights).
#'
#' @param x Numeric data: a vector, or a matrix or data frame with 1 to 3
#'   columns, all values finite, each column spread over less than `2^60` and
#'   more than `2^-60` (rescale other data: the bandwidth scales with them).
#'   For `print()`, a `kavrino_bandwidth` object.
#' @param y `NULL` for density bandwidths, or the numeric response (one finite
#'   value per row of `x`) for regression bandwidths.
#' @param method Selector name (see Details). Defaults to `"plugin"` for
#'   densities and `"cv"` for regression.
#' @param full `TRUE` for a full (unconstrained) bandwidth matrix `H`,
#'   `FALSE` for one bandwidth per axis (`h`).
#' @param weights Optional non-negative weights, one per point, not all zero.
#' @param candidates Optional matrix of bandwidth rows (one column per
#'   dimension, standard deviations as in `h`; a vector in one dimension) at
#'   which the criterion is evaluated as well, for example to plot it.
#' @param degree Degree of the local polynomial for regression methods, 0
#'   (Nadaraya-Watson) or 1 (local linear). Leave-one-out sums at the points
#'   come from the exact kernel sums on a grid of spacing `h / 24` (1-D),
#'   `h / 8` (2-D) or `h / 5` (3-D) by multilinear interpolation, a relative
#'   error of about `(spacing / h)^2 / 8`.
#' @return An object of class `kavrino_bandwidth`: a list with `h` (a 1 x d
#'   matrix of bandwidths, `NULL` when `full = TRUE`), `H` (the d x d
#'   bandwidth matrix when `full = TRUE`, else `NULL`), `method`, `value`
#'   (the criterion at the choice; `NA` for `"nrd"`), `candidates` (the
#'   candidate rows given, otherwise the search grid, or `NULL`), `scores`
#'   (the criterion at each candidate row) and `n`. It has `print()` and
#'   `plot()` methods.
#' @seealso [smooth_density()], [plot.kavrino_bandwidth()]
#' @examples
#' bw <- smooth_bandwidth(faithful$eruptions, method = "plugin")
#' bw
#' cv <- smooth_bandwidth(faithful$eruptions, method = "ucv",
#'                        candidates = seq(0.05, 0.5, by = 0.01))
#' plot(cv)
#' smooth_bandwidth(faithful, method = "plugin", full = TRUE)$H
#' smooth_bandwidth(faithful$eruptions, faithful$waiting, method = "cv")
#' @export
smooth_bandwidth <- function(x, y = NULL, method = NULL, full = FALSE, weights = NULL,
                             candidates = NULL, degree = 1) {
  data <- bw_points(x, weights)
  regression <- !is.null(y)
  methods <- if (regression) c("cv", "plugin") else c("plugin", "nrd", "ste", "ucv", "scv")
  if (is.null(method)) method <- methods[1]
  if (!is.character(method) || length(method) != 1L || !(method %in% methods))
    stop(sprintf("method must be one of %s for %s, not %s",
                 paste0("\"", methods, "\"", collapse = ", "),
                 if (regression) "regression (y given)" else "densities",
                 if (is.character(method)) paste0("\"", method[1], "\"") else
                   deparse(method)[1]), call. = FALSE)
  if (!is.logical(full) || length(full) != 1L || is.na(full))
    stop("full must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(degree) || length(degree) != 1L || !(degree %in% c(0, 1)))
    stop("degree must be 0 or 1", call. = FALSE)
  candidates <- bw_candidates(candidates, data)
  d <- data$d
  if (method == "ste" && d > 1L)
    stop("method \"ste\" is for one-dimensional data; use \"plugin\"", call. = FALSE)
  if (regression) {
    y <- input_response(y, data$n)
    if (full && d > 1L) stop("full bandwidth matrices are not available for regression",
                             call. = FALSE)
    fit <- if (method == "cv") bw_select_regression_cv(data, y, degree, candidates) else {
      if (d > 1L) stop("regression method \"plugin\" is for one-dimensional x; use \"cv\"",
                       call. = FALSE)
      if (degree != 1) stop("regression method \"plugin\" is for degree = 1", call. = FALSE)
      bw_select_regression_plugin(data, y, candidates)
    }
  } else {
    bw_check_spread(data)
    fit <- bw_select_density(data, method, full, candidates)
  }
  H <- fit$H
  dimnames(H) <- list(data$names, data$names)
  h <- if (full) NULL else matrix(sqrt(diag(H)), 1L, d, dimnames = list(NULL, data$names))
  if (!is.null(fit$candidates)) colnames(fit$candidates) <- data$names
  structure(list(h = h, H = if (full) H else NULL, method = method,
                 type = if (regression) "regression" else "density",
                 value = fit$value, candidates = fit$candidates, scores = fit$scores,
                 n = data$n),
            class = "kavrino_bandwidth")
}

# Spread of x in powers of two, either way from 1, that the selectors accept.
bw_unit_exponent <- 60

# Data as an n x d matrix with weights summing to one, from the checked points and weights
# (input.R).
bw_points <- function(x, weights) {
  data <- input_points(x)
  x <- data$x
  if (is.null(dim(x))) dim(x) <- c(data$n, 1L)
  d <- data$d
  n <- data$n
  extremes <- data$extremes
  # The selectors' criteria hold powers of the bandwidths and spacings that leave the range
  # of doubles for data spread far from 1; a clear refusal beats a wrong choice.
  spread <- abs(log2(extremes[2, ] / 2 - extremes[1, ] / 2))
  far <- which(is.finite(spread) & spread > bw_unit_exponent)
  if (length(far))
    stop(sprintf(paste("x[, %d] spans [%s, %s]: bandwidths are chosen for spreads from 2^-%d",
                       "to 2^%d; rescale x (the bandwidth scales with it)"), far[1],
                 format(extremes[1, far[1]]), format(extremes[2, far[1]]), bw_unit_exponent,
                 bw_unit_exponent), call. = FALSE)
  w <- input_weights(weights, n)
  if (is.null(w)) {
    w <- rep(1 / n, n)
  } else {
    w <- w / sum(w)
    # Points of weight zero take no part in any criterion.
    if (any(w == 0)) {
      x <- x[w > 0, , drop = FALSE]
      w <- w[w > 0]
      n <- nrow(x)
      if (n < 2L) stop("weights must be positive for at least two points", call. = FALSE)
      extremes <- input_column_ranges(x)
    }
    if (all(w == w[1])) w <- rep(1 / n, n)
  }
  weighted <- !is.null(weights) && !all(w == w[1])
  sw2 <- if (weighted) sum(w^2) else 1 / n
  list(x = x, w = w, n = n, d = d, n_eff = 1 / sw2, sw2 = sw2, names = data$names,
       weighted = weighted, extremes = extremes)
}

# The weights the scale rules need: NULL when all are equal, which spares them a pass.
bw_scale_weights <- function(data) if (isTRUE(data$weighted)) data$w else NULL

# Candidate bandwidth rows as a B x d double matrix, or NULL.
bw_candidates <- function(candidates, data) {
  if (is.null(candidates)) return(NULL)
  if (is.data.frame(candidates)) candidates <- as.matrix(candidates)
  if (!is.numeric(candidates)) stop("candidates must be numeric", call. = FALSE)
  if (is.null(dim(candidates)))
    candidates <- if (data$d == 1L) matrix(candidates, ncol = 1L) else
      matrix(candidates, nrow = 1L)
  if (ncol(candidates) != data$d || nrow(candidates) < 1L)
    stop(sprintf("candidates must be a matrix of bandwidth rows with %d column(s)", data$d),
         call. = FALSE)
  if (!all(is.finite(candidates)) || any(candidates <= 0))
    stop("candidates must be positive and finite", call. = FALSE)
  storage.mode(candidates) <- "double"
  candidates
}

# Constant columns leave nothing to choose.
bw_check_spread <- function(data) {
  for (j in seq_len(data$d)) {
    if (data$extremes[1, j] == data$extremes[2, j])
      stop(sprintf("x[, %d] is constant: no bandwidth can be chosen from it", j), call. = FALSE)
  }
}

#' @rdname smooth_bandwidth
#' @param ... Ignored.
#' @export
print.kavrino_bandwidth <- function(x, ...) {
  cat(sprintf("kavrino bandwidth: %s %s selector, n = %d\n", x$type,
              paste0("\"", x$method, "\""), x$n))
  if (!is.null(x$h)) {
    cat("h (standard deviations):\n")
    print(x$h[1, ], digits = 6)
  } else {
    cat("H (covariance of the kernel):\n")
    print(x$H, digits = 6)
  }
  if (!is.na(x$value)) cat(sprintf("criterion at the choice: %.6g\n", x$value))
  if (!is.null(x$scores)) cat(sprintf("criterion evaluated at %d candidate(s)\n",
                                      length(x$scores)))
  invisible(x)
}

#' Plot the bandwidth criterion over the candidates
#'
#' Draws the criterion at every candidate bandwidth (the candidates given to
#' [smooth_bandwidth()], otherwise its search grid) with the chosen bandwidth
#' marked. In more than one dimension the horizontal axis is the geometric mean
#' of each candidate row, `prod(h)^(1/d)`, which orders the candidates along
#' the search direction and stays meaningful for any set of rows.
#'
#' @param x A `kavrino_bandwidth` object.
#' @param log Axes drawn on a log scale, passed to [plot.default()].
#' @param ... Further arguments to [plot.default()].
#' @return `x`, invisibly.
#' @examples
#' cv <- smooth_bandwidth(faithful, method = "ucv")
#' plot(cv)
#' @export
plot.kavrino_bandwidth <- function(x, log = "x", ...) {
  if (is.null(x$scores))
    stop("this bandwidth has no criterion curve: give candidates, or use a cross-validation method",
         call. = FALSE)
  d <- ncol(x$candidates)
  size <- exp(rowMeans(base::log(x$candidates)))
  o <- order(size)
  chosen <- if (!is.null(x$h)) prod(x$h)^(1 / d) else det(x$H)^(1 / (2 * d))
  graphics::plot(size[o], x$scores[o], type = "l", log = log,
                 xlab = if (d == 1L) "bandwidth h" else "bandwidth (geometric mean of h)",
                 ylab = paste("criterion", x$method), ...)
  graphics::abline(v = chosen, lty = 2)
  invisible(x)
}
