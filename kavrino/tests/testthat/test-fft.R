# ---- The one-dimensional contract and fft_axis ----------------------------------------------

test_that("1-D transforms follow the DFT sums at every length, primes included", {
  set.seed(1)
  for (n in c(1, 2, 3, 5, 7, 8, 12, 16, 97, 1009)) {
    x <- random_complex(n)
    for (inverse in c(FALSE, TRUE)) {
      expect_equal(as.vector(fft_axis(x, 0, inverse)), dft_ref(x, inverse),
                   tolerance = fft_tolerance(n), info = paste(n, inverse))
    }
  }
})

test_that("length-1 transforms return the input bits, forward and inverse", {
  x <- c(1.5 - 2i, NaN + 1i, -0 + 0i)
  for (inverse in c(FALSE, TRUE)) {
    expect_identical(as.vector(fft_axis(x[1], 0, inverse)), x[1])
    # extent 1 on the transformed axis of a larger array
    expect_identical(as.vector(fft_axis(x, 0, inverse, dims = c(1L, 3L))), x)
  }
})

test_that("fft_axis transforms exactly the lines of the chosen axis", {
  # dims (2, 3): along axis 1 the lines are offsets (0, 2, 4) and (1, 3, 5)
  x <- c(1, 2, 3, 4, 5, 6) + 0i
  r <- fft_axis(x, 1, dims = c(2L, 3L))
  expect_equal(r[1, ], dft_ref(x[c(1, 3, 5)]))
  expect_equal(r[2, ], dft_ref(x[c(2, 4, 6)]))
  r <- fft_axis(x, 0, dims = c(2L, 3L))
  expect_equal(as.vector(r), c(dft_ref(x[1:2]), dft_ref(x[3:4]), dft_ref(x[5:6])))
  set.seed(2)
  for (dims in list(c(3L, 4L, 5L), c(4L, 1L, 7L), c(2L, 3L, 2L, 3L))) {
    x <- random_complex(prod(dims))
    for (axis in seq_along(dims) - 1L) for (inverse in c(FALSE, TRUE)) {
      expect_equal(fft_axis(x, axis, inverse, dims = dims), dft_axis_ref(x, dims, axis, inverse),
                   tolerance = fft_tolerance(max(dims)),
                   info = paste(paste(dims, collapse = "x"), axis, inverse))
    }
  }
})

test_that("a constant line goes to n * v at frequency 0 and back", {
  v <- 2.5 - 1i
  r <- fft_axis(rep(v, 12), 0)
  expect_equal(r[1], 12 * v)
  expect_equal(Mod(as.vector(r)[-1]), rep(0, 11), tolerance = 1e-14)
  expect_equal(as.vector(fft_axis(r, 0, inverse = TRUE)), rep(v, 12))
})

test_that("fft_axis round trip, empty arrays and the result's attributes", {
  set.seed(3)
  x <- array(random_complex(60), c(3, 4, 5), dimnames = list(NULL, letters[1:4], NULL))
  attr(x, "note") <- "dropped"
  copy <- unserialize(serialize(x, NULL))
  for (axis in 0:2) {
    expect_equal(as.vector(fft_axis(fft_axis(x, axis), axis, TRUE)), as.vector(x),
                 tolerance = 1e-14)
  }
  r <- fft_axis(x, 2)
  expect_identical(names(attributes(r)), "dim")
  expect_identical(dim(r), c(3L, 4L, 5L))
  expect_identical(x, copy)
  empty <- fft_axis(complex(0), 1, dims = c(3L, 0L))
  expect_identical(empty, array(complex(0), c(3L, 0L)))
})

