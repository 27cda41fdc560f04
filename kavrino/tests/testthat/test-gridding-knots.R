# Knot scaling: each operation is rounded on its own, so a plain R transcription of the
# arithmetic gives the same bits.
scale_knots_reference <- function(knot, N, Fs) {
  two_pi <- 6.283185307179586
  out <- knot
  for (i in seq_len(ncol(knot))) {
    v <- knot[, i] * (Fs[i] / N[i])
    lo <- hi <- v[1]
    for (x in v[-1]) {
      if (!is.na(x) && !is.na(lo) && x < lo) lo <- x
      if (!is.na(x) && !is.na(hi) && x > hi) hi <- x
    }
    shift <- -0.5 - ((hi + lo) * 0.5 - 0.5)
    a <- (v + shift) * two_pi
    out[, i] <- a - floor(a / two_pi) * two_pi
  }
  out
}

test_that("scale_knots centres, scales and wraps small knot sets to the exact angles", {
  cases <- list(
    list(knot = c(0, 1), N = 4, Fs = 1, want = c(5.497787143782138, 0.7853981633974483)),
    list(knot = c(0, 1, 3), N = 8, Fs = 2,
         want = c(3.9269908169872414, 5.497787143782138, 2.356194490192345)),
    list(knot = c(2, 2, 2), N = 3, Fs = 1, want = c(0, 0, 0))
  )
  for (case in cases) {
    got <- scale_knots(matrix(case$knot), case$N, case$Fs)
    expect_identical(got, matrix(case$want))
  }
})

test_that("scale_knots matches the reference arithmetic on every axis", {
  set.seed(1)
  knot <- cbind(runif(200, -50, 50), rnorm(200), runif(200, 0, 1e6))
  N <- c(128, 10, 3e6)
  Fs <- c(1, -2.5, 1)  # a negative scale mirrors its axis
  got <- scale_knots(knot, N, Fs)
  expect_identical(got, scale_knots_reference(knot, N, Fs))
  expect_true(all(got >= 0 & got <= 2 * pi))
})

test_that("scale_knots handles empty shapes without reading a first row", {
  expect_identical(scale_knots(matrix(numeric(0), 0, 2), c(4, 4), c(1, 1)),
                   matrix(numeric(0), 0, 2))
  expect_identical(scale_knots(matrix(numeric(0), 3, 0), numeric(0), numeric(0)),
                   matrix(numeric(0), 3, 0))
})

test_that("non-finite coordinates and scales spread NaN as the arithmetic says", {
  knot <- cbind(c(NaN, 1, 2), c(1, NaN, 3), c(1, 2, Inf), c(1, 2, 3))
  got <- scale_knots(knot, c(4, 4, 4, 0), c(1, 1, 1, 1))
  expect_true(all(is.nan(got[, 1])))                  # NaN seed
  expect_identical(is.nan(got[, 2]), c(FALSE, TRUE, FALSE))
  expect_true(all(is.nan(got[, 3])))                  # infinite range
  expect_true(all(is.nan(got[, 4])))                  # N = 0
  expect_identical(got, scale_knots_reference(knot, c(4, 4, 4, 0), c(1, 1, 1, 1)))
})

test_that("scale_knots checks the lengths of N and Fs", {
  knot <- matrix(1:6 / 7, 3, 2)
  expect_error(scale_knots(knot, 1, c(1, 1)), "N and Fs must have length dx", fixed = TRUE)
  expect_error(scale_knots(knot, c(1, 1), 1:3), "N and Fs must have length dx", fixed = TRUE)
  expect_error(scale_knots(1:3, 1, 1), "Not a matrix.", fixed = TRUE)
})

test_that("scale_knots gives the same bits with 1, 2 and 8 threads", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(2)
  knot <- matrix(c(runif(1e5, -3, 7), NaN, runif(1e5 - 1)), ncol = 2)
  results <- lapply(c(1L, 2L, 8L), function(t) {
    set_num_threads(t)
    scale_knots(knot, c(20, 3), c(1, 1))
  })
  expect_identical(results[[1]], results[[2]])
  expect_identical(results[[1]], results[[3]])
  expect_identical(results[[1]], scale_knots_reference(knot, c(20, 3), c(1, 1)))
})
