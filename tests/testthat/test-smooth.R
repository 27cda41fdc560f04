# Kernel density estimation and Nadaraya-Watson regression on grids. Tolerances are in units
# of the kernel peak (the largest value one point can add): the pipeline itself (padded
# periodic grid, kernel images below 1e-16 of the peak, FFT rounding) is exact to ~1e-13
# peaks, so data on grid nodes must match direct sums that closely; peers and off-node data
# differ by the binning error bounds of helper-smooth.R.

test_that("data on grid nodes give the direct kernel sums in 1 to 3 dimensions", {
  set.seed(11)
  cases <- list(
    list(M = 41, range = cbind(c(-2, 2)), h = 0.3, lo = 4, hi = 36),
    list(M = c(25, 31), range = cbind(c(0, 6), c(-3, 3)), h = c(0.7, 0.5), lo = c(3, 5),
         hi = c(21, 25)),
    list(M = c(13, 15, 11), range = cbind(c(0, 3), c(0, 7), c(-1, 1)), h = c(0.5, 1.1, 0.4),
         lo = c(2, 2, 1), hi = c(10, 12, 9)))
  for (case in cases) {
    x <- points_on_nodes(30, case$range, case$M, case$lo, case$hi)
    fit <- smooth_density(x, h = case$h, gridsize = case$M, range = case$range)
    want <- direct_kernel_sums(x, fit$grid, case$h)
    expect_equal(dim(fit$values), c(case$M, 1L))
    expect_lt(max(abs(as.vector(fit$values) - want)), 1e-12 * kernel_peak(case$h))
    y <- sin(rowSums(x)) + 2
    reg <- smooth_regression(x, y, h = case$h, gridsize = case$M, range = case$range)
    want_fit <- direct_kernel_sums(x, fit$grid, case$h, y)
    ok <- !is.na(reg$values)
    expect_gt(mean(ok), 0.5)
    expect_lt(max(abs(as.vector(reg$values)[ok] - want_fit[ok])), 1e-9)
  }
})

test_that("off-node data stay within the nearest-node binning bound; nufft is exact", {
  set.seed(12)
  for (d in 1:3) {
    x <- matrix(rnorm(40 * d), ncol = d)
    # At least 2.5 spacings per bandwidth: the kernel spectrum is below 1e-13 of its peak at
    # the Nyquist frequency, so the type-1 path interpolates it exactly.
    h <- list(0.6, c(0.6, 0.8), c(1, 1, 1))[[d]]
    M <- c(61, 51, 31)[d]
    fit <- smooth_density(x, h = h, gridsize = M)
    delta <- vapply(fit$grid, function(g) g[2] - g[1], numeric(1))
    want <- direct_kernel_sums(x, fit$grid, h)
    err <- max(abs(as.vector(fit$values) - want)) / kernel_peak(h)
    expect_lt(err, nearest_binning_bound(delta, h))
    expect_gt(err, 1e-8)  # binning really moved the points
    exact <- smooth_density(x, h = h, gridsize = M, method = "nufft")
    expect_lt(max(abs(as.vector(exact$values) - want)), 1e-10 * kernel_peak(h))
  }
})

test_that("1-D densities match KernSmooth::bkde within the binning error", {
  skip_if_not_installed("KernSmooth")
  set.seed(13)
  h <- 0.25
  range <- c(-3, 4)
  M <- 351
  delta <- diff(range) / (M - 1)
  # bkde rescales its kernel truncated at 4h to unit Riemann sum; beyond 4h it omits at most
  # exp(-8) peaks per point.
  rescale <- kernsmooth_rescaling(delta, h, 4)
  on_nodes <- points_on_nodes(200, cbind(range), M, 60, 300)
  off_nodes <- c(rnorm(150), rnorm(50, 2, 0.5))
  for (x in list(on_nodes, off_nodes)) {
    ours <- smooth_density(x, h = h, gridsize = M, range = range)$values[, 1]
    theirs <- KernSmooth::bkde(x, bandwidth = h, gridsize = M, range.x = range)$y
    binning <- if (identical(x, on_nodes)) 0 else
      nearest_binning_bound(delta, h) + linear_binning_bound(delta, h)
    tol <- kernel_peak(h) * (binning + exp(-8)) + rescale * max(theirs)
    expect_lt(max(abs(ours - theirs)), tol)
  }
  # The bound is sharp enough to see a misplaced grid: one node of shift breaks it.
  ours <- smooth_density(on_nodes, h = h, gridsize = M, range = range)$values[, 1]
  theirs <- KernSmooth::bkde(on_nodes, bandwidth = h, gridsize = M, range.x = range)$y
  expect_gt(max(abs(ours[-1] - theirs[-M])),
            kernel_peak(h) * exp(-8) + rescale * max(theirs))
})