test_that("fft_axis refuses a bad axis, a size mismatch and bad extents", {
  x <- 1:6 + 0i
  cases <- list(
    list(dims = c(2L, 3L), axis = 2L, msg = "axis must be in range [0, ndim-1]"),
    list(dims = c(2L, 3L), axis = -1L, msg = "axis must be in range [0, ndim-1]"),
    list(dims = integer(0), axis = 0L, msg = "axis must be in range [0, ndim-1]"),
    list(dims = c(2L, 3L), axis = NA_integer_, msg = "axis must be in range [0, ndim-1]"),
    # the axis check comes first
    list(dims = c(2L, 2L), axis = 5L, msg = "axis must be in range [0, ndim-1]"),
    list(dims = c(2L, 2L), axis = 0L, msg = "Array size does not match dimensions"),
    list(dims = c(.Machine$integer.max, .Machine$integer.max, 4L), axis = 0L,
         msg = "Array size does not match dimensions"),
    list(dims = c(-2L, -3L), axis = 0L, msg = "dims[1] = -2 is negative; extents must be non-negative"),
    list(dims = c(6L, 1L, NA, NA), axis = 0L, msg = "Array size does not match dimensions")
  )
  for (case in cases) {
    expect_error(.Call(`_kavrino_rcpp_fft_axis`, x, case$dims, case$axis, FALSE), case$msg,
                 fixed = TRUE, info = case$msg)
  }
  expect_error(fft_axis(x[1:5], 0, dims = c(2L, 3L)), "Array size does not match dimensions",
               fixed = TRUE)
})

# ---- N-dimensional FFT ------------------------------------------------------------------------

test_that("fft_nd and fft_nd_real match stats::fft on assorted shapes", {
  set.seed(4)
  shapes <- list(7L, c(2L, 2L), c(1L, 5L), c(5L, 1L, 1L), c(3L, 4L, 5L), c(4L, 4L, 4L, 2L),
                 c(16L, 9L), c(1009L, 3L))
  for (dims in shapes) {
    x <- random_complex(prod(dims))
    tol <- fft_tolerance(prod(dims))
    for (inverse in c(FALSE, TRUE)) {
      info <- paste(paste(dims, collapse = "x"), inverse)
      expect_equal(fft_nd(x, inverse, dims), fft_nd_ref(x, dims, inverse), tolerance = tol,
                   info = info)
      re <- Re(x)
      expect_equal(fft_nd_real(re, inverse, dims), fft_nd(complex(real = re), inverse, dims),
                   tolerance = tol, info = info)
    }
  }
})

test_that("fft_nd small cases, round trip, symmetry and attributes", {
  expect_equal(as.vector(fft_nd(c(1, 0, 0, 0) + 0i, dims = c(2L, 2L))), rep(1 + 0i, 4))
  expect_equal(as.vector(fft_nd(rep(1 + 0i, 4), TRUE, c(2L, 2L))), c(1, 0, 0, 0) + 0i)
  set.seed(5)
  x <- array(random_complex(60), c(3, 4, 5), dimnames = list(letters[1:3], NULL, NULL))
  expect_equal(fft_nd(x, dims = 60L), fft_axis(x, 0, dims = 60L))
  back <- fft_nd(fft_nd(x), inverse = TRUE)
  expect_equal(as.vector(back), as.vector(x), tolerance = 1e-14)
  expect_identical(names(attributes(back)), "dim")
  # a real input has a conjugate-symmetric spectrum: X[k] = conj(X[-k mod d])
  re <- array(rnorm(30), c(5, 6))
  s <- fft_nd_real(re)
  flip <- s[c(1, 5:2), c(1, 6:2)]
  expect_equal(s, Conj(flip), tolerance = 1e-14)
  expect_identical(fft_nd(complex(0), dims = c(0L, 3L)), array(complex(0), c(0L, 3L)))
  expect_identical(fft_nd_real(numeric(0), dims = c(2L, 0L)), array(complex(0), c(2L, 0L)))
})

test_that("the N-D routines leave dims to R's own dim validation", {
  cases <- list(list(6, c(2L, 2L)), list(4, integer(0)), list(4, c(2L, NA)),
                list(4, c(-2L, -2L)))
  for (case in cases) {
    msg <- r_dim_message(case[[1]], case[[2]])
    expect_false(is.na(msg))
    expect_error(.Call(`_kavrino_rcpp_fft_nd`, complex(case[[1]]), case[[2]], FALSE), msg,
                 fixed = TRUE)
    expect_error(.Call(`_kavrino_rcpp_fft_nd_real`, numeric(case[[1]]), case[[2]], FALSE), msg,
                 fixed = TRUE)
  }
})

# ---- Batched FFTs -----------------------------------------------------------------------------

