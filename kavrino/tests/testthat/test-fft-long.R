# Lines of millions of elements are transformed in pieces (so that threads share them and an
# interrupt is noticed); the pieces must give the transform within FFT rounding, the same bits
# for any thread count, and round trips.

test_that("a long line is transformed in pieces within rounding of stats::fft", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(11)
  n <- 2^22
  x <- complex(real = rnorm(n), imaginary = rnorm(n))
  set_num_threads(2)
  forward <- fft_nd(x)
  back <- fft_nd(forward, inverse = TRUE)
  # Both transforms carry errors of a few eps * log2(n) relative to the norm of the result.
  bound <- 8 * log2(n) * .Machine$double.eps
  expected <- fft(x)
  expect_lt(sqrt(sum(Mod(forward - expected)^2) / sum(Mod(expected)^2)), bound)
  expect_lt(sqrt(sum(Mod(back - x)^2) / sum(Mod(x)^2)), bound)
  # The real-input transform works in place, so its pieces start from a copy of the line.
  real <- fft_nd_real(Re(x))
  expect_lt(sqrt(sum(Mod(real - fft(Re(x)))^2) / sum(Re(x)^2 * n)), bound)
  set_num_threads(1)
  expect_true(identical(fft_nd(x), forward))
  expect_true(identical(fft_nd(forward, inverse = TRUE), back))
})

test_that("batch members with long lines give the bits of the single transform", {
  # Members are transformed inside a parallel region, where the pieces run on one thread.
  set.seed(12)
  x <- complex(real = rnorm(2^23), imaginary = rnorm(2^23))
  batch <- fft2d_batch(x, nrow = 2^22, ncol = 1L, n_batch = 2L)
  # identical() rather than expect_identical(): a failure must not format 4e6-element diffs.
  expect_true(identical(as.vector(batch[, , 2]), as.vector(fft_nd(x[2^22 + seq_len(2^22)]))))
})
