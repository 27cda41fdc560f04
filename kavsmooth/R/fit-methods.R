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
  how <- method_table[[x$method]]$describe(x)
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
  spacing <- vapply(x$grid, function(g) g[2] - g[1], numeric(1))
  sd_min <- if (!is.null(x$H)) min(apply(x$H, 3, function(H) sqrt(min(diag(H))))) else
    min(sweep(x$h, 2, spacing, "/"))
  if (is.null(x$H) && sd_min < 0.5 || !is.null(x$H) && sd_min < 0.5 * min(spacing))
    cat(paste("note: a bandwidth is below half the grid spacing; the values are exact at the",
              "nodes but the estimate varies between them faster than the grid shows\n"))
  if (all(is.na(x$values))) {
    cat("fit on the grid: NA at every node\n")
  } else {
    rng <- base::range(x$values, na.rm = TRUE)
    cat(sprintf("%s range on the grid: [%s, %s]\n", if (x$type == "density") "density" else
                "fit", format(rng[1], digits = 4), format(rng[2], digits = 4)))
  }
  local_polynomial <- x$type == "regression" && isTRUE(x$degree > 0L)
  derivative <- local_polynomial && any(x$deriv > 0L)
  # Derivatives are bounded on the scale of the coefficient they come from.
  scale <- if (x$type == "density") "max(density)" else
    paste0(if (derivative) sprintf("range(y) x %s / h^(%s)",
                                   paste0(x$deriv, "!", collapse = " "),
                                   paste(x$deriv, collapse = ", ")) else "range(y)",
           " where the density of x >= 1e-3 of its peak",
           if (local_polynomial) " and the local fit's reliability >= 1e-5")
  if (!is.null(x$bound) && !is.na(x$bound)) {
    cat(sprintf("accuracy: |estimate - exact| <= %s x %s (guaranteed%s)\n",
                format(signif(x$bound, 2)), scale,
                if (!is.na(x$tol)) sprintf("; tol = %s", format(x$tol)) else ""))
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
#'   [graphics::contour()] (2-D, 3-D); they replace the defaults (axis labels
#'   from the data's names, titles stating the bandwidth, contour levels
#'   stated below each panel). In one dimension the data are drawn as a rug.
#' @return `x`, invisibly.
#' @examples
#' plot(smooth_density(faithful$eruptions, h = c(0.1, 0.3)))
#' plot(smooth_density(faithful, h = rbind(c(0.2, 3), c(0.4, 6))))
#' @export
plot.kavrino_smooth <- function(x, which = seq_len(dim(x$values)[length(x$grid) + 1L]),
                                style = c("contour", "image"), slice = NULL, ...) {
  styles <- c("contour", "image")
  if (identical(style, styles)) style <- "contour"
  if (!is.character(style) || length(style) != 1L || !(style %in% styles))
    stop(sprintf("style must be \"contour\" or \"image\", not %s", describe_value(style)),
         call. = FALSE)
  d <- length(x$grid)
  B <- dim(x$values)[d + 1L]
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(which != round(which)) ||
      any(which < 1 | which > B))
    stop(sprintf("which must select bandwidth rows among 1 to %d", B), call. = FALSE)
  shown <- switch(d, x$values[, which], x$values[, , which], x$values[, , , which])
  if (all(is.na(shown)))
    stop("the fit is NA at every node of the bandwidths chosen: there is nothing to plot",
         call. = FALSE)
  labels <- bandwidth_labels(x)[which]
  ylab <- if (x$type == "density") "density" else
    if (is.null(x$y_name)) "fit" else x$y_name
  dots <- list(...)
  if (d == 1L) {
    values <- x$values[, which, drop = FALSE]
    # Head room above the curves for the legend, one line per bandwidth.
    span <- range(values, na.rm = TRUE)
    room <- diff(span) * 0.07 * (length(which) + 1)
    args <- utils::modifyList(list(x = x$grid[[1]], y = values, type = "l", lty = 1,
                                   col = seq_along(which), xlab = names(x$grid)[1],
                                   ylab = ylab, ylim = c(span[1], span[2] + room)), dots)
    do.call(graphics::matplot, args)
    if (!is.null(x$rug)) graphics::rug(x$rug, col = "grey50")
    # The legend goes to the upper corner whose outer third the curves stay lowest in.
    top <- apply(values, 1, function(v) if (all(is.na(v))) -Inf else max(v, na.rm = TRUE))
    third <- ceiling(length(top) / 3)
    left <- max(top[seq_len(third)])
    right <- max(top[length(top) - seq_len(third) + 1L])
    graphics::legend(if (left < right) "topleft" else "topright",
                     legend = labels, lty = 1, col = args$col, bty = "n", inset = 0.02)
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
    if (all(is.na(zk))) {
      # A panel without a value (a slice beyond the data) says so instead of contouring.
      graphics::plot(x$grid[[1]], x$grid[[2]], type = "n", xlab = names(x$grid)[1],
                     ylab = names(x$grid)[2], main = paste0(labels[k], title_extra),
                     sub = "NA at every node")
      next
    }
    levels <- dots$levels
    if (is.null(levels)) {
      levels <- pretty(range(zk, na.rm = TRUE), 8)
      levels <- levels[levels > min(zk, na.rm = TRUE)]
    }
    steps <- diff(levels)
    stated <- if (length(levels) > 2L && all(abs(steps - steps[1]) <= 1e-9 * abs(steps[1])))
      sprintf("contours from %s to %s by %s", format(levels[1], digits = 3),
              format(levels[length(levels)], digits = 3), format(steps[1], digits = 3)) else
      paste("contours at", paste(format(levels, digits = 3), collapse = ", "))
    base <- list(x = x$grid[[1]], y = x$grid[[2]], z = zk, xlab = names(x$grid)[1],
                 ylab = names(x$grid)[2], main = paste0(labels[k], title_extra),
                 sub = stated, levels = levels)
    if (style == "image") {
      image_args <- utils::modifyList(base[c("x", "y", "z", "xlab", "ylab", "main", "sub")],
                                      c(list(col = grDevices::hcl.colors(64, "YlOrRd",
                                                                         rev = TRUE)),
                                        dots[intersect(names(dots), c("xlab", "ylab", "main",
                                                                      "sub", "col", "xlim",
                                                                      "ylim"))]))
      do.call(graphics::image, image_args)
      do.call(graphics::contour, utils::modifyList(
        list(x = x$grid[[1]], y = x$grid[[2]], z = zk, levels = levels, add = TRUE),
        dots[setdiff(names(dots), c("xlab", "ylab", "main", "sub", "col"))]))
    } else {
      do.call(graphics::contour, utils::modifyList(base, dots))
    }
  }
  invisible(x)
}

