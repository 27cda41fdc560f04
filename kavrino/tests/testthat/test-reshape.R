# Axis permutation and sub-array extraction.

all_perms <- function(n) {
  if (n <= 1) return(list(seq_len(n)))
  out <- list()
  for (p in all_perms(n - 1))
    for (i in 0:(n - 1)) out[[length(out) + 1]] <- append(p, n, after = i)
  out
}

test_that("small permutations give the arrays worked out by hand", {
  expect_identical(aperm_nd(as.double(1:6), c(2, 1), dims = c(2L, 3L)),
                   matrix(c(1, 3, 5, 2, 4, 6), 3, 2))
  x <- array(as.double(1:24), c(2, 3, 4))
  y <- aperm_nd(x, c(3, 1, 2))
  expect_identical(dim(y), c(4L, 2L, 3L))
  expect_identical(y[3, 2, 1], x[2, 1, 3])
  z <- aperm_nd_complex(x + 1i * rev(x), c(2, 3, 1))
  expect_identical(Re(z), aperm(x, c(2, 3, 1)))
  expect_identical(Im(z), aperm(array(rev(x), dim(x)), c(2, 3, 1)))
})

test_that("every permutation matches base::aperm, over shapes that exercise every copy path", {
  set.seed(7)
  shapes <- list(5L, c(1L, 1L), c(3L, 4L), c(33L, 35L), c(2L, 1L, 3L), c(40L, 3L, 5L),
                 c(3L, 40L, 50L), c(20L, 3L, 5L), c(4L, 1L, 70L, 2L), c(2L, 3L, 2L, 5L),
                 c(0L, 3L, 2L), c(3L, 0L))
  for (d in shapes) {
    x <- array(rnorm(prod(d)), d)
    xc <- array(complex(real = rnorm(prod(d)), imaginary = rnorm(prod(d))), d)
    for (p in all_perms(length(d))) {
      info <- paste("dims", paste(d, collapse = "x"), "perm", paste(p, collapse = ","))
      expect_identical(aperm_nd(x, p), aperm(x, p), info = info)
      expect_identical(aperm_nd_complex(xc, p), aperm(xc, p), info = info)
    }
  }
})

test_that("aperm reads only the first prod(dims) elements and ignores attributes", {
  x <- structure(c(as.double(1:6), 99, 100), names = letters[1:8], class = "foo")
  expect_identical(aperm_nd(x, 1:2, dims = c(2L, 3L)), matrix(as.double(1:6), 2, 3))
  expect_identical(aperm_nd(x, 2:1, dims = c(2L, 3L)), t(matrix(as.double(1:6), 2, 3)))
  a <- array(as.double(1:6), c(2, 3), dimnames = list(c("a", "b"), NULL))
  expect_identical(attributes(aperm_nd(a, 2:1)), list(dim = c(3L, 2L)))
  expect_identical(aperm_nd(1:4, 1L), array(as.double(1:4)))
})

test_that("extraction matches `[` with drop = FALSE", {
  set.seed(8)
  shapes <- list(7L, c(4L, 5L), c(3L, 1L, 6L), c(5L, 4L, 3L, 2L), c(300L, 2L))
  for (d in shapes) {
    x <- array(rnorm(prod(d)), d)
    for (rep in 1:12) {
      s <- vapply(d, function(n) sample.int(n, 1), 0L)
      e <- s + vapply(d - s + 1L, sample.int, 0L, size = 1) - 1L
      if (rep == 1) { s[] <- 1L; e <- d }   # the whole array
      if (rep == 2) e <- s                 # a single element
      if (rep == 3) { s[1] <- 1L; e[1] <- d[1] }  # full first axis: runs span axes
      expected <- do.call(`[`, c(list(x), Map(seq, s, e), drop = FALSE))
      expect_identical(extract_subarray(x, s, e), expected,
                       info = paste(paste(s, collapse = ","), paste(e, collapse = ",")))
    }
  }
  expect_identical(extract_subarray(as.double(1:20), c(2, 1), c(3, 5), dims = c(4L, 5L)),
                   matrix(c(2, 3, 6, 7, 10, 11, 14, 15, 18, 19), 2, 5))
})

