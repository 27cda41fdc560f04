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
#' The bound is derived, not estimated: each gridding method has a per-point
#' error bound in units of the kernel's peak (binning: the kernel's largest
#' slope times half a spacing; type-1 gridding: the Gaussian spreading's
#' Riemann-sum and truncation errors and the residual kernel's spectrum beyond
#' the grid's Nyquist frequency, about `exp(-(pi * h / spacing)^2 / 2)`;
#' direct sums: the kernel's weight beyond the stencil and the rounding of sums
#' of up to `n` terms; plus the kernel's
#' weight beyond its reach of 8.6 standard deviations, the rounding of the
#' FFTs and, for a full `H`, the rounding of its kernel values, which grows
#' with the condition number of `H`). The fit's `bound` is that bound divided by the estimate's own
#' maximum (less the bound), so it is a guarantee for this fit. `print()`
#' shows it. A local polynomial fit solves, at every node, normal equations
#' built from kernel sums of the moment kernels `u^a K(u)` (`u` the offset in
#' bandwidths); these have their own per-point bounds (their slopes, tails and
#' spectra, `He_k(h t) exp(-(h t)^2 / 2)` for `u^k`), which bound the errors of
#' the sums, and a perturbation bound of the linear system at each node
#' (`|beta~ - beta| <= nu (e_T + e_S ||beta~'||_1) / (1 - nu q e_S)`, `nu`
#' the norm of the computed system's inverse, `q` the number of coefficients,
#' `beta~'` the coefficients with the response's midrange taken from the
#' constant) carries them to the estimate. The response is gridded less its
#' midrange, so the bound does not grow with the response's offset. When the fit's own bound misses `tol` (at the fringe of
#' the data the plan's a priori aim can be short), a fit of data in memory
#' plans once more from that bound.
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
#' In one dimension `"auto"` may also take nearest-node binning corrected by a
#' polynomial in each point's offset from its node (the fit's `method` is then
#' `"corrected"` and `order` the number of terms): the kernel is interpolated
#' at Chebyshev points of the half-spacing around the node, so the error falls
#' like `(spacing / h)^order` (bounded with Cramer's inequality for the
#' Gaussian's derivatives).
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
  x_name <- smooth_name(substitute(x), "x")
  method <- smooth_method(method)
  tol <- smooth_tolerance(tol)
  if (chunks_input(x))
    return(smooth_chunked(x, "density", weights = weights, h = h, H = H, gridsize = gridsize,
                          range = range, method = method, tol = tol, ..., call = match.call()))
  smooth_no_dots(...)
  data <- input_points(x)
  if (data$d == 1L && (length(dim(x)) < 2L || is.null(colnames(x)))) data$names <- x_name
  weights <- input_weights(weights, data$n)
  fit <- smooth_run(data, NULL, weights, h, H, gridsize, range, method, tol, 0L, 0L)
  fit$rug <- smooth_rug(data)
  fit$call <- match.call()
  fit
}

#' @rdname smooth_density
#' @export
smooth_regression <- function(x, y, h = NULL, gridsize = NULL, range = NULL,
                              method = c("auto", "nufft", "binning", "direct"),
                              tol = 1e-6, weights = NULL, H = NULL, degree = 1L,
                              deriv = 0L, ...) {
  x_name <- smooth_name(substitute(x), "x")
  y_name <- smooth_name(substitute(y), "fit")
  method <- smooth_method(method)
  tol <- smooth_tolerance(tol)
  if (chunks_input(x))
    return(smooth_chunked(x, "regression", y = y, weights = weights, h = h, H = H,
                          gridsize = gridsize, range = range, method = method, tol = tol,
                          degree = degree, deriv = deriv, ..., call = match.call()))
  smooth_no_dots(...)
  data <- input_points(x)
  if (data$d == 1L && (length(dim(x)) < 2L || is.null(colnames(x)))) data$names <- x_name
  y <- input_response(y, data$n)
  weights <- input_weights(weights, data$n)
  degree <- smooth_degree(degree, deriv, data$d)
  fit <- smooth_run(data, y, weights, h, H, gridsize, range, method, tol, degree,
                    attr(degree, "deriv"))
  fit$rug <- smooth_rug(data)
  fit$y_name <- y_name
  fit$call <- match.call()
  fit
}

# Data in memory take no further arguments: a misspelt argument must not vanish into `...`.
smooth_no_dots <- function(...) {
  if (...length()) {
    given <- names(list(...))
    if (is.null(given)) given <- character(...length())
    given[!nzchar(given)] <- "an unnamed argument"
    stop(sprintf("unused argument%s for data in memory: %s", if (...length() > 1L) "s" else "",
                 paste(given, collapse = ", ")), call. = FALSE)
  }
}

