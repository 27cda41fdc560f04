# The gridding engine against one-point-at-a-time R versions (helper-engine.R), its sums'
# invariants, its independence of the thread count and its refusals.

bin_powers <- kavsmooth:::engine_bin_powers
direct_gaussian <- kavsmooth:::engine_direct_gaussian
unit_roundoff <- .Machine$double.eps / 2

# Both sides form t = s - floor(s + 1/2) with the same operations, so the offsets agree to the
# bit; a term c * prod_j t_j^k_j then rounds at most d * N + 1 times on either side (|t| <= 1/2,
# so |term| <= |c|), and a cell sums at most n terms, each addition rounding once.
bin_powers_bound <- function(n, d, N, columns)
  2 * (d * N + 1 + n) * unit_roundoff * max(1, sum(abs(unlist(columns))))

expect_bin_powers <- function(x, anchor, spacing, P, order, weights = NULL, y = NULL,
                              window = NULL, info = "") {
  got <- bin_powers(x, anchor, spacing, P, order, weights, y, window)
  want <- slow_bin_powers(x, anchor, spacing, P, order, weights, y, window)
  d <- length(P)
  n <- NROW(x)
  expect_identical(dim(got), dim(want), info = info)
  expect_identical(attr(got, "dropped"), attr(want, "dropped"), info = info)
  w <- if (is.null(weights)) rep(1, n) else weights
  bound <- bin_powers_bound(n, d, order, list(w, if (!is.null(y)) w * y))
  expect_lte(max(abs(got - want), 0), bound, label = info)
  invisible(got)
}

test_that("binning with powers matches the point-by-point sums", {
  set.seed(11)
  n <- 60
  cases <- list(
    list(d = 1, N = 1, w = FALSE, y = FALSE),
    list(d = 1, N = 4, w = TRUE, y = TRUE),
    list(d = 1, N = 6, w = FALSE, y = TRUE),
    list(d = 2, N = 1, w = TRUE, y = FALSE),
    list(d = 2, N = 3, w = TRUE, y = TRUE),
    list(d = 2, N = 5, w = FALSE, y = FALSE),
    list(d = 3, N = 1, w = FALSE, y = TRUE),
    list(d = 3, N = 2, w = TRUE, y = TRUE),
    list(d = 3, N = 4, w = TRUE, y = FALSE))
  for (case in cases) {
    d <- case$d
    info <- paste0("d = ", d, ", order = ", case$N, ", weights ", case$w, ", y ", case$y)
    x <- matrix(runif(n * d, -1.9, 2.4), n, d)
    # Points on half spacings (t = -1/2 exactly), repeated points, points beyond the lattice
    # (their nodes wrap) and on the window's edges (kept), and far outside it (dropped).
    anchor <- c(-1, -0.75, -0.5)[seq_len(d)]
    spacing <- c(0.25, 0.5, 0.125)[seq_len(d)]
    P <- c(9L, 5L, 7L)[seq_len(d)]
    window <- rbind(rep(-2, d), rep(2.5, d))
    x[1, ] <- anchor + 2.5 * spacing
    x[2:3, ] <- x[rep(4, 2), ]
    x[5, ] <- anchor + (P + 1.25) * spacing
    x[6, ] <- window[1, ]
    x[7, ] <- window[2, ]
    x[8, d] <- 1e300
    x[9, 1] <- -1e300
    x[10, ] <- anchor - 1.5 * spacing
    if (d == 1) x <- as.vector(x)
    weights <- if (case$w) runif(n, 0.5, 2) else NULL
    y <- if (case$y) rnorm(n) else NULL
    got <- expect_bin_powers(x, anchor, spacing, P, case$N, weights, y, window, info)
    expect_identical(attr(got, "dropped"), 2, info = info)
  }
})

