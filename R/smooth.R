#' Kernel density estimation and kernel regression on a grid
#'
#' `smooth_density()` estimates the density of data in 1 to 3 dimensions with
#' a product Gaussian kernel, and `smooth_regression()` computes the
#' Nadaraya-Watson (local constant) regression of `y` on `x`, both on a
#' regular grid and for several bandwidth vectors in one call.
#'
#' The data are first put on a periodic grid that extends the output grid by
#' enough nodes that the kernel cannot wrap around (the kernel's weight at the
#' wrap-around distance is below `1e-16` of its peak). Gridding is either
#' nearest-grid-point binning (`method = "binning"`, each point moves by at
#' most half a grid spacing per axis) or the Gaussian type-1 non-uniform FFT
#' (`method = "nufft"`, which computes the data's Fourier coefficients from the
#' exact positions; accurate when every bandwidth spans at least two grid
#' spacings). The kernels are evaluated on the grid for all bandwidth rows at
#' once, all spectra are taken in batched FFTs, and every (kernel, data)
#' product is transformed back and cropped to the output grid natively and in
#' parallel ([set_num_threads()]).
#'
#' The density estimate at a node `g` is
#' `mean(prod_j dnorm(g[j] - x[, j], sd = h[b, j]))`; it integrates to one over
#' a grid that covers the data with a margin of a few bandwidths. The
#' regression estimate is `sum(K(g - x) * y) / sum(K(g - x))`; it is `NA`
#' where the kernel weights sum to less than `1e-9` of their maximum over the
#' grid (no data within reach of the kernel).
#'
#' @param x Numeric data: a vector (one dimension), or a matrix or data frame
#'   with one row per point and 1 to 3 columns. At least two points, all
#'   finite.
#' @param y Numeric response for `smooth_regression()`, one value per row of
#'   `x`, all finite.
#' @param h Bandwidths (standard deviations of the Gaussian kernel): a matrix
#'   with one row per bandwidth vector and one column per dimension. A plain
#'   vector is one bandwidth per entry in one dimension, and one bandwidth
#'   vector in more dimensions. By default one row from the normal reference
#'   rule, `sigma_j * (4 / ((d + 2) * n))^(1 / (d + 4))` with
#'   `sigma_j = min(sd, IQR / 1.349)` for column `j`.
#' @param gridsize Number of output grid nodes per axis (one number for all
#'   axes, or one per axis; at least 2). Defaults to 401, 151 x 151 and
#'   51 x 51 x 51 in 1, 2 and 3 dimensions.
#' @param range Extent of the output grid: `c(lower, upper)` in one dimension,
#'   otherwise a 2-row matrix (one column per axis) or a list of `c(lower,
#'   upper)` pairs. By default the data range widened by four times the
#'   largest bandwidth on each side. Points outside the grid (by more than
#'   half a spacing) are left out, but densities are still divided by the
#'   number of all points.
#' @param method Gridding step: `"binning"` (nearest grid point, the default)
#'   or `"nufft"` (Gaussian type-1 non-uniform FFT).
#' @return An object of class `kavrino_smooth`: a list with `values` (an array
#'   of extents `c(gridsize, nrow(h))`, one grid per bandwidth row), `grid`
#'   (the node coordinates of each axis), `h`, `type` (`"density"` or
#'   `"regression"`), `method`, `n` (points given), `n_used` (points on the
#'   grid), `padded` (extents of the periodic grid) and `call`. It has
#'   `print()`, `plot()`, `predict()` and `as.data.frame()` methods.
#' @seealso [predict.kavrino_smooth()], [plot.kavrino_smooth()]
#' @examples
#' fit <- smooth_density(faithful, h = rbind(c(0.2, 3), c(0.3, 5)))
#' fit
#' predict(fit, rbind(c(2, 55), c(4.5, 80)))
#' d1 <- smooth_density(faithful$eruptions, h = c(0.1, 0.25))
#' plot(d1)
#' reg <- smooth_regression(faithful$eruptions, faithful$waiting, h = 0.3)
#' head(as.data.frame(reg))
#' @export
smooth_density <- function(x, h = NULL, gridsize = NULL, range = NULL,
                           method = c("binning", "nufft")) {
  method <- match.arg(method)
  data <- smooth_points(x)
  fit <- smooth_fit(data, NULL, h, gridsize, range, method)
  fit$call <- match.call()
  fit
}