# One label per bandwidth row: "h = 0.3" (1-D), "h = (0.3, 5)", or "H1" for matrices.
bandwidth_labels <- function(x) {
  if (!is.null(x$H)) {
    B <- dim(x$H)[3]
    return(vapply(seq_len(B), function(b)
      sprintf("H = [%s]", paste(signif(x$H[, , b], 3), collapse = ", ")), character(1)))
  }
  values <- apply(signif(x$h, 3), 1, paste, collapse = ", ")
  if (ncol(x$h) == 1L) paste("h =", values) else paste0("h = (", values, ")")
}

#' Grid values of a kernel smooth as a data frame
#'
#' @param x A `kavrino_smooth` object.
#' @param row.names,optional Unused, for the generic.
#' @param ... Unused.
#' @return A data frame in long form: one column per axis with the node
#'   coordinates, `bandwidth` (the bandwidth's value in one dimension; in more,
#'   the bandwidth vector or matrix written out, e.g. `"(0.3, 5)"`), and
#'   `density` or `fit`; one row per node and bandwidth, first axis fastest.
#' @examples
#' head(as.data.frame(smooth_density(faithful$waiting, h = c(2, 4))))
#' @export
as.data.frame.kavrino_smooth <- function(x, row.names = NULL, optional = FALSE, ...) {
  nodes <- expand.grid(x$grid, KEEP.OUT.ATTRS = FALSE)
  d <- length(x$grid)
  B <- dim(x$values)[d + 1L]
  out <- nodes[rep(seq_len(nrow(nodes)), B), , drop = FALSE]
  rownames(out) <- NULL
  out$bandwidth <- if (is.null(x$H) && ncol(x$h) == 1L)
    rep(unname(x$h[, 1]), each = nrow(nodes)) else
    rep(sub("^[hH] = ", "", bandwidth_labels(x)), each = nrow(nodes))
  out[[if (x$type == "density") "density" else "fit"]] <- as.vector(x$values)
  out
}
