# Kernel density estimation and Nadaraya-Watson regression on grids. Tolerances are in units
# of the kernel peak (the largest value one point can add): the pipeline itself (padded
# periodic grid, kernel images below 1e-16 of the peak, FFT rounding) is exact to ~1e-13
# peaks, so data on grid nodes must match direct sums that closely; peers and off-node data
# differ by the binning error bounds of helper-smooth.R.

# Adversarial data for the accuracy guarantee, checked against direct sums.
accuracy_cases <- function() {
  set.seed(11)
  half <- (0:19 + 0.5) * 0.1                         # on half spacings of a 0.1 grid
  list(
    list(name = "half spacings 1-D", x = half, h = 0.05, M = 21, range = c(0, 2),
         also = "corrected"),
    list(name = "cluster + outlier 1-D", x = c(rep(0.3, 50) + rnorm(50, sd = 1e-3), 9),
         h = 0.2, M = 81, also = "corrected"),
    list(name = "heavy tails 1-D", x = rt(300, df = 1.5), h = 0.4, M = 101,
         range = c(-10, 10), also = "corrected"),
    list(name = "n = 2", x = c(0, 1e-3), h = 0.01, M = 11, range = c(-0.05, 0.05),
         also = "corrected"),
    # Points beyond the kernel's reach of the range are dropped, the others kept.
    list(name = "weights, two rows, far points 1-D", x = c(rnorm(200), 40, -35),
         h = rbind(0.15, 0.05), M = 61, range = c(-3, 3), w = c(rexp(200), 5, 5),
         also = "corrected"),
    list(name = "ties 2-D", x = cbind(rep(c(0, 1), 30), rep(c(2, 2, 3), 20)),
         h = c(0.3, 0.2), M = c(21, 25)),
    list(name = "half spacings 2-D, two rows", x = cbind(half, rev(half)),
         h = rbind(c(0.1, 0.15), c(0.3, 0.2)), M = 21, range = cbind(c(0, 2), c(0, 2))),
    list(name = "bandwidth far below spacing", x = rnorm(200), h = 0.001, M = 41,
         auto_only = TRUE),
    list(name = "weights 2-D", x = cbind(rnorm(150), rexp(150)), h = c(0.4, 0.3),
         M = c(25, 21), w = rexp(150)),
    list(name = "full H 2-D", x = cbind(rnorm(120), rnorm(120)), M = 25,
         H = matrix(c(0.2, 0.1, 0.1, 0.3), 2)),
    list(name = "3-D", x = matrix(rnorm(120), ncol = 3), h = c(0.5, 0.6, 0.7), M = 11),
    # Direct sums binned along the last axis per stencil offset on the others.
    list(name = "3-D cluster beside sparse tails, bandwidth below the spacing",
         x = rbind(matrix(rnorm(1500, sd = 0.05), ncol = 3), matrix(rt(150, df = 2), ncol = 3)),
         h = c(0.15, 0.2, 0.12), M = 15, range = rbind(rep(-3, 3), rep(3, 3)),
         also = "direct"),
    # One heavy point and many light ones at the same place: summed in turn, each light
    # kernel value is lost in the rounding of the heavy one, so direct sums must count
    # rounding per term summed, not per kernel value (seen only at the tightest tol).
    list(name = "weights lost in a sum", x = rep(0.5, 2000), w = c(1, rep(1e-16, 1999)),
         h = 0.02, M = 11, range = c(0.4, 0.6), tols = 1e-12, also = "direct"))
}

test_that("estimates meet the tolerance against direct sums on adversarial data", {
  for (case in accuracy_cases())
    for (tol in if (is.null(case$tols)) c(1e-3, 1e-9) else case$tols) {
    explicit <- is.null(case$auto_only) && NCOL(case$x) < 3
    for (method in c("auto", if (explicit) "nufft", case$also)) {
      fit <- density_by(method, case$x, h = case$h, H = case$H, gridsize = case$M,
                        range = case$range, tol = tol, weights = case$w)
      info <- paste(case$name, "tol", tol, method, "->", fit$method)
      want <- direct_kernel_sums(case$x, fit$grid, case$h, H = case$H, w = case$w,
                                 rows = TRUE)
      err <- max(abs(as.vector(fit$values) - want)) / max(want)
      expect_lte(err, fit$bound, label = info)
      expect_lte(fit$bound, tol, label = info)
    }
  }
})

