# The smoothing functions at the edges of double precision and on malformed arguments: every
# call either computes the documented result or refuses with a clear error.

# that names the argument, never an internal message, a warning storm or silent nonsense.
hostile_x <- c(1.2, 2.5, 3.1, 4.8, 2.2, 3.3)
hostile_x2 <- cbind(a = hostile_x, b = c(6.7, 4.7, 6.5, 9.5, 5.5, 2.4))

test_that("hostile arguments of the smoothing functions are refused by name", {
  x <- hostile_x
  x2 <- hostile_x2
  y <- sin(x)
  huge <- c(-1, 1, 0, 0, 0, 0) * .Machine$double.xmax
  fit1 <- smooth_density(x, h = c(0.5, 1), gridsize = 21)
  fit2 <- smooth_density(x2, h = c(0.5, 1), gridsize = 21)
  empty <- suppressWarnings(smooth_regression(rep(1, 6), y, h = 0.5, gridsize = 21))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error_table(
    error_case(smooth_density(x, method = NA),
               "method must be one of \"auto\", \"nufft\", \"binning\", \"direct\", not NA"),
    error_case(smooth_regression(x, y, method = c("nufft", "direct")),
               "method must be one of \"auto\", \"nufft\", \"binning\", \"direct\", not a character vector of length 2"),
    error_case(smooth_density(x, method = ""), "not \"\""),
    # Bandwidths whose kernel peak overflows, data whose density does.
    error_case(smooth_density(x2, h = c(1e-300, 1e-300)),
               "h[1, ] is too small for double precision: the kernel's peak"),
    error_case(smooth_density(x2, H = array(c(diag(2), diag(1e-300, 2)), c(2, 2, 2))),
               "H[, , 2] is too small for double precision"),
    error_case(smooth_density(c(1e-320, 2e-320, 4e-320)),
               "the density at the scale of x is beyond double precision (a factor of 2^"),
    error_case(smooth_density(x2 * 1e300), "the density at the scale of x is beyond double precision"),
    error_case(smooth_density(list(x2 * 1e300), h = c(1e299, 1e299)),
               "a scale beyond what data in chunks can be smoothed at: rescale x"),
    error_case(smooth_regression(x, huge, h = 0.5), "y spans more than the largest double: rescale y"),
    error_case(smooth_bandwidth(x, huge, method = "cv"), "y spans more than the largest double"),
    error_case(smooth_bandwidth(x * 1e300), "x[, 1] spans [1.2e+300, 4.8e+300]: bandwidths are chosen for spreads from 2^-60 to 2^60"),
    error_case(smooth_density(x * 1e300, h = "plugin"), "rescale x (the bandwidth scales with it)"),
    error_case(smooth_bandwidth(cbind(x, 2 * x + 1), method = "plugin"),
               "x has (nearly) collinear columns"),
    error_case(smooth_bandwidth(cbind(x, 2 * x + 1e-12 * (1:6)), method = "scv"),
               "x has (nearly) collinear columns"),
    error_case(plot(fit1, which = numeric(0)), "which must select bandwidth rows among 1 to 2"),
    error_case(plot(fit1, which = 1.5), "which must select bandwidth rows among 1 to 2"),
    error_case(plot(fit2, style = "x"), "style must be \"contour\" or \"image\", not \"x\""),
    error_case(predict(fit2, array(1, c(1, 2, 1))),
               "newdata must be a vector, a matrix or a data frame, not a 3-dimensional array"),
    error_case(plot(empty), "the fit is NA at every node of the bandwidths chosen"))
})

test_that("hostile chunks, files and weights in chunks are refused by name", {
  df <- data.frame(a = hostile_x, y = sin(hostile_x), w = 1:6)
  huge_y <- transform(df, y = c(-1, 1, 0, 0, 0, 0) * .Machine$double.xmax)
  empty_file <- tempfile(fileext = ".csv")
  file.create(empty_file)
  on.exit(unlink(empty_file))
  expect_error_table(
    error_case(smooth_density(list(transform(df, w = 0)), weights = "w", columns = "a", h = 1),
               "weights must not all be zero"),
    error_case(smooth_density(list(transform(df, w = 1e200)), weights = "w", columns = "a"),
               "the weights' sum of squares exceeds the largest double: rescale weights"),
    error_case(smooth_regression(list(huge_y), y = "y", columns = "a", h = 1),
               "y spans more than the largest double: rescale y"),
    error_case(smooth_density(list(df), columns = "a", h = "plugin"),
               "bandwidth selectors need the data in memory"),
    error_case(smooth_density(tempdir()), "is a directory"),
    error_case(smooth_density(empty_file), "x holds no data: every file is empty"))
})

test_that("weights count relative to each other at any magnitude", {
  x <- hostile_x
  w <- c(1, 2, 3, 1, 2, 3)
  plain <- smooth_density(x, weights = w, gridsize = 21)
  for (s in c(1e300, 1e-300, 2^-1000)) {
    fit <- smooth_density(x, weights = w * s, gridsize = 21)
    expect_equal(fit$h, plain$h, info = format(s))
    expect_equal(fit$values, plain$values, info = format(s))
  }
  # Weights negligible beside the others: the bandwidth is chosen without a warning.
  expect_no_warning(smooth_bandwidth(x, weights = c(1e308, 1e308, 1, 1, 1, 1)))
})

