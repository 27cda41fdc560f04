#' Multilinear interpolation on a rectilinear grid
#'
#' Evaluates a field known on the nodes of a rectilinear grid at query points.
#' Axis `j` has the ascending node coordinates `grid[[j]]` (spacing need not be
#' uniform) and `values` holds the field in column-major order, axis 1
#' fastest, as an R array of `dim` `lengths(grid)` stores it. Inside the grid
#' the result is the tensor product of linear interpolation along every axis;
#' outside it every coordinate is held at the nearest end node, so the field is
#' extended as a constant. A `NaN` or `NA` coordinate is treated as lying below
#' the first node. All corners of the located cell enter the sum, also those of
#' weight 0, so a non-finite value at any corner makes the result `NaN`.
#' Every axis needs at least one node, and there can be at most 30 axes.
#'
#' @param grid List of numeric vectors, the node coordinates of each axis.
#' @param values Field values on the grid, `prod(lengths(grid))` of them:
#'   numeric for `interp_nd()`, complex for `interp_nd_complex()`.
#' @param points Numeric matrix with one query point per row and one column
#'   per axis; with a single axis a plain vector of coordinates is accepted.
#' @return A numeric (or complex) vector with one value per row of `points`.
#' @examples
#' g <- list(c(0, 1, 3), c(0, 2))
#' f <- outer(g[[1]], g[[2]], function(x, y) 2 * x + y)
#' interp_nd(g, f, rbind(c(0.5, 1), c(2, 2), c(9, -1)))
#' interp_nd_complex(list(c(0, 1)), c(0+0i, 2+4i), 0.5)
#' @export
interp_nd <- function(grid, values, points) {
  .Call(`_kavrino_rcpp_interp_nd`, grid, values, as_point_matrix(points, grid))
}

#' @rdname interp_nd
#' @export
interp_nd_complex <- function(grid, values, points) {
  .Call(`_kavrino_rcpp_interp_nd_complex`, grid, values, as_point_matrix(points, grid))
}

#' Batched multilinear interpolation
#'
#' Evaluates many fields that share one rectilinear grid at the same query
#' points. The fields are stacked as the last axis of `values`, an array of
#' extents `c(lengths(grid_vectors), nb)`. Each query point is located once
#' and every field is then gathered in parallel. Unlike [interp_nd()], the
#' fields are extended linearly beyond the grid from its first and last cells,
#' and a `NaN` or `NA` coordinate gives `NaN` (except on an axis with a single
#' node, which contributes its node value whatever the coordinate).
#'
#' @param grid_vectors List of numeric vectors, the node coordinates of each
#'   axis, at least one node each.
#' @param values Numeric array of the stacked fields.
#' @param query_points Numeric matrix, one query point per row and one column
#'   per axis; with a single axis a plain vector is accepted.
#' @param dims Extents `c(n_1, ..., n_dx, nb)`, non-negative whole numbers.
#'   By default `dim(values)` when it has one entry per axis plus the member
#'   count, otherwise `lengths(grid_vectors)` followed by the number of fields
#'   that `values` holds.
#' @return A numeric matrix with one row per query point and one column per
#'   field.
#' @examples
#' g <- list(c(0, 1, 2), c(0, 1))
#' fields <- array(c(outer(g[[1]], g[[2]], "+"), outer(g[[1]], g[[2]], "*")),
#'                 c(3, 2, 2))
#' interp_batch_nd(g, fields, rbind(c(0.5, 0.5), c(3, 1)))
#' @export
interp_batch_nd <- function(grid_vectors, values, query_points, dims = NULL) {
  if (is.null(dims)) {
    dims <- dim(values)
    if (length(dims) != length(grid_vectors) + 1L) {
      n <- lengths(grid_vectors)
      cells <- prod(n)
      dims <- c(n, if (cells > 0) length(values) %/% cells else 0L)
    }
  }
  dims <- check_extents(dims)
  .Call(`_kavrino_rcpp_interp_batch_nd`, grid_vectors, values, dims,
        as_point_matrix(query_points, grid_vectors))
}

# A plain vector of coordinates is a one-column point matrix when the grid has one axis.
as_point_matrix <- function(points, grid) {
  if (is.null(dim(points)) && is.atomic(points) && length(grid) == 1L)
    points <- matrix(as.double(points), ncol = 1L)
  points
}
