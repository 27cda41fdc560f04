# The density selectors' driver: from the prepared data (bw_points()) to list(H = d x d matrix,
# value, candidates (B x d h rows), scores) for every method. The rules themselves are in
# bandwidth-density-plugin.R and bandwidth-density-cv.R.

bw_select_density <- function(data, method, full, candidates) {
  d <- data$d
  if (method == "nrd") {
    fit <- bw_nrd(data)
    if (full) fit$H <- (4 / ((d + 2) * data$n_eff))^(2 / (d + 4)) *
      stats::cov.wt(data$x, data$w)$cov
    fit$candidates <- candidates
    return(fit)
  }
  if (method %in% c("ucv", "scv") && data$n < 3L)
    stop(sprintf("cross-validation needs at least 3 points, not %d", data$n), call. = FALSE)
  if (d == 1L) return(bw_select_density_1d(data, method, candidates))
  switch(method,
    plugin = bw_select_density_plugin(data, full, candidates),
    ucv = bw_select_density_cv(data, full, candidates, "ucv"),
    scv = bw_select_density_cv(data, full, candidates, "scv"))
}

# Normal reference rule, one bandwidth per axis.
bw_nrd <- function(data) {
  d <- data$d
  sigma <- apply(data$x, 2, reference_scale, w = bw_scale_weights(data))
  h <- sigma * (4 / ((d + 2) * data$n_eff))^(1 / (d + 4))
  list(H = diag(h^2, d), value = NA_real_)
}

bw_select_density_1d <- function(data, method, candidates) {
  cache <- bw_spectrum_cache(data$x, data$w, data$extremes)
  if (method %in% c("plugin", "ste")) {
    fit <- if (method == "plugin") bw_plugin_1d(data, cache) else bw_ste_1d(data, cache)
    if (!is.null(candidates)) fit$scores <- fit$score(candidates[, 1])
    fit$candidates <- candidates
    return(fit)
  }
  score <- if (method == "ucv") function(h) bw_ucv_score(cache, data, h) else {
    pilot <- bw_scv_pilot_1d(data, cache)
    function(h) bw_scv_score_1d(cache, data, h, pilot)
  }
  href <- 1.06 * reference_sd(data$x[, 1], bw_scale_weights(data)) * data$n_eff^(-1 / 5)
  search <- bw_search_ray(score, href, c(0.1, 2), ties = function()
    method == "ucv" && anyDuplicated(data$x[, 1]) > 0)
  h <- search$h
  out <- list(H = matrix(h^2), value = search$value)
  if (is.null(candidates)) {
    out$candidates <- matrix(search$grid * href)
    out$scores <- search$scores
  } else {
    out$candidates <- candidates
    out$scores <- score(candidates[, 1])
  }
  out
}

bw_select_density_plugin <- function(data, full, candidates) {
  fit <- bw_plugin_multi(data, full)
  out <- list(H = fit$H, value = fit$value / det(fit$std$S12), candidates = candidates)
  if (!is.null(candidates)) {
    Ainv <- solve(fit$std$S12)
    out$scores <- apply(candidates, 1, function(h)
      fit$amise(Ainv %*% diag(h^2, data$d) %*% Ainv)) / det(fit$std$S12)
  }
  out
}

