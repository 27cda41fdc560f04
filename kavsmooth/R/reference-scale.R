# The reference scale of the normal reference rule, defined once for the smoothers, the
# bandwidth selectors and data in chunks (whose passes compute the same quantities):
# min(sd, IQR / 1.349) per axis. With weights the standard deviation is the weighted one with
# the factor n / (n - 1), and the quartiles are the smallest values whose cumulative weight
# reaches a quarter and three quarters of the total.

# Standard deviation of one column; `w` are weights summing to one, or NULL for equal ones.
reference_sd <- function(column, w = NULL) {
  if (is.null(w)) return(stats::sd(column))
  n <- length(column)
  m <- sum(w * column)
  sqrt(sum(w * (column - m)^2) * n / max(1, n - 1))
}

# Interquartile range of one column, weighted as above.
reference_iqr <- function(column, w = NULL) {
  if (is.null(w)) return(stats::IQR(column))
  o <- order(column)
  cw <- cumsum(w[o])
  q <- column[o][c(which(cw >= 0.25)[1], which(cw >= 0.75)[1])]
  q[2] - q[1]
}

# min(sd, IQR / 1.349) of one column, or the sd alone when the quartiles coincide. Columns
# whose squares would underflow or overflow are measured in a unit near their magnitude
# (`top`, the largest absolute value), which is exact for the result.
reference_scale <- function(column, w = NULL, top = max(abs(column))) {
  if (!(top > 0)) return(0)
  unit <- 1
  if (!(top > 1e-100 && top < 1e100)) {
    unit <- top
    column <- column / unit
  }
  s <- reference_sd(column, w)
  r <- reference_iqr(column, w) / 1.349
  unit * if (is.finite(r) && r > 0) min(s, r) else s
}

# The scale of every axis of checked points (input_points()), with weights or NULL.
reference_scales <- function(data, weights = NULL) {
  w <- if (!is.null(weights)) weights / sum(weights)
  vapply(seq_len(data$d), function(j) {
    column <- if (data$d == 1L) as.vector(data$x) else data$x[, j]
    reference_scale(column, w, max(abs(data$extremes[, j])))
  }, numeric(1))
}
