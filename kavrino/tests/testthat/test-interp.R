# Multilinear interpolation, single (constant beyond the grid) and batched (linear extension).

test_that("small grids give the values worked out by hand", {
  g1 <- list(c(0, 1))
  expect_identical(interp_nd(g1, c(0, 10), c(0.25, -3, 7, 0, 1)), c(2.5, 0, 10, 0, 10))
  g2 <- list(c(0, 1), c(0, 2))
  expect_identical(interp_nd(g2, c(1, 2, 3, 4), rbind(c(1, 0), c(0, 2), c(0.5, 1))),
                   c(2, 3, 2.5))
  expect_identical(interp_nd_complex(g1, c(0 + 0i, 2 + 4i), 0.5), 1 + 2i)

  expect_identical(interp_batch_nd(g1, c(0, 10), c(0.25, -1, 3)), matrix(c(2.5, -10, 30)))
  expect_identical(interp_batch_nd(g1, c(0, 10, 1, 1), 0.5, dims = c(2L, 2L)),
                   matrix(c(5, 1), 1, 2))
})

test_that("results equal a literal corner-by-corner reference bit for bit", {
  set.seed(3)
  for (n in list(7L, c(5L, 4L), c(3L, 1L, 4L), c(2L, 3L, 2L, 2L), c(1L, 1L))) {
    dx <- length(n)
    grid <- lapply(n, random_nodes)
    # Points inside, outside, exactly on nodes and not a number.
    inside <- sapply(grid, function(g) runif(40, min(g) - 1, max(g) + 1))
    on_nodes <- t(sapply(seq_len(max(n) + 1), function(i)
      vapply(grid, function(g) g[(i - 1) %% length(g) + 1], 0)))
    odd <- matrix(c(NaN, NA, -Inf, Inf)[seq_len(4 * dx) %% 4 + 1], ncol = dx)
    points <- rbind(matrix(inside, ncol = dx), matrix(on_nodes, ncol = dx), odd)

    values <- rnorm(prod(n))
    expect_identical(interp_nd(grid, values, points), reference_interp_nd(grid, values, points))
    cvalues <- complex(real = values, imaginary = rnorm(prod(n)))
    expect_identical(interp_nd_complex(grid, cvalues, points),
                     reference_interp_nd(grid, cvalues, points))

    dims <- c(n, 3L)
    fields <- rnorm(prod(dims))
    expect_identical(interp_batch_nd(grid, fields, points, dims),
                     reference_interp_batch(grid, fields, dims, points))
  }
})

test_that("nodes that are not finite and strictly increasing are refused, naming the axis", {
  # A descending grid would otherwise interpolate silently wrong (2.5 gave 0, not 25).
  cases <- list(
    list(list(c(3, 2, 1, 0)), "[[1]] must be strictly increasing, but node 2 (2) lies below node 1 (3)"),
    list(list(0:2, c(0, 1, 1)), "[[2]] must be strictly increasing, but node 3 (1) repeats node 2 (1)"),
    list(list(c(0, NA, 2)), "[[1]][2] is NA; grid nodes must be finite"),
    list(list(0:1, c(NaN, 1)), "[[2]][1] is NaN; grid nodes must be finite"),
    list(list(c(0, 1, Inf)), "[[1]][3] is Inf; grid nodes must be finite"))
  for (case in cases) {
    grid <- case[[1]]
    values <- as.numeric(seq_len(prod(lengths(grid))))
    points <- matrix(0.5, 1, length(grid))
    expect_error(interp_nd(grid, values, points), paste0("grid", case[[2]]), fixed = TRUE)
    expect_error(interp_nd_complex(grid, complex(real = values), points),
                 paste0("grid", case[[2]]), fixed = TRUE)
    expect_error(interp_batch_nd(grid, values, points, c(lengths(grid), 1L)),
                 paste0("grid_vectors", case[[2]]), fixed = TRUE)
  }
})

test_that("long sorted axes with clustered nodes locate like the bisections", {
  set.seed(10)
  axes <- list(
    seq(-1, 1, length.out = 41),
    sort(c(runif(20), 1e6 + runif(5), -1e-9)),     # clusters far apart
    cumsum(c(0, 2^-(1:25))))                        # geometric spacing
  for (nodes in axes) {
    n <- length(nodes)
    points <- matrix(c(nodes, (nodes[-1] + nodes[-n]) / 2, nextafter_up(nodes),
                       runif(200, min(nodes) - 1, max(nodes) + 1), NaN, -Inf, Inf))
    values <- rnorm(n)
    expect_identical(interp_nd(list(nodes), values, points),
                     reference_interp_nd(list(nodes), values, points))
    expect_identical(interp_batch_nd(list(nodes), values, points),
                     reference_interp_batch(list(nodes), values, c(n, 1L), points))
  }
})

