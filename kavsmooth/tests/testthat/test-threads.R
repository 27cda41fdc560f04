# kavsmooth's loops follow the thread count that kavrino keeps, stay correct in forked
# children, and stop soon after an interrupt.

source(system.file("testing", "interrupt.R", package = "kavrino"), local = TRUE)
source(system.file("testing", "fork.R", package = "kavrino"), local = TRUE)

test_that("the thread count is one setting for both libraries", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set_num_threads(3)
  expect_identical(kavrino::get_num_threads(), 3L)
  kavrino::set_num_threads(1)
  expect_identical(get_num_threads(), 1L)
})

test_that("the engine and the smoothers complete in forked children after the parent ran regions", {
  skip_on_os("windows")
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set_num_threads(2)
  set.seed(11)
  x <- matrix(rnorm(8e5), ncol = 2)
  work <- function() list(scan_columns(x, 2), smooth_density(x, h = c(0.3, 0.3), gridsize = 41)$values)
  expected <- work()  # the parent's thread pools are now in use
  jobs <- lapply(1:2, function(i) parallel::mcparallel(work()))
  results <- collect_children(jobs)
  expect_length(results, 2)
  # Children run every loop on one thread: the same estimate up to the rounding of sums.
  for (r in results) {
    expect_identical(r[[1]][c(1, 2, 4), ], expected[[1]][c(1, 2, 4), ])
    expect_equal(r[[2]], expected[[2]], tolerance = 1e-12)
  }
})

test_that("a long smoothing call stops within half a second of an interrupt", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  r <- interrupt_child(
    c("library(kavsmooth)", "set.seed(1); x <- matrix(rnorm(3e6), ncol = 3)"),
    "for (i in 1:50) smooth_density(x, tol = 1e-12)",
    lib = dirname(system.file(package = "kavsmooth")))
  expect_identical(r$outcome, "interrupted")
  expect_lt(r$delay, 0.5)
  expect_true(r$healthy)
})
