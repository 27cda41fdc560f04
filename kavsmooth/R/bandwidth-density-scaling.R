# Data transformed to unit scale (diagonal selectors) or unit covariance (full selectors):
# x* = (x - mean) A, and a bandwidth matrix H* found for x* is S12 H* S12 for x. With
# `equal` weights the mean and covariance come from colMeans and cov without copies of the
# data; given the columns' extremes, those of x* follow for the diagonal transform. Without
# `copy`, the diagonal transform leaves x as it is and gives the column scales as `unit`
# for bw_spectrum_cache(), whose spectra scale the points on the fly.
# Smallest eigenvalue of the data's correlation matrix the pilots accept.
bw_pilot_min_eigen <- 1e-8

bw_standardise <- function(x, w, sphere, equal = FALSE, extremes = NULL, copy = TRUE,
                            pilot = FALSE) {
  d <- ncol(x)
  if (equal) {
    centre <- colMeans(x)
    # The diagonal transform only chooses the units the search works in, so its covariance
    # may come from the raw cross-products (a fraction of cov's time) while the means are
    # within 1000 ranges of zero: the cancellation then costs at most about 1e-10 (range /
    # sd)^2 of each variance.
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
