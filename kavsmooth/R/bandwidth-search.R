# Minimisers of the criteria: logarithmic grids of bandwidths scored in one batched call,
# widened while the minimum sits at an end, then refined (DESIGN.md, "Search").

# Minimise score(c * href) over the scale factor c: a batched logarithmic grid on `range`,
# widened while the minimum sits at an end, then Brent's method between the grid neighbours.
# `href` may be a vector (one entry per axis); score takes a B x d matrix of bandwidth rows;
# ties() says whether tied points explain a minimum at the lower end.
bw_search_ray <- function(score, href, range, ties = function() FALSE, points = 41L) {
  d <- length(href)
  eval_grid <- function(cs) score(outer(cs, href))
  lo <- log(range[1])
  hi <- log(range[2])
  step <- (hi - lo) / (points - 1)
  grid <- exp(seq(lo, hi, length.out = points))
  scores <- eval_grid(grid)
  for (widen in 1:6) {
    k <- which.min(scores)
    if (length(k) && k > 1L && k < length(grid)) break
    if (!length(k)) break
    more <- if (k == 1L) exp(log(grid[1]) - step * (8:1)) else
      exp(log(grid[length(grid)]) + step * (1:8))
    extra <- tryCatch(eval_grid(more), error = function(e) NULL)
    if (is.null(extra)) break
    if (k == 1L) {
      grid <- c(more, grid)
      scores <- c(extra, scores)
    } else {
      grid <- c(grid, more)
      scores <- c(scores, extra)
    }
  }
  k <- which.min(scores)
  if (!length(k)) stop("the criterion could not be evaluated at any bandwidth", call. = FALSE)
  at_end <- k == 1L || k == length(grid)
  if (at_end) {
    bw_warn_search_end(k == 1L, grid[k], ties = ties)
    return(list(h = grid[k] * href, value = scores[k], grid = grid, scores = scores,
                c = grid[k]))
  }
  f1 <- function(lc) score(matrix(exp(lc) * href, nrow = 1L))
  opt <- stats::optimize(f1, log(grid[c(k - 1L, k + 1L)]), tol = 1e-9)
  best <- if (opt$objective <= scores[k]) exp(opt$minimum) else grid[k]
  list(h = best * href, value = min(opt$objective, scores[k]), grid = grid, scores = scores,
       c = best)
}

# Minimise a diagonal criterion over the product grid of per-axis bandwidths c href[j], the
# factors c on a log grid of step `step` over `range`, all scored in one call
# (score_grid(list of per-axis bandwidth vectors) -> array). While the best point lies on an
# edge the factors extend past it, twofold and then 1.5-fold, at most `widen` times and as
# far as the criterion can be computed. Returns the best per-axis bandwidths h, its value, the
# factors `grid`, the scores along the grid's diagonal (the normal reference ray, for
# plotting) and whether the best point was left on an edge.
bw_search_product <- function(score_grid, href, range, step, ties = function() FALSE,
                              widen = 6L) {
  d <- length(href)
  factors <- function(lc) lapply(href, function(h) exp(lc) * h)
  lc <- seq(log(range[1]), log(range[2]), by = step)
  values <- score_grid(factors(lc))
  best <- function(values) {
    k <- which.min(values)
    if (!length(k)) stop("the criterion could not be evaluated at any bandwidth", call. = FALSE)
    arrayInd(k, dim(values))
  }
  for (round in seq_len(widen)) {
    k <- best(values)
    low <- any(k == 1L)
    high <- any(k == length(lc))
    if (!low && !high) break
    grow <- ceiling(log(if (round == 1L) 2 else 1.5) / step)
    wider <- c(if (low) lc[1] - step * (grow:1), lc,
               if (high) lc[length(lc)] + step * seq_len(grow))
    more <- tryCatch(score_grid(factors(wider)), error = function(e) NULL)
    if (is.null(more)) break
    lc <- wider
    values <- more
  }
  k <- best(values)
  at_edge <- any(k == 1L | k == length(lc))
  if (at_edge) {
    j <- which(k == 1L | k == length(lc))[1]
    bw_warn_search_end(k[j] == 1L, exp(lc[k[j]]), axis = j, ties = ties)
  }
  list(h = exp(lc[k]) * href, value = values[k], grid = exp(lc),
       scores = values[matrix(seq_along(lc), length(lc), d)], at_edge = at_edge)
}

