# The gridding step: points (all the data, or one chunk) into an array that is linear in the
# points, by the plan's method (its entry's `grid`). Its attribute "dropped" counts the points
# beyond the kernel's reach of the grid; when chunks are added, the caller sums the counts
# (arithmetic keeps only the first operand's). `extremes` (2 x d, optional) are the chunk's
# per-axis minima and maxima when the caller knows them already; they spare a pass.
grid_data <- function(plan, x, y = NULL, weights = NULL, extremes = NULL) {
  x <- chunk_matrix(x, plan$d)
  n <- if (is.null(dim(x))) length(x) else nrow(x)
  # The response is gridded less the plan's centre (its midrange).
  if (!is.null(y) && isTRUE(plan$centre != 0)) y <- y - plan$centre
  method_table[[plan$method]]$grid(plan, x, y, weights, n, extremes)
}

# A chunk as the plan wants it: a plain double vector in one dimension, else a double
# matrix with d columns.
chunk_matrix <- function(x, d) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (d == 1L && !is.null(dim(x))) x <- as.vector(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (d > 1L && (length(dim(x)) != 2L || ncol(x) != d))
    stop(sprintf("x must have %d columns", d), call. = FALSE)
  x
}

# The columns the estimator grids: the weights `w` (NULL for unit weights) and their
# products with the response.
gridded_columns <- function(plan, w, y) {
  lapply(plan$estimator$columns, function(column)
    if (column == "w") w else if (is.null(w)) as.double(y) else w * y)
}

# One column as an n x 1 matrix; NULL stands for unit weights.
column_matrix <- function(v, n) {
  if (is.null(v)) return(matrix(1, n, 1L))
  dim(v) <- c(n, 1L)
  v
}

# Angles of the points on the periodic grid (period P * spacing) and their weights. Points
# outside the window get weight 0 and angle 0 (they cannot reach the output grid).
lattice_angles <- function(plan, x, n, weights, extremes = NULL) {
  d <- plan$d
  period <- plan$P * plan$delta_int
  scale <- 2 * pi / period
  anchored <- any(plan$anchor != 0)
  if (d == 1L) {
    knot <- if (anchored) (x - plan$anchor) * scale else x * scale
    dim(knot) <- c(n, 1L)
  } else if (anchored) {
    knot <- (x - rep(plan$anchor, each = n)) * rep(scale, each = n)
  } else {
    knot <- x %*% diag(scale, d)
  }
  w <- weights
  dropped <- 0
  lo <- (plan$window[1, ] - plan$anchor) * scale
  hi <- (plan$window[2, ] - plan$anchor) * scale
  # The extremes of this chunk decide whether the per-point test is needed at all.
  ranges <- if (is.null(extremes)) input_column_ranges(knot, d) else
    (extremes - rep(plan$anchor, each = 2L)) * rep(scale, each = 2L)
  outside <- any(ranges[1, ] < lo | ranges[2, ] > hi)
  if (outside) {
    row_bad <- if (d == 1L) knot < lo[1] | knot > hi[1] else {
      bad <- FALSE
      for (j in seq_len(d)) bad <- bad | knot[, j] < lo[j] | knot[, j] > hi[j]
      bad
    }
    dim(row_bad) <- NULL
    dropped <- sum(row_bad)
    w <- if (is.null(w)) as.double(!row_bad) else w * !row_bad
    # Weight 0 makes a point add nothing; only angles too large for the gridding's node
    # arithmetic are moved.
    if (any(abs(ranges) > 1e6)) knot[row_bad, ] <- 0
  }
  list(knot = knot, w = w, dropped = dropped)
}
