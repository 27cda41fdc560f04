# Extents of an array the R way: its dim attribute, or its length when it has none.
array_extents <- function(x) {
  if (is.null(dim(x))) length(x) else dim(x)
}

# Number of spectra of `cells` values each that a vector holds (0 for an empty grid, where
# the count cannot be inferred).
spectra_count <- function(x, cells) {
  if (is.numeric(cells) && length(cells) == 1L && !is.na(cells) && cells > 0)
    length(x) %/% cells else 0L
}

# Extent k of a batch array of the given rank, with a clear message when x has no such dim.
batch_extent <- function(x, k, rank) {
  d <- dim(x)
  if (length(d) != rank) {
    stop(sprintf("x must be an array with %d extents, or give every extent explicitly", rank),
         call. = FALSE)
  }
  d[[k]]
}

#' Discrete Fourier transform along one axis
#'
#' Transforms every line of a complex array along one axis. The forward
#' transform is unscaled, `X[k] = sum_j x[j] exp(-2 pi i j k / n)`; the inverse
#' uses `exp(+2 pi i j k / n)` and multiplies by `1 / n`. Every length is
#' transformed at its own length, primes included.
#'
#' @param x Complex (or coercible) array, column-major.
#' @param axis The axis to transform, a whole number counted from 0 (0 is the
#'   first, fastest-varying axis).
#' @param inverse `FALSE` for the forward transform, `TRUE` for the inverse.
#' @param dims Extents of `x` (non-negative whole numbers); by default
#'   `dim(x)`, or `length(x)` for a plain vector.
#' @return A complex array with `dim` `dims`.
#' @examples
#' x <- matrix(complex(real = 1:6), 2, 3)
#' fft_axis(x, 1)          # each row transformed
#' t(mvfft(t(x)))          # the same with stats
#' @export
fft_axis <- function(x, axis, inverse = FALSE, dims = array_extents(x)) {
  check_flag(inverse)
  dims <- check_extents(dims)
  axis <- check_axis(axis, length(dims))
  .Call(`_kavrino_rcpp_fft_axis`, x, dims, axis, inverse)
}

#' N-dimensional discrete Fourier transform
#'
#' The full multi-dimensional transform of an array, forward (unscaled) or
#' inverse (scaled by `1 / prod(dims)`), as `stats::fft()` computes it but
#' with the inverse scaled. `fft_nd_real()` takes a real array and returns its
#' full complex spectrum.
#'
#' @param x Array, complex for `fft_nd()`, numeric for `fft_nd_real()`.
#' @param inverse `FALSE` for the forward transform, `TRUE` for the inverse.
#' @param dims Extents (non-negative whole numbers whose product is
#'   `length(x)`); by default `dim(x)`, or `length(x)` for a plain vector.
#' @return A complex array with `dim` `dims`.
#' @examples
#' x <- array(complex(real = rnorm(24)), c(2, 3, 4))
#' all.equal(fft_nd(x), fft(x))
#' all.equal(fft_nd(fft_nd(x), inverse = TRUE), x)
#' fft_nd_real(matrix(1:4, 2))
#' @export
fft_nd <- function(x, inverse = FALSE, dims = array_extents(x)) {
  check_flag(inverse)
  dims <- check_extents(dims)
  .Call(`_kavrino_rcpp_fft_nd`, x, dims, inverse)
}

#' @rdname fft_nd
#' @export
fft_nd_real <- function(x, inverse = FALSE, dims = array_extents(x)) {
  check_flag(inverse)
  dims <- check_extents(dims)
  .Call(`_kavrino_rcpp_fft_nd_real`, x, dims, inverse)
}

#' Batched 2-D and 3-D discrete Fourier transforms
#'
#' Transforms each member of a batch of equally shaped arrays on its own:
#' `fft2d_batch()` the 2-D transform of every `nrow` x `ncol` slice of an
#' array of extents `(nrow, ncol, n_batch)`, `fft3d_batch()` the 3-D transform
#' of every volume of an array of extents `(nrow, ncol, ndepth, n_batch)`.
#' Members are transformed in parallel.
#'
#' @param x Complex array, batch index last.
#' @param inverse `FALSE` for the forward transform, `TRUE` for the inverse
#'   (scaled by one over the member size).
#' @param nrow,ncol,ndepth,n_batch Extents of a member and the number of
#'   members (non-negative whole numbers); by default taken from `dim(x)`.
#' @return A complex array of the same extents.
#' @examples
#' x <- array(complex(real = rnorm(2 * 3 * 4)), c(2, 3, 4))
#' y <- fft2d_batch(x)
#' all.equal(y[, , 2], fft(x[, , 2]))
#' @export
fft2d_batch <- function(x, inverse = FALSE, nrow = batch_extent(x, 1L, 3L),
                        ncol = batch_extent(x, 2L, 3L), n_batch = batch_extent(x, 3L, 3L)) {
  check_flag(inverse)
  .Call(`_kavrino_rcpp_fft2d_batch`, x, check_count(nrow), check_count(ncol),
        check_count(n_batch), inverse)
}

