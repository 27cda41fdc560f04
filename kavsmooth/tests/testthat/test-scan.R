# The one-pass column scan behind every input check: extremes and sums of the finite values and
# the first missing or infinite row per column, the same for any thread count.

reference_scan <- function(x, d) {
  x <- matrix(x, ncol = d)
  apply(x, 2, function(v) {
    ok <- is.finite(v)
    c(if (any(ok)) range(v[ok]) else c(Inf, -Inf), sum(v[ok]),
      if (all(ok)) 0 else which(!ok)[1])
  })
}

test_that("the scan gives extremes, sums and the first bad row of each column", {
  big <- 2e5  # several blocks of rows per column
  set.seed(3)
  long <- matrix(rnorm(3 * big), big, 3)
  long[c(70000, 150000), 2] <- c(NaN, -Inf)
  long[big, 3] <- NA
  cases <- list(
    list(x = c(3, -1, 2), d = 1),
    list(x = matrix(c(1, 2, NA, 4, Inf, 6), 3), d = 2),
    list(x = numeric(0), d = 1),
    list(x = matrix(c(-1e308, 1e308, 5, 7), 2), d = 2),
    list(x = long, d = 3))
  for (case in cases) {
    got <- scan_columns(case$x, case$d)
    want <- reference_scan(case$x, case$d)
    expect_identical(got[c(1, 2, 4), , drop = FALSE], unname(want[c(1, 2, 4), , drop = FALSE]),
                     info = deparse(dim(case$x)))
    # Block sums add in a different order than sum(): equal within the rounding of n terms.
    scale <- apply(abs(matrix(case$x, ncol = case$d)), 2, function(v) sum(v[is.finite(v)]))
    expect_true(all(abs(got[3, ] - want[3, ]) <= 4 * .Machine$double.eps * length(case$x) *
                      scale), info = deparse(dim(case$x)))
  }
})

test_that("the scan's bits do not depend on the thread count", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(4)
  x <- matrix(runif(6e5) * 1e3, ncol = 2)
  runs <- lapply(c(1, 2, 8), function(k) { set_num_threads(k); scan_columns(x, 2) })
  expect_identical(runs[[1]], runs[[2]])
  expect_identical(runs[[1]], runs[[3]])
})

test_that("the scan refuses what it cannot read", {
  expect_error(scan_columns(1:3, 1), "x must be a double vector or matrix")
  expect_error(scan_columns(c(1, 2, 3), 2), "x holds 3 values, not a whole number of rows for 2 columns")
  expect_error(scan_columns(c(1, 2), 0), "columns must be at least 1")
})
