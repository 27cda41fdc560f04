# The grids of a plan: the output grid's size and range, and the internal periodic lattice the
# data are gridded on.

output_gridsize <- function(gridsize, d) {
  if (is.null(gridsize)) return(rep(c(401L, 151L, 51L)[d], d))
  what <- if (d == 1L) "one whole number from 2 to 1e8" else
    sprintf("whole numbers from 2 to 1e8, one for all axes or one per axis (%d)", d)
  if (!(is.numeric(gridsize) || is.logical(gridsize)) || !(length(gridsize) %in% c(1L, d)) ||
      anyNA(gridsize) || any(!is.finite(gridsize)) || any(gridsize < 2) ||
      any(gridsize > 1e8) || any(gridsize != round(gridsize)))
    stop(sprintf("gridsize must be %s, not %s", what,
                 paste(format(gridsize), collapse = ", ")), call. = FALSE)
  rep(as.integer(gridsize), length.out = d)
}

# Output range as a 2 x d matrix.
output_range <- function(range, info, reach) {
  d <- info$d
  if (is.null(range)) {
    return(rbind(info$extremes[1, ] - reach, info$extremes[2, ] + reach))
  }
  if (is.list(range)) {
    if (length(range) != d || any(lengths(range) != 2L))
      stop(sprintf("range must be a list of %d pairs c(lower, upper)", d), call. = FALSE)
    range <- do.call(cbind, lapply(range, as.double))
  }
  if (!is.numeric(range) || length(range) != 2L * d)
    stop(if (d == 1L) "range must be c(lower, upper)" else
      sprintf("range must be c(lower, upper) in one dimension or a 2 x %d matrix", d),
      call. = FALSE)
  range <- matrix(as.double(range), nrow = 2L)
  if (any(!is.finite(range)) || any(range[2, ] <= range[1, ]))
    stop("range must be finite with lower < upper on every axis", call. = FALSE)
  # A width lost in the rounding of the bounds leaves no room for distinct nodes.
  width <- range[2, ] - range[1, ]
  if (any(width <= 1e3 * .Machine$double.eps * pmax(abs(range[1, ]), abs(range[2, ]))))
    stop("range is too narrow to hold distinct grid nodes", call. = FALSE)
  range
}

# Fast transform length: the smallest product of the given primes that holds n nodes.
fft_size <- function(n, primes = c(2L, 3L, 5L, 7L)) {
  as.double(stats::nextn(pmax(1L, as.integer(ceiling(n))), primes))
}

# Internal grid for a refinement factor per axis: spacing, padded periodic extents, the
# lattice anchor and the window of points that can reach the output grid.
lattice_layout <- function(plan, refine) {
  d <- plan$d
  delta_int <- plan$delta / refine
  Q <- refine * (plan$M - 1L)
  # Local polynomial moment kernels |u|^(2 degree) K(u) need a wider margin than K itself.
  reach_sd <- if (isTRUE(plan$degree > 0L)) locpoly_wrap_sd(plan$degree) else reach_sd
  reach_nodes <- ceiling(reach_sd * plan$kernel$sd_max / delta_int)
  if (any(Q + 2 * reach_nodes > 2^31))
    return(list(refine = as.integer(refine), P = Q + 2 * reach_nodes, too_large = TRUE))
  window <- rbind(plan$range[1, ] - reach_nodes * delta_int,
                  plan$range[2, ] + reach_nodes * delta_int)
  span <- Q + 2 * reach_nodes
  # Points beyond the kernel's reach of the range would need a per-point test and zero
  # weights (several passes over the data); when the grid can grow to hold them all for at
  # most 4 times the cells, or for fewer cells than a quarter of the points, it does (they
  # then add nothing by themselves), so every point is gridded as it is.
  if (!is.null(plan$extremes)) {
    lo <- pmin(window[1, ], plan$extremes[1, ] - delta_int)
    hi <- pmax(window[2, ], plan$extremes[2, ] + delta_int)
    wide <- ceiling(pmax(hi - plan$range[1, ], plan$range[2, ] - lo) / delta_int) + reach_nodes
    if (any(wide > span) && all(wide < 2^27) &&
        prod(as.double(wide)) <= max(4 * prod(as.double(span)), plan$n / 4)) {
      window <- rbind(lo, hi)
      span <- pmax(span, wide)
    }
  }
  P <- vapply(seq_len(d), function(j) fft_size(span[j] + 1), numeric(1))
  # Angles are formed as x * 2 pi / period; far from 0 (relative to the spacing) that loses
  # the position's low bits, so the lattice is then anchored at the range's start.
  far <- max(abs(window)) / min(delta_int) > 4096
  anchor <- if (far) plan$range[1, ] else rep(0, d)
  list(refine = as.integer(refine), delta_int = delta_int, Q = Q, reach_nodes = reach_nodes,
       P = P, window = window, anchor = anchor,
       shift = (plan$range[1, ] - anchor) / delta_int)
}