test_that("one-dimensional interpolation agrees with approx", {
  set.seed(4)
  x <- random_nodes(50)
  y <- rnorm(50)
  q <- runif(500, -3, 4)
  expect_equal(interp_nd(list(x), y, q), approx(x, y, q, rule = 2)$y, tolerance = 1e-13)
  inside <- q[q >= min(x) & q <= max(x)]
  expect_equal(interp_batch_nd(list(x), y, inside)[, 1], approx(x, y, inside)$y,
               tolerance = 1e-13)
})

test_that("multilinear fields are reproduced, with linear extension in the batch", {
  set.seed(5)
  grid <- list(random_nodes(6), random_nodes(4), random_nodes(3))
  f <- function(p) 1 + 2 * p[, 1] - p[, 2] + 0.5 * p[, 3] + p[, 1] * p[, 2] * p[, 3]
  values <- f(as.matrix(expand.grid(grid)))
  inside <- sapply(grid, function(g) runif(50, min(g), max(g)))
  expect_equal(interp_nd(grid, values, inside), f(inside), tolerance = 1e-12)
  wide <- sapply(grid, function(g) runif(50, min(g) - 3, max(g) + 3))
  expect_equal(interp_batch_nd(grid, cbind(values, 2 * values), wide),
               cbind(f(wide), 2 * f(wide)), tolerance = 1e-12)
  # The single routine holds the field constant beyond the end nodes instead.
  clamped <- sapply(seq_along(grid), function(j) pmin(pmax(wide[, j], min(grid[[j]])),
                                                       max(grid[[j]])))
  expect_equal(interp_nd(grid, values, wide), f(clamped), tolerance = 1e-12)
})

test_that("NaN coordinates, single-node axes and non-finite corners", {
  g <- list(c(0, 1, 2))
  # Single: NaN is treated like a coordinate below the first node.
  expect_identical(interp_nd(g, c(4, 5, 6), c(NaN, NA)), c(4, 4))
  # Batch: NaN in every field, except on an axis with a single node.
  expect_identical(interp_batch_nd(g, c(4, 5, 6, 1, 1, 1), NaN, c(3L, 2L)),
                   matrix(NaN, 1, 2))
  expect_identical(interp_batch_nd(list(7, c(0, 1)), c(2, 4), rbind(c(NaN, 0.5), c(-5, 1))),
                   matrix(c(3, 4)))
  expect_identical(interp_nd(list(7, c(0, 1)), c(2, 4), rbind(c(9, 0.5), c(-5, 1))), c(3, 4))

  # Zero-weight corners are still added: a point exactly on a node of a cell with an
  # infinite corner gives NaN.
  expect_identical(interp_nd(g, c(0, Inf, 7), 2), NaN)
  expect_identical(interp_nd(g, c(0, Inf, 7), 0.5), Inf)
  expect_identical(interp_batch_nd(g, c(0, 5, Inf), 1), matrix(NaN))
  expect_identical(interp_nd(g, c(0, 5, NaN), 0), 0)
})

test_that("empty shapes: no axes, no queries, no members", {
  expect_identical(interp_nd(list(), 5, matrix(0, 3, 0)), c(5, 5, 5))
  expect_identical(interp_nd_complex(list(), 2i, matrix(0, 2, 0)), c(2i, 2i))
  expect_identical(interp_nd(list(1:3), c(1, 2, 3), matrix(0, 0, 1)), numeric(0))
  expect_identical(interp_batch_nd(list(), c(1, 2, 3), matrix(0, 2, 0), dims = 3L),
                   matrix(c(1, 2, 3), 2, 3, byrow = TRUE))
  expect_identical(interp_batch_nd(list(1:2), numeric(0), c(0.5, 1), dims = c(2L, 0L)),
                   matrix(0, 2, 0))
  expect_identical(interp_batch_nd(list(1:2), c(1, 2, 3, 4), matrix(0, 0, 1), c(2L, 2L)),
                   matrix(0, 0, 2))
})

