# predict() against exact kernel sums at new points: the error must stay within the bound the
# method reports (DESIGN.md, "Values between the nodes"), itself within tol where the grid is
# fine enough.

# Exact density (y = NULL) or Nadaraya-Watson fit at the rows of q, by direct sums.
direct_at <- function(x, q, h = NULL, H = NULL, w = NULL, y = NULL) {
  x <- as.matrix(x)
  q <- as.matrix(q)
  if (is.null(w)) w <- rep(1, nrow(x))
  if (!is.null(H)) {
    Hinv <- solve(H)
    form <- 0
    for (i in seq_len(ncol(x))) for (k in seq_len(ncol(x)))
      form <- form + Hinv[i, k] * outer(q[, i], x[, i], "-") * outer(q[, k], x[, k], "-")
    K <- exp(-form / 2) / ((2 * pi)^(ncol(x) / 2) * sqrt(det(H)))
  } else {
    K <- 1
    for (j in seq_len(ncol(x))) K <- K * dnorm(outer(q[, j], x[, j], "-"), sd = h[j])
  }
  K <- K * rep(w, each = nrow(q))
  if (is.null(y)) rowSums(K) / sum(w) else as.vector(K %*% y) / rowSums(K)
}

# Random points at least 8 spacings inside the fit's range (where central stencils of every
# degree fit) and 20 nodes on a diagonal of the grid, its ends included.
probe_points <- function(fit, n = 300) {
  d <- length(fit$grid)
  inside <- sapply(seq_len(d), function(j) {
    g <- fit$grid[[j]]
    stats::runif(n, g[9], g[length(g) - 8L])
  })
  on_nodes <- sapply(seq_len(d), function(j)
    fit$grid[[j]][round(seq(1, length(fit$grid[[j]]), length.out = 20))])
  rbind(matrix(inside, ncol = d), on_nodes)
}

test_that("predicted densities are within the reported bound of exact sums, and it meets tol", {
  set.seed(41)
  x1 <- c(rnorm(150), rnorm(50, 4, 0.5))
  x2 <- cbind(rnorm(200), 0.5 * rnorm(200) + rnorm(200, sd = 0.3))
  x3 <- matrix(rnorm(240), ncol = 3)
  quakes2 <- as.matrix(datasets::quakes[, c("long", "lat")])
  w <- stats::runif(200, 0.2, 3)
  H <- matrix(c(0.3, 0.12, 0.12, 0.2), 2)
  cases <- list(
    list(name = "1-D, two bandwidths", x = x1, h = c(0.3, 0.8)),
    list(name = "1-D, tol = 1e-9", x = x1, h = 0.5, tol = 1e-9),
    list(name = "1-D weighted", x = x1, h = 0.4, w = w),
    list(name = "2-D diagonal", x = x2, h = rbind(c(0.4, 0.3), c(0.8, 0.6))),
    list(name = "2-D full H", x = x2, H = H, gridsize = c(151, 171)),
    list(name = "2-D weighted, quakes", x = quakes2, h = c(1.5, 1.2), w = datasets::quakes$mag),
    list(name = "3-D", x = x3, h = c(0.8, 0.9, 1)))
  for (case in cases) {
    d <- NCOL(case$x)
    args <- list(if (d == 1L) case$x else case$x, h = case$h, H = case$H, weights = case$w,
                 gridsize = case$gridsize, tol = if (is.null(case$tol)) 1e-6 else case$tol)
    fit <- do.call(smooth_density, args[!vapply(args, is.null, logical(1))])
    q <- probe_points(fit)
    p <- predict(fit, if (d == 1L) q[, 1] else q, drop = FALSE, bound = TRUE)
    nodes <- as.matrix(expand.grid(fit$grid))
    B <- ncol(p)
    for (b in seq_len(B)) {
      hb <- if (is.null(case$h)) NULL else matrix(case$h, ncol = d)[b, ]
      exact <- direct_at(case$x, q, h = hb, H = case$H, w = case$w)
      top <- max(direct_at(case$x, nodes, h = hb, H = case$H, w = case$w))
      expect_lte(max(abs(p[, b] - exact)) / top, attr(p, "bound"), label = case$name)
    }
    # The remainder meets tol; the grid's error comes through weights of absolute sum <= 2 per axis.
    expect_lte(attr(p, "bound"), fit$tol + 2^d * fit$bound, label = case$name)
  }
})

test_that("interpolation beats the multilinear grid by orders of magnitude on quakes", {
  quakes2 <- as.matrix(datasets::quakes[, c("long", "lat")])
  fit <- smooth_density(quakes2, h = c(1, 0.8))
  set.seed(42)
  # Away from the last cells of the range, where one-sided stencils are weaker.
  inner <- fit$range + c(0.1, -0.1) * rep(diff(fit$range), each = 2)
  q <- cbind(stats::runif(400, inner[1, 1], inner[2, 1]), stats::runif(400, inner[1, 2], inner[2, 2]))
  p <- predict(fit, q, bound = TRUE)
  exact <- direct_at(quakes2, q, h = c(1, 0.8))
  top <- max(direct_at(quakes2, as.matrix(expand.grid(fit$grid)), h = c(1, 0.8)))
  expect_lte(attr(p, "bound"), fit$tol + 4 * fit$bound)
  expect_lte(max(abs(p - exact)) / top, attr(p, "bound"))
  linear <- kavrino::interp_batch_nd(fit$grid, fit$values, q)
  expect_gt(max(abs(linear - exact)) / top, 1e3 * attr(p, "bound"))
})