test_that("2-D densities match KernSmooth::bkde2D within the binning error", {
  skip_if_not_installed("KernSmooth")
  set.seed(14)
  x <- as.matrix(datasets::faithful)
  h <- c(0.25, 4)
  M <- c(71, 81)
  fit <- smooth_density(x, h = h, gridsize = M)
  delta <- vapply(fit$grid, function(g) g[2] - g[1], numeric(1))
  theirs <- KernSmooth::bkde2D(x, bandwidth = h, gridsize = M,
                               range.x = list(fit$range[, 1], fit$range[, 2]))$fhat
  # bkde2D truncates each axis at 3.4h (a point beyond it on axis j has kernel value at most
  # exp(-3.4^2 / 2) peaks) and rescales each axis's kernel to unit Riemann sum.
  rescale <- prod(1 + mapply(kernsmooth_rescaling, delta, h, 3.4)) - 1
  tol <- kernel_peak(h) * (nearest_binning_bound(delta, h) + linear_binning_bound(delta, h) +
                           2 * exp(-3.4^2 / 2)) + rescale * max(theirs)
  expect_lt(max(abs(fit$values[, , 1] - theirs)), tol)
})

test_that("regression matches KernSmooth::locpoly(degree = 0) within the binning error", {
  skip_if_not_installed("KernSmooth")
  x <- datasets::faithful$eruptions
  y <- datasets::faithful$waiting
  h <- 0.3
  range <- range(x)
  M <- 201
  delta <- diff(range) / (M - 1)
  ours <- smooth_regression(x, y, h = h, gridsize = M, range = range)$values[, 1]
  theirs <- KernSmooth::locpoly(x, y, degree = 0, bandwidth = h, gridsize = M,
                                range.x = range)$y
  # Numerator and denominator (mean kernel weight = the density of x) each move by at most
  # beta peaks per point (times |y - c| for the numerator; the fit is shift-equivariant, so
  # c = midrange of y), hence |fit - fit'| <= 2 max|y - c| beta peak / density.
  density <- smooth_density(x, h = h, gridsize = M, range = range)$values[, 1]
  beta <- nearest_binning_bound(delta, h) + linear_binning_bound(delta, h) + exp(-8)
  tol <- 2 * (diff(range(y)) / 2) * beta * kernel_peak(h) / density
  keep <- density > 0.05 * max(density)
  expect_true(all(abs(ours - theirs)[keep] < tol[keep]))
})

test_that("densities integrate to one over the grid", {
  set.seed(15)
  for (d in 1:3) {
    x <- matrix(rnorm(50 * d), ncol = d)
    h <- c(0.5, 0.4, 0.6)[seq_len(d)]
    # A margin of 7 bandwidths leaves less than 2 * d * pnorm(-6.5) = 8e-11 * d of the
    # mass outside; grid spacings below h / 1.5 make the Riemann sum of every kernel exact
    # to exp(-2 * pi^2 * 1.5^2). The type-1 path (checked in 1-D and 2-D; its 3-D grids
    # are large) interpolates the kernel between nodes from its spectrum, which is cut at
    # the Nyquist frequency, where it is exp(-(2 * pi)^2 / 2) = 3e-9 of its peak for
    # spacings below h / 2.
    range <- rbind(apply(x, 2, min) - 7 * h, apply(x, 2, max) + 7 * h)
    for (method in c("binning", if (d < 3) "nufft")) {
      fit <- smooth_density(x, h = h, gridsize = c(301, 91, 41)[d], range = range,
                            method = method)
      cell <- prod(vapply(fit$grid, function(g) g[2] - g[1], numeric(1)))
      expect_equal(sum(fit$values) * cell, 1,
                   tolerance = if (method == "binning") 1e-10 else 1e-8)
    }
  }
})

test_that("several bandwidths in one call equal single-bandwidth calls", {
  set.seed(16)
  x <- cbind(rnorm(60), rexp(60))
  y <- x[, 1] * x[, 2]
  # Bandwidths of at least three spacings, so that the type-1 path is exact too.
  h <- rbind(c(0.3, 0.3), c(0.5, 0.5), c(0.9, 0.4))
  range <- cbind(c(-4, 4), c(-1, 7))
  for (method in c("binning", "nufft")) {
    all <- smooth_density(x, h = h, gridsize = c(81, 91), range = range, method = method)
    reg <- smooth_regression(x, y, h = h, gridsize = c(81, 91), range = range, method = method)
    expect_equal(dim(all$values), c(81L, 91L, 3L))
    for (b in 1:3) {
      one <- smooth_density(x, h = h[b, ], gridsize = c(81, 91), range = range,
                            method = method)
      expect_equal(all$values[, , b], one$values[, , 1], tolerance = 1e-12)
      one_reg <- smooth_regression(x, y, h = h[b, ], gridsize = c(81, 91), range = range,
                                   method = method)
      # Where the kernel weights nearly vanish the ratio amplifies rounding: compare where the
      # density is at least 1e-6 of its peak.
      keep <- all$values[, , b] > 1e-6 * max(all$values[, , b])
      expect_equal(reg$values[, , b][keep], one_reg$values[, , 1][keep], tolerance = 1e-8)
    }
  }
})