# Up to 1000 of the points in one dimension, for the plot's rug.
smooth_rug <- function(data) {
  if (data$d != 1L) return(NULL)
  x <- as.vector(data$x)
  if (length(x) > 1000L) x <- x[round(seq(1, length(x), length.out = 1000L))]
  x
}

# A short name for an argument given as an expression (faithful$waiting -> waiting).
smooth_name <- function(expr, fallback) {
  if (!is.name(expr) && !is.call(expr)) return(fallback)
  text <- paste(deparse(expr, width.cutoff = 60L, nlines = 2L), collapse = "")
  text <- sub("^.*\\$", "", text)
  if (nchar(text) > 30L || !grepl("^[.A-Za-z][.A-Za-z0-9_]*$", text)) fallback else text
}

# One of the methods, partially matched as match.arg() does; the default vector means "auto".
smooth_methods <- c("auto", "nufft", "binning", "direct")
smooth_method <- function(method) {
  if (identical(method, smooth_methods)) return("auto")
  i <- if (is.character(method) && length(method) == 1L && !is.na(method) && nzchar(method))
    pmatch(method, smooth_methods) else NA
  if (is.na(i))
    stop(sprintf("method must be one of %s, not %s",
                 paste0("\"", smooth_methods, "\"", collapse = ", "), describe_value(method)),
         call. = FALSE)
  smooth_methods[i]
}

smooth_tolerance <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 1e-13 || tol > 0.5)
    stop("tol must be one number from 1e-13 to 0.5", call. = FALSE)
  as.double(tol)
}

smooth_degree <- function(degree, deriv, d) {
  top <- if (d == 1L) 3L else 1L
  if (!is.numeric(degree) || length(degree) != 1L || is.na(degree) || degree != round(degree) ||
      degree < 0 || degree > top)
    stop(sprintf("degree must be a whole number from 0 to %d in %d dimension%s", top, d,
                 if (d > 1L) "s" else ""), call. = FALSE)
  degree <- as.integer(degree)
  if (d > 1L && length(deriv) == 1L && identical(as.numeric(deriv), 0)) deriv <- rep(0L, d)
  ok <- is.numeric(deriv) && length(deriv) == d && !anyNA(deriv) &&
    all(deriv == round(deriv)) && all(deriv >= 0) && sum(deriv) <= degree
  if (!ok)
    stop(if (d == 1L) sprintf("deriv must be a whole number from 0 to degree (%d)", degree)
         else sprintf(paste("deriv must be %d whole numbers (derivative orders per axis)",
                            "with a total of at most degree (%d)"), d, degree), call. = FALSE)
  deriv <- as.integer(deriv)
  structure(degree, deriv = deriv)
}

# summarise -> plan -> grid the data -> finish, for data in memory.
smooth_run <- function(data, y, weights, h, H, gridsize, range, method, tol, degree, deriv) {
  chosen <- smooth_selected_bandwidth(data, y, weights, h, H, degree)
  h <- chosen$h
  H <- chosen$H
  unit <- smooth_axis_units(data, h, H, range)
  if (!is.null(unit))
    return(smooth_run_in_units(unit, data, y, weights, gridsize, method, tol, degree, deriv))
  info <- smooth_summary(data, y, weights, need_scale = is.null(h) && is.null(H))
  plan_for <- function(share) smooth_plan(info, y_given = !is.null(y), h = h, H = H,
                                          gridsize = gridsize, range = range, method = method,
                                          tol = tol, weights_given = !is.null(weights),
                                          degree = degree, deriv = deriv, share = share)
  # The plan aims at an a priori lower bound of the estimate's maximum. Measuring it from the
  # data (a binning pass and a convolution) loosens the target, which pays only when the plan
  # costs more than that pass.
  # The plan for the largest share possible bounds what measuring can save.
  plan <- plan_for(NULL)
  measuring <- smooth_share_cost(info, plan)
  if (isTRUE(plan$cost > measuring) && isTRUE(plan$cost - plan_for(1)$cost > measuring)) {
    share <- smooth_share_from_data(data, info, weights, h, H, gridsize, range)
    if (!is.null(share)) plan <- plan_for(share)
  }
  bar <- progress_start(3, "smoothing")
  acc <- smooth_grid_data(plan, data$x, y, weights, data$extremes)
  progress_set(bar, 1)
  fit <- smooth_finish(plan, acc, info, warn = FALSE)
  progress_set(bar, 2)
  # The plan aimed at the estimate's maximum from a lower estimate of it; when the fit's own
  # maximum shows the bound short of tol, one more pass aims at the maximum now known.
  if (!is.null(tol) && !is.na(fit$bound) && fit$bound > tol && is.finite(fit$share)) {
    again <- smooth_plan(info, y_given = !is.null(y), h = h, H = H, gridsize = gridsize,
                         range = range, method = method, tol = tol,
                         weights_given = !is.null(weights), degree = degree, deriv = deriv,
                         share = fit$share / 2)
    if (again$eps < plan$eps) {
      acc <- smooth_grid_data(again, data$x, y, weights, data$extremes)
      fit <- smooth_finish(again, acc, info, warn = FALSE)
    }
  }
  progress_end(bar)
  smooth_warn_bound(fit)
  fit
}

