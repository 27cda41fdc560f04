# Corrected binning (nearest-node binning with a polynomial in each point's offsets) in one to
# three dimensions, against exact direct sums: every node's error, per bandwidth row in units
# of that row's kernel peak, must be within the configuration's own per-point bound, for any
# number of terms and refinement (not only those the chooser would take).

# A plan of corrected binning with N terms on the lattice refined `refine` times, and the
# bound corrected_eps() gives it.
corrected_plan <- function(x, h, M, range, N, refine = 1L, y = NULL, w = NULL) {
  info <- data_summary(input_points(x), y, w, need_scale = FALSE)
  plan <- make_plan(info, y_given = !is.null(y), h = h, gridsize = M, range = range,
                    method = "binning", tol = NULL)
  layout <- lattice_layout(plan, rep(refine, plan$d))
  for (name in names(layout)) plan[[name]] <- layout[[name]]
  plan$method <- "corrected"
  plan$order <- N
  plan$eps <- corrected_eps(method_search(plan, info, 0), layout, N)
  plan
}

# Adversarial data: points on half spacings (t = +-1/2, where the interpolant is extrapolated
# least well), tight clusters, ties, points beyond the kernel's reach of the grid, weights of
# very different sizes, two bandwidth rows, a bandwidth near the spacing.
corrected_cases <- function() {
  set.seed(31)
  half <- (0:19 + 0.5) * 0.1
  list(
    list(name = "1-D half spacings", x = half, h = 0.06, M = 21, range = c(0, 2)),
    list(name = "1-D cluster, far points, weights, two rows",
         x = c(0.3 + rnorm(60, sd = 1e-3), rnorm(40), 30, -25), w = c(rexp(100), 1e3, 2),
         h = rbind(0.2, 0.07), M = 61, range = c(-3, 3)),
    list(name = "2-D half spacings, two rows", x = cbind(half, rev(half)),
         h = rbind(c(0.1, 0.15), c(0.3, 0.2)), M = 21, range = cbind(c(0, 2), c(0, 2))),
    list(name = "2-D ties and a far point", x = rbind(cbind(rep(c(0, 1), 30),
                                                            rep(c(2, 2, 3), 20)), c(50, 2)),
         w = c(rexp(60), 4), h = c(0.3, 0.2), M = c(21, 25), range = cbind(c(-1, 2), c(1, 4))),
    list(name = "3-D cluster beside heavy tails", x = rbind(matrix(rnorm(150, sd = 0.05), ncol = 3),
                                                          matrix(rt(60, df = 2), ncol = 3)),
         h = c(0.3, 0.25, 0.35), M = 11, range = rbind(rep(-2, 3), rep(2, 3))),
    list(name = "3-D weights, two rows", x = matrix(runif(90), ncol = 3), w = runif(30, 0, 5),
         h = rbind(c(0.1, 0.15, 0.12), c(0.2, 0.25, 0.3)), M = 9,
         range = rbind(rep(0, 3), rep(1, 3))))
}

test_that("corrected binning stays within its bound in 1 to 3 dimensions", {
  for (case in corrected_cases()) {
    d <- NCOL(case$x)
    h <- matrix(case$h, ncol = d)
    w <- if (is.null(case$w)) rep(1, NROW(case$x)) else case$w
    # N^d power grids: in 3-D up to 5 terms (125 grids) keep the test quick.
    configurations <- rbind(expand.grid(N = if (d < 3L) 2:8 else 2:5, refine = 1L),
                            data.frame(N = if (d < 3L) c(3L, 5L) else 3L, refine = 2L))
    for (i in seq_len(nrow(configurations))) {
      N <- configurations$N[i]
      refine <- configurations$refine[i]
      plan <- corrected_plan(case$x, case$h, case$M, case$range, N, refine, w = case$w)
      acc <- grid_data(plan, case$x, NULL, case$w)
      conv <- convolve_corrected(plan, acc)
      grid <- lapply(seq_len(d), function(j)
        plan$range[1, j] + (seq_len(plan$M[j]) - 1) * plan$delta[j])
      want <- matrix(direct_kernel_sums(case$x, grid, h, w = w), ncol = nrow(h))
      got <- matrix(conv, ncol = nrow(h)) / sum(w)
      info <- sprintf("%s, N = %d, refine %d", case$name, N, refine)
      expect_identical(dim(conv), c(plan$M, nrow(h), 1L, 1L), label = info)
      for (b in seq_len(nrow(h))) {
        err <- max(abs(got[, b] - want[, b])) / kernel_peak(h[b, ])
        expect_lte(err, plan$eps, label = sprintf("%s, row %d", info, b))
      }
    }
  }
})

