# Checks of the smoothers' arguments other than the data (input.R checks those).

# Data in memory take no further arguments: a misspelt argument must not vanish into `...`.
check_no_dots <- function(...) {
  if (...length()) {
    given <- names(list(...))
    if (is.null(given)) given <- character(...length())
    given[!nzchar(given)] <- "an unnamed argument"
    stop(sprintf("unused argument%s for data in memory: %s", if (...length() > 1L) "s" else "",
                 paste(given, collapse = ", ")), call. = FALSE)
  }
}

# A short name for an argument given as an expression (faithful$waiting -> waiting).
argument_name <- function(expr, fallback) {
  if (!is.name(expr) && !is.call(expr)) return(fallback)
  text <- paste(deparse(expr, width.cutoff = 60L, nlines = 2L), collapse = "")
  text <- sub("^.*\\$", "", text)
  if (nchar(text) > 30L || !grepl("^[.A-Za-z][.A-Za-z0-9_]*$", text)) fallback else text
}

# One of the methods, partially matched as match.arg() does; the default vector means "auto".
method_choices <- c("auto", "nufft", "binning", "direct")
check_method <- function(method) {
  if (identical(method, method_choices)) return("auto")
  i <- if (is.character(method) && length(method) == 1L && !is.na(method) && nzchar(method))
    pmatch(method, method_choices) else NA
  if (is.na(i))
    stop(sprintf("method must be one of %s, not %s",
                 paste0("\"", method_choices, "\"", collapse = ", "), describe_value(method)),
         call. = FALSE)
  method_choices[i]
}

# The tolerance of the accuracy bound.
check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 1e-13 || tol > 0.5)
    stop("tol must be one number from 1e-13 to 0.5", call. = FALSE)
  as.double(tol)
}

# The local polynomial's degree, with the derivative orders as attribute "deriv".
check_degree <- function(degree, deriv, d) {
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