# Minimise a criterion over diagonal bandwidths, given score(list of per-axis bandwidth
# vectors) -> array over their product grid. A grid of `points` log-spaced values per axis
# moves while its best point is on its edge and otherwise shrinks around it by
# (points - 1) / 2, down to steps of `tol` in log h. The search stays within the log bounds
# lo, hi per axis; `low` and `high` say on which axes the result is at a bound.
bw_zoom_diag <- function(score, start, lo, hi, step, points = 7L, tol = 1e-7) {
  shrink <- (points - 1L) / 2
  d <- length(start)
  offsets <- step * (seq_len(points) - (points + 1L) / 2)
  centre <- pmin(pmax(start, lo), hi)
  for (iteration in seq_len(500L)) {
    axes <- lapply(seq_len(d), function(j) unique(pmin(pmax(centre[j] + offsets, lo[j]), hi[j])))
    values <- score(lapply(axes, exp))
    k <- arrayInd(which.min(values), dim(values))
    best <- vapply(seq_len(d), function(j) axes[[j]][k[j]], numeric(1))
    size <- lengths(axes)
    on_edge <- (k == 1L & best > lo) | (k == size & best < hi)
    centre <- best
    if (any(on_edge)) next
    if (step < tol) break
    step <- step / shrink
    offsets <- offsets / shrink
  }
  list(h = exp(centre), value = min(values), low = centre <= lo, high = centre >= hi)
}

# Minimise a criterion over diagonal matrices (log standard deviations) or full ones (the
# Cholesky factor with log diagonal), from a start H0. Nelder-Mead copes with the Inf that
# marks bandwidths outside the searched range; one restart guards against a collapsed
# simplex. reltol 1e-11 puts the minimiser within about sqrt(1e-11) ~ 3e-6 relative.
bw_optimise_matrix <- function(criterion, H0, full, reltol = 1e-11) {
  d <- ncol(H0)
  if (!full) {
    unpack <- function(p) diag(exp(2 * p), d)
    start <- log(sqrt(diag(H0)))
  } else {
    lower <- lower.tri(diag(d), diag = TRUE)
    unpack <- function(p) {
      Lm <- matrix(0, d, d)
      Lm[lower] <- p
      diag(Lm) <- exp(diag(Lm))
      Lm %*% t(Lm)
    }
    L0 <- t(chol(H0))
    diag(L0) <- log(diag(L0))
    start <- L0[lower]
  }
  f <- function(p) criterion(unpack(p))
  control <- list(reltol = reltol, maxit = 2000)
  fit <- stats::optim(start, f, method = "Nelder-Mead", control = control)
  fit <- stats::optim(fit$par, f, method = "Nelder-Mead", control = control)
  list(H = unpack(fit$par), value = fit$value)
}

# The warning for a search whose minimum stays at an end of the bandwidths searched: at the
# lower end with tied points (ties()), least-squares cross-validation degenerates; otherwise
# the end is named with its factor of the reference (and its axis in several dimensions).
bw_warn_search_end <- function(lower, factor, axis = NULL, ties = function() FALSE) {
  if (lower && ties())
    warning(paste("the cross-validation criterion keeps decreasing toward zero bandwidth:",
                  "the data contain tied values, for which least-squares cross-validation",
                  "degenerates; the smallest bandwidth searched is returned"), call. = FALSE)
  else
    warning(sprintf(paste("the criterion is smallest at the %s end of the bandwidths",
                          "searched (%.4g times the reference%s); the result is that end"),
                    if (lower) "lower" else "upper", factor,
                    if (is.null(axis)) "" else sprintf(" on axis %d", axis)), call. = FALSE)
}