test_that("regressions meet the tolerance where the density is not negligible", {
  set.seed(12)
  cases <- list(
    list(x = c(runif(60), 3), y = c(rnorm(60), 40), h = 0.1, M = 61),
    list(x = cbind(rnorm(100), rnorm(100)), y = rexp(100), h = c(0.5, 0.4), M = 21),
    list(x = rep(c(0.25, 0.5), 20), y = rnorm(40), h = 0.05, M = 31, range = c(0, 1)),
    # Five points and a full H of 15 to 20 spacings in 3-D: the type-1 search found no
    # half-width that fitted its first lattice, and direct stencils were limited to what
    # fits unclipped; point by point they are clipped to the grid. (The rounding of kernel
    # values of an H of condition 175 keeps tol = 1e-8 out of reach at the fringe.)
    list(x = rbind(c(1.0625, 0.9375, 1.0625), c(0.1875, 0.1875, 0.6875),
                   c(1.0625, 0.4375, 0.9375), c(0.3125, 1.0625, 0.4375),
                   c(1.0625, 0.5625, 0.6875)), y = 1:5, M = 9, range = rbind(rep(0, 3), rep(1, 3)),
         H = matrix(c(3.3139786, 1.6353386, -2.5316671, 1.6353386, 4.1618874, 2.4899657,
                      -2.5316671, 2.4899657, 6.111522), 3), tols = c(1e-3, 1e-6)))
  for (case in cases) for (tol in if (is.null(case$tols)) c(1e-4, 1e-8) else case$tols)
    for (method in c("auto", if (NCOL(case$x) == 1L) "corrected")) {
    fit <- if (method == "auto") smooth_regression(case$x, case$y, h = case$h, H = case$H,
                                                   gridsize = case$M, range = case$range,
                                                   tol = tol, degree = 0) else
      kavsmooth:::run_smooth(kavsmooth:::input_points(case$x), case$y, NULL, case$h, NULL,
                           case$M, case$range, method, tol, 0L, 0L)
    expect_identical(fit$method, if (method == "auto") fit$method else method)
    want <- direct_kernel_sums(case$x, fit$grid, case$h, case$y, H = case$H)
    dens <- direct_kernel_sums(case$x, fit$grid, case$h, H = case$H)
    kept <- dens >= 1e-3 * max(dens)
    err <- max(abs(as.vector(fit$values)[kept] - want[kept])) / diff(range(case$y))
    expect_lte(err, fit$bound)
    expect_lte(fit$bound, tol)
  }
})

test_that("type-1 gridding of fewer frequencies than the grid holds its bound", {
  # Bandwidths of a few spacings: the kernel's spectrum ends well inside the grid's, so the
  # plan computes only part of the frequencies; a wrong placement or deconvolution of the
  # short spectrum shows at every node.
  set.seed(3)
  H3 <- matrix(c(0.2, 0.05, 0, 0.05, 0.3, 0.02, 0, 0.02, 0.25), 3)
  cases <- list(
    list(x = cbind(rnorm(400), rnorm(400)), h = c(0.05, 0.08), M = 101),
    list(x = matrix(rnorm(240), ncol = 3), h = c(0.3, 0.4, 0.5), M = 15),
    list(x = matrix(rnorm(240), ncol = 3), H = H3, M = 15))
  for (case in cases) for (tol in c(1e-3, 1e-7)) {
    fit <- smooth_density(case$x, h = case$h, H = case$H, gridsize = case$M,
                          method = "nufft", tol = tol)
    expect_true(any(fit$modes < fit$padded))
    want <- direct_kernel_sums(case$x, fit$grid, case$h, H = case$H)
    expect_lte(max(abs(as.vector(fit$values) - want)) / max(want), fit$bound)
    expect_lte(fit$bound, tol)
  }
})

