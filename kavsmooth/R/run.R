# The driver for data in memory: summarise -> plan -> grid the data -> finish.

run_smooth <- function(data, y, weights, h, H, gridsize, range, method, tol, degree, deriv) {
  chosen <- selected_bandwidth(data, y, weights, h, H, degree)
  h <- chosen$h
  H <- chosen$H
  unit <- axis_units(data, h, H, range)
  if (!is.null(unit))
    return(run_in_units(unit, data, y, weights, gridsize, method, tol, degree, deriv))
  info <- data_summary(data, y, weights, need_scale = is.null(h) && is.null(H))
  plan_for <- function(share) make_plan(info, y_given = !is.null(y), h = h, H = H,
                                        gridsize = gridsize, range = range, method = method,
                                        tol = tol, weights_given = !is.null(weights),
                                        degree = degree, deriv = deriv, share = share)
  # The plan aims at an a priori lower bound of the estimate's maximum. Measuring it from the
  # data (a binning pass and a convolution) loosens the target, which pays only when the plan
  # costs more than that pass.
  # The plan for the largest share possible bounds what measuring can save.
  plan <- plan_for(NULL)
  measuring <- share_cost(info, plan)
  if (isTRUE(plan$cost > measuring) && isTRUE(plan$cost - plan_for(1)$cost > measuring)) {
    share <- share_from_data(data, info, weights, h, H, gridsize, range)
    if (!is.null(share)) plan <- plan_for(share)
  }
  bar <- progress_start(3, "smoothing")
  acc <- grid_data(plan, data$x, y, weights, data$extremes)
  progress_set(bar, 1)
  fit <- finish_fit(plan, acc, info, warn = FALSE)
  progress_set(bar, 2)
  # The plan aimed at the estimate's maximum from a lower estimate of it; when the fit's own
  # maximum shows the bound short of tol, one more pass aims at the maximum now known.
  if (!is.null(tol) && !is.na(fit$bound) && fit$bound > tol && is.finite(fit$share)) {
    again <- plan_for(fit$share / 2)
    if (again$eps < plan$eps) {
      acc <- grid_data(again, data$x, y, weights, data$extremes)
      fit <- finish_fit(again, acc, info, warn = FALSE)
    }
  }
  progress_end(bar)
  warn_bound(fit)
  fit
}

# The error bounds square bandwidths and spacings, so an output grid whose width is far from
# 1 (data near 1e300 or 1e-300) would overflow or underflow them. Such axes are measured in
# a unit of a power of two near the grid's half-width instead; dividing by a power of two is
# exact, so the estimate is the same one. Returns NULL when every axis is fine as it is
# (ordinary data are not copied), else the units with the bandwidths and range in them.
unit_exponent <- 40
axis_units <- function(data, h, H, range) {
  # The kernel and range need the data's extremes only (no pass over the weights).
  info <- list(n = data$n, d = data$d, extremes = data$extremes, names = data$names)
  given <- !is.null(h) || !is.null(H)
  kernel <- if (given) kernel_spec(info, h, H)
  limits <- if (!is.null(range)) output_range(range, info, 0)
  # Half-widths, formed from halves so that they do not overflow. The default bandwidth is
  # below the data's spread, so the data decide alone whether it is needed.
  half <- if (!is.null(limits)) limits[2, ] / 2 - limits[1, ] / 2 else
    info$extremes[2, ] / 2 - info$extremes[1, ] / 2 +
      if (given) range_sd * kernel$sd_max else 0
  e <- pmin(floor(log2(half)), 1023)
  e[!is.finite(e) | abs(e) <= unit_exponent] <- 0
  if (all(e == 0)) return(NULL)
  d <- info$d
  unit <- 2^e
  # The default bandwidth is found from the data in the new units.
  list(unit = unit, exponent = e,
       h = if (given && kernel$type == "diagonal") kernel$h / rep(unit, each = kernel$B),
       H = if (given && kernel$type == "full") kernel$H / rep(unit, d) / rep(unit, each = d),
       range = if (!is.null(limits)) limits / rep(unit, each = 2L))
}

# run_smooth() on the data in the units of axis_units(), with the fit taken back to
# the data's units: coordinates times the unit, a density divided by the product of the
# units, a derivative by the unit to its order.
run_in_units <- function(unit, data, y, weights, gridsize, method, tol, degree, deriv) {
  u <- unit$unit
  d <- data$d
  scaled <- data
  scaled$x <- if (d == 1L) data$x / u else data$x / rep(u, each = data$n)
  scaled$extremes <- data$extremes / rep(u, each = 2L)
  fit <- run_smooth(scaled, y, weights, unit$h, unit$H, gridsize, unit$range, method, tol,
                    degree, deriv)
  for (j in seq_len(d)) fit$grid[[j]] <- fit$grid[[j]] * u[j]
  fit$range <- fit$range * rep(u, each = 2L)
  if (!is.null(fit$h)) fit$h <- fit$h * rep(u, each = nrow(fit$h))
  if (!is.null(fit$H)) fit$H <- fit$H * rep(u, d) * rep(u, each = d)
  # A density is divided by every unit, a derivative by each unit to its order; powers of
  # two, exact unless the result leaves the range of doubles.
  powers <- if (fit$type == "density") unit$exponent else unit$exponent * deriv
  if (all(is.na(fit$values))) return(fit)
  top <- max(abs(fit$values), na.rm = TRUE)
  for (j in seq_len(d)) fit$values <- fit$values / 2^powers[j]
  now <- max(abs(fit$values), na.rm = TRUE)
  if (is.infinite(now) || top > 0 && now < .Machine$double.xmin)
    stop(sprintf("the %s at the scale of x is beyond double precision (a factor of 2^%d): rescale x",
                 if (fit$type == "density") "density" else "derivative", -sum(powers)),
         call. = FALSE)
  fit
}

# A bandwidth given as a selector name is chosen from the data first.
selected_bandwidth <- function(data, y, weights, h, H, degree) {
  pick <- if (is.character(h)) h else if (is.character(H)) H else NULL
  if (is.null(pick)) return(list(h = h, H = H))
  if (length(pick) != 1L) stop("a bandwidth selector must be one name", call. = FALSE)
  selector <- get0("smooth_bandwidth", envir = environment(selected_bandwidth),
                   mode = "function", inherits = FALSE)
  if (is.null(selector))
    stop("bandwidth selectors are not available in this build: give h or H as numbers",
         call. = FALSE)
  chosen <- selector(data$x, y, method = pick, full = is.character(H), weights = weights,
                     degree = degree)
  if (is.character(H)) list(h = NULL, H = chosen$H) else list(h = chosen$h, H = NULL)
}

# Up to 1000 of the points in one dimension, for the plot's rug.
rug_points <- function(data) {
  if (data$d != 1L) return(NULL)
  x <- as.vector(data$x)
  if (length(x) > 1000L) x <- x[round(seq(1, length(x), length.out = 1000L))]
  x
}