test_that("fft2d_batch and fft3d_batch transform every member like fft", {
  set.seed(6)
  for (shape in list(c(2L, 3L), c(1L, 6L), c(6L, 1L), c(5L, 7L))) {
    x <- array(random_complex(prod(shape) * 3), c(shape, 3))
    for (inverse in c(FALSE, TRUE)) {
      r <- fft2d_batch(x, inverse)
      for (b in 1:3) {
        expect_equal(as.vector(r[, , b]), as.vector(fft_nd_ref(x[, , b], shape, inverse)),
                     tolerance = fft_tolerance(prod(shape)))
      }
    }
  }
  for (shape in list(c(2L, 3L, 4L), c(1L, 5L, 1L), c(3L, 1L, 2L))) {
    x <- array(random_complex(prod(shape) * 2), c(shape, 2))
    for (inverse in c(FALSE, TRUE)) {
      r <- fft3d_batch(x, inverse)
      for (b in 1:2) {
        expect_equal(as.vector(r[, , , b]), as.vector(fft_nd_ref(x[, , , b], shape, inverse)),
                     tolerance = fft_tolerance(prod(shape)))
      }
    }
  }
  expect_equal(as.vector(fft2d_batch(c(1, 0, 0, 0) + 0i, FALSE, 2L, 2L, 1L)), rep(1 + 0i, 4))
  expect_equal(as.vector(fft2d_batch(rep(1 + 0i, 4), TRUE, 2L, 2L, 1L)), c(1, 0, 0, 0) + 0i)
  x <- array(random_complex(24), c(2, 3, 4))
  expect_equal(fft2d_batch(fft2d_batch(x), TRUE), x, tolerance = 1e-14)
})

test_that("a member's bits do not depend on where it lies in memory", {
  # R keeps vectors of at most 8 complex values 8 bytes off the 16-byte boundary that large
  # vectors have; the transform plans assume the boundary, so such a member must be staged.
  data_offset <- function(v) {
    address <- tryCatch(tracemem(v), error = function(e) NA_character_)
    untracemem(v)
    # A vector's values follow its 48-byte header.
    low <- substr(address, nchar(address) - 4, nchar(address) - 1)  # "<0x...>": last 4 digits
    if (is.na(address)) NA else (strtoi(low, 16L) + 48) %% 16
  }
  set.seed(11)
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set_num_threads(1)
  for (shape in list(c(2L, 4L), c(4L, 2L), c(2L, 2L, 2L))) {
    member <- random_complex(prod(shape))
    batch <- c(random_complex(5 * prod(shape)), member, random_complex(4 * prod(shape)))
    transform <- if (length(shape) == 2) fft2d_batch else fft3d_batch
    single <- array(member, c(shape, 1L))
    for (inverse in c(FALSE, TRUE)) {
      alone <- transform(single, inverse)
      inside <- transform(array(batch, c(shape, 10L)), inverse)
      expect_identical(as.vector(alone), as.vector(inside)[5 * prod(shape) + seq_along(member)],
                       info = paste(shape, collapse = "x"))
    }
    offset <- data_offset(single)
    if (!is.na(offset)) expect_identical(offset, 8, info = "the small member lies off the boundary")
  }
})

test_that("empty batches keep their dim; bad sizes are refused", {
  expect_identical(fft2d_batch(complex(0), FALSE, 2L, 3L, 0L), array(complex(0), c(2L, 3L, 0L)))
  expect_identical(fft3d_batch(complex(0), FALSE, 2L, 3L, 4L, 0L),
                   array(complex(0), c(2L, 3L, 4L, 0L)))
  expect_error(fft2d_batch(1:5 + 0i, FALSE, 2L, 3L, 1L), "Array size does not match dimensions",
               fixed = TRUE)
  expect_error(fft3d_batch(complex(20), FALSE, 2L, 2L, 2L, 3L),
               "Array size mismatch: expected 24, got 20", fixed = TRUE)
  # a product that does not fit 32 bits is printed in full
  expect_error(fft3d_batch(complex(2), FALSE, 65536L, 65536L, 2L, 1L),
               "Array size mismatch: expected 8589934592, got 2", fixed = TRUE)
  expect_error(.Call(`_kavrino_rcpp_fft2d_batch`, complex(6), -2L, -3L, 1L, FALSE),
               "nrow = -2 is negative; it must be a non-negative count", fixed = TRUE)
  expect_error(.Call(`_kavrino_rcpp_fft3d_batch`, complex(6), 1L, -2L, -3L, 1L, FALSE),
               "ncol = -2 is negative; it must be a non-negative count", fixed = TRUE)
  expect_error(fft2d_batch(1:6 + 0i), "x must be an array with 3 extents", fixed = TRUE)
})