test_that("results carry no attributes beyond the batch result's dim", {
  values <- structure(c(1, 2, 3, 4), dim = c(2L, 2L), names = letters[1:4], class = "foo")
  points <- structure(rbind(c(0.5, 0.5)), dimnames = list("p", c("x", "y")))
  grid <- list(a = c(0, 1), b = c(0, 1))
  expect_null(attributes(interp_nd(grid, values, points)))
  expect_null(attributes(interp_nd_complex(grid, values + 0i, points)))
  expect_identical(attributes(interp_batch_nd(grid, values, points)), list(dim = c(1L, 1L)))
})

test_that("grid elements are converted like numeric arguments", {
  expect_identical(interp_nd(list(0:2), c(0, 1, 4), 1.5), 2.5)
  expect_identical(interp_batch_nd(list(c(FALSE, TRUE)), c(0, 2), 0.25), matrix(0.5))
  msg <- "Not compatible with requested type: [type=character; target=double]."
  expect_error(interp_nd(list(c("0", "1")), c(0, 1), 0.5), msg, fixed = TRUE)
  expect_error(interp_batch_nd(list(NULL), c(0, 1), 0.5, c(2L, 1L)),
               "Not compatible with requested type: [type=NULL; target=double].", fixed = TRUE)
})

test_that("each bad argument is refused with its own message, the checks in a fixed order", {
  nd <- function(...) .Call(`_kavrino_rcpp_interp_nd`, ...)
  batch <- function(...) .Call(`_kavrino_rcpp_interp_batch_nd`, ...)
  g2 <- list(c(0, 1), c(0, 1, 2))
  expect_error_table(
    error_case(nd(g2, 1:6, matrix(0, 1, 3)),
               "points must have same number of columns as dimensions"),
    # The column check comes before the size check.
    error_case(nd(g2, 1:5, matrix(0, 1, 1)),
               "points must have same number of columns as dimensions"),
    error_case(nd(g2, 1:5, matrix(0, 1, 2)), "Array size does not match grid dimensions"),
    error_case(nd(list(numeric(0), 1), numeric(0), matrix(0, 1, 2)),
               "grid[[1]] has no nodes; every axis needs at least one"),
    error_case(nd(rep(list(0), 31), 1, matrix(0, 1, 31)),
               "grid has 31 axes; at most 30 are supported"),
    error_case(batch(g2, 1:6, c(2L, 3L, 1L), matrix(0, 1, 3)),
               "query_points must have 2 columns (got 3)"),
    error_case(batch(g2, 1:6, c(2L, 3L), matrix(0, 1, 2)),
               "dims must have length dx + 1 (got 2, expected 3)"),
    error_case(batch(g2, 1:5, c(2L, 3L, 1L), matrix(0, 1, 2)),
               "values size mismatch: expected 6, got 5"),
    # The axis number in this message counts from 0.
    error_case(batch(list(1:4, 1:5), rep(1, 24), c(4L, 6L, 1L), matrix(0, 1, 2)),
               "grid_vectors[1] size mismatch: expected 6, got 5"),
    error_case(batch(list(numeric(0)), numeric(0), c(0L, -2L), matrix(0, 1, 1)),
               "grid_vectors[0] has no nodes; every axis needs at least one"),
    error_case(batch(list(1), numeric(0), c(1L, NA), matrix(0, 1, 1)),
               "values size mismatch: expected -2147483648, got 0"),
    error_case(batch(rep(list(0), 31), 1, rep(1L, 32), matrix(0, 1, 31)),
               "grid_vectors has 31 axes; at most 30 are supported"),
    error_case(batch(list(1:2, 1:2, 1:2, 1:2), 1, rep(.Machine$integer.max, 5), matrix(0, 1, 4)),
               "dims describe more elements than a vector can hold")
  )
})

test_that("results do not depend on the thread count", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(6)
  grid <- list(random_nodes(30), random_nodes(20), random_nodes(10))
  points <- sapply(grid, function(g) runif(5000, min(g) - 1, max(g) + 1))
  values <- rnorm(6000)
  fields <- rnorm(6000 * 3)
  run <- function(n) {
    set_num_threads(n)
    list(interp_nd(grid, values, points), interp_nd_complex(grid, values * 1i, points),
         interp_batch_nd(grid, fields, points, c(30L, 20L, 10L, 3L)))
  }
  one <- run(1)
  expect_identical(run(2), one)
  expect_identical(run(8), one)
})
