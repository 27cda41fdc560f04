# Type-1 NUFFT against the direct-sum reference of helper-gridding-nufft.R. The spreading
# factors are formed by a recurrence rather than one exponential per node, and the sums run
# in another order, so results agree to a few ulp of the largest entry.
expect_nufft_close <- function(got, want, tol = 1e-13) {
  expect_identical(dim(got), dim(want))
  scale <- max(1, Mod(want))
  expect_lt(max(Mod(got - want)) / scale, tol)
}

# The routines themselves, for the documented behaviour that the exported wrappers refuse
# (Msp = 0, non-finite coordinates) and for their own checks in order.
type1_routine <- function(knot, y, L, Msp) .Call(`_kavrino_rcpp_nufft_type1`, knot, y, L, Msp)
type1_complex_routine <- function(knot, y, L, Msp) {
  .Call(`_kavrino_rcpp_nufft_type1_complex`, knot, y, L, Msp)
}

random_points <- function(n, dx, K, complex = FALSE, seed = 1) {
  set.seed(seed)
  knot <- matrix(runif(n * dx, -1, 2 * pi + 1), n, dx)
  y <- matrix(rnorm(n * K), n, K)
  if (complex) y <- y + 1i * matrix(rnorm(n * K), n, K)
  list(knot = knot, y = y)
}

test_that("one point at the origin on four frequencies gives its Gaussian's transform", {
  got <- nufft_type1(matrix(0), matrix(1), 4L, 1L)
  want <- c(0.5842408472984761, 1, 1.4157591527015239, 1)
  expect_identical(dim(got), c(4L, 1L))
  expect_equal(Re(as.vector(got)), want, tolerance = 1e-15)
  expect_lt(max(abs(Im(got))), 1e-15)
})

test_that("nufft_type1 matches the direct sum across dimensions, widths and oversampling", {
  cases <- list(
    list(L = 8L, Msp = 6L),                 # R = 1
    list(L = 9L, Msp = 7L),                 # R = 2 with odd L: the shifted window
    list(L = 7L, Msp = 11L),
    list(L = 5L, Msp = 12L),                # R = 3
    list(L = c(6L, 5L), Msp = 3L),
    list(L = c(7L, 4L), Msp = 8L),
    list(L = c(5L, 4L, 3L), Msp = 12L),
    list(L = 3L, Msp = 13L),                # stencil wider than the grid: wraps several times
    list(L = c(2L, 3L), Msp = 4L),
    list(L = c(1L, 6L), Msp = 2L),          # a single frequency on one axis
    list(L = c(128L, 70L), Msp = 6L),
    list(L = c(32L, 8L, 9L), Msp = 5L),
    list(L = c(40L, 36L, 30L), Msp = 2L),   # 3-D grid beyond the cache: sorted into tiles
    list(L = c(20L, 12L), Msp = 1L),        # stencils of 3 nodes: rows weighted per group
    list(L = c(10L, 8L, 6L), Msp = 1L),
    list(L = c(9L, 2L, 7L), Msp = 1L),      # ... beside a folded axis
    list(L = c(3L, 2L, 4L, 2L), Msp = 1L)   # four axes
  )
  for (case in cases) {
    dx <- length(case$L)
    p <- random_points(if (prod(case$L) > 1000) 150 else 23, dx, 2, seed = dx + case$Msp)
    expect_nufft_close(nufft_type1(p$knot, p$y, case$L, case$Msp),
                       nufft_type1_reference(p$knot, p$y, case$L, case$Msp))
    yc <- p$y + 1i * p$y[, 2:1]
    expect_nufft_close(nufft_type1_complex(p$knot, yc, case$L, case$Msp),
                       nufft_type1_reference(p$knot, yc, case$L, case$Msp))
  }
})