# ---- Spectral broadcast multiply --------------------------------------------------------------

test_that("broadcast_multiply forms every pair's product, bit for bit as R's *", {
  set.seed(7)
  kdf <- matrix(random_complex(12), 4, 3)
  y_ft <- matrix(random_complex(8), 4, 2)
  r <- broadcast_multiply(kdf, y_ft)
  expect_identical(dim(r), c(4L, 3L, 2L))
  for (j in 1:3) for (k in 1:2) expect_identical(r[, j, k], kdf[, j] * y_ft[, k])
  # one kernel spectrum, three data spectra; two kernel spectra, one data spectrum
  r <- broadcast_multiply(kdf[, 1], y_ft[, c(1, 2, 1)])
  expect_identical(dim(r), c(4L, 1L, 3L))
  expect_identical(r[, 1, 3], kdf[, 1] * y_ft[, 1])
  r <- broadcast_multiply(kdf[, 1:2], y_ft[, 2])
  expect_identical(r[, 2, 1], kdf[, 2] * y_ft[, 2])
  nd <- broadcast_multiply_nd(as.vector(kdf), as.vector(y_ft), c(2L, 2L))
  expect_identical(nd, broadcast_multiply(kdf, y_ft))
  one <- broadcast_multiply_nd(kdf[1, ], y_ft[1, ], integer(0))
  expect_identical(dim(one), c(1L, 3L, 2L))
  expect_identical(broadcast_multiply(complex(0), complex(0), 0L, 2L, 3L),
                   array(complex(0), c(0L, 2L, 3L)))
})

test_that("non-finite products recover infinities as C's complex multiplication does", {
  v <- c(Inf + 0i, complex(real = Inf, imaginary = Inf), complex(real = NaN, imaginary = Inf),
         complex(real = -Inf, imaginary = NaN), complex(real = NaN, imaginary = NaN),
         complex(real = 1e300, imaginary = 1e300), complex(real = 0, imaginary = -0),
         1 + 0i, complex(real = -2, imaginary = NaN), complex(real = NaN, imaginary = 3))
  grid <- expand.grid(a = seq_along(v), b = seq_along(v))
  kdf <- v[grid$a]
  y_ft <- v[grid$b]
  r <- broadcast_multiply(kdf, y_ft, length(kdf), 1L, 1L)
  expect_identical(as.vector(r), kdf * y_ft)
  inf2 <- complex(real = Inf, imaginary = Inf)
  expect_identical(as.vector(broadcast_multiply(inf2, 1 + 0i)), inf2)
})

test_that("broadcast_multiply refuses wrong lengths, bad counts and oversized results", {
  expect_error(broadcast_multiply(complex(7), complex(4), 4L, 2L, 1L),
               "kdf size mismatch: expected 8, got 7", fixed = TRUE)
  expect_error(broadcast_multiply(complex(8), complex(10), 4L, 2L, 3L),
               "y_ft size mismatch: expected 12, got 10", fixed = TRUE)
  expect_error(broadcast_multiply(complex(7), complex(10), 4L, 2L, 3L),
               "kdf size mismatch", fixed = TRUE)
  expect_error(broadcast_multiply_nd(complex(7), complex(20), c(4L, 5L), 1L, 1L),
               "kdf size mismatch: expected 20, got 7", fixed = TRUE)
  expect_error(.Call(`_kavrino_rcpp_broadcast_multiply`, complex(6), complex(2), -2L, -3L, -1L),
               "n_grid = -2 is negative; it must be a non-negative count", fixed = TRUE)
  expect_error(.Call(`_kavrino_rcpp_broadcast_multiply_nd`, complex(6), complex(2), c(-1L, 2L),
                     -3L, -1L),
               "grid_dims[1] = -1 is negative; extents must be non-negative", fixed = TRUE)
  expect_error(broadcast_multiply(complex(65536), complex(65536), 1L, 65536L, 65536L),
               "the result would hold n_grid * n_kdf * n_yft = 4294967296 values", fixed = TRUE)
})

