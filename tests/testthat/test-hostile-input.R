# Inputs at the edges of double precision and malformed objects: every routine either computes
# the documented result or refuses with a clear error, and never reads outside its arguments.

test_that("finite coordinates whose scaled value overflows still bin onto their node", {
  # With a power-of-two Mr every rounded quotient beyond 2^53 * Mr is a multiple of Mr, so
  # the node of such a coordinate is exactly 0.
  n <- 1e5
  knot <- matrix(0.3, n, 1)
  knot[1:4] <- c(-1e308, 1e308, -.Machine$double.xmax, .Machine$double.xmax)
  for (f in list(nufft_binning, nufft_binning_complex)) {
    y <- matrix(if (identical(f, nufft_binning)) 1 else 1 + 0i, n, 1)
    grid <- f(knot, y, 64L)
    expect_identical(Re(grid[1]), 4)
    expect_identical(sum(Re(grid)), n)
  }
  # In 2-D the overflowing coordinate sits in the second column; the first stays ordinary.
  knot2 <- cbind(c(0, 0, 0.5), c(-1e308, 0, 1))
  grid2 <- nufft_binning(knot2, matrix(1, 3, 1), c(8L, 16L))
  expect_identical(sum(Re(grid2)), 3)
  expect_identical(Re(grid2[1, 1, 1]), 2)
  # A non-finite coordinate is still reported with its own row and column.
  knot2[2, 2] <- Inf
  expect_error(nufft_binning(knot2, matrix(1, 3, 1), c(8L, 16L)),
               "knot[2, 2]", fixed = TRUE)
})

test_that("the type-1 transform spreads huge finite coordinates like their residue", {
  x <- c(-1e308, 1e308, 0.25)
  y <- matrix(c(1, 2, 3), 3, 1)
  got <- nufft_type1(matrix(x, 3), y, 16L, 6L)
  residues <- suppressWarnings(c(-1e308, 1e308) %% (2 * pi))
  reduced <- nufft_type1(matrix(c(residues, 0.25), 3), y, 16L, 6L)
  expect_true(all(is.finite(got)))
  # The residue is taken modulo the double nearest 2*pi rather than 2*pi itself, which differ
  # completely for coordinates this large; the mass at frequency 0 does not depend on where the
  # points lie (dropped points would lose theirs).
  expect_equal(Re(got[9]), Re(reduced[9]), tolerance = 1e-3)
})