test_that("points halfway between two nodes centre their stencil on the one farther from 0", {
  # With Msp = 1 a stencil centred on the wrong node misses a weight of about e^(-pi/2 * 9/4)
  # and gains a far smaller one. Groups of eight points are rounded together unless one lies
  # below 0 or past two periods, so the ties sit both in such groups and among negatives.
  spacing <- 2 * pi / 16
  halves <- c(0.5, 1.5, 2.5, 4.5, 14.5, 15.5, 16.5, 30.5)
  for (x in list(halves * spacing, -halves * spacing, c(halves, -halves) * spacing)) {
    q <- x / spacing
    expect_true(all(abs(q - trunc(q)) == 0.5))  # exact ties after the division
    y <- matrix(seq_along(x), length(x), 1)
    other <- runif(length(x), 0, 2 * pi)
    for (knot in list(matrix(x), cbind(other, x), cbind(x, other, rev(x)))) {
      L <- rep(16L, ncol(knot))
      expect_nufft_close(nufft_type1(knot, y, L, 1L), nufft_type1_reference(knot, y, L, 1L))
      expect_nufft_close(nufft_type1_complex(knot, y * (1 - 2i), L, 1L),
                         nufft_type1_reference(knot, y * (1 - 2i), L, 1L))
    }
  }
})

test_that("nufft_type1 handles empty and degenerate shapes", {
  p <- random_points(10, 2, 3)
  expect_true(all(is.nan(Re(nufft_type1(p$knot[0, ], p$y[0, ], c(4L, 3L), 2L)))))
  none <- nufft_type1_complex(p$knot[0, ], p$y[0, ] + 0i, c(4L, 3L), 2L)
  expect_identical(dim(none), c(4L, 3L, 3L))
  expect_true(all(is.nan(Re(none)) & is.nan(Im(none))))
  expect_identical(dim(nufft_type1(p$knot, p$y[, 0], c(4L, 3L), 2L)), c(4L, 3L, 0L))
  # no axes: the column means
  m <- nufft_type1(p$knot[, 0], p$y, integer(0), 6L)
  expect_identical(dim(m), 3L)
  expect_equal(as.vector(Re(m)), colMeans(p$y), tolerance = 1e-15)
  expect_identical(as.vector(Im(m)), c(0, 0, 0))
  mc <- type1_complex_routine(p$knot[, 0], p$y + 2i, integer(0), 0L)
  expect_equal(as.vector(mc), colMeans(p$y + 2i), tolerance = 1e-15)
})

# A NaN on the grid reaches every frequency, though the transform may leave one part of an
# entry untouched (multiplications by exact 0 are skipped).
all_nan <- function(x) all(is.nan(Re(x)) | is.nan(Im(x)))

test_that("Msp = 0 keeps the plain formula: 0 off a node, NaN on a node", {
  spacing <- 2 * pi / 8
  off <- type1_routine(matrix(c(0.3, 1.1) * spacing), matrix(c(1, 2)), 8L, 0L)
  expect_identical(off, array(0 + 0i, c(8L, 1L)))
  on <- type1_routine(matrix(3 * spacing), matrix(1), 8L, 0L)
  expect_true(all_nan(on))
})

test_that("non-finite and far-out coordinates touch only grid nodes", {
  p <- random_points(12, 2, 1)
  base <- nufft_type1(p$knot, p$y, c(6L, 5L), 4L)
  with_nan <- p$knot
  with_nan[5, 2] <- NaN
  expect_true(all_nan(type1_routine(with_nan, p$y, c(6L, 5L), 4L)))
  # an infinite coordinate contributes nothing, but still counts in n
  with_inf <- rbind(p$knot, c(Inf, 1))
  got <- type1_routine(with_inf, rbind(p$y, 7), c(6L, 5L), 4L)
  expect_nufft_close(got * 13 / 12, base)
  # coordinates far beyond the 32-bit node range are taken modulo 2 pi (exactly here:
  # x lies well inside (0, 2 pi) and the shift is a power of two times 2 pi)
  near <- cbind(runif(12, 0.5, 5.5), p$knot[, 2])
  far <- near
  far[, 1] <- near[, 1] + 2^33 * 6.283185307179586
  expect_identical(nufft_type1(far, p$y, c(6L, 5L), 4L),
                   nufft_type1(cbind(far[, 1] - 2^33 * 6.283185307179586, near[, 2]), p$y,
                               c(6L, 5L), 4L))
  far[3, 2] <- -1e300
  expect_false(anyNA(nufft_type1(far, p$y, c(6L, 5L), 4L)))
})