test_that("binning handles no points, one, two and the lattice's edge cases", {
  cases <- list(
    list(x = numeric(0), P = 5L, N = 3),
    list(x = 0.3, P = 5L, N = 3),
    list(x = c(0.3, 0.3), P = 5L, N = 2),
    list(x = c(-0.25, 0.25, 1.25), P = 1L, N = 4),   # one node: everything wraps onto it
    list(x = matrix(numeric(0), 0, 3), P = c(2L, 3L, 4L), N = 2),
    list(x = matrix(c(1e15, -1e15, 3, 4), 2), P = c(7L, 3L), N = 2),  # huge node numbers
    list(x = c(2^60 + 0.5, -2^60), P = 11L, N = 2))
  for (case in cases) {
    d <- length(case$P)
    expect_bin_powers(case$x, rep(0, d), rep(0.5, d), case$P, case$N,
                      info = paste(deparse(case$x), collapse = ""))
  }
  # Nothing kept: all grids zero, every point counted.
  out <- bin_powers(c(-5, 5), 0, 1, 4L, 2L, window = rbind(-1, 1))
  expect_identical(attr(out, "dropped"), 2)
  expect_true(all(out == 0))
})

test_that("the power-0 grids hold the mass of the kept points", {
  set.seed(3)
  n <- 5000
  x <- matrix(rnorm(2 * n), n)
  w <- runif(n)
  y <- rexp(n)
  window <- rbind(c(-2, -1.5), c(2.5, 3))
  out <- bin_powers(x, c(-4, -4), c(0.1, 0.2), c(81L, 41L), 3L, w, y, window)
  kept <- x[, 1] >= -2 & x[, 1] <= 2.5 & x[, 2] >= -1.5 & x[, 2] <= 3
  # Each cell and the total sum in a different order: n additions of positive terms each.
  bound <- 2 * n * unit_roundoff
  expect_equal(sum(out[, , 1, 1]), sum(w[kept]), tolerance = bound)
  expect_equal(sum(out[, , 1, 2]), sum((w * y)[kept]), tolerance = bound)
  expect_identical(attr(out, "dropped"), as.double(sum(!kept)))
  # Power 1 on either axis: the sums of the offsets, which the nodes' positions recover.
  s1 <- (x[kept, 1] + 4) * (1 / 0.1)
  expect_equal(sum(out[, , 2, 1]), sum(w[kept] * (s1 - floor(s1 + 0.5))),
               tolerance = 2 * n * unit_roundoff * sum(w) / abs(sum(out[, , 2, 1])))
})

test_that("the sums are the same bits for 1, 2 and 8 threads", {
  set.seed(5)
  n <- 4e5
  x1 <- rnorm(n)
  x2 <- matrix(rnorm(2 * n), n)
  x3 <- matrix(rnorm(3 * n), n)
  w <- runif(n)
  y <- rnorm(n)
  calls <- list(
    # A small grid: private grids per range of points.
    one_axis = function() bin_powers(x1, -4, 0.02, 401L, 8L, w, y),
    # Large grids: slab owners.
    two_axes = function() bin_powers(x2, c(-4, -4), c(0.04, 0.04), c(201L, 201L), 2L, w, y),
    three_axes = function() bin_powers(x3, rep(-4, 3), rep(0.2, 3), rep(41L, 3), 1L),
    direct_parts = function() direct_gaussian(x1[1:2e5], c(0.1, 0.3), -4, 0.05, 161L, 4, w[1:2e5]),
    direct_owned = function() direct_gaussian(x2[1:3e4, ], rbind(c(0.05, 0.05)), c(-4, -4),
                                              c(0.02, 0.02), c(401L, 401L), 4, y = y[1:3e4]))
  for (name in names(calls)) {
    one <- engine_with_threads(1, calls[[name]])
    expect_identical(engine_with_threads(2, calls[[name]]), one, info = name)
    expect_identical(engine_with_threads(8, calls[[name]]), one, info = name)
  }
})

