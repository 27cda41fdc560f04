# Thread control, the capability report and the library's behaviour in forked children.

test_that("the thread count is stored as documented", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  cases <- list(list(0, 1L), list(-4L, 1L), list(NA, 1L), list(2.9, 2L), list(3L, 3L),
                list(1000L, 1000L), list(TRUE, 1L))
  # The routine stores what the exported set_num_threads() refuses (0, NA, fractions).
  store <- function(n) .Call(`_kavrino_rcpp_set_num_threads`, n)
  for (case in cases) {
    expect_null(store(case[[1]]))
    expect_identical(get_num_threads(), case[[2]], info = format(case[[1]]))
  }
  set_num_threads(4L)
  err <- tryCatch(store("two"), error = identity)
  expect_identical(conditionMessage(err),
                   "Not compatible with requested type: [type=character; target=integer].")
  expect_identical(get_num_threads(), 4L)
})

test_that("the capability report lists the fixed fields and follows the thread count", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  info <- kavrino_info()
  expect_named(info, c("version", "rcpp_version", "armadillo_version", "openmp_enabled",
                       "num_threads", "capabilities"))
  expect_identical(info$version, "2.0.0")
  expect_identical(info$openmp_enabled, TRUE)
  rcpp <- as.integer(strsplit(as.character(packageVersion("Rcpp")), ".", fixed = TRUE)[[1]])
  expect_identical(info$rcpp_version, as.integer(sum(rcpp[1:3] * c(65536, 256, 1))))
  expect_type(info$armadillo_version, "integer")
  expect_identical(info$capabilities,
                   c("fft_nd", "fft2d_batch", "interp_nd", "interp_batch_1d", "aperm",
                     "complex_ops", "broadcast_multiply", "openmp", "nufft_type1",
                     "nufft_type1_complex"))
  for (n in c(1L, 3L)) {
    set_num_threads(n)
    expect_identical(kavrino_info()$num_threads, get_num_threads())
  }
})

test_that("thread counts far above the processor count run safely", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  n <- 200000
  knot <- matrix(runif(n), n)
  y <- matrix(1, n, 1)
  set_num_threads(1)
  expected <- nufft_binning(knot, y, 16L)
  for (threads in c(64L, 2000000000L)) {
    set_num_threads(threads)
    expect_identical(get_num_threads(), threads)
    expect_identical(nufft_binning(knot, y, 16L), expected)
  }
})

source(system.file("testing", "fork.R", package = "kavrino"), local = TRUE)

test_that("parallel routines complete in forked children after the parent ran regions", {
  skip_on_os("windows")
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set_num_threads(2)
  n <- 400000
  knot <- matrix(runif(2 * n, 0, 6), n)
  y <- matrix(1, n, 1)
  expected <- nufft_binning(knot, y, c(32L, 32L))  # the parent's thread pool is now in use
  jobs <- lapply(1:2, function(i) parallel::mcparallel(nufft_binning(knot, y, c(32L, 32L))))
  results <- collect_children(jobs)
  expect_length(results, 2)
  for (r in results) expect_identical(r, expected)
  # The parent keeps its threads.
  expect_identical(nufft_binning(knot, y, c(32L, 32L)), expected)
})

test_that("forked children finish when the library is first loaded inside them", {
  # Another package's OpenMP threads are busy in the parent; the library is loaded only in the
  # children, so no fork handler of ours saw the fork.
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if_not_installed("data.table")
  lib <- dirname(system.file(package = "kavrino"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "library(data.table); setDTthreads(2); invisible(fsort(runif(2e6)))",
    "r <- parallel::mclapply(1:2, function(i) kavrino::fft_nd(array(1i, c(64, 64, 16))),",
    "                        mc.cores = 2)",
    "cat(vapply(r, function(v) Re(v[1]) == 0 && Im(v[1]) == 64 * 64 * 16, TRUE), '\\n')"
  ), script)
  run <- processx::run(file.path(R.home("bin"), "Rscript"), script, timeout = 60,
                       error_on_status = FALSE)
  expect_false(run$timeout)
  expect_identical(trimws(run$stdout), "TRUE TRUE")
})