test_that("far-out coordinates on grids sorted into tiles land where their reduced values do", {
  # The tiles of the points are found four at a time; a group of four holding a coordinate
  # beyond the node range, and the last few points of a share, are placed one by one.
  shift <- 2^33 * 6.283185307179586
  cases <- list(
    list(L = c(1500L, 1500L), Msp = 2L),
    list(L = c(40L, 40L, 40L), Msp = 3L)
  )
  for (case in cases) {
    dx <- length(case$L)
    p <- random_points(1001, dx, 1, seed = 21)
    far_rows <- c(2, 7, 500, 1001)
    far <- p$knot
    far[far_rows, dx] <- runif(4, 0.5, 5.5) + shift
    reduced <- far
    reduced[far_rows, dx] <- far[far_rows, dx] - shift
    expect_identical(nufft_type1(far, p$y, case$L, case$Msp),
                     nufft_type1(reduced, p$y, case$L, case$Msp))
  }
})

test_that("the real variant is Hermitian across the frequencies present", {
  p <- random_points(40, 2, 1)
  f <- nufft_type1(p$knot, p$y, c(8L, 6L), 5L)[, , 1]
  # R = 1, even L: position m holds frequency m - L/2; frequency -f sits at L - m
  inner <- f[2:8, 2:6]
  mirror <- Conj(f[8:2, 6:2])
  expect_lt(max(Mod(inner - mirror)), 1e-14 * max(Mod(f)))
})

test_that("batches of points add up like one batch", {
  p <- random_points(40000, 2, 1, seed = 7)
  L <- c(40L, 36L)
  all <- nufft_type1(p$knot, p$y, L, 6L)
  first <- nufft_type1(p$knot[1:15000, ], p$y[1:15000, , drop = FALSE], L, 6L)
  second <- nufft_type1(p$knot[-(1:15000), ], p$y[-(1:15000), , drop = FALSE], L, 6L)
  expect_nufft_close(all, (first * 15000 + second * 25000) / 40000, tol = 1e-12)
})

test_that("large grids, sorted into tiles or spread directly, match direct sums", {
  # 1-D and 2-D grids whose private copies exceed the caches' share go through tiles; a 2-D
  # grid of a few megabytes is spread directly with its rows fetched ahead.
  cases <- list(
    list(L = 3000000L, Msp = 2L),
    list(L = c(6000L, 400L), Msp = 3L),
    list(L = c(700L, 500L), Msp = 4L)
  )
  for (case in cases) {
    dx <- length(case$L)
    p <- random_points(3000, dx, 2, seed = 11)
    set.seed(12)
    positions <- rbind(rep(1L, dx), case$L,
                       vapply(case$L, function(l) sample.int(l, 12), integer(12)))
    for (yy in list(p$y, p$y + 1i * p$y[, 2:1])) {
      want <- nufft_type1_entries(p$knot, yy, case$L, case$Msp, positions)
      got <- if (is.complex(yy)) nufft_type1_complex(p$knot, yy, case$L, case$Msp) else
        nufft_type1(p$knot, yy, case$L, case$Msp)
      got <- matrix(got, ncol = 2)[1 + (positions - 1) %*% cumprod(c(1, case$L))[seq_len(dx)], ]
      # Relative errors of a few ulp per weight and per transform stage, on entries bounded
      # by `bound`; beside them the rounding of x - t * spacing (up to ulp(2 pi) = 2^-50),
      # which moves a weight exp(-a d^2) by up to 2 a |d| 2^-50 of itself, that is by at most
      # sqrt(2 a / e) 2^-50 of the largest weight: large for fine grids, in the direct sums too.
      R <- if (case$Msp <= 6) 1 else if (case$Msp <= 11) 2 else 3
      a <- max(case$L)^2 * R * (R - 0.5) / (4 * case$Msp * pi)
      tol <- 1e-13 + dx * sqrt(2 * a / exp(1)) * 2^-50
      expect_lt(max(sweep(Mod(got - want$entries), 2, want$bound, `/`)), tol)
    }
  }
})

