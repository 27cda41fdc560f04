# The call frame: routine table, argument conversion and error conditions.

routine_table <- data.frame(
  name = paste0("_kavrino_rcpp_", c(
    "fft_axis", "fft_nd", "fft_nd_real", "interp_nd", "interp_nd_complex", "aperm",
    "aperm_complex", "get_num_threads", "set_num_threads", "interp_batch_nd", "fft3d_batch",
    "fft2d_batch", "broadcast_multiply", "broadcast_multiply_nd", "extract_subarray",
    "conv_nd_full", "gaussian_kernel_grid", "nufft_type1", "nufft_type1_complex",
    "scale_knots", "nufft_binning", "nufft_binning_complex", "info")),
  args = c(4, 3, 3, 3, 3, 3, 3, 0, 1, 4, 6, 5, 5, 5, 4, 7, 2, 4, 4, 3, 3, 3, 0))

test_that("the registered routines are exactly the routine table, in its order", {
  registered <- getDLLRegisteredRoutines("kavrino")
  calls <- registered$.Call
  names <- unname(vapply(calls, `[[`, "", "name"))
  counts <- unname(vapply(calls, `[[`, 0L, "numParameters"))
  expect_identical(names, routine_table$name)
  expect_equal(counts, routine_table$args)
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)
})

test_that("conversion failures raise the documented conditions", {
  knot <- matrix(0, 2, 1)
  y <- matrix(1, 2, 1)
  # The routines themselves: the exported wrappers check some of these arguments first.
  nufft_binning <- function(...) .Call(`_kavrino_rcpp_nufft_binning`, ...)
  set_num_threads <- function(...) .Call(`_kavrino_rcpp_set_num_threads`, ...)
  aperm <- function(...) .Call(`_kavrino_rcpp_aperm`, ...)
  fft2d_batch <- function(...) .Call(`_kavrino_rcpp_fft2d_batch`, ...)
  conv <- function(...) .Call(`_kavrino_rcpp_conv_nd_full`, ...)
  cases <- list(
    list(quote(nufft_binning(c("a", "b"), y, 4L)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(nufft_binning(c(1, 2), y, 4L)), "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(nufft_binning(matrix("a", 2, 1), y, 4L)),
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list(quote(nufft_binning(knot, y, NULL)),
         "Not compatible with requested type: [type=NULL; target=integer].",
         "Rcpp::not_compatible"),
    # The last argument is converted first, so it is the one reported.
    list(quote(nufft_binning("bad", y, list(1))),
         "Not compatible with requested type: [type=list; target=integer].",
         "Rcpp::not_compatible"),
    list(quote(set_num_threads(NULL)), "Expecting a single value: [extent=0].",
         "Rcpp::not_compatible"),
    list(quote(set_num_threads(c(1, 2))), "Expecting a single value: [extent=2].",
         "Rcpp::not_compatible"),
    list(quote(nufft_binning(knot, matrix(1, 3, 1), 4L)),
         "knot and y must have same number of rows", "Rcpp::exception"),
    # The shared extent and size checks raise the same condition as a worker's own check.
    list(quote(nufft_binning(cbind(knot, 0), y, c(4L, 0L))),
         "Mr[2] = 0; grid extents must be at least 1", "Rcpp::exception"),
    list(quote(aperm(1:2, c(2L, NA), 2:1)), "dims[2] is NA; extents must be non-negative",
         "Rcpp::exception"),
    list(quote(fft2d_batch(complex(0), 0L, -2L, 1L, FALSE)),
         "ncol = -2 is negative; it must be a non-negative count", "Rcpp::exception"),
    list(quote(conv(complex(0), complex(0), rep(.Machine$integer.max, 3), 0L, 0L, matrix(1L, 2, 3),
                    FALSE)),
         "dims describe more elements than a vector can hold", "Rcpp::exception"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(conditionMessage(err), case[[2]], info = deparse(case[[1]]))
    expect_identical(class(err), c(case[[3]], "C++Error", "error", "condition"))
    expect_named(unclass(err), c("message", "call", "cppstack"))
  }
})

test_that("coercible arguments are converted, and callers' objects are untouched", {
  knot <- matrix(c(0L, 1L, 2L), 3, 1)  # an integer matrix is coerced and keeps its dim
  y <- matrix(c(1, 2, 3), 3, 1)
  Mr <- c(5.9)  # a double for an integer vector is truncated (the wrapper refuses 5.9)
  copies <- list(knot, y, Mr)
  g <- .Call(`_kavrino_rcpp_nufft_binning`, knot, y, Mr)
  expect_identical(dim(g), c(5L, 1L))
  expect_identical(list(knot, y, Mr), copies)
  Mr_int <- 5L
  knot_dbl <- matrix(c(0, 1, 2), 3, 1)
  nufft_binning(knot_dbl, y, Mr_int)
  expect_identical(knot_dbl, matrix(c(0, 1, 2), 3, 1))
  expect_identical(Mr_int, 5L)
})

test_that("R checks the argument count before the entry runs", {
  expect_error(.Call(kavrino:::`_kavrino_rcpp_info`, 1),
               "Incorrect number of arguments")
})

test_that("the library stays usable after every kind of failure", {
  for (i in 1:3) {
    try(nufft_binning("x", 1, 1), silent = TRUE)
    try(nufft_binning(matrix(0, 1, 1), matrix(1), c(2L^30, 2L^29)), silent = TRUE)
  }
  expect_identical(nufft_binning(matrix(0), matrix(2), 1L), array(2 + 0i, c(1L, 1L)))
})
