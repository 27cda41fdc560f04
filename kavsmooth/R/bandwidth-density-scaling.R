# The units the multivariate density selectors work in: data scaled to unit variances
# (diagonal bandwidths) or sphered to unit covariance (full ones).

# Smallest eigenvalue of the data's correlation matrix the pilots accept.
bw_pilot_min_eigen <- 1e-8

# x* = (x - mean) A; a bandwidth matrix H* found for x* is S12 H* S12 (`back`) for x. With
# `equal` weights the moments come from colMeans and cov without copies of the data; given
# the columns' extremes, those of x* follow for the diagonal transform. Without `copy` the
# diagonal transform leaves x as it is and returns the column scales as `unit`, for
# bw_spectrum_cache() to apply on the fly.
bw_standardise <- function(x, w, sphere, equal = FALSE, extremes = NULL, copy = TRUE,
                           pilot = FALSE) {
  d <- ncol(x)
  if (equal) {
    centre <- colMeans(x)
    # The diagonal transform only chooses the search's units: raw cross-products (a fraction
    # of cov's time) are accurate enough while the means lie within 1000 ranges of zero
    # (DESIGN.md, "Standardised data").
    near <- !sphere && !is.null(extremes) &&
      all(abs(centre) <= 1000 * (extremes[2, ] - extremes[1, ]))
    S <- if (near) (crossprod(x) - nrow(x) * tcrossprod(centre)) / (nrow(x) - 1) else
      stats::cov(x)
  } else {
    centre <- colSums(x * w)
    S <- bw_cov_centred(x - rep(centre, each = nrow(x)), w)
  }
  if (sphere) {
    e <- eigen(S, symmetric = TRUE)
    if (min(e$values) <= 0) stop("x has collinear columns: no full bandwidth matrix exists",
                                 call. = FALSE)
    S12 <- e$vectors %*% diag(sqrt(e$values), d) %*% t(e$vectors)
    A <- e$vectors %*% diag(1 / sqrt(e$values), d) %*% t(e$vectors)
    # Centred before the rotation, so that far-off data keep their precision.
    centred <- x
    for (j in seq_len(d)) centred[, j] <- x[, j] - centre[j]
    xs <- centred %*% A
    extremes <- NULL
  } else {
    scale <- sqrt(diag(S))
    # The pilots of the plug-in and smoothed cross-validation rules are normal-scale
    # estimates from the correlation matrix, which must be invertible.
    if (pilot) {
      ev <- eigen(S / outer(scale, scale), symmetric = TRUE, only.values = TRUE)$values
      if (!(min(ev) > bw_pilot_min_eigen))
        stop(paste("x has (nearly) collinear columns: the pilot of this selector needs",
                   "independent columns; use full = TRUE, which sphers the data, or",
                   "method = \"ucv\""), call. = FALSE)
    }
    S12 <- diag(scale, d)
    xs <- x
    if (copy) for (j in seq_len(d)) xs[, j] <- (x[, j] - centre[j]) / scale[j]
    if (!is.null(extremes)) extremes <- (extremes - rep(centre, each = 2L)) /
      rep(scale, each = 2L)
  }
  # Covariance of x*: the correlation matrix (diagonal) or the identity (sphered).
  cov <- if (sphere) diag(d) else S / outer(scale, scale)
  list(x = xs, S12 = S12, back = function(Hs) S12 %*% Hs %*% S12, extremes = extremes,
       cov = cov, unit = if (!sphere && !copy) scale)
}

# Weighted covariance of centred columns with the unbiased factor 1 / (1 - sum(w^2)), as
# stats::cov.wt gives it (without its copies of the data).
bw_cov_centred <- function(centred, w) crossprod(centred * sqrt(w)) / (1 - sum(w^2))