# ---- Full convolution -------------------------------------------------------------------------

test_that("conv_nd_full equals product, inverse transform and crop", {
  set.seed(8)
  cases <- list(
    list(dims = c(6L, 5L), crop = rbind(c(1L, 1L), c(6L, 5L)), n_kdf = 2L, n_yft = 3L),
    list(dims = c(6L, 5L), crop = rbind(c(2L, 3L), c(4L, 5L)), n_kdf = 1L, n_yft = 2L),
    list(dims = 8L, crop = matrix(c(3L, 6L), 2), n_kdf = 2L, n_yft = 1L),
    list(dims = c(1L, 6L), crop = rbind(c(1L, 2L), c(1L, 5L)), n_kdf = 1L, n_yft = 1L),
    list(dims = c(3L, 4L, 5L), crop = rbind(c(1L, 2L, 1L), c(2L, 4L, 3L)), n_kdf = 2L,
         n_yft = 2L))
  for (case in cases) {
    M <- prod(case$dims)
    kdf <- random_complex(M * case$n_kdf)
    y_ft <- random_complex(M * case$n_yft)
    for (real_only in c(FALSE, TRUE)) {
      r <- conv_nd_full(kdf, y_ft, case$dims, case$crop, real_only, case$n_kdf, case$n_yft)
      expect_equal(r, conv_ref(kdf, y_ft, case$dims, case$n_kdf, case$n_yft, case$crop,
                               real_only),
                   tolerance = fft_tolerance(M), info = paste(case$dims, collapse = "x"))
    }
    full <- conv_nd_full(kdf, y_ft, case$dims, case$crop, FALSE, case$n_kdf, case$n_yft)
    real <- conv_nd_full(kdf, y_ft, case$dims, case$crop, TRUE, case$n_kdf, case$n_yft)
    expect_identical(Re(real), Re(full))
    expect_identical(Im(real), array(0, dim(real)))
  }
})

test_that("a unit-impulse kernel returns the cropped data; no axes means plain products", {
  set.seed(9)
  x <- array(rnorm(48), c(6, 8))
  impulse <- array(0, c(6, 8))
  impulse[1, 1] <- 1
  r <- conv_nd_full(fft(impulse), fft(x), c(6L, 8L), rbind(c(2L, 3L), c(5L, 8L)), TRUE)
  expect_identical(dim(r), c(4L, 6L, 1L, 1L))
  expect_equal(Re(r[, , 1, 1]), x[2:5, 3:8], tolerance = 1e-14)
  kdf <- random_complex(2)
  y_ft <- random_complex(3)
  r <- conv_nd_full(kdf, y_ft, integer(0), matrix(0L, 0, 0), FALSE, 2L, 3L)
  expect_identical(r, array(outer(kdf, y_ft), c(2L, 3L)))
})