test_that("the response column is binned with its weights, centred, in 2-D and 3-D", {
  # Both columns against their direct sums: a swapped or uncentred column is off by far more
  # than the bound.
  set.seed(32)
  for (d in 2:3) {
    x <- matrix(rnorm(80 * d), ncol = d)
    y <- 100 + rexp(80)
    w <- runif(80, 0.5, 2)
    h <- c(0.4, 0.5, 0.45)[seq_len(d)]
    plan <- corrected_plan(x, h, 9, rbind(rep(-2, d), rep(2, d)), 4L, y = y, w = w)
    conv <- convolve_corrected(plan, grid_data(plan, x, y, w))
    grid <- lapply(seq_len(d), function(j) plan$range[1, j] + (0:8) * plan$delta[j])
    nodes <- as.matrix(expand.grid(grid))
    k <- sapply(seq_len(nrow(x)), function(i)
      apply(dnorm(t(t(nodes) - x[i, ]) / rep(h, each = nrow(nodes))), 1, prod) / prod(h))
    centred <- y - plan$centre
    conv <- matrix(conv, ncol = 2L)
    expect_lte(max(abs(conv[, 1] - as.vector(k %*% (w * centred)))),
               plan$eps * kernel_peak(h) * sum(w * abs(centred)))
    expect_lte(max(abs(conv[, 2] - as.vector(k %*% w))),
               plan$eps * kernel_peak(h) * sum(w))
  }
})

test_that("full bandwidth matrices and local polynomial fits beyond 1-D are not offered", {
  set.seed(34)
  x <- matrix(rnorm(400), ncol = 2)
  info <- data_summary(input_points(x), NULL, NULL, need_scale = FALSE)
  full <- make_plan(info, H = matrix(c(0.1, 0.02, 0.02, 0.1), 2), gridsize = 31,
                    method = "binning", tol = NULL)
  expect_false(corrected_applies(full))
  expect_length(corrected_candidates(method_search(full, info, 1e-6), Inf), 0L)
  y <- rnorm(200)
  info_y <- data_summary(input_points(x), y, NULL, need_scale = FALSE)
  linear <- make_plan(info_y, y_given = TRUE, h = c(0.3, 0.3), gridsize = 31,
                      method = "binning", tol = NULL, degree = 1L, deriv = c(0L, 0L))
  expect_false(corrected_applies(linear))
  fit <- smooth_regression(x, y, h = c(0.3, 0.3), gridsize = 31, degree = 1)
  expect_false(identical(fit$method, "corrected"))
})

test_that("corrected binning gives identical results for 1, 2 and 8 threads", {
  # Enough points for the engine to split them into parts; the transforms run threaded too.
  set.seed(35)
  cases <- list(list(x = rnorm(2e5), h = 0.02, M = 401, N = 6L),
                list(x = matrix(rnorm(2e5), ncol = 2), h = c(0.15, 0.15), M = 51, N = 5L),
                list(x = matrix(rnorm(1.5e5), ncol = 3), h = rep(0.6, 3), M = 15, N = 3L))
  for (case in cases) {
    d <- NCOL(case$x)
    w <- runif(NROW(case$x))
    plan <- corrected_plan(case$x, case$h, case$M, rbind(rep(-5, d), rep(5, d)), case$N, w = w)
    fits <- lapply(c(1L, 2L, 8L), function(threads) engine_with_threads(threads, function()
      convolve_corrected(plan, grid_data(plan, case$x, NULL, w))))
    expect_identical(fits[[2]], fits[[1]])
    expect_identical(fits[[3]], fits[[1]])
  }
})

test_that("the spectra of chunks add up to those of all points in 2-D and 3-D", {
  set.seed(36)
  for (d in 2:3) {
    x <- rbind(matrix(rnorm(600 * d), ncol = d), rep(40, d))
    y <- rexp(601)
    w <- runif(601)
    plan <- corrected_plan(x, rep(0.4, d), 11, rbind(rep(-3, d), rep(3, d)), 3L, y = y, w = w)
    parts <- list(1:250, 251:601)
    pieces <- lapply(parts, function(i) grid_data(plan, x[i, , drop = FALSE], y[i], w[i]))
    whole <- grid_data(plan, x, y, w)
    expect_equal(as.vector(pieces[[1]]) + as.vector(pieces[[2]]), as.vector(whole),
                 tolerance = 1e-12)
    expect_identical(attr(whole, "dropped"), 1L)
  }
})