test_that("points in the last cells of the range stay within their (larger) bound", {
  set.seed(46)
  x <- cbind(rnorm(200), rnorm(200))
  fit <- smooth_density(x, h = c(0.5, 0.4), gridsize = 51)
  r <- fit$range
  g <- fit$grid
  q <- rbind(as.matrix(expand.grid(r[, 1], r[, 2])),
             cbind(stats::runif(50, g[[1]][1], g[[1]][3]), stats::runif(50, r[1, 2], r[2, 2])),
             cbind(stats::runif(50, r[1, 1], r[2, 1]), stats::runif(50, g[[2]][49], g[[2]][51])))
  p <- suppressWarnings(predict(fit, q, bound = TRUE))
  exact <- direct_at(x, q, h = c(0.5, 0.4))
  top <- max(direct_at(x, as.matrix(expand.grid(g)), h = c(0.5, 0.4)))
  expect_false(anyNA(p))
  expect_lte(max(abs(p - exact)) / top, attr(p, "bound"))
})

test_that("a bandwidth below the spacing warns with a bound that still holds", {
  set.seed(43)
  x <- rnorm(100)
  fit <- smooth_density(x, h = 0.05, gridsize = 41)
  q <- stats::runif(200, fit$range[1], fit$range[2])
  expect_warning(p <- predict(fit, q, bound = TRUE),
                 "the guaranteed error bound at the new points, .* is above tol = 1e-06 plus the grid's own bound")
  exact <- direct_at(x, q, h = 0.05)
  top <- max(direct_at(x, fit$grid[[1]], h = 0.05))
  expect_gt(attr(p, "bound"), fit$tol + 2 * fit$bound)
  expect_lte(max(abs(p - exact)) / top, attr(p, "bound"))
  # The same points on a grid fine enough for the bandwidth: no warning.
  fine <- smooth_density(x, h = 0.05, gridsize = 801, range = fit$range)
  expect_no_warning(pf <- predict(fine, q, bound = TRUE))
  expect_lte(max(abs(pf - exact)) / top, attr(pf, "bound"))
})

test_that("nodes give the grid's values; outside or missing coordinates give NA", {
  set.seed(44)
  x <- cbind(rnorm(50), rnorm(50))
  fit <- smooth_density(x, h = rbind(c(0.4, 0.4), c(0.8, 0.6)), gridsize = c(21, 25))
  g <- fit$grid
  at_nodes <- predict(fit, cbind(g[[1]][c(1, 10, 21)], g[[2]][c(5, 25, 1)]))
  expect_equal(unname(at_nodes), rbind(fit$values[1, 5, ], fit$values[10, 25, ],
                                       fit$values[21, 1, ]))
  expect_equal(colnames(at_nodes), c("h1", "h2"))
  outside <- predict(fit, rbind(c(100, 0), c(0, -100), c(NA, 0), c(0, NaN),
                           c(g[[1]][3], g[[2]][4])))
  expect_equal(is.na(outside[, 1]), c(TRUE, TRUE, TRUE, TRUE, FALSE))
  expect_equal(dim(outside), c(5L, 2L))
  one <- smooth_density(x[, 1], h = 0.4)
  expect_null(dim(predict(one, c(-1, 0.13))))
  expect_equal(dim(predict(one, c(-1, 0.13), drop = FALSE)), c(2L, 1L))
  expect_equal(predict(one, one$grid[[1]][c(2, 400)]), one$values[c(2, 400), 1])
  expect_equal(predict(one, c(-100, NA)), c(NA_real_, NA_real_))
  expect_error(predict(fit, matrix(0, 2, 3)), "newdata must have 2 columns")
  expect_error(predict(one, 0, tol = 2), "tol must be one number from 1e-13 to 0.5")
})

test_that("regressions interpolate the fit's values, linearly next to nodes without one", {
  set.seed(45)
  x <- sort(stats::runif(200, 0, 10))
  y <- sin(x) + stats::rnorm(200, sd = 0.1)
  cases <- list(list(degree = 0L), list(degree = 1L))
  for (case in cases) {
    fit <- smooth_regression(x, y, h = 0.5, degree = case$degree, gridsize = 101)
    nodes <- fit$grid[[1]][c(1, 37, 101)]
    expect_equal(predict(fit, nodes), fit$values[c(1, 37, 101), 1])
    expect_true(is.na(attr(predict(fit, 5, bound = TRUE), "bound")))
  }
  # Nadaraya-Watson between nodes: an interpolant of the smooth fit is far closer to the
  # exact estimate than the fit's own tolerance is wide (range(y) ~ 2.4; no bound is claimed,
  # this guards the stencils' placement).
  fit <- smooth_regression(x, y, h = 0.5, degree = 0L, gridsize = 101)
  q <- stats::runif(200, 1, 9)
  exact <- direct_at(x, q, h = 0.5, y = y)
  expect_lt(max(abs(predict(fit, q) - exact)), 1e-4)
  # A gap in the data leaves nodes without an estimate; a point next to them gets the
  # linear value rather than NA.
  gap <- c(stats::runif(100, 0, 3), stats::runif(100, 7, 10))
  fit <- smooth_regression(gap, sin(gap), h = 0.3, degree = 0L, gridsize = 101)
  v <- fit$values[, 1]
  edge <- max(which(!is.na(v) & fit$grid[[1]] < 5))
  expect_true(is.na(v[edge + 1L]))
  at <- fit$grid[[1]][edge - 1L] + 0.5 * diff(fit$grid[[1]][1:2])
  expect_equal(unname(predict(fit, at)), mean(v[c(edge - 1L, edge)]))
})