test_that("points outside a given range are left out but still count in n", {
  set.seed(17)
  x <- c(runif(40, -1, 1), 5, 6, -9)
  fit <- smooth_density(x, h = 0.3, gridsize = 101, range = c(-2, 2), method = "nufft")
  expect_equal(c(fit$n, fit$n_used), c(43L, 40L))
  want <- direct_kernel_sums(x[1:40], fit$grid, 0.3) * 40 / 43
  expect_lt(max(abs(fit$values[, 1] - want)), 1e-10 * kernel_peak(0.3))
})

test_that("the default bandwidth is the normal reference rule and the default grid covers it", {
  set.seed(18)
  x <- cbind(rnorm(100), 3 * rnorm(100))
  fit <- smooth_density(x)
  sigma <- apply(x, 2, function(v) min(sd(v), IQR(v) / 1.349))
  expect_equal(as.vector(fit$h), sigma * (4 / (4 * 100))^(1 / 6))
  expect_equal(dim(fit$values), c(151L, 151L, 1L))
  expect_equal(as.vector(fit$range), as.vector(rbind(apply(x, 2, min) - 4 * fit$h[1, ],
                                                     apply(x, 2, max) + 4 * fit$h[1, ])))
  expect_equal(length(smooth_density(x[, 1])$grid[[1]]), 401L)
})

test_that("results do not depend on the thread count", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set.seed(19)
  x <- matrix(rnorm(3000), ncol = 2)
  h <- rbind(c(0.3, 0.3), c(0.6, 0.4))
  run <- function(n) {
    set_num_threads(n)
    smooth_density(x, h = h, gridsize = c(31, 33))$values
  }
  ref <- run(1)
  # Binned counts are sums of ones (exact in any order) and the rest is partitioned by data.
  expect_identical(run(2), ref)
  expect_identical(run(8), ref)
})

test_that("predict interpolates every bandwidth's grid and gives NA outside", {
  set.seed(20)
  x <- cbind(rnorm(50), rnorm(50))
  fit <- smooth_density(x, h = rbind(c(0.4, 0.4), c(0.8, 0.6)), gridsize = c(21, 25))
  g <- fit$grid
  # On nodes, the node values; midway between two nodes of axis 1, their average.
  at_nodes <- predict(fit, cbind(g[[1]][c(3, 10)], g[[2]][c(5, 20)]))
  expect_equal(unname(at_nodes), rbind(fit$values[3, 5, ], fit$values[10, 20, ]))
  mid <- predict(fit, c((g[[1]][7] + g[[1]][8]) / 2, g[[2]][9]))
  expect_equal(unname(mid[1, ]), (fit$values[7, 9, ] + fit$values[8, 9, ]) / 2)
  outside <- predict(fit, rbind(c(100, 0), c(0, -100), c(NA, 0)))
  expect_true(all(is.na(outside)))
  one <- smooth_density(x[, 1], h = 0.4)
  q <- c(-1, 0.13, 1.7)
  expect_equal(predict(one, q), approx(one$grid[[1]], one$values[, 1], q)$y)
  expect_error(predict(fit, matrix(0, 2, 3)), "newdata must have 2 columns")
})

test_that("as.data.frame lists every node for every bandwidth, first axis fastest", {
  fit <- smooth_density(datasets::faithful, h = rbind(c(0.3, 5), c(0.6, 8)), gridsize = c(5, 7))
  df <- as.data.frame(fit)
  expect_equal(names(df), c("eruptions", "waiting", "bandwidth", "density"))
  expect_equal(nrow(df), 5 * 7 * 2)
  expect_equal(df$density, as.vector(fit$values))
  expect_equal(df$eruptions[1:5], fit$grid$eruptions)
  expect_equal(df$waiting[c(1, 6, 36)], fit$grid$waiting[c(1, 2, 1)])
  expect_equal(df$bandwidth[c(35, 36)], c(1L, 2L))
  reg <- smooth_regression(datasets::faithful$eruptions, datasets::faithful$waiting, h = 0.3,
                           gridsize = 11)
  expect_equal(names(as.data.frame(reg)), c("x", "bandwidth", "fit"))
})