test_that("conv_nd_full refuses wrong lengths, bad extents, counts and crops", {
  k <- complex(12)
  crop <- rbind(c(1L, 1L), c(3L, 4L))
  expect_error(conv_nd_full(complex(11), k, c(3L, 4L), crop, FALSE, 1L, 1L),
               "kdf size mismatch: expected 12, got 11", fixed = TRUE)
  expect_error(conv_nd_full(k, complex(13), c(3L, 4L), crop, FALSE, 1L, 1L),
               "y_ft size mismatch: expected 12, got 13", fixed = TRUE)
  expect_error(conv_nd_full(complex(11), complex(13), c(3L, 4L), crop, FALSE, 1L, 1L),
               "kdf size mismatch", fixed = TRUE)
  bad <- list(
    list(dims = c(-3L, -4L), crop = crop, msg = "dims[1] = -3 is negative"),
    list(dims = c(3L, 4L), crop = crop[, 1, drop = FALSE],
         msg = "crop must have 2 rows and 2 columns (one per axis of dims), not 2 x 1"),
    list(dims = c(3L, 4L), crop = crop[1, , drop = FALSE],
         msg = "crop must have 2 rows and 2 columns (one per axis of dims), not 1 x 2"),
    list(dims = c(3L, 4L), crop = rbind(c(0L, 1L), c(3L, 4L)),
         msg = "crop[1, 1] = 0 lies outside 1..dims[1] = 3"),
    list(dims = c(3L, 4L), crop = rbind(c(1L, 1L), c(3L, 5L)),
         msg = "crop[2, 2] = 5 lies outside crop[1, 2]..dims[2], that is 1..4"),
    list(dims = c(3L, 4L), crop = rbind(c(1L, 3L), c(3L, 2L)),
         msg = "crop[2, 2] = 2 lies outside crop[1, 2]..dims[2], that is 3..4"),
    list(dims = c(3L, 4L), crop = rbind(c(1L, NA), c(3L, 2L)), msg = "crop[, 2] contains NA"))
  for (case in bad) {
    expect_error(conv_nd_full(k, k, case$dims, case$crop, FALSE, 1L, 1L), case$msg,
                 fixed = TRUE, info = case$msg)
  }
  # a zero extent with empty spectra passes both length checks
  expect_error(conv_nd_full(complex(0), complex(0), c(4L, 0L), crop, FALSE, 2L, 3L),
               "dims[2] = 0", fixed = TRUE)
  conv <- function(kdf, y_ft, dims, crop, real_only, n_kdf, n_yft)
    .Call(`_kavrino_rcpp_conv_nd_full`, kdf, y_ft, dims, n_kdf, n_yft, crop, real_only)
  expect_error(conv(k, k, c(12L), matrix(c(1L, 2L)), FALSE, -1L, -1L),
               "kdf size mismatch: expected -12, got 12", fixed = TRUE)
  expect_error(conv(k, k, c(-12L), matrix(c(1L, 2L)), FALSE, -1L, -1L),
               "dims[1] = -12; grid extents must be at least 1", fixed = TRUE)
})

# ---- Threads ----------------------------------------------------------------------------------

test_that("results are bit-identical for 1, 2 and 8 threads", {
  set.seed(10)
  x3 <- random_complex(64 * 64 * 66)
  dims3 <- c(64L, 64L, 66L)
  slices <- random_complex(32 * 32 * 70)
  kdf <- random_complex(128 * 128 * 2)
  y_ft <- random_complex(128 * 128 * 3)
  crop <- rbind(c(5L, 1L), c(60L, 90L))
  kdf1 <- random_complex(256 * 256)
  y_ft1 <- random_complex(256 * 256)
  # One pair shared by the team, its crop split into row ranges that start inside axis 2.
  kdf_rows <- random_complex(2 * 300 * 300)
  crop_rows <- rbind(c(1L, 2L, 3L), c(1L, 299L, 298L))
  runs <- list(
    axis = function() fft_axis(x3, 1, dims = dims3),
    nd = function() fft_nd(x3, dims = dims3),
    nd_real = function() fft_nd_real(Re(x3), TRUE, dims3),
    batch2 = function() fft2d_batch(slices, FALSE, 32L, 32L, 70L),
    batch3_one = function() fft3d_batch(x3, TRUE, 64L, 64L, 66L, 1L),
    broadcast = function() broadcast_multiply(kdf, y_ft, 128L * 128L, 2L, 3L),
    conv_many = function() conv_nd_full(kdf, y_ft, c(128L, 128L), crop, FALSE, 2L, 3L),
    conv_one = function() conv_nd_full(kdf1, y_ft1, c(256L, 256L), crop, TRUE, 1L, 1L),
    conv_rows = function() conv_nd_full(kdf_rows, rev(kdf_rows), c(2L, 300L, 300L), crop_rows,
                                        FALSE, 1L, 1L))
  for (name in names(runs)) {
    results <- at_thread_counts(runs[[name]])
    expect_identical(results[[2]], results[[1]], info = name)
    expect_identical(results[[3]], results[[1]], info = name)
  }
  expect_equal(fft_nd(x3, dims = dims3), fft_nd_ref(x3, dims3), tolerance = 1e-13)
})
