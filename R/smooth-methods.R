#' Evaluate a kernel smooth at arbitrary points
#'
#' Interpolates the gridded estimates of [smooth_density()] or
#' [smooth_regression()] multilinearly at new points, for every bandwidth row
#' in one pass. Points outside the grid (or with missing coordinates) give
#' `NA`.
#'
#' @param object A `kavrino_smooth` object.
#' @param newdata Points: a vector (one dimension), or a matrix or data frame
#'   with one row per point and one column per dimension.
#' @param drop When `TRUE` and the object holds a single bandwidth row, return
#'   a plain vector.
#' @param ... Unused.
#' @return A matrix with one row per point and one column per bandwidth row
#'   (or a vector, see `drop`).
#' @examples
#' fit <- smooth_density(faithful$waiting, h = c(2, 5))
#' predict(fit, c(50, 60, 80))
#' @export
predict.kavrino_smooth <- function(object, newdata, drop = TRUE, ...) {
  d <- length(object$grid)
  if (missing(newdata)) stop("newdata is missing", call. = FALSE)
  if (is.data.frame(newdata)) newdata <- as.matrix(newdata)
  if (!is.numeric(newdata)) stop("newdata must be numeric", call. = FALSE)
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
  B <- nrow(object$h)
  out <- .Call(`_kavrino_rcpp_interp_batch_nd`, object$grid, object$values,
               c(lengths(object$grid), B), newdata)
  # Linear extension beyond the grid is no estimate: outside points get NA.
  outside <- rep(FALSE, nrow(newdata))
  for (j in seq_len(d)) {
    r <- object$range[, j]
    inside <- newdata[, j] >= r[1] & newdata[, j] <= r[2]
    outside <- outside | is.na(inside) | !inside
  }
  out[outside, ] <- NA_real_
  colnames(out) <- rownames(object$h)
  if (drop && B == 1L) out[, 1] else out
}

#' @rdname smooth_density
#' @param ... Unused.
#' @export
print.kavrino_smooth <- function(x, ...) {
  d <- length(x$grid)
  B <- dim(x$values)[d + 1L]
  what <- if (is.null(x$estimator)) "Kernel smooth" else x$estimator
  if (x$type == "regression" && !is.null(x$degree) && x$degree > 0L)
    what <- sprintf("%s, degree %d%s", what, x$degree,
                    if (any(x$deriv > 0L)) sprintf(", derivative %s",
                                                  paste(x$deriv, collapse = ", ")) else "")
  cat(sprintf("%s, %d-D, Gaussian kernel, %d bandwidth%s%s\n", what, d, B,
              if (B > 1L) "s" else "", if (isTRUE(x$weighted)) ", weighted points" else ""))
  cat(sprintf("points: %d%s\n", x$n,
              if (x$n_used < x$n) sprintf(" (%d beyond the kernel's reach of the grid)",
                                          x$n - x$n_used) else ""))
  how <- switch(x$method,
    binning = "nearest-node binning",
    nufft = sprintf("type-1 non-uniform FFT, spreading half-width %d", x$msp),
    direct = sprintf("direct kernel sums over %s-node stencils",
                     paste(2L * x$stencil + 1L, collapse = " x ")))
  if (any(x$refine > 1L)) how <- sprintf("%s on a %sx finer grid", how,
                                         paste(unique(x$refine), collapse = "/"))
  cat(sprintf("grid: %s nodes; %s\n", paste(lengths(x$grid), collapse = " x "), how))
  for (j in seq_len(d)) {
    r <- x$range[, j]
    digits <- max(5L, ceiling(log10(max(abs(r)) / diff(r))) + 4L)
    cat(sprintf("  %s: [%s, %s]\n", names(x$grid)[j], format(r[1], digits = digits),
                format(r[2], digits = digits)))
  }
  if (!is.null(x$H)) {
    cat("bandwidth matrices (variances):\n")
    print(signif(x$H, 4))
  } else {
    cat("bandwidths:\n")
    print(signif(x$h, 4))
  }
  rng <- base::range(x$values, na.rm = TRUE)
  cat(sprintf("%s range on the grid: [%s, %s]\n", if (x$type == "density") "density" else
              "fit", format(rng[1], digits = 4), format(rng[2], digits = 4)))
  scale <- if (x$type == "density") "max(density)" else
    "range(y) where the density of x >= 1e-3 of its peak"
  if (!is.null(x$bound) && !is.na(x$bound)) {
    cat(sprintf("accuracy: |estimate - exact| <= %s x %s (guaranteed%s)\n",
                format(signif(x$bound, 2)), scale,
                if (!is.na(x$tol)) sprintf("; tol = %s", format(x$tol)) else ""))
  } else if (x$type == "regression") {
    cat(sprintf("accuracy: moments gridded for tol = %s; no bound is derived for degree %d\n",
                format(x$tol), x$degree))
  }
  invisible(x)
}