#' @rdname fft2d_batch
#' @export
fft3d_batch <- function(x, inverse = FALSE, nrow = batch_extent(x, 1L, 4L),
                        ncol = batch_extent(x, 2L, 4L), ndepth = batch_extent(x, 3L, 4L),
                        n_batch = batch_extent(x, 4L, 4L)) {
  check_flag(inverse)
  .Call(`_kavrino_rcpp_fft3d_batch`, x, check_count(nrow), check_count(ncol),
        check_count(ndepth), check_count(n_batch), inverse)
}

#' Products of every kernel spectrum with every data spectrum
#'
#' For `n_kdf` kernel spectra and `n_yft` data spectra over one grid of
#' `n_grid` cells, computes all `n_kdf * n_yft` cell-by-cell complex products.
#' Infinite parts are kept as C's complex multiplication keeps them.
#'
#' @param kdf Complex matrix `n_grid` x `n_kdf` (or a vector of that length).
#' @param y_ft Complex matrix `n_grid` x `n_yft` (or a vector of that length).
#' @param n_grid Cells per spectrum; by default `NROW(kdf)`.
#' @param grid_dims Extents of the grid (non-negative whole numbers); `n_grid`
#'   is their product.
#' @param n_kdf,n_yft Numbers of kernel and data spectra; by default the
#'   numbers of columns (or the lengths divided by the cell count). Counts are
#'   non-negative whole numbers.
#' @return A complex array with `dim` `c(n_grid, n_kdf, n_yft)`: element
#'   `[i, j, k]` is `kdf[i, j] * y_ft[i, k]`.
#' @examples
#' kdf <- matrix(complex(real = 1:6), 3, 2)
#' y_ft <- matrix(complex(imaginary = 1:9), 3, 3)
#' r <- broadcast_multiply(kdf, y_ft)
#' all.equal(r[, 2, 3], kdf[, 2] * y_ft[, 3])
#' @export
broadcast_multiply <- function(kdf, y_ft, n_grid = NROW(kdf), n_kdf = NCOL(kdf),
                               n_yft = NCOL(y_ft)) {
  .Call(`_kavrino_rcpp_broadcast_multiply`, kdf, y_ft, check_count(n_grid), check_count(n_kdf),
        check_count(n_yft))
}

#' @rdname broadcast_multiply
#' @export
broadcast_multiply_nd <- function(kdf, y_ft, grid_dims,
                                  n_kdf = spectra_count(kdf, prod(grid_dims)),
                                  n_yft = spectra_count(y_ft, prod(grid_dims))) {
  grid_dims <- check_extents(grid_dims)
  .Call(`_kavrino_rcpp_broadcast_multiply_nd`, kdf, y_ft, grid_dims, check_count(n_kdf),
        check_count(n_yft))
}

#' Full N-dimensional convolution from spectra, cropped
#'
#' For every kernel spectrum `j` and data spectrum `k` over a grid of extents
#' `dims`, multiplies the two cell by cell, takes the inverse N-dimensional
#' transform (the circular convolution of the underlying arrays) and keeps the
#' box given by `crop`.
#'
#' @param kdf Complex vector of `n_kdf` spectra of `prod(dims)` values each.
#' @param y_ft Complex vector of `n_yft` spectra of `prod(dims)` values each.
#' @param dims Extents of the grid, whole numbers of at least 1.
#' @param crop Matrix of whole numbers with 2 rows and one column per axis:
#'   the first and last kept index (1-based, inclusive). By default the whole
#'   grid.
#' @param real_only `TRUE` to keep only real parts (imaginary parts stored as
#'   0), `FALSE` to keep complex values.
#' @param n_kdf,n_yft Numbers of spectra; by default the lengths divided by
#'   `prod(dims)`.
#' @return A complex array with `dim` `c(crop[2, ] - crop[1, ] + 1, n_kdf,
#'   n_yft)`.
#' @examples
#' dims <- c(8L, 8L)
#' x <- matrix(rnorm(64), 8)
#' k <- matrix(0, 8, 8); k[1, 1] <- 1   # a unit impulse: convolution is identity
#' r <- conv_nd_full(fft(k), fft(x), dims, crop = rbind(c(1L, 1L), c(4L, 4L)))
#' all.equal(Re(r[, , 1, 1]), x[1:4, 1:4])
#' @export
conv_nd_full <- function(kdf, y_ft, dims, crop = rbind(1L, dims), real_only = FALSE,
                         n_kdf = spectra_count(kdf, prod(dims)),
                         n_yft = spectra_count(y_ft, prod(dims))) {
  check_flag(real_only)
  dims <- check_extents(dims)
  check_whole_numbers(crop, na_ok = TRUE)
  .Call(`_kavrino_rcpp_conv_nd_full`, kdf, y_ft, dims, check_count(n_kdf), check_count(n_yft),
        crop, real_only)
}
