# Argument checks for the exported wrappers. The native routines convert their scalar and
# integer arguments the C way (NA counts as TRUE, 1.9 becomes 1, 1e10 becomes NA with a
# coercion warning), so the wrappers refuse such values first, with a message that names the
# caller's argument. Each check takes the argument itself; its name comes from the call.

# A short description of a bad value for messages: the value itself when it is a single
# atomic element, otherwise its type and length.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x))) {
    if (is.character(x)) return(encodeString(x, quote = "\""))
    return(format(x, digits = 15))
  }
  sprintf("a %s of length %d", if (is.list(x)) "list" else paste(typeof(x), "vector"),
          length(x))
}

# The largest count a native routine can take (a 32-bit signed int).
max_native_int <- .Machine$integer.max

# TRUE or FALSE, nothing else (NA, 1, "TRUE" and vectors are refused).
check_flag <- function(x, name = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("%s must be TRUE or FALSE, not %s", name, describe_value(x)), call. = FALSE)
  invisible(x)
}

# One whole number from `min` to the native int maximum; returned as an integer.
check_count <- function(x, min = 0, name = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && is.null(dim(x)) && !is.na(x) &&
    x == trunc(x) && x >= min && x <= max_native_int
  if (!ok)
    stop(sprintf("%s must be a single whole number from %d to %d, not %s", name, min,
                 max_native_int, describe_value(x)), call. = FALSE)
  as.integer(x)
}

# A vector of whole numbers that survive conversion to native ints. With na_ok = TRUE a
# missing entry is passed on to the routine, which reports it in its own words; range checks
# beyond the int range are also the routine's.
check_whole_numbers <- function(x, na_ok = FALSE, name = deparse(substitute(x))) {
  if (!is.numeric(x))
    stop(sprintf("%s must be a vector of whole numbers, not %s", name,
                 describe_value(x)), call. = FALSE)
  if (!na_ok && anyNA(x)) {
    stop(sprintf("%s is NA", index_label(name, which(is.na(x))[1], dim(x))), call. = FALSE)
  }
  if (is.double(x)) {
    bad <- which(!is.na(x) & (x != trunc(x) | abs(x) > max_native_int))
    if (length(bad)) {
      i <- bad[1]
      value <- sprintf("%s = %s", index_label(name, i, dim(x)), format(x[i], digits = 15))
      if (is.finite(x[i]) && x[i] == trunc(x[i]))
        stop(sprintf("%s is too large: at most %d", value, max_native_int), call. = FALSE)
      stop(sprintf("%s must hold whole numbers: %s", name, value), call. = FALSE)
    }
  }
  invisible(x)
}

# Non-negative whole numbers with no NA: the extents of an array.
check_extents <- function(x, name = deparse(substitute(x))) {
  check_whole_numbers(x, name = name)
  bad <- which(x < 0)
  if (length(bad))
    stop(sprintf("%s = %s is negative; extents must be non-negative",
                 index_label(name, bad[1], dim(x)), format(x[bad[1]])), call. = FALSE)
  as.integer(x)
}

# An axis number counted from 0, below `ndim`.
check_axis <- function(x, ndim, name = deparse(substitute(x))) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && x == trunc(x) && x >= 0 &&
    x < ndim
  if (!ok) {
    range <- if (ndim > 0) sprintf("from 0 to %d (axes count from 0)", ndim - 1L) else
      "but the array has no axes"
    stop(sprintf("%s must be a single whole number %s, not %s", name, range,
                 describe_value(x)), call. = FALSE)
  }
  as.integer(x)
}

# Every entry of a numeric matrix finite; the message gives the first bad entry's position.
# Finite extremes prove it without allocating (NA, NaN and +-Inf all show in min or max, and
# they cannot overflow as a sum can); only when they are not is the element-wise test run, to
# name the first offending value.
check_finite_matrix <- function(x, name = deparse(substitute(x))) {
  if (!is.numeric(x)) return(invisible(x))
  bad <- if (is.integer(x)) anyNA(x) else
    length(x) > 0L && !(is.finite(min(x)) && is.finite(max(x)))
  if (bad) {
    i <- which(!is.finite(x))[1]
    stop(sprintf("%s must be finite: %s is not", name, index_label(name, i, dim(x))),
         call. = FALSE)
  }
  invisible(x)
}

# "x[i]" for a vector, "x[row, col]" for a matrix, from a 1-based linear index.
index_label <- function(name, i, dims) {
  if (length(dims) == 2L) {
    sprintf("%s[%d, %d]", name, (i - 1L) %% dims[1] + 1L, (i - 1L) %/% dims[1] + 1L)
  } else {
    sprintf("%s[%d]", name, i)
  }
}
