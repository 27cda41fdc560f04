# The product Gaussian kernel grid: components are summed in order and every operation is a
# plain double operation, so the R transcription gives the same bits.
kernel_grid_reference <- function(grid_offsets, h) {
  d <- dim(grid_offsets)
  D <- d[length(d)]
  G <- prod(d[-length(d)])
  x <- matrix(grid_offsets, G, D)
  out <- matrix(0, G, nrow(h))
  for (b in seq_len(nrow(h))) {
    p <- 1
    for (j in seq_len(D)) p <- p * h[b, j]
    s <- numeric(G)
    for (j in seq_len(D)) s <- s + (x[, j] / h[b, j])^2
    out[, b] <- exp(s * -0.5) * (0.3989422804014327 / p)
  }
  array(out, c(d[-length(d)], nrow(h)))
}

test_that("gaussian_kernel_grid matches the reference bit for bit", {
  set.seed(3)
  cases <- list(
    list(dim = c(7, 5, 2), h = rbind(c(1, 1), c(0.3, 2.5), c(-1, 1))),
    list(dim = c(11, 1), h = matrix(c(0.5, 2), 2)),
    list(dim = c(3, 4, 2, 3), h = rbind(c(1, 2, 3))),   # fewer components than axes
    list(dim = c(6, 2), h = matrix(1, 1, 2))            # more leading extents: one axis, D = 2
  )
  for (case in cases) {
    offsets <- array(rnorm(prod(case$dim)), case$dim)
    got <- gaussian_kernel_grid(offsets, case$h)
    expect_identical(got, kernel_grid_reference(offsets, case$h))
  }
})

test_that("gaussian_kernel_grid normalises once whatever the dimension", {
  expect_identical(gaussian_kernel_grid(array(0, c(1, 2)), matrix(1, 1, 2)),
                   array(0.3989422804014327, c(1, 1)))
  # one node (dim of length one), then no components at all
  expect_identical(gaussian_kernel_grid(array(c(0.5, -1), 2), rbind(c(1, 2), c(2, 1))),
                   kernel_grid_reference(array(c(0.5, -1), 2), rbind(c(1, 2), c(2, 1))))
  expect_identical(dim(gaussian_kernel_grid(array(0, 2), matrix(1, 3, 2))), 3L)
  expect_identical(gaussian_kernel_grid(array(numeric(0), c(3, 2, 0)), matrix(0, 2, 0)),
                   array(0.3989422804014327, c(3, 2, 2)))
  # the 1-D kernel is the normal density
  x <- seq(-3, 3, by = 0.25)
  expect_equal(as.vector(gaussian_kernel_grid(array(x, c(length(x), 1)), matrix(0.7))),
               dnorm(x, sd = 0.7), tolerance = 1e-15)
})

test_that("gaussian_kernel_grid edge bandwidths follow IEEE arithmetic", {
  offsets <- array(c(0, 1, 2, 0, 0, 1), c(3, 2))
  got <- gaussian_kernel_grid(offsets, rbind(c(0, 1), c(-1, 2), c(-1, -2)))
  expect_true(all(is.nan(got[, 1])))  # zero bandwidth: infinite factor
  expect_true(all(got[, 2] < 0))      # one negative bandwidth
  expect_true(all(got[, 3] > 0))
  expect_identical(dim(gaussian_kernel_grid(offsets, matrix(0, 0, 2))), c(3L, 0L))
})

test_that("gaussian_kernel_grid checks its arguments", {
  expect_error(gaussian_kernel_grid(1:4 / 2, matrix(1, 1, 1)),
               "Not compatible with requested type: [type=NULL; target=integer].", fixed = TRUE)
  expect_error(gaussian_kernel_grid(array(0, c(2, 2, 3)), matrix(1, 1, 2)),
               "h must have dx columns", fixed = TRUE)
  expect_error(gaussian_kernel_grid(array(0, c(2, 2)), c(1, 1)), "Not a matrix.", fixed = TRUE)
})

test_that("gaussian_kernel_grid gives the same bits with 1, 2 and 8 threads", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(4)
  offsets <- array(rnorm(150 * 130 * 2), c(150, 130, 2))
  h <- rbind(c(0.7, 1.3))   # a single row still splits over the threads
  results <- lapply(c(1L, 2L, 8L), function(t) {
    set_num_threads(t)
    gaussian_kernel_grid(offsets, h)
  })
  expect_identical(results[[1]], results[[2]])
  expect_identical(results[[1]], results[[3]])
  expect_identical(results[[1]], kernel_grid_reference(offsets, h))
})
