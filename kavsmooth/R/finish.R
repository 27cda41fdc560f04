# The finishing step: the gridded data convolved with the kernel (moment) grids by the plan's
# method, combined by the estimator into the fit, with the fit's own accuracy bound.
finish_fit <- function(plan, acc, info, warn = TRUE) {
  dropped <- attr(acc, "dropped")
  if (!is.null(dropped) && dropped >= info$n)
    stop("range excludes every point: none lies within the kernel's reach of the grid",
         call. = FALSE)
  grids <- as.vector(method_table[[plan$method]]$convolve(plan, acc))
  values <- plan$estimator$combine(grids, plan)
  density <- NULL
  if (plan$estimator$value != "density") {
    # The kernel sums of the weights column are the density of x times the weight sum.
    cells <- prod(plan$M) * plan$B
    w_column <- match("w", plan$estimator$columns)
    density <- grids[cells * plan$moments * (w_column - 1L) + seq_len(cells)] / plan$weight_sum
  }
  achieved <- if (plan$degree > 0L) locpoly_achieved(plan, values, density) else
    achieved_bound(plan, values, density)
  if (plan$degree > 0L) attributes(values) <- NULL
  dim(values) <- c(plan$M, plan$B)
  grid <- lapply(seq_len(plan$d), function(j)
    plan$range[1, j] + (seq_len(plan$M[j]) - 1) * plan$delta[j])
  names(grid) <- plan$names
  fit <- structure(list(values = values, grid = grid,
                        h = if (plan$kernel$type == "diagonal") plan$kernel$h,
                        H = plan$kernel$H,
                        type = if (plan$estimator$value == "density") "density" else "regression",
                        estimator = plan$estimator$label,
                        degree = plan$degree, deriv = plan$deriv,
                        method = plan$method, requested = plan$requested,
                        n = info$n, n_used = info$n - if (is.null(dropped)) 0 else dropped,
                        range = plan$range, padded = plan$P, refine = plan$refine,
                        msp = plan$msp, modes = plan$modes, stencil = plan$stencil,
                        order = plan$order,
                        tol = if (is.null(plan$tol)) NA_real_ else plan$tol,
                        bound = achieved$bound, share = achieved$share,
                        weighted = plan$weights_given),
                   class = "kavrino_smooth")
  if (warn) warn_bound(fit, plan$cells)
  fit
}

# Achieved bound of a finished fit, relative as the tolerance is defined: for a density, the
# absolute bound over the exact estimate's maximum (at least the computed maximum less the
# bound); for a regression, the bound over range(y) at nodes where the density is at least
# regression_floor of its peak. Also the share of the kernel's peak that a second plan can
# aim at.
achieved_bound <- function(plan, values, density = NULL) {
  peaks <- kernel_peaks(plan$kernel, plan$d)
  cells <- prod(plan$M)
  worst <- 0
  share <- Inf
  relative <- if (is.null(plan$relative_rounding)) 0 else plan$relative_rounding
  for (b in seq_len(plan$B)) {
    e <- plan$eps * peaks[b]
    if (is.null(density)) {
      top <- max(values[(b - 1) * cells + seq_len(cells)])
      # Rounding relative to the exact value, which is at most top + e.
      worst <- max(worst, if (top > e) (e + relative * (top + e)) / (top - e) else Inf)
      share <- min(share, max(top - e, 0) / peaks[b])
    } else {
      f <- density[(b - 1) * cells + seq_len(cells)]
      top <- max(f)
      kept <- f + e >= regression_floor * (top - e)
      low <- min(f[kept]) - e
      worst <- max(worst, if (low > 0) e / low else Inf)
      share <- min(share, max(low, 0) / (peaks[b] * regression_floor))
    }
  }
  list(bound = worst, share = if (share > 0) share else NA_real_)
}

# Warns when the fit is NA everywhere or its bound misses tol; for data binned into cells by
# their source (plan_cells()), the cells are what limits the bound.
warn_bound <- function(fit, cells = NULL) {
  # A fit with no value anywhere says so; its bound has nothing to cover.
  if (fit$type == "regression" && all(is.na(fit$values))) {
    warning(sprintf(paste("the fit is NA at every node: no node has data close enough for a",
                          "local fit of degree %d; use a larger bandwidth%s"), fit$degree,
                    if (fit$degree > 0L) " or a lower degree" else ""), call. = FALSE)
    return(invisible())
  }
  if (is.na(fit$tol) || is.na(fit$bound) || fit$bound <= fit$tol) return(invisible())
  if (!is.null(cells)) {
    warning(sprintf(paste("the cells binned by the database (%s) limit the guaranteed error",
                          "bound to %s, above tol = %s; a finer gridsize makes them smaller"),
                    paste(format(cells$size, digits = 3), collapse = " x "),
                    format(signif(fit$bound, 3)), format(fit$tol, digits = 3)), call. = FALSE)
    return(invisible())
  }
  hint <- if (!identical(fit$requested, "auto")) "method = \"auto\" may meet it" else
    "a finer grid or a larger tol is needed"
  warning(sprintf("the guaranteed error bound of this estimate, %s, is above tol = %s (%s)",
                  format(signif(fit$bound, 3)), format(fit$tol), hint), call. = FALSE)
}