test_that("print and plot describe the fit", {
  fit2 <- smooth_density(datasets::faithful, h = rbind(c(0.3, 5), c(0.6, 8)), gridsize = 31)
  expect_output(print(fit2), "Kernel density estimate, 2-D.*2 bandwidth row")
  reg <- smooth_regression(datasets::faithful$eruptions, datasets::faithful$waiting,
                           h = c(0.2, 0.5), gridsize = 51)
  expect_output(print(reg), "Nadaraya-Watson")
  fit3 <- smooth_density(matrix(rnorm(60), ncol = 3), h = c(0.5, 0.5, 0.5), gridsize = 11)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit2))
  expect_invisible(plot(fit2, which = 2, style = "image"))
  expect_invisible(plot(reg))
  expect_invisible(plot(fit3, slice = 3))
  expect_error(plot(fit2, which = 3), "which must select bandwidth rows among 1 to 2")
  expect_error(plot(fit3, slice = 12), "slice must be one node of the third axis, 1 to 11")
})

test_that("bad input gives messages that name the argument", {
  x <- cbind(c(1, 2, 3), c(4, 5, 7))
  cases <- list(
    list(quote(smooth_density(c(1, NA, 3), h = 1)), "x\\[, 1\\] contains missing or non-finite"),
    list(quote(smooth_density(cbind(1:3, c(1, Inf, 2)), h = 1)), "x\\[, 2\\] contains missing"),
    list(quote(smooth_density(5, h = 1)), "at least two points \\(rows\\), not 1"),
    list(quote(smooth_density(matrix(0, 0, 2), h = 1)), "at least two points"),
    list(quote(smooth_density(matrix(1, 3, 4), h = 1)), "1 to 3 columns \\(dimensions\\), not 4"),
    list(quote(smooth_density(letters)), "x must be a numeric"),
    list(quote(smooth_density(x, h = c(1, 0))), "positive and finite: h\\[1, 2\\] = 0"),
    list(quote(smooth_density(x, h = rbind(c(1, 1), c(-2, 1)))), "h\\[2, 1\\] = -2"),
    list(quote(smooth_density(x, h = c(1, NA))), "h\\[1, 2\\] = NA"),
    list(quote(smooth_density(x, h = c(1, 1, 1))), "vector of 2 bandwidths"),
    list(quote(smooth_density(x, h = matrix(1, 2, 3))), "one column per dimension of x \\(2\\), not 3"),
    list(quote(smooth_density(cbind(1:3, 2), NULL)), "x\\[, 2\\] is constant: give the bandwidth h"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = 1)), "gridsize must hold whole numbers from 2"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = c(10, 10, 10))), "gridsize must be one number or 2"),
    list(quote(smooth_density(x, h = c(1, 1), range = c(0, 1))), "2 x 2 matrix"),
    list(quote(smooth_density(x, h = c(1, 1), range = cbind(c(1, 0), c(0, 1)))), "lower < upper"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = c(1e8, 1e8))), "too large for memory"),
    list(quote(smooth_density(x, h = c(1, 1), method = "exact")), "'arg' should be one of"),
    list(quote(smooth_regression(x, h = c(1, 1))), "y must be a numeric vector"),
    list(quote(smooth_regression(x, 1:2, h = c(1, 1))), "y has 2 values but x has 3 rows"),
    list(quote(smooth_regression(x, c(1, NaN, 2), h = c(1, 1))), "y contains missing or non-finite"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_warning(smooth_density(x, h = c(0.01, 1), gridsize = 11, method = "nufft"),
                 "at least two grid spacings; h\\[1, 1\\] = 0.01")
})

test_that("the pipeline grids chunks additively and finishes as the in-memory call", {
  set.seed(21)
  x <- cbind(rnorm(300), rexp(300))
  y <- x[, 1] + x[, 2]^2
  for (method in c("binning", "nufft")) {
    whole <- smooth_regression(x, y, h = c(0.8, 0.9), gridsize = c(25, 21), method = method)
    data <- kavrino:::smooth_points(x)
    info <- kavrino:::smooth_summary(data, y, need_scale = FALSE)
    plan <- kavrino:::smooth_plan(info, y_given = TRUE, h = c(0.8, 0.9),
                                  gridsize = c(25, 21), method = method)
    parts <- list(1:120, 121:300)
    acc <- Reduce(`+`, lapply(parts, function(i)
      kavrino:::smooth_grid_data(plan, x[i, ], y[i])))
    expect_equal(as.vector(acc), as.vector(kavrino:::smooth_grid_data(plan, x, y)),
                 tolerance = 1e-12)
    fit <- kavrino:::smooth_finish(plan, acc, info)
    # The ratio amplifies rounding where the kernel weights nearly vanish.
    dens <- smooth_density(x, h = c(0.8, 0.9), gridsize = c(25, 21), method = method)$values
    keep <- dens > 1e-6 * max(dens)
    expect_equal(fit$values[keep], whole$values[keep], tolerance = 1e-10)
  }
})