# Per-factor error of exp(-u^2 / 2), u = (g - x) / h, relative to its exact value, for either
# side. u itself carries |du| <= u_r ((|m spacing| + |g| + |g - x|) / h + 2 |u|) <= u_r A.
# The reference then errs by at most reach |du| + 3 u_r. The engine evaluates exp every R = 16
# nodes and steps k < R nodes outward with e *= r, r *= exp(-a^2) (a = spacing / h, k a at
# most 2 reach + a): that adds k |d(a u)| <= (2 reach + a) |du| + 4 u_r (2 reach + a)^2 from
# r, k^2 / 2 (3 a^2 + 2) u_r <= (1.5 (2 reach + a)^2 + R^2) u_r from the decay and k u_r from
# the products.
direct_factor_bound <- function(A, reach, a, R = 16) {
  ua <- 2 * reach + a
  du <- unit_roundoff * A
  (reach + ua) * du + unit_roundoff * (reach^2 + 5.5 * ua^2 + R^2 + R + 4)
}

expect_direct <- function(x, h, start, spacing, M, reach, weights = NULL, y = NULL, info = "") {
  got <- direct_gaussian(x, h, start, spacing, M, reach, weights, y)
  want <- slow_direct_gaussian(x, h, start, spacing, M, reach, weights, y)
  d <- length(M)
  n <- NROW(x)
  h <- matrix(h, ncol = d)
  expect_identical(dim(got), dim(want), info = info)
  expect_identical(attr(got, "dropped"), attr(want, "dropped"), info = info)
  g <- max(abs(c(start, start + (M - 1) * spacing)))
  A <- (3 * g + max(abs(x), 0)) / min(h) + 2 * reach
  eta <- direct_factor_bound(A, reach, max(spacing / min(h)))
  # d factors per term on two sides, d + 4 roundings in the products and the peak on each,
  # n additions per cell on each.
  bound <- 2 * d * eta + (2 * (d + 4) + 2 * n) * unit_roundoff
  magnitude <- attr(want, "magnitude")
  excess <- abs(as.vector(got) - as.vector(want)) - bound * as.vector(magnitude)
  expect_lte(max(excess, -Inf), 0, label = info)
  invisible(got)
}

test_that("direct Gaussian sums match the double loop within their rounding", {
  set.seed(7)
  n <- 40
  cases <- list(
    list(d = 1, h = c(0.02, 0.1, 0.7), M = 61L, w = TRUE, y = TRUE),
    list(d = 1, h = 3, M = 25L, w = FALSE, y = FALSE),          # wider than the grid
    list(d = 2, h = rbind(c(0.1, 0.3), c(0.4, 0.05)), M = c(40L, 30L), w = TRUE, y = FALSE),
    list(d = 2, h = rbind(c(0.01, 0.01)), M = c(31L, 29L), w = FALSE, y = TRUE),  # below the spacing
    list(d = 3, h = rbind(c(0.2, 0.3, 0.25), c(0.5, 0.15, 0.4)), M = c(21L, 17L, 13L),
         w = TRUE, y = TRUE))
  for (case in cases) {
    d <- case$d
    info <- paste0("d = ", d, ", h = ", paste(case$h, collapse = " "))
    x <- matrix(rnorm(n * d), n, d)
    start <- rep(-2, d)
    spacing <- 4 / (case$M - 1)
    x[1, ] <- start + 3 * spacing       # on a node
    x[2:3, ] <- x[rep(5, 2), ]          # ties
    x[4, ] <- start - 50                # reaches nothing
    x[6, ] <- start + (case$M - 1) * spacing + 0.5 * spacing  # beyond the last node
    if (d == 1) x <- as.vector(x)
    expect_direct(x, case$h, start, spacing, case$M, 4, if (case$w) runif(n), if (case$y) rnorm(n),
                  info)
  }
  expect_direct(numeric(0), 0.5, 0, 0.1, 11L, 5.5, info = "no points")
  expect_direct(c(0.37), c(0.05, 0.5), 0, 0.1, 11L, 5.5, info = "one point")
  expect_direct(matrix(c(0.3, 0.3, 1, 1), 2), rbind(c(0.3, 0.3)), c(0, 0), c(0.1, 0.2),
                c(11L, 6L), 2, y = c(1, -1), info = "cancelling ties")
})