bw_select_density_cv <- function(data, full, candidates, method) {
  d <- data$d
  n <- data$n_eff
  sphere <- full && method == "scv"
  # UCV needs the scaled data in its spectra only, which scale the points themselves; the
  # SCV pilot needs them as such.
  std <- bw_standardise(data$x, data$w, sphere = sphere, equal = !data$weighted,
                        extremes = data$extremes, copy = method == "scv",
                        pilot = method == "scv")
  cache <- bw_spectrum_cache(std$x, data$w, std$extremes, std$unit)
  unit <- det(std$S12)
  pdata <- list(x = if (method == "scv") std$x, w = data$w, d = d, n_eff = n,
                sw2 = data$sw2, weighted = data$weighted)
  if (method == "ucv") {
    score_diag <- function(h) bw_ucv_score(cache, pdata, h)
    score_grid <- function(hs) bw_ucv_score_grid(cache, pdata, hs)
    score_full <- function(H) bw_ucv_score_full(cache, pdata, H)
  } else {
    g <- bw_scv_pilot_multi(pdata, std, cache)
    score_diag <- function(h) bw_scv_score_multi(cache, pdata, h, g)
    score_grid <- function(hs) bw_scv_score_grid(cache, pdata, hs, g)
    score_full <- function(H) bw_scv_score_full(cache, pdata, H, g)
  }
  # The search ray is the normal reference direction of the standardised data.
  href <- rep((4 / ((d + 2) * n))^(1 / (d + 4)), d)
  ties <- function() method == "ucv" && anyDuplicated(data$x) > 0
  # The factors of href searched first, and their log step: the frequency grid grows like
  # (1 / smallest factor)^d (DESIGN.md, "Search").
  ray <- if (d == 3L) c(0.4, 1.3) else if (method == "ucv") c(0.5, 2) else c(0.25, 2)
  step <- if (d == 3L) log(1.3 / 0.4) / 20 else log(2) / 14
  if (method == "ucv" && !is.null(candidates)) {
    # One transform for the search and the candidates; one the search could not afford
    # fails later, on the candidates.
    scaled <- candidates %*% diag(1 / diag(std$S12), d)
    bw_spectrum_fits(cache, pmin(ray[1] * href, apply(scaled, 2, min)),
                     sqrt(2) * pmax(ray[2] * href, apply(scaled, 2, max)))
  }
  search <- bw_search_product(score_grid, href, ray, step, ties = ties)
  H0 <- diag(search$h^2, d)
  if (!search$at_edge) {
    # Refinement from the best grid point; the bounds widen twofold (up to three times, as
    # far as the frequency grid may grow) while the optimum presses against them.
    lo <- min(search$grid) * href
    hi <- max(search$grid) * href
    points <- if (d == 2L) 11L else 7L
    step <- step / ((points - 1L) / 2)
    start <- log(search$h)
    for (round in 0:3) {
      zoom <- bw_zoom_diag(score_grid, start, log(lo), log(hi), step, points, tol = 1e-5)
      low <- zoom$low
      high <- zoom$high
      if (!any(low | high)) break
      if (round == 3L || !bw_spectrum_fits(cache, pmin(lo, ifelse(low, lo / 2, lo)),
                                           sqrt(2) * pmax(hi, ifelse(high, 2 * hi, hi)))) {
        warning(sprintf(paste("the criterion is smallest at the %s end of the bandwidths",
                              "searched on axis %d; the result is that end"),
                        if (any(low)) "lower" else "upper", which(low | high)[1]),
                call. = FALSE)
        break
      }
      lo <- ifelse(low, lo / 2, lo)
      hi <- ifelse(high, 2 * hi, hi)
      start <- log(zoom$h)
    }
    fit <- list(H = diag(zoom$h^2, d), value = zoom$value)
    if (full) {
      # A full matrix may be narrower along some direction than any diagonal one searched:
      # for UCV, whose search starts at half the reference, its spectrum reaches one octave
      # further down.
      floor <- lo
      if (method == "ucv" && bw_spectrum_fits(cache, lo / 2, sqrt(2) * hi)) floor <- lo / 2
      guard <- function(H) {
        if (any(sqrt(diag(H)) < floor) || any(sqrt(diag(H)) > hi)) return(Inf)
        if (min(eigen(H, symmetric = TRUE, only.values = TRUE)$values) < min(floor)^2)
          return(Inf)
        score_full(H)
      }
      fit <- tryCatch(bw_optimise_matrix(guard, fit$H, full = TRUE),
                      error = function(e) stop("the criterion could not be minimised",
                                               call. = FALSE))
    }
  } else {
    fit <- list(H = H0, value = search$value)
  }
  out <- list(H = std$back(fit$H), value = fit$value / unit)
  if (is.null(candidates)) {
    out$candidates <- outer(search$grid, href) %*% diag(diag(std$S12), d)
    out$scores <- search$scores / unit
  } else {
    out$candidates <- candidates
    Ainv <- solve(std$S12)
    out$scores <- if (!sphere) score_diag(candidates %*% diag(1 / diag(std$S12), d)) / unit
      else apply(candidates, 1, function(h) score_full(Ainv %*% diag(h^2, d) %*% Ainv)) / unit
  }
  out
}