test_that("a fit that is NA everywhere says so", {
  y <- sin(hostile_x)
  cases <- list(constant_x = quote(smooth_regression(rep(1, 6), y, h = 0.5, gridsize = 21)),
                cubic_of_two = quote(smooth_regression(c(1, 2), c(3, 4), h = 0.5, degree = 3)),
                tiny_h = quote(smooth_regression(hostile_x, y, h = 1e-300, gridsize = 21)))
  for (name in names(cases)) {
    expect_warning(fit <- eval(cases[[name]]), "the fit is NA at every node", info = name)
    expect_true(all(is.na(fit$values)), info = name)
    expect_output(print(fit), "fit on the grid: NA at every node")
  }
})

# Exact kernel sums at the fit's own nodes; the fit must be within its bound of them.
expect_within_bound <- function(fit, exact, label) {
  scale <- if (fit$type == "density") max(exact) else diff(range(exact, na.rm = TRUE))
  err <- max(abs(as.vector(fit$values) - exact), na.rm = TRUE)
  expect_lte(err, fit$bound * scale * (1 + 1e-6) + 1e-13 * scale)
  expect_true(all(is.finite(fit$values)), info = label)
}

test_that("data, bandwidths and ranges at the edges of double precision give exact sums", {
  x <- hostile_x
  x2 <- hostile_x2
  w <- c(1e308, 1e308, 1, 2, 3, 4)
  # Data, bandwidths and range are the unit-scale ones times s (per axis); the exact sums are
  # taken at unit scale, where they do not overflow, and divided by prod(s).
  cases <- list(
    list(label = "data near 1e300", x = x, s = 1e300, h = 0.4),
    list(label = "data near 1e-300", x = x, s = 1e-300, h = 0.4),
    list(label = "data near -1e307", x = x, s = -1e307, h = 0.4),
    list(label = "bandwidth 1e300", x = x, s = 1, h = 1e300),
    list(label = "range of +-1e308", x = x, s = 1, h = 0.5, range = c(-1e308, 1e308),
         gridsize = 401),
    list(label = "axes of 1e-200 and 1e200", x = x2, s = c(1e-200, 1e200), h = c(0.5, 1),
         gridsize = 31),
    list(label = "full H at 1e150", x = x2, s = c(1e150, 1e150),
         H = matrix(c(0.4, 0.2, 0.2, 1), 2), gridsize = 31),
    list(label = "weights summing beyond the largest double", x = x, s = 1, h = 0.5, w = w))
  for (case in cases) {
    s <- case$s
    d <- length(s)
    data <- if (d == 1L) case$x * s else case$x * rep(s, each = nrow(case$x))
    fit <- smooth_density(data, h = if (!is.null(case$h)) case$h * abs(s),
                          H = if (!is.null(case$H)) case$H * outer(s, s), range = case$range,
                          gridsize = if (is.null(case$gridsize)) 101 else case$gridsize,
                          weights = case$w)
    nodes <- Map(`/`, fit$grid, s)
    exact <- direct_kernel_sums(case$x, nodes, case$h, H = case$H,
                                w = if (!is.null(case$w)) case$w / max(case$w)) / prod(abs(s))
    expect_within_bound(fit, exact, case$label)
  }
  # Nadaraya-Watson on huge and tiny axes against its exact sums, where the density counts.
  y <- sin(x)
  for (s in c(1e300, 1e-300)) {
    fit <- smooth_regression(x * s, y, h = 0.6 * s, degree = 0, gridsize = 101)
    exact <- direct_kernel_sums(x * s, fit$grid, 0.6 * s, y = y)
    f <- direct_kernel_sums(x * s, fit$grid, 0.6 * s)
    keep <- f >= 1e-3 * max(f)
    err <- max(abs(fit$values[keep] - exact[keep]))
    expect_lte(err, fit$bound * diff(range(y)) * (1 + 1e-6) + 1e-13)
  }
})

test_that("a derivative at an extreme scale is the unit-scale one in the data's units", {
  x <- hostile_x
  y <- x^2 / 4 + sin(x)
  s <- 2^-900
  unit <- smooth_regression(x, y, h = 0.6, deriv = 1, gridsize = 41)
  tiny <- smooth_regression(x * s, y, h = 0.6 * s, deriv = 1, gridsize = 41)
  expect_equal(tiny$grid$x, unit$grid$x * s)
  expect_equal(as.vector(tiny$h), 0.6 * s)
  # Both are within their bounds (on the slope's scale range(y) / h) of the same exact fit
  # where the data are.
  inside <- unit$grid$x >= min(x) & unit$grid$x <= max(x)
  scale <- diff(range(y)) / 0.6
  expect_lte(max(abs(tiny$values[inside] * s - unit$values[inside])),
             (tiny$bound + unit$bound) * scale * (1 + 1e-6))
})

test_that("one-dimensional arrays and unnamed columns are ordinary data", {
  x <- hostile_x
  plain <- smooth_density(x, h = 0.5, gridsize = 21)
  expect_equal(smooth_density(array(x), h = 0.5, gridsize = 21)$values, plain$values)
  expect_equal(smooth_density(list(array(x)), h = 0.5, gridsize = 21)$values, plain$values)
  counts <- table(c(1, 1, 2, 3))
  expect_equal(smooth_density(counts, h = 0.5, gridsize = 21)$values,
               smooth_density(as.vector(counts), h = 0.5, gridsize = 21)$values)
  fit <- smooth_density(cbind(x, x^2), h = c(0.5, 2), gridsize = 11)
  expect_identical(names(fit$grid), c("x", "x2"))
})