# The error bounds square bandwidths and spacings, so an output grid whose width is far from
# 1 (data near 1e300 or 1e-300) would overflow or underflow them. Such axes are measured in
# a unit of a power of two near the grid's half-width instead; dividing by a power of two is
# exact, so the estimate is the same one. Returns NULL when every axis is fine as it is
# (ordinary data are not copied), else the units with the bandwidths and range in them.
smooth_unit_exponent <- 40
smooth_axis_units <- function(data, h, H, range) {
  # The kernel and range need the data's extremes only (no pass over the weights).
  info <- list(n = data$n, d = data$d, extremes = data$extremes, names = data$names)
  given <- !is.null(h) || !is.null(H)
  kernel <- if (given) smooth_kernel_spec(info, h, H)
  limits <- if (!is.null(range)) smooth_range(range, info, 0)
  # Half-widths, formed from halves so that they do not overflow. The default bandwidth is
  # below the data's spread, so the data decide alone whether it is needed.
  half <- if (!is.null(limits)) limits[2, ] / 2 - limits[1, ] / 2 else
    info$extremes[2, ] / 2 - info$extremes[1, ] / 2 +
      if (given) smooth_range_sd * kernel$sd_max else 0
  e <- pmin(floor(log2(half)), 1023)
  e[!is.finite(e) | abs(e) <= smooth_unit_exponent] <- 0
  if (all(e == 0)) return(NULL)
  d <- info$d
  unit <- 2^e
  # The default bandwidth is found from the data in the new units.
  list(unit = unit, exponent = e,
       h = if (given && kernel$type == "diagonal") kernel$h / rep(unit, each = kernel$B),
       H = if (given && kernel$type == "full") kernel$H / rep(unit, d) / rep(unit, each = d),
       range = if (!is.null(limits)) limits / rep(unit, each = 2L))
}

# smooth_run() on the data in the units of smooth_axis_units(), with the fit taken back to
# the data's units: coordinates times the unit, a density divided by the product of the
# units, a derivative by the unit to its order.
smooth_run_in_units <- function(unit, data, y, weights, gridsize, method, tol, degree, deriv) {
  u <- unit$unit
  d <- data$d
  scaled <- data
  scaled$x <- if (d == 1L) data$x / u else data$x / rep(u, each = data$n)
  scaled$extremes <- data$extremes / rep(u, each = 2L)
  fit <- smooth_run(scaled, y, weights, unit$h, unit$H, gridsize, unit$range, method, tol,
                    degree, deriv)
  for (j in seq_len(d)) fit$grid[[j]] <- fit$grid[[j]] * u[j]
  fit$range <- fit$range * rep(u, each = 2L)
  if (!is.null(fit$h)) fit$h <- fit$h * rep(u, each = nrow(fit$h))
  if (!is.null(fit$H)) fit$H <- fit$H * rep(u, d) * rep(u, each = d)
  # A density is divided by every unit, a derivative by each unit to its order; powers of
  # two, exact unless the result leaves the range of doubles.
  powers <- if (fit$type == "density") unit$exponent else unit$exponent * deriv
  if (all(is.na(fit$values))) return(fit)
  top <- max(abs(fit$values), na.rm = TRUE)
  for (j in seq_len(d)) fit$values <- fit$values / 2^powers[j]
  now <- max(abs(fit$values), na.rm = TRUE)
  if (is.infinite(now) || top > 0 && now < .Machine$double.xmin)
    stop(sprintf("the %s at the scale of x is beyond double precision (a factor of 2^%d): rescale x",
                 if (fit$type == "density") "density" else "derivative", -sum(powers)),
         call. = FALSE)
  fit
}

# A bandwidth given as a selector name is chosen from the data first.
smooth_selected_bandwidth <- function(data, y, weights, h, H, degree) {
  pick <- if (is.character(h)) h else if (is.character(H)) H else NULL
  if (is.null(pick)) return(list(h = h, H = H))
  if (length(pick) != 1L) stop("a bandwidth selector must be one name", call. = FALSE)
  selector <- get0("smooth_bandwidth", envir = environment(smooth_selected_bandwidth),
                   mode = "function", inherits = FALSE)
  if (is.null(selector))
    stop("bandwidth selectors are not available in this build: give h or H as numbers",
         call. = FALSE)
  chosen <- selector(data$x, y, method = pick, full = is.character(H), weights = weights,
                     degree = degree)
  if (is.character(H)) list(h = NULL, H = chosen$H) else list(h = chosen$h, H = NULL)
}
