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

# A matrix whose dim disagrees with its length, as a damaged saved file can deliver it (R
# validates dim when it is set, but not when an object is unserialized).
damaged_matrix <- function(x, dim) {
  text <- rawToChar(serialize(x, NULL, ascii = TRUE))
  was <- sprintf("\n%d\n%d\n", nrow(x), ncol(x))
  now <- sprintf("\n%d\n%d\n", dim[1], dim[2])
  at <- regexpr("\ndim\n", text, fixed = TRUE)
  tail <- sub(was, now, substring(text, at), fixed = TRUE)
  unserialize(charToRaw(paste0(substring(text, 1, at - 1), tail)))
}

test_that("matrices whose dim disagrees with their length are refused, not read", {
  knot <- damaged_matrix(matrix(0.5, 2, 5), c(5000L, 5L))
  expect_identical(dim(knot), c(5000L, 5L))
  expect_length(knot, 10)
  message <- "argument %d is a damaged matrix: its dim says 5000 x 5 but it holds 10 values"
  expect_error(nufft_binning(knot, matrix(1, 5000, 1), rep(4L, 5)), sprintf(message, 1),
               fixed = TRUE)
  expect_error(nufft_binning(matrix(0, 5000, 5), knot, rep(4L, 5)), sprintf(message, 2),
               fixed = TRUE)
  expect_error(scale_knots(knot, rep(1, 5), rep(1, 5)), sprintf(message, 1), fixed = TRUE)
  expect_error(interp_nd(rep(list(0:1), 5), rep(1, 32), knot), sprintf(message, 3),
               fixed = TRUE)
  crop <- damaged_matrix(matrix(1L, 2, 1), c(2L, 3L))
  expect_error(conv_nd_full(1i, 1i, 1L, crop = crop), "argument 6 is a damaged matrix",
               fixed = TRUE)
})

test_that("an allocation failure names the buffer and its size", {
  skip_on_os("windows")
  # The sanitizer's shadow memory does not fit in a small address-space limit.
  skip_if(nzchar(Sys.getenv("KAVRINO_SANITIZE")), "address space limits under the sanitizer")
  skip_if_not_installed("processx")
  lib <- dirname(system.file(package = "kavrino"))
  code <- paste0(
    ".libPaths(c(", deparse(lib), ", .libPaths())); suppressMessages(library(kavrino)); ",
    "e <- tryCatch(nufft_type1(matrix(0.5, 10, 2), matrix(1, 10, 1), c(8192L, 8192L), 12L),",
    " error = identity); cat(class(e)[1], conditionMessage(e), sep = '|')")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  # 24576^2 complex values of the oversampled grid cannot fit in 4 GB of address space.
  run <- processx::run("bash", c("-c", sprintf("ulimit -v 4000000; exec '%s' '%s'",
                                               file.path(R.home("bin"), "Rscript"), script)),
                       timeout = 60, error_on_status = FALSE)
  expect_identical(run$stdout,
                   "std::bad_alloc|not enough memory: the oversampled grid needs 9.66 GB")
})

