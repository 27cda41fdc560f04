# Nearest-grid-point binning.

angle <- function(q, M) q * 6.283185307179586 / M

test_that("points go to the nearest node, halves away from zero, wrapped", {
  cases <- data.frame(q = c(-0.4, -0.6, 7.6, 2.5, -0.5, 0.49999999999999994, -2.5),
                      node = c(0, 7, 0, 3, 7, 0, 5))
  for (i in seq_len(nrow(cases))) {
    g <- nufft_binning(matrix(angle(cases$q[i], 8)), matrix(1), 8L)
    expect_equal(which(Re(g) == 1) - 1, cases$node[i], info = paste("q =", cases$q[i]))
  }
})

test_that("binning matches a point-by-point reference in 1 to 3 dimensions", {
  set.seed(1)
  for (Mr in list(7L, c(4L, 5L), c(3L, 1L, 6L))) {
    n <- 200
    knot <- matrix(runif(n * length(Mr), -10, 10), n)
    y <- matrix(rnorm(n * 2), n, 2)
    g <- nufft_binning(knot, y, Mr)
    expect_equal(dim(g), c(Mr, 2L))
    expect_equal(g, reference_binning(knot, y, Mr), tolerance = 1e-13)
    expect_identical(Im(g), array(0, c(Mr, 2L)))
    yc <- y + 1i * y[, 2:1]
    expect_equal(nufft_binning_complex(knot, yc, Mr), reference_binning(knot, yc, Mr),
                 tolerance = 1e-13)
  }
})

test_that("mass is conserved and coincident points add", {
  knot <- cbind(c(1, 1, 1, 4), c(2, 2, 2, 0))
  g <- nufft_binning(knot, matrix(c(1, 2, 3, 10), 4, 1), c(16L, 16L))
  expect_equal(sort(Re(g[g != 0])), c(6, 10))
  expect_equal(sum(Re(g)), 16)
})

test_that("degenerate shapes keep their dim", {
  knot <- matrix(c(0.3, 2, 5), 3, 1)
  expect_identical(nufft_binning(matrix(0, 0, 2), matrix(0, 0, 1), c(2L, 3L)),
                   array(0 + 0i, c(2L, 3L, 1L)))
  expect_identical(dim(nufft_binning(knot, matrix(0, 3, 0), 4L)), c(4L, 0L))
  # No axes: every point lands on the single node, giving the column sums.
  y <- matrix(c(1, 2, 3, 10, 20, 30), 3, 2)
  expect_identical(nufft_binning(matrix(0, 3, 0), y, integer(0)), array(c(6, 60) + 0i, 2L))
  expect_identical(nufft_binning(knot, matrix(1, 3, 1), 1L), array(3 + 0i, c(1L, 1L)))
})

test_that("far-out finite coordinates land on the node of their exact residue", {
  M <- 8L
  x <- c(1e10, -1e12, 3.3e15, 2^40 + 0.1, -2^33)
  q <- x / (6.283185307179586 / M)
  expected <- (sign(q) * floor(abs(q) + 0.5)) %% M
  for (i in seq_along(x)) {
    g <- nufft_binning(matrix(x[i]), matrix(1), M)
    expect_equal(which(Re(g) == 1) - 1, expected[i], info = x[i])
  }
})

test_that("each bad argument is refused with its own message, the checks in a fixed order", {
  knot <- matrix(0, 3, 2)
  cases <- list(
    list(knot, matrix(0, 2, 1), c(4L, 4L), "knot and y must have same number of rows"),
    list(knot, matrix(0, 3, 1), 4L, "Mr must have length dx"),
    list(knot, matrix(0, 2, 1), 4L, "knot and y must have same number of rows"),
    list(knot, matrix(0, 3, 1), c(4L, 0L), "Mr[2] = 0; grid extents must be at least 1"),
    list(knot, matrix(0, 3, 1), c(-3L, 4L), "Mr[1] = -3; grid extents must be at least 1"),
    list(knot, matrix(0, 3, 1), c(4L, NA), "Mr[2] is NA; grid extents must be at least 1"),
    list(cbind(c(0, 1, NaN), 0), matrix(0, 3, 1), c(4L, 4L),
         "knot must be finite: knot[3, 1] is not"),
    list(cbind(0, c(0, -Inf, Inf)), matrix(0, 3, 1), c(4L, 4L),
         "knot must be finite: knot[2, 2] is not"))
  for (case in cases) {
    expect_error(nufft_binning(case[[1]], case[[2]], case[[3]]), case[[4]], fixed = TRUE)
  }
  expect_error(nufft_binning_complex(knot, matrix(0i, 2, 1), c(4L, 4L)),
               "knot and y must have same number of rows", fixed = TRUE)
})

test_that("grids too large for memory are refused before any work", {
  big <- .Machine$integer.max
  for (Mr in list(c(big, big, big), c(2L^30, 2L^29))) {
    err <- tryCatch(nufft_binning(matrix(0, 1, length(Mr)), matrix(1), Mr), error = identity)
    expect_identical(conditionMessage(err), "cannot create std::vector larger than max_size()")
    expect_identical(class(err)[1], "std::length_error")
  }
})

test_that("binning agrees across thread counts", {
  set.seed(2)
  n <- 300000
  knot <- matrix(runif(2 * n, 0, 6.3), n)
  y_int <- matrix(sample(-5:5, 2 * n, TRUE) + 0, n, 2)
  y <- matrix(rnorm(2 * n), n, 2)
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  results <- lapply(c(1, 2, 8), function(t) {
    set_num_threads(t)
    list(exact = nufft_binning(knot, y_int, c(64L, 32L)), real = nufft_binning(knot, y, c(64L, 32L)))
  })
  for (r in results[-1]) {
    expect_identical(r$exact, results[[1]]$exact)  # integer sums are exact in any order
    expect_equal(r$real, results[[1]]$real, tolerance = 1e-12)
  }
  set_num_threads(2)
  expect_identical(nufft_binning(knot, y, c(64L, 32L)), results[[2]]$real)
})