test_that("extraction edge shapes: empty axes, single elements, attributes", {
  x <- array(as.double(1:24), c(2, 3, 4), dimnames = list(NULL, letters[1:3], NULL))
  expect_identical(extract_subarray(x, c(1, 2, 2), c(2, 1, 4)), array(0, c(2L, 0L, 3L)))
  expect_identical(extract_subarray(x, c(3, 1, 1), c(2, 3, 4)), array(0, c(0L, 3L, 4L)))
  expect_identical(extract_subarray(x, c(2, 3, 4), c(2, 3, 4)), array(24, c(1L, 1L, 1L)))
  expect_identical(attributes(extract_subarray(x, c(1, 1, 1), c(2, 3, 4))),
                   list(dim = c(2L, 3L, 4L)))
  expect_identical(extract_subarray(c(as.double(1:6), 99), c(1, 1), c(2, 3), dims = c(2L, 3L)),
                   matrix(as.double(1:6), 2, 3))
  expect_identical(extract_subarray(numeric(0), 1, 0), array(numeric(0), 0L))
})

test_that("each bad argument is refused with its own message, the checks in a fixed order", {
  ap <- function(...) .Call(`_kavrino_rcpp_aperm`, ...)
  ex <- function(...) .Call(`_kavrino_rcpp_extract_subarray`, ...)
  x <- as.double(1:6)
  expect_error_table(
    error_case(ap(x, c(2L, 3L), 1:3), "perm must have same length as dims"),
    error_case(ap(x, c(2L, 3L), c(0L, 1L)), "Invalid permutation index"),
    error_case(ap(x, c(2L, 3L), c(1L, 3L)), "Invalid permutation index"),
    error_case(ap(x, c(2L, 3L), c(1L, NA)), "Invalid permutation index"),
    # The index check comes before the checks of the extents.
    error_case(ap(x, c(-2L, 3L), c(1L, 3L)), "Invalid permutation index"),
    error_case(ap(x, integer(0), integer(0)), "dims must have at least one entry"),
    error_case(ap(x, c(2L, NA), 1:2), "dims[2] is NA"),
    error_case(ap(x, c(-2L, -3L), 1:2), "dims[1] = -2 is negative"),
    error_case(ap(x, c(2L, 3L), c(2L, 2L)), "perm[2] = 2 repeats perm[1]; perm must list every axis once"),
    error_case(ap(x, c(2L, 4L), 2:1), "x has 6 elements but dims describe 8"),
    error_case(ap(x, rep(.Machine$integer.max, 3), 1:3),
               "dims describe more elements than a vector can hold"),
    error_case(ex(x, c(2L, 3L), 1L, 1:2), "starts and ends must have same length as dims"),
    error_case(ex(x, c(2L, 3L), 1:2, 1L), "starts and ends must have same length as dims"),
    error_case(ex(x, integer(0), integer(0), integer(0)), "dims must have at least one entry"),
    error_case(ex(x, c(2L, 4L), c(1L, 1L), c(1L, 1L)), "x has 6 elements but dims describe 8"),
    error_case(ex(x, c(2L, 3L), c(1L, 0L), c(2L, 3L)), "starts[2] = 0 lies outside dims[2] = 3"),
    error_case(ex(x, c(2L, 3L), c(1L, 1L), c(3L, 3L)), "ends[1] = 3 lies outside dims[1] = 2"),
    error_case(ex(x, c(2L, 3L), c(2L, 3L), c(2L, 1L)), "ends[2] = 1 is below starts[2] - 1 = 2"),
    error_case(ex(x, c(2L, 3L), c(NA, 1L), c(2L, 1L)), "starts[1] is NA"),
    error_case(ex(x, c(2L, 3L), c(1L, 1L), c(2L, NA)), "ends[2] is NA"),
    error_case(ex(x, c(2L, -3L), c(1L, 1L), c(2L, 1L)), "dims[2] = -3 is negative")
  )
})

test_that("results do not depend on the thread count", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(9)
  # Large enough for two threads (the copies start a second one from 2^15 elements).
  x <- array(rnorm(70 * 50 * 20), c(70, 50, 20))
  xc <- x + 1i
  run <- function(n) {
    set_num_threads(n)
    list(aperm_nd(x, c(3, 1, 2)), aperm_nd(x, c(2, 1, 3)), aperm_nd_complex(xc, c(2, 3, 1)),
         extract_subarray(x, c(2, 3, 1), c(69, 48, 20)),
         extract_subarray(x, c(1, 1, 2), c(70, 50, 19)))
  }
  one <- run(1)
  expect_identical(one[[1]], aperm(x, c(3, 1, 2)))
  expect_identical(run(2), one)
  expect_identical(run(8), one)
})
