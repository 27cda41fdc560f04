# The caller's data, checked once for the smoothers and the bandwidth selectors alike: points,
# responses and weights. Nothing here copies a double matrix; the extremes come from one
# native pass that also proves every value finite.

# A data frame of numeric columns becomes a matrix; anything else must already be a numeric
# vector or matrix.
input_numeric_data <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1))))
      stop("x must be numeric: every column of the data frame must be numeric", call. = FALSE)
    x <- as.matrix(x)
  }
  # A one-dimensional array (a table of counts, array(v)) is a plain vector.
  if (length(dim(x)) == 1L && is.numeric(x)) x <- as.vector(x)
  if (!is.numeric(x) || length(dim(x)) > 2L)
    stop("x must be a numeric vector, matrix or data frame", call. = FALSE)
  x
}

# Data as a double vector (d = 1) or n x d matrix with d in 1:3 and at least two rows, with
# the per-column extremes and the axis names.
input_points <- function(x) {
  x <- input_numeric_data(x)
  # A plain vector stays one: making it a matrix would copy it.
  if (!is.double(x)) storage.mode(x) <- "double"
  d <- if (is.null(dim(x))) 1L else ncol(x)
  n <- if (is.null(dim(x))) length(x) else nrow(x)
  if (d < 1L || d > 3L)
    stop(sprintf("x must have 1 to 3 columns (dimensions), not %d", d), call. = FALSE)
  if (n < 2L)
    stop(sprintf("x must have at least two points (rows), not %d", n), call. = FALSE)
  extremes <- input_column_ranges(x, d)
  for (j in seq_len(d)) {
    if (!all(is.finite(extremes[, j])))
      stop(sprintf("x[, %d] contains missing or non-finite values", j), call. = FALSE)
  }
  names <- colnames(x)
  if (is.null(names)) names <- if (d == 1L) "x" else paste0("x", seq_len(d))
  # Unnamed columns among named ones (cbind(x, x^2)) are named by position.
  blank <- is.na(names) | !nzchar(names)
  names[blank] <- if (d == 1L) "x" else paste0("x", seq_len(d))[blank]
  list(x = x, n = n, d = d, extremes = extremes, names = names)
}

# Per-column minimum and maximum (a 2 x d matrix) of a double vector (d = 1) or n x d matrix,
# NA for a column holding a missing or infinite value: one native pass, reading x in place.
input_column_ranges <- function(x, d = NCOL(x)) {
  scan <- scan_columns(x, d)
  extremes <- scan[1:2, , drop = FALSE]
  extremes[, scan[4, ] > 0] <- NA_real_
  extremes
}

# A response: one finite value per point, as a plain double vector.
input_response <- function(y, n) {
  if (missing(y) || !is.numeric(y) || length(dim(y)) > 1L && ncol(y) != 1L)
    stop("y must be a numeric vector with one value per row of x", call. = FALSE)
  if (!is.double(y) || !is.null(dim(y))) y <- as.double(y)
  if (length(y) != n)
    stop(sprintf("y has %d values but x has %d rows", length(y), n), call. = FALSE)
  if (!all(is.finite(c(min(y), max(y)))))
    stop("y contains missing or non-finite values", call. = FALSE)
  if (!is.finite(max(y) - min(y)))
    stop("y spans more than the largest double: rescale y", call. = FALSE)
  y
}

# Point weights: NULL, or n non-negative finite numbers with a positive sum, taken relative to
# the largest when their sum or squares would leave the range of doubles.
input_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || length(dim(weights)) > 1L && ncol(weights) != 1L)
    stop("weights must be a numeric vector with one value per point", call. = FALSE)
  if (!is.double(weights) || !is.null(dim(weights))) weights <- as.double(weights)
  if (length(weights) != n)
    stop(sprintf("weights has %d values but x has %d points", length(weights), n),
         call. = FALSE)
  low <- min(weights)
  if (!is.finite(low) || !is.finite(max(weights)))
    stop("weights contains missing or non-finite values", call. = FALSE)
  if (low < 0)
    stop(sprintf("weights must be non-negative: weights[%d] = %s", which.min(weights),
                 format(low)), call. = FALSE)
  if (!(sum(weights) > 0)) stop("weights must not all be zero", call. = FALSE)
  relative_weights(weights)
}

# Only relative weights matter: weights whose sum or squares would leave the range of doubles
# are taken relative to the largest.
relative_weights <- function(w) {
  top <- max(w)
  if (top > 2^500 || top < 2^-500 || !is.finite(sum(w))) w / top else w
}