#' @rdname smooth_density
#' @export
smooth_regression <- function(x, y, h = NULL, gridsize = NULL, range = NULL,
                              method = c("binning", "nufft")) {
  method <- match.arg(method)
  data <- smooth_points(x)
  if (missing(y) || !is.numeric(y) || length(dim(y)) > 1L && ncol(y) != 1L)
    stop("y must be a numeric vector with one value per row of x", call. = FALSE)
  if (!is.double(y) || !is.null(dim(y))) y <- as.double(y)
  if (length(y) != data$n)
    stop(sprintf("y has %d values but x has %d rows", length(y), data$n), call. = FALSE)
  if (!all(is.finite(c(min(y), max(y)))))
    stop("y contains missing or non-finite values", call. = FALSE)
  fit <- smooth_fit(data, y, h, gridsize, range, method)
  fit$call <- match.call()
  fit
}

# Wrap-around margin in bandwidths: exp(-8.6^2 / 2) < 1e-16, so the periodic images of the
# kernel add less than 1e-16 of its peak.
smooth_wrap_sd <- 8.6
# Default output margin in bandwidths beyond the data range.
smooth_range_sd <- 4
# Spreading half-width of the type-1 transform (twofold oversampling).
smooth_nufft_msp <- 10L

# Data as an n x d double matrix with d in 1:3 and at least two rows, with the per-column
# extremes (which also prove that every value is finite). Large inputs are not copied.
smooth_points <- function(x) {
  if (is.data.frame(x)) {
    if (!all(vapply(x, is.numeric, logical(1))))
      stop("x must be numeric: every column of the data frame must be numeric", call. = FALSE)
    x <- as.matrix(x)
  }
  if (!is.numeric(x) || length(dim(x)) > 2L)
    stop("x must be a numeric vector, matrix or data frame", call. = FALSE)
  # A plain vector stays one: making it a matrix would copy it, and one dimension gets its
  # angles from plain arithmetic (see smooth_angles).
  if (!is.double(x)) storage.mode(x) <- "double"
  d <- if (is.null(dim(x))) 1L else ncol(x)
  n <- if (is.null(dim(x))) length(x) else nrow(x)
  if (d < 1L || d > 3L)
    stop(sprintf("x must have 1 to 3 columns (dimensions), not %d", d), call. = FALSE)
  if (n < 2L)
    stop(sprintf("x must have at least two points (rows), not %d", n), call. = FALSE)
  extremes <- matrix(0, 2L, d)
  for (j in seq_len(d)) {
    column <- if (is.null(dim(x))) x else x[, j]
    extremes[, j] <- c(min(column), max(column))
    if (!all(is.finite(extremes[, j])))
      stop(sprintf("x[, %d] contains missing or non-finite values", j), call. = FALSE)
  }
  names <- colnames(x)
  if (is.null(names)) names <- if (d == 1L) "x" else paste0("x", seq_len(d))
  list(x = x, n = n, d = d, extremes = extremes, names = names)
}

# Normal reference bandwidths: one row.
smooth_default_h <- function(data) {
  n <- data$n
  d <- data$d
  sigma <- vapply(seq_len(d), function(j) {
    column <- if (d == 1L) as.vector(data$x) else data$x[, j]
    s <- stats::sd(column)
    r <- stats::IQR(column) / 1.349
    if (r > 0) min(s, r) else s
  }, numeric(1))
  if (any(sigma <= 0))
    stop(sprintf("x[, %d] is constant: give the bandwidth h", which(sigma <= 0)[1]),
         call. = FALSE)
  matrix(sigma * (4 / ((d + 2) * n))^(1 / (d + 4)), nrow = 1L)
}

