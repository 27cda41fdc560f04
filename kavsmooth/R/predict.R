#' Evaluate a kernel smooth at arbitrary points
#'
#' Interpolates the gridded estimates of [smooth_density()] or
#' [smooth_regression()] at new points, for every bandwidth row in one pass,
#' by tensor-product Lagrange interpolation of a degree chosen per point and
#' axis (1, 3, ..., 15) from the bandwidth, the grid's spacing and `tol`.
#' Points outside the grid (or with missing coordinates) give `NA`.
#'
#' @section Accuracy:
#' For a density, every value is within `tol * max(exact density over the
#' output nodes)` of the exact kernel estimate at the point, plus the fit's own
#' error carried by the interpolation's weights (at most `2^d` times the fit's
#' `bound`, on the same scale): the interpolation's remainder is bounded from
#' the kernel's derivatives (a sum of Gaussians is smooth on the scale of its
#' bandwidth). Where no degree meets `tol` (a bandwidth close to or below the
#' grid's spacing, or points in the last cells of an axis), the values are
#' those with the smallest bound and a warning states the bound achieved: a
#' finer grid (`gridsize`), or a range reaching further beyond the points,
#' restores the guarantee. The bound holds whatever the data; in their tails
#' and where they are spread out it is pessimistic.
#'
#' For a regression the fit's values are interpolated with the same degrees,
#' without a guarantee between the nodes: a ratio of kernel sums is as smooth
#' as the kernel where the density of `x` is not small, but its derivatives
#' are not bounded there. Where a stencil meets a node without an estimate,
#' the value is interpolated linearly between the nearest nodes.
#'
#' @param object A `kavrino_smooth` object.
#' @param newdata Points: a vector (one dimension), or a matrix or data frame
#'   with one row per point and one column per dimension. Columns named after
#'   the data's columns are matched by name.
#' @param drop When `TRUE` and the object holds a single bandwidth row, return
#'   a plain vector.
#' @param tol Accuracy relative to the estimate's scale, as in
#'   [smooth_density()]; the fit's own `tol` by default.
#' @param bound When `TRUE`, the result carries attribute `"bound"`: the
#'   guaranteed error over the points inside the grid, relative to the scale
#'   of `tol` (`NA` for a regression).
#' @param ... Unused.
#' @return A matrix with one row per point and one column per bandwidth row
#'   (or a vector, see `drop`).
#' @examples
#' fit <- smooth_density(faithful$waiting, h = c(2, 5))
#' predict(fit, c(50, 60, 80))
#' attr(predict(fit, c(50, 60, 80), bound = TRUE), "bound")
#' @export
predict.kavrino_smooth <- function(object, newdata, drop = TRUE, tol = object$tol,
                                   bound = FALSE, ...) {
  d <- length(object$grid)
  if (missing(newdata)) stop("newdata is missing", call. = FALSE)
  if (is.null(tol) || length(tol) == 1L && is.na(tol)) tol <- default_tol
  tol <- check_tol(tol)
  newdata <- predict_points(object, newdata)
  B <- dim(object$values)[d + 1L]
  out <- matrix(NA_real_, nrow(newdata), B)
  # Beyond the grid there is no estimate: outside points get NA.
  outside <- rep(FALSE, nrow(newdata))
  for (j in seq_len(d)) {
    # The last node may round to just beyond the range's end.
    g <- object$grid[[j]]
    r <- c(min(object$range[1, j], g[1]), max(object$range[2, j], g[length(g)]))
    inside <- newdata[, j] >= r[1] & newdata[, j] <= r[2]
    outside <- outside | is.na(inside) | !inside
  }
  worst <- if (object$type == "density") 0 else NA_real_
  if (any(!outside)) {
    x <- newdata[!outside, , drop = FALSE]
    for (b in seq_len(B)) {
      value <- predict_row(object, b, x, tol)
      out[!outside, b] <- value
      worst <- max(worst, attr(value, "bound"))
    }
    if (object$type == "regression" && anyNA(out[!outside, ])) {
      # A stencil that meets a node without an estimate: linear between the nearest nodes.
      linear <- kavrino::interp_batch_nd(object$grid, object$values, x,
                                         dims = c(lengths(object$grid), B))
      gap <- is.na(out[!outside, , drop = FALSE])
      inner <- out[!outside, , drop = FALSE]
      inner[gap] <- linear[gap]
      out[!outside, ] <- inner
    }
  }
  # The interpolation's remainder is aimed at tol; the grid's own error, carried through
  # weights whose absolute values sum to at most lebesgue_cap per axis, adds to it.
  grid_share <- lebesgue_cap^d * if (is.na(object$bound)) Inf else object$bound
  if (object$type == "density" && worst > tol + grid_share)
    warning(sprintf(paste("the guaranteed error bound at the new points, %s, is above tol = %s",
                          "plus the grid's own bound (%s): the bandwidth is too small for the",
                          "grid's spacing there; a finer grid (gridsize) or a wider range is",
                          "needed"),
                    format(signif(worst, 3)), format(tol), format(signif(grid_share, 3))),
            call. = FALSE)
  colnames(out) <- if (is.null(object$H)) rownames(object$h) else dimnames(object$H)[[3]]
  if (drop && B == 1L) out <- out[, 1]
  if (isTRUE(bound)) attr(out, "bound") <- worst
  out
}

# newdata as a numeric matrix with one column per axis, in the fit's order.
predict_points <- function(object, newdata) {
  d <- length(object$grid)
  if (is.data.frame(newdata) || !is.null(colnames(newdata))) {
    # Columns named after the data's axes are taken by name, in any order.
    if (!is.null(colnames(newdata)) && all(names(object$grid) %in% colnames(newdata)))
      newdata <- newdata[, names(object$grid), drop = FALSE]
    else if (is.data.frame(newdata) && !is.null(colnames(newdata)) && d > 1L &&
             any(colnames(newdata) %in% names(object$grid)))
      stop(sprintf("newdata must have columns %s", paste(names(object$grid), collapse = ", ")),
           call. = FALSE)
    newdata <- as.matrix(newdata)
  }
  if (!is.numeric(newdata)) stop("newdata must be numeric", call. = FALSE)
  if (length(dim(newdata)) == 1L) newdata <- as.vector(newdata)
  if (length(dim(newdata)) > 2L)
    stop(sprintf("newdata must be a vector, a matrix or a data frame, not a %d-dimensional array",
                 length(dim(newdata))), call. = FALSE)
  if (is.null(dim(newdata))) {
    newdata <- if (d == 1L) matrix(newdata, ncol = 1L) else {
      if (length(newdata) != d)
        stop(sprintf("newdata must have %d columns", d), call. = FALSE)
      matrix(newdata, nrow = 1L)
    }
  }
  if (length(dim(newdata)) != 2L || ncol(newdata) != d)
    stop(sprintf("newdata must have %d columns (one per dimension), not %d", d,
                 ncol(newdata)), call. = FALSE)
  storage.mode(newdata) <- "double"
  newdata
}