test_that("direct sums carry the mass the kernels put on the grid", {
  set.seed(9)
  x <- matrix(rnorm(3000, sd = 0.5), ncol = 3)
  h <- rbind(c(0.3, 0.3, 0.3))
  out <- direct_gaussian(x, h, rep(-5, 3), rep(0.1, 3), rep(101L, 3), 6)
  # A Gaussian's Riemann sum at spacing 0.1 h / 3 equals its integral far beyond double
  # precision (the Poisson summation error is exp(-2 pi^2 (h / spacing)^2)); the truncation
  # at 6 sd removes less than 2e-9 per axis.
  expect_equal(sum(out) * 0.1^3, 1000, tolerance = 1e-8)
  expect_identical(attr(out, "dropped"), 0)
})

test_that("the engine refuses bad arguments by name", {
  x <- c(0.1, 0.2, 0.3)
  x2 <- cbind(x, x)
  bp <- function(...) bin_powers(...)
  expect_error_table(
    error_case(bp(c(0.1, NA, 0.2), 0, 0.1, 5L), "x[2] = NA; coordinates must be finite"),
    error_case(bp(cbind(x, c(0, NaN, 0)), c(0, 0), c(1, 1), c(2L, 2L)),
               "x[2, 2] = NaN; coordinates must be finite"),
    error_case(bp(cbind(x, c(0, 0, -Inf)), c(0, 0), c(1, 1), c(2L, 2L), window = rbind(c(0, 0), c(1, 1))),
               "x[3, 2] = -Inf; coordinates must be finite"),
    error_case(bp(c(1e308, -1e308), 0, 1e-10, 5L),
               "x[1] = 1e+308 lies too far from the grid for spacing[1]"),
    error_case(bp(x, 0, 0.1, 5L, weights = c(1, NA, 1)), "weights[2] = NA; weights must be finite"),
    error_case(bp(x, 0, 0.1, 5L, y = c(1, 1, Inf)), "y[3] = Inf; responses must be finite"),
    error_case(bp(x, 0, 0.1, 5L, weights = c(1, 1)), "weights has 2 values but x has 3 points"),
    error_case(bp(x, 0, 0.1, 5L, y = 1:3), "y must be NULL or a double vector with one value per point, not an integer vector"),
    error_case(bp(as.character(x), 0, 0.1, 5L), "x must be a double vector or a double matrix with one column per axis, not a character vector"),
    error_case(bp(matrix(0, 2, 4), rep(0, 4), rep(1, 4), rep(2L, 4)), "x has 4 columns; at most 3 axes are supported"),
    error_case(bp(array(0, c(2, 2, 2)), 0, 1, 2L), "x must be a vector or a matrix, not an array with 3 dimensions"),
    error_case(bp(x2, 0, c(1, 1), c(2L, 2L)), "anchor must be a numeric vector of length 2 (one value per axis), not a double vector of length 1"),
    error_case(bp(x, NA_real_, 0.1, 5L), "anchor[1] = NA; it must be finite"),
    error_case(bp(x, 0, -0.1, 5L), "spacing[1] = -0.1; it must be positive and finite"),
    error_case(bp(x, 0, 0, 5L), "spacing[1] = 0; it must be positive and finite"),
    error_case(bp(x, 0, 1e-320, 5L), "is too small: its inverse is not finite"),
    error_case(bp(x2, c(0, 0), c(1, 1), c(2L, 0L)), "P[2] = 0; it must be a whole number of nodes from 1 to 2147483647"),
    error_case(bp(x, 0, 1, NA_integer_), "P[1] = NA; it must be a whole number of nodes"),
    error_case(bp(x, 0, 1, 1e10), "P[1] = 10000000000; it must be a whole number of nodes"),
    error_case(bp(x, 0, 1, 5L, 0L), "order = 0; it must be a whole number from 1 to 16"),
    error_case(bp(x, 0, 1, 5L, 17L), "order = 17; it must be a whole number from 1 to 16"),
    error_case(bp(x, 0, 1, 5L, 2.5), "order = 2.5; it must be a whole number from 1 to 16"),
    error_case(bp(x, 0, 1, 5L, "2"), "order must be a numeric vector of length 1 (one whole number), not a character vector"),
    error_case(bp(x, 0, 1, 5L, window = c(1, 0)), "window[, 1] = (1, 0); it must hold a lower bound not above the upper one"),
    error_case(bp(x2, c(0, 0), c(1, 1), c(2L, 2L), window = c(0, 1)), "window must be a 2 x 2 double matrix"),
    error_case(bp(x2, c(0, 0), c(1, 1), c(2L, 2L), window = matrix(0, 1, 4)), "window must be a 2 x 2 double matrix"),
    error_case(bp(matrix(0, 1, 3), rep(0, 3), rep(1, 3), rep(2147483647L, 3)),
               "not enough memory: the binned grids needs"),
    error_case(bp(matrix(0, 1, 2), c(0, 0), c(1, 1), c(2147483647L, 2147483647L), 16L),
               "not enough memory: the binned grids needs"),
    error_case(direct_gaussian(x, 0, 0, 0.1, 5L), "h[1, 1] = 0; bandwidths must be positive and finite"),
    error_case(direct_gaussian(x, c(0.1, Inf), 0, 0.1, 5L), "h[2, 1] = Inf; bandwidths must be positive and finite"),
    error_case(direct_gaussian(x2, rbind(c(1, 1, 1)), c(0, 0), c(1, 1), c(3L, 3L)),
               "h must be a numeric matrix with 2 columns, one per axis"),
    error_case(direct_gaussian(x2, matrix(0.1, 0, 2), c(0, 0), c(1, 1), c(3L, 3L)),
               "h must have at least one row of bandwidths"),
    error_case(direct_gaussian(x, 1e300, 0, 1e-300, 5L), "is too wide for spacing[1] = 1e-300"),
    error_case(direct_gaussian(x, 0.1, 0, 0.1, 5L, reach = 0), "reach = 0; it must be positive and finite"),
    error_case(direct_gaussian(x, 0.1, 0, 0.1, 0L), "M[1] = 0; it must be a whole number of nodes"),
    error_case(direct_gaussian(c(0, NA), 0.1, 0, 0.1, 5L), "x[2] = NA; coordinates must be finite"),
    error_case(direct_gaussian(x, 0.1, 0, 0.1, 5L, weights = c(1, NaN, 1)), "weights[2] = NaN; weights must be finite"),
    error_case(direct_gaussian(matrix(0, 1, 3), rbind(c(1, 1, 1)), rep(0, 3), rep(1, 3), rep(2147483647L, 3)),
               "not enough memory: the kernel sums needs"))
})