smooth_bandwidths <- function(h, data) {
  d <- data$d
  if (is.null(h)) {
    h <- smooth_default_h(data)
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
  dimnames(h) <- list(paste0("h", seq_len(nrow(h))), data$names)
  h
}

smooth_gridsize <- function(gridsize, d) {
  if (is.null(gridsize)) return(rep(c(401L, 151L, 51L)[d], d))
  if (!is.numeric(gridsize) || !(length(gridsize) %in% c(1L, d)))
    stop(sprintf("gridsize must be one number or %d numbers (one per axis)", d), call. = FALSE)
  if (any(!is.finite(gridsize)) || any(gridsize < 2) || any(gridsize > 1e8) ||
      any(gridsize != round(gridsize)))
    stop("gridsize must hold whole numbers from 2 to 1e8", call. = FALSE)
  rep(as.integer(gridsize), length.out = d)
}

# Output range as a 2 x d matrix.
smooth_range <- function(range, data, h) {
  d <- data$d
  if (is.null(range)) {
    pad <- smooth_range_sd * apply(h, 2, max)
    return(rbind(data$extremes[1, ] - pad, data$extremes[2, ] + pad))
  }
  if (is.list(range)) {
    if (length(range) != d || any(lengths(range) != 2L))
      stop(sprintf("range must be a list of %d pairs c(lower, upper)", d), call. = FALSE)
    range <- do.call(cbind, lapply(range, as.double))
  }
  if (!is.numeric(range) || length(range) != 2L * d)
    stop(sprintf("range must be c(lower, upper) in one dimension or a 2 x %d matrix", d),
         call. = FALSE)
  range <- matrix(as.double(range), nrow = 2L)
  if (any(!is.finite(range)) || any(range[2, ] <= range[1, ]))
    stop("range must be finite with lower < upper on every axis", call. = FALSE)
  range
}

# Smallest integer >= n whose only prime factors are 2, 3, 5 and 7 (fast FFT lengths),
# found among the products 2^a 3^b 5^c 7^d.
smooth_fft_size <- function(n) {
  n <- max(1, ceiling(n))
  best <- 2^ceiling(log2(n))
  p7 <- 1
  while (p7 < best) {
    p5 <- p7
    while (p5 < best) {
      p3 <- p5
      while (p3 < best) {
        p2 <- p3 * 2^max(0, ceiling(log2(n / p3)))
        if (p2 >= n && p2 < best) best <- p2
        p3 <- p3 * 3
      }
      p5 <- p5 * 5
    }
    p7 <- p7 * 7
  }
  best
}

# Bytes the largest call allocates, roughly: padded kernel grids (real, complex and the
# complex copy made for the FFT), data grids and spectra, the offsets, the cropped result.
smooth_memory_check <- function(M, P, B, K, d) {
  cells <- prod(as.double(P))
  bytes <- cells * (8 * d + 8 * B + 32 * B + 48 * K) + prod(as.double(M)) * B * K * 24
  limit <- getOption("kavrino.max_bytes", smooth_memory_limit())
  if (bytes > limit || any(P > .Machine$integer.max))
    stop(sprintf(paste("the grid is too large for memory: %s padded nodes for %d bandwidth",
                       "row(s) need about %.3g GB (limit %.3g GB, option kavrino.max_bytes);",
                       "use a smaller gridsize or fewer bandwidths"),
                 paste(P, collapse = " x "), B, bytes / 1e9, limit / 1e9), call. = FALSE)
}

smooth_memory_limit <- function() {
  total <- tryCatch({
    line <- grep("^MemTotal:", readLines("/proc/meminfo", n = 5L), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }, error = function(e) NA_real_, warning = function(w) NA_real_)
  if (length(total) != 1L || is.na(total)) 16e9 else 0.75 * total
}

# A one-column matrix of ones with n rows, the weights of density binning. The last one made
# is kept: fresh memory is costly to fault in, and repeated calls on the same data reuse it.
smooth_cache <- new.env(parent = emptyenv())
smooth_ones <- function(n) {
  ones <- smooth_cache$ones
  if (is.null(ones) || nrow(ones) != n) {
    ones <- matrix(1, n, 1L)
    smooth_cache$ones <- ones
  }
  ones
}

# Batched forward FFT of `count` grids of extents P stacked in z (1-D grids go through the
# 2-D batch as P x 1 slices so that the members run in parallel).
smooth_fft_batch <- function(z, P, count) {
  switch(length(P),
    .Call(`_kavrino_rcpp_fft2d_batch`, z, P[1], 1L, count, FALSE),
    .Call(`_kavrino_rcpp_fft2d_batch`, z, P[1], P[2], count, FALSE),
    .Call(`_kavrino_rcpp_fft3d_batch`, z, P[1], P[2], P[3], count, FALSE))
}

# Kernel offsets on the periodic grid as the (P..., d) array that the kernel grid routine
# takes. Periodic node u of axis j holds the data near origin[j] + u * delta[j]; output node
# i sits at range[1, j] + i * delta[j], that is shift[j] = (origin - range[1]) / delta nodes
# from it. Node m of the kernel therefore holds the kernel at (m - shift) spacings, taken
# to the periodic image nearest to 0.
smooth_kernel_offsets <- function(P, delta, shift) {
  d <- length(P)
  cells <- prod(P)
  out <- numeric(cells * d)
  for (j in seq_len(d)) {
    m <- seq_len(P[j]) - 1 - shift[j]
    o <- (m - P[j] * round(m / P[j])) * delta[j]
    inner <- prod(P[seq_len(j - 1L)])
    out[(j - 1) * cells + seq_len(cells)] <- rep(rep(o, each = inner), length.out = cells)
  }
  dim(out) <- c(P, d)
  out
}

# Data spectra in DFT order over the periodic grid, one per column of w.
smooth_data_spectra <- function(knot, w, P, method) {
  K <- ncol(w)
  if (method == "binning") {
    grids <- .Call(`_kavrino_rcpp_nufft_binning`, knot, w, P)
    return(smooth_fft_batch(grids, P, K))
  }
  msp <- smooth_nufft_msp
  ratio <- if (msp <= 6L) 1 else if (msp <= 11L) 2 else 3
  coef <- .Call(`_kavrino_rcpp_nufft_type1`, knot, w, P, msp)
  # The centred block holds frequency m + f0 at position m; reorder it to DFT order and
  # divide out the Gaussian's transform, L * sqrt(tau / pi) * exp(-tau * f^2) per axis,
  # and the 1 / n scaling of the transform.
  index <- vector("list", length(P))
  factor <- nrow(knot)
  for (j in seq_along(P)) {
    L <- P[j]
    f0 <- if (ratio == 2) -((L + 1L) %/% 2L) else -(L %/% 2L)
    pos <- (seq_len(L) - 1L - f0) %% L
    f <- pos + f0
    tau <- msp * pi / (L^2 * ratio * (ratio - 0.5))
    index[[j]] <- pos + 1L
    factor <- outer(factor, exp(tau * f^2) / (L * sqrt(tau / pi)))
  }
  coef <- switch(length(P),
    coef[index[[1]], , drop = FALSE],
    coef[index[[1]], index[[2]], , drop = FALSE],
    coef[index[[1]], index[[2]], index[[3]], , drop = FALSE])
  coef * as.vector(factor)
}

smooth_fit <- function(data, y, h, gridsize, range, method) {
  x <- data$x
  d <- data$d
  n <- data$n
  h <- smooth_bandwidths(h, data)
  M <- smooth_gridsize(gridsize, d)
  range <- smooth_range(range, data, h)
  colnames(range) <- data$names
  B <- nrow(h)
  K <- if (is.null(y)) 1L else 2L
  delta <- (range[2, ] - range[1, ]) / (M - 1L)
  hmax <- apply(h, 2, max)
  P <- vapply(seq_len(d), function(j)
    smooth_fft_size(M[j] + ceiling(smooth_wrap_sd * hmax[j] / delta[j]) + 1), numeric(1))
  smooth_memory_check(M, P, B, K, d)
  P <- as.integer(P)
  if (method == "nufft" && any(h < 2 * rep(delta, each = B))) {
    bad <- which(h < 2 * rep(delta, each = B), arr.ind = TRUE)[1, ]
    warning(sprintf(paste("method = \"nufft\" needs bandwidths of at least two grid spacings;",
                          "h[%d, %d] = %g is %.2g spacings: use a finer grid or \"binning\""),
                    bad[1], bad[2], h[bad[1], bad[2]], h[bad[1], bad[2]] / delta[bad[2]]),
            call. = FALSE)
  }

  # Points more than half a spacing outside the grid are left out (they would wrap).
  extremes <- data$extremes
  lo <- range[1, ] - delta / 2
  hi <- range[2, ] + delta / 2
  if (any(extremes[1, ] < lo | extremes[2, ] >= hi)) {
    x <- as.matrix(x)
    inside <- rep(TRUE, n)
    for (j in seq_len(d)) inside <- inside & x[, j] >= lo[j] & x[, j] < hi[j]
    x <- x[inside, , drop = FALSE]
    if (!is.null(y)) y <- y[inside]
    extremes <- if (nrow(x)) apply(x, 2, base::range) else matrix(0, 2L, d)
  }
  n_used <- NROW(x)

  # Angles with period P[j] * delta[j]: periodic node u holds the points near
  # origin[j] + u * delta[j].
  period <- P * delta
  if (is.null(dim(x))) {
    # One dimension: plain arithmetic on the vector (the knot scaling would need a matrix,
    # that is a copy); the origin is the first output node.
    knot <- (x - range[1, 1]) * (2 * pi / period)
    dim(knot) <- c(n_used, 1L)
    shift <- 0
  } else {
    # The knot scaling puts the midpoint of the points' range at angle 0; the same
    # arithmetic gives that origin in data units.
    scale <- 1 / period
    mid_shift <- -0.5 - ((extremes[2, ] * scale + extremes[1, ] * scale) * 0.5 - 0.5)
    origin <- -mid_shift / scale
    shift <- (origin - range[1, ]) / delta
    knot <- .Call(`_kavrino_rcpp_scale_knots`, x, period, rep(1, d))
  }
  w <- if (is.null(y)) smooth_ones(n_used) else cbind(y, 1)
  y_ft <- smooth_data_spectra(knot, w, P, method)
  rm(knot, w)

  offsets <- smooth_kernel_offsets(P, delta, shift)
  crop <- rbind(rep(1L, d), M)
  # The kernel grid routine normalises by 1 / sqrt(2 * pi) in every dimension: the factor
  # (2 * pi)^(-(d - 1) / 2) makes its kernels true densities; 1 / n averages over points.
  unit <- if (is.null(y)) (2 * pi)^(-(d - 1) / 2) / n else 1
  # Bandwidth rows in chunks whose batched arrays stay within 32-bit lengths.
  chunk <- max(1L, floor((.Machine$integer.max - 1) / prod(as.double(P))))
  starts <- seq(1L, B, by = chunk)
  pieces <- lapply(starts, function(s) {
    rows <- s:min(B, s + chunk - 1L)
    kern <- .Call(`_kavrino_rcpp_gaussian_kernel_grid`, offsets, h[rows, , drop = FALSE])
    kdf <- smooth_fft_batch(kern, P, length(rows))
    rm(kern)
    conv <- .Call(`_kavrino_rcpp_conv_nd_full`, kdf, y_ft, P, length(rows), K, crop, TRUE)
    unit * Re(conv)
  })
  cells <- prod(M)
  if (K == 1L) {
    values <- if (length(pieces) == 1L) pieces[[1]] else unlist(pieces, use.names = FALSE)
    values[values < 0] <- 0
  } else {
    half <- function(p, second) p[(length(p) / 2) * second + seq_len(length(p) / 2)]
    num <- unlist(lapply(pieces, half, 0), use.names = FALSE)
    den <- unlist(lapply(pieces, half, 1), use.names = FALSE)
    values <- num / den
    # No data within reach of the kernel where its weights nearly vanish.
    peak <- rep(apply(matrix(den, cells, B), 2, max), each = cells)
    values[den < 1e-9 * peak] <- NA_real_
  }
  dim(values) <- c(M, B)
  grid <- lapply(seq_len(d), function(j) range[1, j] + (seq_len(M[j]) - 1) * delta[j])
  names(grid) <- data$names
  structure(list(values = values, grid = grid, h = h,
                 type = if (is.null(y)) "density" else "regression", method = method,
                 n = n, n_used = n_used, range = range, padded = P),
            class = "kavrino_smooth")
}