test_that("nufft_type1 checks its arguments in order", {
  knot <- matrix(runif(6), 3, 2)
  y <- matrix(1, 3, 1)
  cases <- list(
    list(args = list(knot, matrix(1, 2, 1), c(4L, 4L), 2L),
         msg = "knot and y must have same number of rows"),
    list(args = list(knot, matrix(1, 2, 1), 4L, -1L),
         msg = "knot and y must have same number of rows"),
    list(args = list(knot, y, 4L, -1L), msg = "L must have length dx"),
    list(args = list(knot, y, c(4L, 0L), -1L),
         msg = "cannot create std::vector larger than max_size()"),
    list(args = list(knot, y, c(4L, NA), 2L),
         msg = "L[2] is NA; the number of frequencies must be at least 1"),
    list(args = list(knot, y, c(-3L, 4L), 2L),
         msg = "L[1] = -3; the number of frequencies must be at least 1"),
    list(args = list(knot, y, c(4L, 1000000000L), 12L),
         msg = "L[2] = 1000000000 is too large: the oversampled grid would have more than 2147483647 nodes on that axis"),
    list(args = list(knot, y, c(2147483647L, 2147483647L), 0L),
         msg = "cannot create std::vector larger than max_size()"),
    list(args = list(cbind(knot, 1), y, c(4L, 4L, 4L), 1000L),
         msg = "Msp = 1000 is too large for 3 axes: the stencil would have more than 2147483647 nodes")
  )
  for (case in cases) {
    expect_error(do.call(type1_routine, case$args), case$msg, fixed = TRUE)
    yc <- case$args[[2]] + 0i
    expect_error(do.call(type1_complex_routine, c(case$args[1], list(yc), case$args[3:4])),
                 case$msg, fixed = TRUE)
  }
  expect_error(type1_routine(knot, y, c(4L, 4L), NULL), "Expecting a single value", fixed = TRUE)
  expect_error(type1_routine(1:3, y, 4L, 2L), "Not a matrix.", fixed = TRUE)
})

test_that("nufft_type1 gives the same bits with 1, 2 and 8 threads", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  # Small grids spread directly in parts of a fixed size (several parts here), large ones by
  # tiles; 3-D grids only stay direct while small. The 40 x 36 x 30 grid has its slab axis
  # cut shorter than usual so that two threads have a slab each. The 700 x 700 grid is spread
  # directly in parts of half its size (three parts).
  p <- random_points(30000, 2, 2, complex = TRUE, seed = 9)
  q <- random_points(8000, 3, 1, seed = 10)
  r <- random_points(70000, 1, 2, seed = 13)
  s <- random_points(20000, 2, 1, seed = 14)
  u <- random_points(40000, 3, 1, complex = TRUE, seed = 15)
  v <- random_points(20000, 3, 1, seed = 16)
  w <- random_points(600000, 2, 1, seed = 17)
  results <- lapply(c(1L, 2L, 8L), function(t) {
    set_num_threads(t)
    list(nufft_type1_complex(p$knot, p$y, c(130L, 64L), 6L),
         nufft_type1(q$knot, q$y, c(32L, 20L, 12L), 8L),
         nufft_type1(r$knot, r$y, 5000L, 3L),
         nufft_type1(s$knot, s$y, c(6000L, 400L), 2L),
         nufft_type1_complex(u$knot, u$y, c(12L, 10L, 9L), 4L),
         nufft_type1(v$knot, v$y, c(40L, 36L, 30L), 2L),
         nufft_type1(v$knot, v$y, c(40L, 36L, 30L), 1L),
         nufft_type1(w$knot, w$y, c(700L, 700L), 2L))
  })
  expect_identical(results[[1]], results[[2]])
  expect_identical(results[[1]], results[[3]])
})