test_that("hostile arguments end in an R error, never a crash", {
  good_bp <- list(x = c(0.1, 0.5, 0.9), weights = NULL, y = NULL, anchor = 0, spacing = 0.25,
                  P = 5L, order = 2L, window = rbind(-Inf, Inf))
  good_dg <- list(x = c(0.1, 0.5, 0.9), weights = NULL, y = NULL, h = 0.2, start = 0,
                  spacing = 0.25, M = 5L, reach = 4)
  hostile <- list(NULL, "a", list(1, 2), TRUE, 1:3, -1, 0, NA, NaN, Inf, -Inf, 1e300, -1e300,
                  c(1, 2, 3, 4, 5), numeric(0), integer(0),
                  complex(real = 1), matrix(1, 3, 3), array(1, c(1, 1, 1)), quote(x), sum,
                  new.env(), structure(1:2, class = "factor", levels = c("a", "b")),
                  raw(2), 2^31, -2^31, 3.5)
  for (routine in c("rcpp_bin_powers", "rcpp_direct_gaussian")) {
    good <- if (routine == "rcpp_bin_powers") good_bp else good_dg
    symbol <- getNativeSymbolInfo(paste0("_kavsmooth_", routine), "kavsmooth")
    expect_true(is.numeric(do.call(.Call, c(list(symbol), good))))
    for (position in seq_along(good)) for (value in hostile) {
      args <- good
      args[position] <- list(value)
      result <- tryCatch(do.call(.Call, c(list(symbol), args)), error = function(e) e)
      if (inherits(result, "error")) {
        expect_false(grepl("std::|Rcpp|c\\+\\+ exception", conditionMessage(result)),
                     label = conditionMessage(result))
      } else {
        expect_true(is.double(result), info = paste(routine, position))
      }
    }
  }
})