#' Plot a kernel smooth
#'
#' In one dimension, one curve per bandwidth row; in two dimensions, one panel
#' per bandwidth row with contours or an image with contours; in three
#' dimensions, the same for a slice through the third axis.
#'
#' @param x A `kavrino_smooth` object.
#' @param which Bandwidth rows to draw (all by default).
#' @param style `"contour"` or `"image"` (2-D and 3-D).
#' @param slice Node of the third axis to show in three dimensions (the middle
#'   one by default).
#' @param ... Further arguments to [graphics::matplot()] (1-D) or
#'   [graphics::contour()] (2-D, 3-D).
#' @return `x`, invisibly.
#' @examples
#' plot(smooth_density(faithful$eruptions, h = c(0.1, 0.3)))
#' plot(smooth_density(faithful, h = rbind(c(0.2, 3), c(0.4, 6))))
#' @export
plot.kavrino_smooth <- function(x, which = seq_len(nrow(x$h)),
                                style = c("contour", "image"), slice = NULL, ...) {
  style <- match.arg(style)
  if (!is.numeric(which) || any(which < 1 | which > nrow(x$h)))
    stop(sprintf("which must select bandwidth rows among 1 to %d", nrow(x$h)), call. = FALSE)
  d <- length(x$grid)
  labels <- apply(signif(x$h[which, , drop = FALSE], 3), 1, paste, collapse = ", ")
  ylab <- if (x$type == "density") "density" else "fit"
  if (d == 1L) {
    graphics::matplot(x$grid[[1]], x$values[, which, drop = FALSE], type = "l",
                      lty = 1, col = seq_along(which), xlab = names(x$grid)[1],
                      ylab = ylab, ...)
    graphics::legend("topright", legend = paste("h =", labels), lty = 1,
                     col = seq_along(which), bty = "n")
    return(invisible(x))
  }
  z <- x$values
  title_extra <- ""
  if (d == 3L) {
    m3 <- length(x$grid[[3]])
    if (is.null(slice)) slice <- (m3 + 1L) %/% 2L
    if (!is.numeric(slice) || length(slice) != 1L || slice < 1 || slice > m3)
      stop(sprintf("slice must be one node of the third axis, 1 to %d", m3), call. = FALSE)
    z <- z[, , slice, , drop = FALSE]
    dim(z) <- dim(z)[-3]
    title_extra <- sprintf(", %s = %s", names(x$grid)[3], format(x$grid[[3]][slice],
                                                                  digits = 4))
  }
  old <- graphics::par(mfrow = c(1L, length(which)))
  on.exit(graphics::par(old))
  for (k in seq_along(which)) {
    zk <- z[, , which[k]]
    main <- paste0("h = (", labels[k], ")", title_extra)
    if (style == "image") {
      graphics::image(x$grid[[1]], x$grid[[2]], zk, xlab = names(x$grid)[1],
                      ylab = names(x$grid)[2], main = main,
                      col = grDevices::hcl.colors(64, "YlOrRd", rev = TRUE))
      graphics::contour(x$grid[[1]], x$grid[[2]], zk, add = TRUE, drawlabels = FALSE, ...)
    } else {
      graphics::contour(x$grid[[1]], x$grid[[2]], zk, xlab = names(x$grid)[1],
                        ylab = names(x$grid)[2], main = main, ...)
    }
  }
  invisible(x)
}

#' Grid values of a kernel smooth as a data frame
#'
#' @param x A `kavrino_smooth` object.
#' @param row.names,optional Unused, for the generic.
#' @param ... Unused.
#' @return A data frame in long form: one column per axis with the node
#'   coordinates, `bandwidth` (the row of `h`), and `density` or `fit`; one row
#'   per node and bandwidth row, first axis fastest.
#' @examples
#' head(as.data.frame(smooth_density(faithful$waiting, h = c(2, 4))))
#' @export
as.data.frame.kavrino_smooth <- function(x, row.names = NULL, optional = FALSE, ...) {
  nodes <- expand.grid(x$grid, KEEP.OUT.ATTRS = FALSE)
  B <- nrow(x$h)
  out <- nodes[rep(seq_len(nrow(nodes)), B), , drop = FALSE]
  rownames(out) <- NULL
  out$bandwidth <- rep(seq_len(B), each = nrow(nodes))
  out[[if (x$type == "density") "density" else "fit"]] <- as.vector(x$values)
  out
}