test_that("corrected binning adds up over chunks and meets the planned target", {
  set.seed(21)
  x <- c(rnorm(300), 300)
  y <- sin(x) + rnorm(301)
  data <- kavsmooth:::input_points(x)
  info <- kavsmooth:::data_summary(data, y, need_scale = FALSE)
  eps <- sapply(c(1e-3, 1e-7), function(tol) {
    plan <- kavsmooth:::make_plan(info, y_given = TRUE, h = 0.2, gridsize = 41,
                                  range = c(-3, 3), method = "corrected", tol = tol)
    parts <- list(1:100, 101:301)
    acc <- Reduce(`+`, lapply(parts, function(i)
      kavsmooth:::grid_data(plan, x[i], y[i])))
    whole <- kavsmooth:::grid_data(plan, x, y)
    expect_equal(as.vector(acc), as.vector(whole), tolerance = 1e-12)
    expect_identical(attr(whole, "dropped"), 1L)
    expect_lte(plan$eps, plan$target_eps)
    plan$eps
  })
  expect_lt(eps[2], eps[1])
})

test_that("an explicit method that cannot meet tol warns with its bound", {
  set.seed(13)
  x <- cbind(rnorm(300), rnorm(300))
  expect_warning(fit <- smooth_density(x, h = c(0.3, 0.3), gridsize = 31, method = "binning"),
                 "guaranteed error bound of this estimate, .* is above tol = 1e-06")
  want <- direct_kernel_sums(x, fit$grid, c(0.3, 0.3))
  expect_lte(max(abs(as.vector(fit$values) - want)) / max(want), fit$bound)
  expect_silent(smooth_density(x[, 1], h = 0.3, gridsize = 101, method = "binning",
                               tol = 0.05))
  # A full H of condition number 6000: the kernel values themselves carry rounding of that
  # many units (its inverse, determinant and quadratic form), which exact sums cannot beat.
  near_singular <- matrix(c(0.1565, -0.2148, -0.1674, -0.2148, 0.3254, 0.2451, -0.1674,
                            0.2451, 0.1869), 3)
  two <- rbind(c(7, 1, 7), c(3, 15, 17)) / 18
  expect_warning(fit <- smooth_density(two, H = near_singular, gridsize = 10,
                                       range = rbind(rep(0, 3), rep(1, 3)), tol = 1e-12,
                                       method = "direct"), "is above tol = 1e-12")
  want <- direct_kernel_sums(two, fit$grid, NULL, H = near_singular)
  expect_lte(max(abs(as.vector(fit$values) - want)) / max(want), fit$bound)
})

