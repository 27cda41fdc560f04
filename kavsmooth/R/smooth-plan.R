# Planning a smooth: everything decided before the data points are touched.
#
# A plan fixes the output grid, the internal periodic grid the data are gridded on, the
# gridding method with its parameters, the bandwidths and the estimator. It needs only a
# summary of the data (smooth_summary()), so that data held in chunks can be planned once
# and gridded chunk by chunk.

# Data summary that a plan needs, obtainable in one pass over the data (or over chunks):
#   n          number of points
#   d          dimension
#   extremes   2 x d matrix: per-axis minimum and maximum of the points
#   names      axis names
#   weight_sum sum of the point weights (n without weights)
#   n_eff      effective number of points, weight_sum^2 / sum(weights^2) (n without weights)
#   scale      per-axis scale for the normal reference bandwidth, min(sd, IQR / 1.349)
#              (needed only when no bandwidth is given; NULL otherwise)
#   y_range    c(min, max) of the response (regression only)
smooth_summary <- function(data, y = NULL, weights = NULL, need_scale = TRUE) {
  info <- list(n = data$n, d = data$d, extremes = data$extremes, names = data$names,
               weight_sum = if (is.null(weights)) data$n else sum(weights),
               n_eff = if (is.null(weights)) data$n else sum(weights)^2 / sum(weights^2),
               scale = NULL, y_range = if (!is.null(y)) c(min(y), max(y)))
  if (need_scale) info$scale <- reference_scales(data, weights)
  info
}

# Normal reference bandwidths from the summary: one row.
smooth_reference_h <- function(info) {
  sigma <- info$scale
  if (is.null(sigma))
    stop("the data summary holds no scale: give the bandwidth h", call. = FALSE)
  span <- info$extremes[2, ] - info$extremes[1, ]
  # A spread that is zero, or lost below the rounding of the data's magnitude, is constant.
  flat <- !(sigma > 0) | span <= 4 * .Machine$double.eps * pmax(abs(info$extremes[1, ]),
                                                                  abs(info$extremes[2, ]))
  if (any(flat))
    stop(sprintf("%s is constant: give the bandwidth h",
                 smooth_axis_label(info, which(flat)[1])), call. = FALSE)
  n <- if (is.null(info$n_eff)) info$n else info$n_eff
  matrix(sigma * (4 / ((info$d + 2) * n))^(1 / (info$d + 4)), nrow = 1L)
}

# How an axis is named in messages: by its name when the data had names, else by position.
smooth_axis_label <- function(info, j) {
  if (info$d == 1L) return("x")
  sprintf("x[, %d]", j)
}

# Diagonal bandwidths as a B x d matrix.
smooth_bandwidths <- function(h, info) {
  d <- info$d
  if (is.null(h)) {
    h <- smooth_reference_h(info)
  } else {
    if (is.data.frame(h)) h <- as.matrix(h)
    if (!is.numeric(h)) stop("h must be numeric", call. = FALSE)
    if (is.null(dim(h))) {
      h <- if (d == 1L) matrix(h, ncol = 1L) else {
        if (length(h) != d)
          stop(sprintf("h must be a matrix with %d columns, or a vector of %d bandwidths",
                       d, d), call. = FALSE)
        matrix(h, nrow = 1L)
      }
    }
    if (length(dim(h)) != 2L || ncol(h) != d)
      stop(sprintf("h must have one column per dimension of x (%d), not %d", d,
                   if (length(dim(h)) == 2L) ncol(h) else length(dim(h))), call. = FALSE)
    if (nrow(h) < 1L) stop("h must have at least one row", call. = FALSE)
    storage.mode(h) <- "double"
    bad <- which(!is.finite(h) | h <= 0, arr.ind = TRUE)
    if (length(bad)) {
      b <- bad[1, 1]
      j <- bad[1, 2]
      stop(sprintf("bandwidths must be positive and finite: h[%d, %d] = %s", b, j,
                   format(h[b, j])), call. = FALSE)
    }
  }
  dimnames(h) <- list(paste0("h", seq_len(nrow(h))), info$names)
  h
}

# Full bandwidth matrices as a d x d x B array, each symmetric positive definite.
smooth_bandwidth_matrices <- function(H, info) {
  d <- info$d
  if (!is.numeric(H)) stop("H must be a numeric d x d matrix or d x d x B array", call. = FALSE)
  if (is.null(dim(H)) && d == 1L) H <- array(H, c(1L, 1L, length(H)))
  if (length(dim(H)) == 2L) H <- array(H, c(dim(H), 1L))
  if (length(dim(H)) != 3L || dim(H)[1] != d || dim(H)[2] != d || dim(H)[3] < 1L)
    stop(sprintf("H must be a %d x %d matrix or a %d x %d x B array", d, d, d, d),
         call. = FALSE)
  storage.mode(H) <- "double"
  for (b in seq_len(dim(H)[3])) {
    Hb <- H[, , b]
    dim(Hb) <- c(d, d)
    which_b <- if (dim(H)[3] > 1L) sprintf("H[, , %d]", b) else "H"
    if (!all(is.finite(Hb))) stop(sprintf("%s contains missing or non-finite values", which_b),
                                  call. = FALSE)
    if (max(abs(Hb - t(Hb))) > 1e-12 * max(abs(Hb)))
      stop(sprintf("%s must be symmetric", which_b), call. = FALSE)
    ev <- eigen((Hb + t(Hb)) / 2, symmetric = TRUE, only.values = TRUE)$values
    if (min(ev) <= 1e-12 * max(abs(ev)) || min(ev) <= 0)
      stop(sprintf("%s must be positive definite (smallest eigenvalue %s)", which_b,
                   format(min(ev), digits = 3)), call. = FALSE)
  }
  dimnames(H) <- list(info$names, info$names, paste0("H", seq_len(dim(H)[3])))
  H
}

smooth_gridsize <- function(gridsize, d) {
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
smooth_range <- function(range, info, reach) {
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

# Bytes the largest step allocates, roughly: padded kernel grids (real, complex and the
# complex copy made for the FFT), data grids and spectra, the offsets, the cropped results.
smooth_memory_bytes <- function(plan) {
  # Direct sums never form the periodic grid: their largest arrays are the output grid
  # widened by the stencil (a batch of them, and the sums per bandwidth, moment and column).
  if (identical(plan$method, "direct"))
    return(prod(as.double(plan$M + if (isTRUE(plan$per_point)) 0 else 2 * plan$stencil)) * 8 *
             (plan$B * plan$moments * plan$K + 2) + 8 * 8e6)
  cells <- prod(as.double(plan$P))
  B <- plan$B
  K <- plan$K
  m <- plan$moments
  cells * (8 * plan$d + 8 * B * m + 32 * B * m + 48 * K) +
    prod(as.double(plan$M * plan$refine)) * B * m * K * 24
}

smooth_memory_check <- function(plan) {
  bytes <- smooth_memory_bytes(plan)
  limit <- memory_limit()
  if (bytes > limit || !identical(plan$method, "direct") && any(plan$P > .Machine$integer.max))
    stop(sprintf(paste("the grid is too large for memory: %s padded nodes for %d bandwidth",
                       "row(s) need about %.3g GB (limit %.3g GB, option kavsmooth.max_bytes);",
                       "use a smaller gridsize or fewer bandwidths"),
                 paste(plan$P, collapse = " x "), plan$B, bytes / 1e9, limit / 1e9),
         call. = FALSE)
}