test_that("fits that cannot be certified warn and hold no NaN, Inf or vacuous bound", {
  # NaN came from 0 / 0 where no weight reached a node; a bound of 0 from a fit whose moments
  # could not tell any node from zero weight (every node NA, none guaranteed).
  set.seed(5)
  plane <- matrix(rnorm(100, 0.5, 0.3), 50)
  cases <- list(
    list(name = "no weight at any node",
         fit = quote(smooth_regression(rep(c(0.1, 0.37, 0.8), 10), rnorm(30), h = 0.005,
                                       gridsize = 11, range = c(-6.7, 7.6), method = "nufft",
                                       tol = 1e-9, degree = 0))),
    list(name = "thin full H binned",
         fit = quote(smooth_regression(plane, sin(3 * plane[, 1]),
                                       H = matrix(c(1.14e-4, 6.77e-4, 6.77e-4, 4.06e-3), 2),
                                       gridsize = c(5, 16), range = cbind(c(0, 1), c(0, 1)),
                                       method = "binning", tol = 1e-9))))
  for (case in cases) {
    expect_warning(fit <- eval(case$fit), "NA at every node", label = case$name)
    expect_gt(fit$bound, 1e-9, label = case$name)
    expect_false(any(is.nan(fit$values) | is.infinite(fit$values)), label = case$name)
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
    for (method in c("auto", if (d < 3) "nufft")) {
      fit <- smooth_density(x, h = h, gridsize = c(301, 91, 25)[d], range = range,
                            method = method)
      cell <- prod(vapply(fit$grid, function(g) g[2] - g[1], numeric(1)))
      # Within the Riemann and mass bounds above plus tol times the grid's total.
      slack <- 1e-6 * max(fit$values) * length(fit$values) * cell
      expect_equal(sum(fit$values) * cell, 1, tolerance = 1e-8 + slack)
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
  # Each call meets tol on its own, so two calls differ by at most twice tol (regression:
  # where the density is at least 1e-3 of its peak).
  tol <- 1e-8
  for (method in c("auto", "nufft")) {
    all <- smooth_density(x, h = h, gridsize = c(81, 91), range = range, method = method,
                          tol = tol)
    reg <- smooth_regression(x, y, h = h, gridsize = c(81, 91), range = range, method = method,
                             tol = tol, degree = 0)
    expect_equal(dim(all$values), c(81L, 91L, 3L))
    for (b in 1:3) {
      one <- smooth_density(x, h = h[b, ], gridsize = c(81, 91), range = range,
                            method = method, tol = tol)
      expect_lte(max(abs(all$values[, , b] - one$values[, , 1])),
                 2 * tol * max(one$values))
      one_reg <- smooth_regression(x, y, h = h[b, ], gridsize = c(81, 91), range = range,
                                   method = method, tol = tol, degree = 0)
      keep <- all$values[, , b] > 1.01e-3 * max(all$values[, , b])
      expect_lte(max(abs(reg$values[, , b][keep] - one_reg$values[, , 1][keep])),
                 2 * tol * diff(range(y)))
    }
  }
})

test_that("points beyond the kernel's reach add nothing but count in n", {
  set.seed(17)
  # Near outliers are gridded as they are (the grid grows to hold them); a far one is left
  # out by weight.
  for (far in c(5, 1e6)) {
    x <- c(runif(40, -1, 1), far, 6, -9)
    fit <- smooth_density(x, h = 0.3, gridsize = 101, range = c(-2, 2), method = "nufft",
                          tol = 1e-10)
    expect_equal(fit$n, 43L)
    expect_equal(fit$n_used, if (far > 100) 40L else 43L)
    want <- direct_kernel_sums(x, fit$grid, 0.3)
    expect_lte(max(abs(fit$values[, 1] - want)), fit$bound * max(want))
  }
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

test_that("as.data.frame lists every node for every bandwidth, first axis fastest", {
  fit <- smooth_density(datasets::faithful, h = rbind(c(0.3, 5), c(0.6, 8)), gridsize = c(5, 7))
  df <- as.data.frame(fit)
  expect_equal(names(df), c("eruptions", "waiting", "bandwidth", "density"))
  expect_equal(nrow(df), 5 * 7 * 2)
  expect_equal(df$density, as.vector(fit$values))
  expect_equal(df$eruptions[1:5], fit$grid$eruptions)
  expect_equal(df$waiting[c(1, 6, 36)], fit$grid$waiting[c(1, 2, 1)])
  expect_equal(df$bandwidth[c(35, 36)], c("(0.3, 5)", "(0.6, 8)"))
  reg <- smooth_regression(datasets::faithful$eruptions, datasets::faithful$waiting, h = 0.3,
                           gridsize = 11)
  expect_equal(names(as.data.frame(reg)), c("eruptions", "bandwidth", "fit"))
  # In one dimension the bandwidth column holds the bandwidth itself.
  one <- smooth_density(datasets::faithful$waiting, h = c(2, 5), gridsize = 11)
  expect_equal(unique(as.data.frame(one)$bandwidth), c(2, 5))
})

test_that("print and plot describe the fit", {
  fit2 <- smooth_density(datasets::faithful, h = rbind(c(0.3, 5), c(0.6, 8)), gridsize = 31)
  expect_output(print(fit2), paste0("Kernel density estimate, 2-D.*2 bandwidths.*",
                                    "accuracy: \\|estimate - exact\\| <= .* x max\\(density\\) ",
                                    "\\(guaranteed; tol = 1e-06\\)"))
  reg <- smooth_regression(datasets::faithful$eruptions, datasets::faithful$waiting,
                           h = c(0.2, 0.5), gridsize = 51, degree = 0)
  expect_output(print(reg), "Nadaraya-Watson.*x range\\(y\\) where the density of x")
  # Local polynomial fits print their bound too; a derivative's on its coefficient's scale.
  slope <- smooth_regression(datasets::faithful$eruptions, datasets::faithful$waiting,
                             h = 0.3, gridsize = 51, deriv = 1)
  expect_output(print(slope), paste0(
    "degree 1, derivative 1.*accuracy: \\|estimate - exact\\| <= [0-9.e-]+ x range\\(y\\) ",
    "x 1! / h\\^\\(1\\) where the density .* reliability >= 1e-5 \\(guaranteed; tol = 1e-06\\)"))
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
    list(quote(smooth_density(letters)), "x must be numeric data or paths of existing files"),
    list(quote(smooth_density(x, h = c(1, 0))), "positive and finite: h\\[1, 2\\] = 0"),
    list(quote(smooth_density(x, h = rbind(c(1, 1), c(-2, 1)))), "h\\[2, 1\\] = -2"),
    list(quote(smooth_density(x, h = c(1, NA))), "h\\[1, 2\\] = NA"),
    list(quote(smooth_density(x, h = c(1, 1, 1))), "vector of 2 bandwidths"),
    list(quote(smooth_density(x, h = matrix(1, 2, 3))), "one column per dimension of x \\(2\\), not 3"),
    list(quote(smooth_density(cbind(1:3, 2), NULL)), "x\\[, 2\\] is constant: give the bandwidth h"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = 1)), "gridsize must be whole numbers from 2 to 1e8, one for all axes or one per axis \\(2\\), not 1"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = c(10, 10, 10))), "one per axis \\(2\\), not 10, 10, 10"),
    list(quote(smooth_density(x[, 1], h = 1, gridsize = NA)), "gridsize must be one whole number from 2 to 1e8, not NA"),
    list(quote(smooth_density(x, h = c(1, 1), range = c(0, 1))), "2 x 2 matrix"),
    list(quote(smooth_density(x, h = c(1, 1), range = cbind(c(1, 0), c(0, 1)))), "lower < upper"),
    list(quote(smooth_density(x, h = c(1, 1), gridsize = c(1e8, 1e8))), "use a smaller gridsize"),
    list(quote(smooth_density(x, h = c(1, 1), method = "exact")), "method must be one of \"auto\", \"nufft\", \"binning\", \"direct\", not \"exact\""),
    list(quote(smooth_regression(x, h = c(1, 1))), "y must be a numeric vector"),
    list(quote(smooth_regression(x, 1:2, h = c(1, 1))), "y has 2 values but x has 3 rows"),
    list(quote(smooth_regression(x, c(1, NaN, 2), h = c(1, 1))), "y contains missing or non-finite"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_warning(smooth_density(x, h = c(0.001, 1), gridsize = 11, method = "nufft"),
                 "guaranteed error bound of this estimate, Inf, is above tol")
})

test_that("the pipeline grids chunks additively and finishes as the in-memory call", {
  set.seed(21)
  x <- cbind(rnorm(300), rexp(300))
  y <- x[, 1] + x[, 2]^2
  for (method in c("binning", "nufft", "direct")) {
    whole <- suppressWarnings(smooth_regression(x, y, h = c(0.8, 0.9), gridsize = c(41, 41), method = method,
                               tol = 0.5, degree = 0))
    data <- kavsmooth:::input_points(x)
    info <- kavsmooth:::data_summary(data, y, need_scale = FALSE)
    plan <- kavsmooth:::make_plan(info, y_given = TRUE, h = c(0.8, 0.9),
                                  gridsize = c(41, 41), method = method, tol = 0.5)
    parts <- list(1:120, 121:300)
    acc <- Reduce(`+`, lapply(parts, function(i)
      kavsmooth:::grid_data(plan, x[i, ], y[i])))
    expect_equal(as.vector(acc), as.vector(kavsmooth:::grid_data(plan, x, y)),
                 tolerance = 1e-12)
    fit <- kavsmooth:::finish_fit(plan, acc, info, warn = FALSE)
    # The ratio amplifies rounding where the kernel weights nearly vanish.
    dens <- smooth_density(x, h = c(0.8, 0.9), gridsize = c(41, 41), tol = 1e-8)$values
    keep <- dens > 1e-6 * max(dens)
    expect_equal(fit$values[keep], whole$values[keep], tolerance = 1e-10)
  }
})

test_that("integer weights act as repeated points; weights are checked", {
  set.seed(22)
  x <- cbind(rnorm(40), rnorm(40))
  y <- x[, 1] - x[, 2]
  w <- sample(0:3, 40, replace = TRUE)
  rep_x <- x[rep(seq_len(40), w), ]
  for (method in c("nufft", "direct")) {
    a <- smooth_density(x, h = c(0.9, 0.9), gridsize = 31, weights = w, method = method,
                        tol = 1e-9)
    b <- smooth_density(rep_x, h = c(0.9, 0.9), gridsize = 31, range = a$range,
                        method = method, tol = 1e-9)
    expect_equal(a$values, b$values, tolerance = 1e-8)
    ra <- smooth_regression(x, y, h = c(0.9, 0.9), gridsize = 31, weights = w, method = method,
                            tol = 1e-9, degree = 0)
    rb <- smooth_regression(rep_x, rep(y, w), h = c(0.9, 0.9), gridsize = 31,
                            range = ra$range, method = method, tol = 1e-9, degree = 0)
    keep <- a$values > 1e-6 * max(a$values)
    expect_equal(ra$values[keep], rb$values[keep], tolerance = 1e-7)
  }
  expect_error_table(
    error_case(smooth_density(x, weights = 1:3), "weights has 3 values but x has 40 points"),
    error_case(smooth_density(x, weights = c(-1, rep(1, 39))),
               "weights must be non-negative: weights[1] = -1"),
    error_case(smooth_density(x, weights = c(NA, rep(1, 39))),
               "weights contains missing or non-finite values"),
    error_case(smooth_density(x, weights = rep(0, 40)), "weights must not all be zero"),
    error_case(smooth_density(x, weights = letters), "weights must be a numeric vector"))
})

test_that("full bandwidth matrices agree with ks::kde(H =, w =) and exact sums", {
  skip_if_not_installed("ks")
  set.seed(23)
  x <- cbind(rnorm(150), rnorm(150))
  x[, 2] <- x[, 2] + 0.8 * x[, 1]
  w <- rexp(150)
  H <- matrix(c(0.15, 0.1, 0.1, 0.2), 2)
  fit <- smooth_density(x, H = H, gridsize = c(41, 37), weights = w)
  # ks evaluates the exact sums at the grid nodes when binned = FALSE; its weights sum to n.
  theirs <- ks::kde(x, H = H, w = w / sum(w) * 150, binned = FALSE,
                    eval.points = as.matrix(expand.grid(fit$grid)))$estimate
  expect_lte(max(abs(as.vector(fit$values) - theirs)), fit$bound * max(theirs) * (1 + 1e-9))
  expect_lte(fit$bound, 1e-6)
  # A diagonal H is the same kernel as h = sqrt(diag(H)); two matrices make two grids.
  both <- smooth_density(x, H = array(c(diag(c(0.09, 0.16)), H), c(2, 2, 2)),
                         gridsize = c(41, 37), range = fit$range, tol = 1e-9)
  diag_h <- smooth_density(x, h = c(0.3, 0.4), gridsize = c(41, 37), range = fit$range,
                           tol = 1e-9)
  expect_equal(dim(both$values), c(41L, 37L, 2L))
  expect_lte(max(abs(both$values[, , 1] - diag_h$values[, , 1])), 2e-9 * max(diag_h$values))
  expect_error_table(
    error_case(smooth_density(x, H = matrix(c(1, 0.5, 0.2, 1), 2)), "H must be symmetric"),
    error_case(smooth_density(x, H = matrix(c(1, 2, 2, 1), 2)),
               "H must be positive definite (smallest eigenvalue -1)"),
    error_case(smooth_density(x, H = diag(3)), "H must be a 2 x 2 matrix or a 2 x 2 x B array"),
    error_case(smooth_density(x, H = array(c(diag(2), 1, 3, 3, 1), c(2, 2, 2))),
               "H[, , 2] must be positive definite"),
    error_case(smooth_density(x, H = matrix(c(1, NA, NA, 1), 2)),
               "H contains missing or non-finite values"))
})

test_that("a selector name as h or H asks smooth_bandwidth for the bandwidth", {
  skip_if_not(exists("smooth_bandwidth", envir = asNamespace("kavsmooth"), inherits = FALSE))
  x <- as.matrix(datasets::faithful)
  fit <- smooth_density(x, h = "nrd", gridsize = 31)
  chosen <- kavsmooth:::smooth_bandwidth(x, method = "nrd")
  expect_equal(unname(fit$h[1, ]), as.vector(chosen$h))
})

test_that("local polynomial fits reproduce polynomials of their degree and their derivatives", {
  set.seed(24)
  x <- runif(50, 0, 4)
  cases <- list(
    list(y = 3 - 2 * x, degree = 1, deriv = 0, want = function(g) 3 - 2 * g),
    list(y = 3 - 2 * x, degree = 1, deriv = 1, want = function(g) rep(-2, length(g))),
    list(y = x^2, degree = 2, deriv = 1, want = function(g) 2 * g),
    list(y = x^3 - x, degree = 3, deriv = 2, want = function(g) 6 * g))
  for (case in cases) {
    # Direct sums use every point's exact offset, so the fit is exact up to the solve's
    # rounding (the solve marks ill-conditioned nodes NA).
    fit <- smooth_regression(x, case$y, h = 0.5, gridsize = 21, range = c(0, 4),
                             degree = case$degree, deriv = case$deriv, method = "direct")
    ok <- !is.na(fit$values)
    expect_gt(mean(ok), 0.9)
    expect_equal(fit$values[ok], case$want(fit$grid[[1]])[ok], tolerance = 1e-7)
  }
  x2 <- cbind(runif(100), runif(100))
  plane <- smooth_regression(x2, 1 + x2[, 1] - 3 * x2[, 2], h = c(0.2, 0.2), gridsize = 11,
                             range = cbind(c(0, 1), c(0, 1)), method = "direct")
  g <- as.matrix(expand.grid(plane$grid))
  ok <- !is.na(plane$values)
  expect_equal(as.vector(plane$values)[ok], (1 + g[, 1] - 3 * g[, 2])[ok], tolerance = 1e-7)
  expect_error_table(
    error_case(smooth_regression(x, x, degree = 4), "degree must be a whole number from 0 to 3 in 1 dimension"),
    error_case(smooth_regression(x2, x2[, 1], degree = 2), "degree must be a whole number from 0 to 1 in 2 dimensions"),
    error_case(smooth_regression(x, x, degree = 1, deriv = 2), "deriv must be a whole number from 0 to degree (1)"),
    error_case(smooth_regression(x2, x2[, 1], deriv = c(1, 1)), "with a total of at most degree (1)"))
})

test_that("the smoothing API's reported faults stay fixed", {
  eruptions <- datasets::faithful$eruptions
  fit2 <- smooth_density(datasets::faithful, h = c(0.3, 5), gridsize = 41)
  fit1 <- smooth_density(eruptions, h = 0.3, gridsize = 51)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # Labels and titles given to plot() replace the defaults instead of clashing with them.
  expect_invisible(plot(fit1, xlab = "minutes", main = "eruptions", col = "black"))
  expect_invisible(plot(fit2, xlab = "minutes", main = "Old Faithful", levels = c(0.01, 0.02)))
  expect_invisible(plot(fit2, style = "image", main = "image"))
  # Columns are matched by name.
  expect_equal(predict(fit2, data.frame(waiting = 80, eruptions = 4.5)),
               predict(fit2, c(4.5, 80)))
  # Labels come from the data's names.
  expect_equal(names(fit1$grid), "eruptions")
  expect_error_table(
    error_case(smooth_density(eruptions, h = 0.3, range = c(100, 110)),
               "range excludes every point: on axis 1 the data lie in [1.6, 5.1]"),
    error_case(smooth_regression(eruptions, eruptions, h = 0.3, range = c(100, 110)),
               "range excludes every point"),
    error_case(smooth_density(eruptions, range = c(0, 1e-300)),
               "grid spacings beyond the range on axis 1: widen range or use a smaller bandwidth"))
  # Large magnitudes print with the digits that tell the bounds apart.
  expect_output(print(smooth_density(1e12 + (0:9) / 10, h = 0.2, gridsize = 21)),
                "x: \\[999999999999\\.\\d+, 1000000000001\\.\\d+\\]")
  # Tiny scales are not constant: the estimate scales as the data do.
  tiny <- smooth_density(eruptions * 1e-300, gridsize = 51)
  plain <- smooth_density(eruptions, gridsize = 51)
  expect_equal(as.vector(tiny$h) * 1e300, as.vector(plain$h))
  expect_lte(max(abs(tiny$values * 1e-300 - plain$values)),
             (tiny$bound + plain$bound) * max(plain$values) * (1 + 1e-6))
})
