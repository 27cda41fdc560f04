# Bandwidth selectors. The criteria are computed from exact Fourier coefficients, so they must
# agree with direct O(n^2) sums within the transform's error bound (bw_spectral_bound); selected
# bandwidths are compared with the minimisers / roots of the direct criteria (refined to
# 1e-8), so 1e-3 relative leaves room only for the optimiser's stopping rule. Peers use
# binning and their own stopping rules: 3%.

bw_mixture <- function(n, d, seed) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * d), n, d)
  if (d > 1) x[, 2] <- x[, 2] + 0.6 * x[, 1]
  k <- seq_len(round(0.3 * n))
  x[k, ] <- x[k, ] * 0.5 + 2.5
  if (d == 1) as.vector(x) else x
}

test_that("criterion sums from the spectrum equal direct pairwise sums (1 to 3 D)", {
  cases <- list(
    list(d = 1, sd = rbind(0.05, 0.3), r = list(0, 4, 6, 10)),
    list(d = 2, sd = rbind(c(0.2, 0.3), c(0.5, 0.4)), r = list(c(0, 0), c(2, 2), c(3, 1), c(0, 4))),
    list(d = 3, sd = rbind(c(0.3, 0.35, 0.4)), r = list(c(0, 0, 0), c(2, 0, 2), c(1, 1, 2))))
  for (case in cases) {
    x <- as.matrix(bw_mixture(150, case$d, 21))
    w <- rep(1 / nrow(x), nrow(x))
    ctx <- kavsmooth:::bw_spectrum_cache(x, w)
    for (r in case$r) {
      ours <- kavsmooth:::bw_functional(ctx, case$sd, as.integer(r))
      want <- apply(case$sd, 1, function(s) bw_direct_functional(x, s, r))
      bound <- apply(case$sd, 1, bw_spectral_bound, r = r)
      expect_true(all(abs(ours - want) <= bound),
                  info = paste(case$d, paste(r, collapse = ""), max(abs(ours - want) / bound)))
    }
    if (case$d > 1) {
      S <- diag(case$sd[1, ]^2)
      S[1, 2] <- S[2, 1] <- 0.5 * prod(case$sd[1, 1:2])
      # The full covariance's spectrum is bounded by that of the diagonal of its smallest
      # eigenvalue.
      smin <- sqrt(min(eigen(S, only.values = TRUE)$values))
      expect_lte(abs(kavsmooth:::bw_functional_full(ctx, S) - bw_direct_functional_full(x, S)),
                 bw_spectral_bound(rep(smin, case$d)))
    }
  }
})

test_that("weighted spectra, whole, halved or in blocks, give the direct sums", {
  # Integer weights are replicated points, so the direct sums over the replicated data are
  # exact references. A spectrum is transformed whole when its grid is small beside the
  # points, and otherwise from half the frequencies of the last axis, mirrored through all
  # axes for the rest; mixed odd derivatives and a full covariance are sensitive to any axis
  # mirrored wrongly. A cell budget a few times below the grid forces a few blocks instead.
  cases <- list(
    list(d = 1, n = 90, sd = 0.25, r = 4L, path = "whole"),
    list(d = 1, n = 90, sd = 0.05, r = 4L, path = "halved"),
    list(d = 2, n = 800, sd = c(3, 3), r = c(3L, 1L), path = "whole"),
    list(d = 2, n = 90, sd = c(0.2, 0.3), r = c(3L, 1L), path = "halved"),
    list(d = 3, n = 90, sd = c(0.3, 0.35, 0.4), r = c(1L, 1L, 2L), path = "halved"),
    list(d = 1, n = 90, sd = 0.25, r = 4L, path = "blocks", cells = 60),
    list(d = 2, n = 90, sd = c(0.2, 0.3), r = c(3L, 1L), path = "blocks", cells = 4000),
    list(d = 3, n = 90, sd = c(0.3, 0.35, 0.4), r = c(1L, 1L, 2L), path = "blocks",
         cells = 2e5))
  for (case in cases) {
    d <- case$d
    x <- as.matrix(bw_mixture(case$n, d, 31))
    counts <- rep_len(1:3, nrow(x))
    old <- options(kavsmooth.bandwidth_max_cells = case$cells)
    ctx <- kavsmooth:::bw_spectrum_cache(x, counts / sum(counts))
    ours <- kavsmooth:::bw_functional(ctx, case$sd, case$r)
    full <- if (d > 1) {
      S <- diag(case$sd^2)
      S[1, 2] <- S[2, 1] <- 0.4 * prod(case$sd[1:2])
      kavsmooth:::bw_functional_full(ctx, S)
    }
    options(old)
    replicated <- x[rep(seq_len(nrow(x)), counts), , drop = FALSE]
    info <- paste(d, "D", case$path)
    expect_lte(abs(ours - bw_direct_functional(replicated, case$sd, case$r)),
               bw_spectral_bound(case$sd, case$r), label = info)
    if (d > 1) {
      smin <- sqrt(min(eigen(S, only.values = TRUE)$values))
      expect_lte(abs(full - bw_direct_functional_full(replicated, S)),
                 bw_spectral_bound(rep(smin, d)), label = info)
    }
  }
})

test_that("product grids of per-axis bandwidths give the sum at every combination", {
  # Unequal grid lengths per axis expose any mix-up of axes in the contractions.
  grids <- list(list(c(0.1, 0.2, 0.4)),
                list(c(0.2, 0.3), c(0.25, 0.4, 0.6)),
                list(c(0.3, 0.5), c(0.35, 0.45, 0.7), c(0.4, 0.5, 0.6, 0.9)))
  for (sds in grids) {
    d <- length(sds)
    x <- as.matrix(bw_mixture(150, d, 24))
    ctx <- kavsmooth:::bw_spectrum_cache(x, rep(1 / nrow(x), nrow(x)))
    spectrum <- kavsmooth:::bw_cached_spectrum(ctx, vapply(sds, min, 0), vapply(sds, max, 0))
    rows <- as.matrix(expand.grid(sds))
    want <- apply(rows, 1, function(s) bw_direct_functional(x, s))
    bound <- apply(rows, 1, bw_spectral_bound)
    ours <- kavsmooth:::bw_sum_diag_grid(spectrum, sds)
    expect_equal(dim(ours), lengths(sds))
    expect_true(all(abs(as.vector(ours) - want) <= bound),
                info = paste(d, "D", max(abs(as.vector(ours) - want) / bound)))
  }
})

test_that("per-axis refinement finds interior minima and reports the bounds it stops at", {
  # A smooth bowl in log h on the product grid, minimum at `at`; bounds [-2, 1] per axis.
  bowl <- function(at) function(hs) {
    parts <- lapply(seq_along(hs), function(j) (log(hs[[j]]) - at[j])^2)
    array(Reduce(function(a, b) outer(a, b, `+`), parts), lengths(hs))
  }
  cases <- list(
    list(at = c(-0.3, 0.2), low = c(FALSE, FALSE), high = c(FALSE, FALSE)),
    list(at = c(-0.3, 0.2, -1.1), low = c(FALSE, FALSE, FALSE), high = c(FALSE, FALSE, FALSE)),
    list(at = c(-3, 0.5), low = c(TRUE, FALSE), high = c(FALSE, FALSE)),
    list(at = c(0, 4, -0.5), low = c(FALSE, FALSE, FALSE), high = c(FALSE, TRUE, FALSE)))
  for (case in cases) {
    d <- length(case$at)
    z <- kavsmooth:::bw_zoom_diag(bowl(case$at), rep(0.4, d), rep(-2, d), rep(1, d), 0.05)
    want <- pmin(pmax(case$at, -2), 1)
    expect_equal(log(z$h), want, tolerance = 1e-6, info = paste(case$at, collapse = " "))
    expect_identical(z$low, case$low)
    expect_identical(z$high, case$high)
  }
})

test_that("the product-grid search extends past the edge its minimum is on, or warns", {
  # A bowl in log h on the product grid, minimum at `at`; the search starts on [0.5, 2] per
  # axis (href = 1) and extends while the minimum is on an edge: twofold, then 1.5-fold (the
  # last step rounded up to whole grid steps), at most six times, to the ranges below.
  # `fails_below` makes the criterion fail for bandwidths under that value.
  bowl <- function(at, fails_below = 0) function(hs) {
    if (min(unlist(hs)) < fails_below) stop("too narrow")
    parts <- lapply(seq_along(hs), function(j) (log(hs[[j]]) - at[j])^2)
    array(Reduce(function(a, b) outer(a, b, `+`), parts), lengths(hs))
  }
  step <- log(2) / 14
  cases <- list(
    list(at = c(-0.2, 0.3), range = c(0.5, 2)),
    list(at = c(-1.6, 0.1), range = c(0.25 / exp(9 * step), 2)),
    list(at = c(0.2, -0.4, 1.2), range = c(0.5, 4)),
    list(at = c(-6, 0), range = c(0.25 / exp(45 * step), 2), warning = "lower end .* axis 1"),
    list(at = c(0, 6), range = c(0.5, 4 * exp(45 * step)), warning = "upper end .* axis 2"),
    list(at = c(-6, 0), range = c(0.25 / exp(45 * step), 2), ties = TRUE,
         warning = "tied values"),
    list(at = c(-1.6, 0.1), range = c(0.25, 2), fails_below = 0.2, warning = "lower end"))
  for (case in cases) {
    d <- length(case$at)
    info <- paste(case$at, collapse = " ")
    said <- character()
    s <- withCallingHandlers(kavsmooth:::bw_search_product(
      bowl(case$at, if (is.null(case$fails_below)) 0 else case$fails_below), rep(1, d),
      c(0.5, 2), step, ties = function() isTRUE(case$ties)),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    if (is.null(case$warning)) expect_length(said, 0) else
      expect_match(said, case$warning, all = TRUE, info = info)
    expect_equal(range(s$grid), case$range, tolerance = 1e-8, info = info)
    expect_identical(s$at_edge, !is.null(case$warning), info = info)
    # The best grid point: within half a step of the minimum, or the grid's end.
    want <- pmin(pmax(case$at, log(min(s$grid))), log(max(s$grid)))
    expect_true(all(abs(log(s$h) - want) <= step / 2 + 1e-12), info = info)
    # The scores along the ray are the product grid's diagonal.
    expect_equal(s$scores, rowSums(outer(log(s$grid), case$at, `-`)^2), info = info)
  }
})

test_that("one-dimensional selectors hit the minimiser or root of the direct criterion", {
  x <- bw_mixture(300, 1, 22)
  cases <- list(
    list(method = "plugin", exact = function(h) bw_direct_plugin_1d(x)),
    list(method = "ste", exact = function(h) bw_direct_ste_1d(x)),
    list(method = "ucv", exact = function(h) exp(stats::optimize(function(lh)
      bw_direct_lscv(matrix(x), matrix(exp(2 * lh))), log(h) + c(-0.4, 0.4), tol = 1e-10)$minimum)),
    list(method = "scv", exact = function(h) bw_direct_scv_1d(x, h * c(0.6, 1.6))))
  for (case in cases) {
    h <- unname(smooth_bandwidth(x, method = case$method)$h[1, 1])
    expect_equal(h, case$exact(h), tolerance = 1e-3, info = case$method)
  }
})

test_that("multivariate cross-validation selectors minimise the direct criteria", {
  cases <- list(
    list(d = 2, n = 200, method = "ucv", full = FALSE),
    list(d = 2, n = 150, method = "ucv", full = TRUE),
    list(d = 3, n = 80, method = "ucv", full = FALSE, normal = TRUE),
    # Exponential margins put the UCV minimum below half the normal reference on both axes,
    # beyond the first grid searched.
    list(d = 2, n = 200, method = "ucv", full = FALSE, skewed = TRUE),
    list(d = 2, n = 200, method = "scv", full = FALSE))
  for (case in cases) {
    x <- bw_mixture(case$n, case$d, 23)
    if (isTRUE(case$normal)) {
      set.seed(1)
      x <- matrix(stats::rnorm(case$n * case$d), case$n, case$d)
      x[, 2] <- x[, 2] + 0.5 * x[, 1]
    }
    if (isTRUE(case$skewed)) {
      set.seed(3)
      x <- matrix(stats::rexp(case$n * case$d), case$n, case$d)
      x[, 2] <- x[, 2] + 0.5 * x[, 1]
    }
    fit <- smooth_bandwidth(x, method = case$method, full = case$full)
    H <- unname(if (case$full) fit$H else diag(fit$h[1, ]^2, case$d))
    crit <- if (case$method == "ucv") function(H) bw_direct_lscv(x, H) else {
      # The pilot comes from the selector (its inputs are checked above); SCV is minimised
      # on the data scaled to unit variances, where the pilot is g^2 I.
      w <- rep(1 / nrow(x), nrow(x))
      pre <- kavsmooth:::bw_standardise(x, w, sphere = FALSE)
      g <- kavsmooth:::bw_scv_pilot_multi(list(x = pre$x, w = w, d = case$d,
                                             n_eff = nrow(x), sw2 = 1 / nrow(x)),
                                        pre, kavsmooth:::bw_spectrum_cache(pre$x, w))
      A <- solve(pre$S12)
      function(H) bw_direct_scv(pre$x, A %*% H %*% A, diag(g^2, case$d))
    }
    if (case$full) {
      lower <- lower.tri(H, diag = TRUE)
      unpack <- function(p) { L <- matrix(0, case$d, case$d); L[lower] <- p; L %*% t(L) }
      best <- stats::optim(t(chol(H))[lower], function(p) crit(unpack(p)),
                           control = list(reltol = 1e-12, maxit = 3000))
      exact <- unpack(best$par)
    } else {
      best <- stats::optim(log(diag(H)) / 2, function(p) crit(diag(exp(2 * p), case$d)),
                           control = list(reltol = 1e-12, maxit = 3000))
      exact <- diag(exp(2 * best$par), case$d)
    }
    info <- paste(case$method, case$d, case$full)
    # Bandwidths (square roots of the diagonal) and the correlation of the kernel.
    expect_equal(sqrt(diag(H)), sqrt(diag(exact)), tolerance = 1e-3, info = info)
    if (case$full) expect_equal(cov2cor(H)[1, 2], cov2cor(exact)[1, 2], tolerance = 1e-3,
                                info = info)
    expect_lte(crit(H), crit(exact) + 1e-9 * abs(crit(exact)))
  }
})

test_that("multivariate plug-in: pilots as ks derives them, AMISE minimiser in closed form", {
  skip_if_not_installed("ks")
  x <- bw_mixture(300, 2, 24)
  n <- nrow(x)
  w <- rep(1 / n, n)
  pre <- kavsmooth:::bw_standardise(x, w, sphere = FALSE)
  S <- stats::var(pre$x)
  # Normal-scale stage.
  expect_equal(kavsmooth:::bw_samse_pilot(S, n, 6L), ks:::gsamse(S, n, 6), tolerance = 1e-12)
  # Second stage: ks picks the order-6 estimates by their position in the list of distinct
  # multi-indices out of the full vectorised array; given the same numbers the rule agrees.
  ctx <- kavsmooth:::bw_spectrum_cache(pre$x, w)
  g6 <- ks:::gsamse(S, n, 6)
  p6 <- ks:::kfe(x = pre$x, G = g6^2 * diag(2), deriv.order = 6, deriv.vec = TRUE,
                 binned = FALSE, add.index = FALSE)
  idx6 <- kavsmooth:::bw_multi_indices(2L, 6L)
  by_position <- function(r) p6[which(apply(idx6, 1, function(q) all(q == r)))]
  expect_equal(kavsmooth:::bw_samse_pilot(S, n, 4L, by_position),
               ks:::gsamse(S, n, modr = 4, nstage = 2, psihat = p6), tolerance = 1e-8)
  # Diagonal AMISE minimiser in two dimensions has a closed form in psi_40, psi_22, psi_04.
  psi4 <- kavsmooth:::bw_plugin_psi4(ctx, stats::var(pre$x), n)
  p40 <- psi4(c(4L, 0L)); p22 <- psi4(c(2L, 2L)); p04 <- psi4(c(0L, 4L))
  h1 <- (p04^(3 / 4) / (4 * pi) / (p40^(3 / 4) * (sqrt(p40 * p04) + p22) * n))^(1 / 6)
  h2 <- (p40 / p04)^(1 / 4) * h1
  fit <- smooth_bandwidth(x, method = "plugin")
  expect_equal(fit$h[1, ], c(h1, h2) * sqrt(diag(S <- stats::var(x))), tolerance = 1e-4,
               ignore_attr = TRUE)
  # Full matrix: the sphered plug-in of ks (unbinned, same pilot path up to its indexing).
  expect_equal(smooth_bandwidth(x, method = "plugin", full = TRUE)$H,
               ks::Hpi(x, binned = FALSE), tolerance = 0.03, ignore_attr = TRUE)
})

test_that("density selectors agree with the peers within 3%", {
  skip_if_not_installed("ks")
  skip_if_not_installed("KernSmooth")
  x1 <- bw_mixture(3000, 1, 25)
  skewed <- stats::rexp(2000)
  x2 <- bw_mixture(400, 2, 26)
  cases <- list(
    list(x = x1, method = "plugin", peer = function(x) stats::bw.SJ(x, method = "dpi")),
    list(x = x1, method = "plugin", peer = function(x) KernSmooth::dpik(x, gridsize = 4001)),
    list(x = skewed, method = "plugin", peer = function(x) KernSmooth::dpik(x, gridsize = 4001)),
    list(x = x1, method = "ste", peer = function(x) stats::bw.SJ(x)),
    list(x = skewed, method = "ste", peer = function(x) stats::bw.SJ(x)),
    list(x = x1, method = "ucv", peer = function(x) stats::bw.ucv(x, nb = 10000)),
    list(x = x1, method = "scv", peer = function(x) ks::hscv(x)),
    list(x = x2, method = "ucv", peer = function(x) sqrt(diag(ks::Hlscv.diag(x)))),
    list(x = x2, method = "scv", peer = function(x) sqrt(diag(ks::Hscv.diag(x)))),
    list(x = x2, method = "scv", full = TRUE, peer = function(x) ks::Hscv(x)),
    list(x = x2, method = "ucv", full = TRUE, peer = function(x) ks::Hlscv(x)))
  for (case in cases) {
    full <- isTRUE(case$full)
    fit <- smooth_bandwidth(case$x, method = case$method, full = full)
    ours <- if (full) fit$H else fit$h[1, ]
    expect_equal(ours, case$peer(case$x), tolerance = 0.03, ignore_attr = TRUE,
                 info = paste(case$method, NCOL(case$x), full))
  }
})

test_that("regression cross-validation minimises the direct leave-one-out error", {
  set.seed(27)
  n <- 200
  x <- stats::runif(n)
  y <- sin(6 * x) + stats::rnorm(n, sd = 0.3)
  for (degree in 0:1) {
    h <- unname(smooth_bandwidth(x, y, method = "cv", degree = degree)$h[1, 1])
    exact <- exp(stats::optimize(function(lh) bw_direct_loo(x, y, exp(lh), degree),
                                 log(h) + c(-0.3, 0.3), tol = 1e-9)$minimum)
    expect_equal(h, exact, tolerance = 1e-3, info = paste("degree", degree))
  }
  # Candidates are scored with the same criterion.
  cand <- c(0.02, 0.05, 0.1)
  fit <- smooth_bandwidth(x, y, method = "cv", degree = 1, candidates = cand)
  want <- vapply(cand, function(h) bw_direct_loo(x, y, h, 1), numeric(1))
  expect_equal(fit$scores, want, tolerance = 1e-4)
})

test_that("regression plug-in agrees with dpill", {
  skip_if_not_installed("KernSmooth")
  set.seed(28)
  n <- 2000
  u <- stats::runif(n)
  z <- stats::rnorm(n)
  cases <- list(list(x = u, y = sin(2 * pi * u) + 0.3 * z),
                list(x = z, y = z^2 + 0.5 * stats::rnorm(n)),
                list(x = u, y = exp(2 * u) + 0.3 * stats::rt(n, 3)))
  for (case in cases) {
    ours <- unname(smooth_bandwidth(case$x, case$y, method = "plugin")$h[1, 1])
    expect_equal(ours, KernSmooth::dpill(case$x, case$y), tolerance = 0.03)
  }
  expect_error(smooth_bandwidth(u, sin(u), method = "plugin", weights = 1 + u), "weights")
  # The trimmed points set aside, nothing varies.
  expect_error(smooth_bandwidth(c(0, 1, rep(2, 196), 3, 4), u[1:200], method = "plugin"),
               "constant once 1%")
})

test_that("regression plug-in equals its steps done directly on the sorted points", {
  # The reference sorts, fits each block's quartic by lm, bins point by point and fits the
  # local polynomials by direct sums over all nodes. The block fits' normal equations have
  # condition about 1e4 (about 1e-12 relative), the kernel is cut at 8 h (weights below
  # 1.3e-14 of its peak), and h is a smooth power (1/5 to 1/9) of these pieces: 1e-9 leaves
  # a wide margin, while a point in the wrong block or a wrong bin is off by far more.
  set.seed(34)
  z <- stats::rnorm(3000)
  u <- stats::runif(20011)
  cases <- list(
    no_trim = list(x = u[1:50], y = sin(2 * pi * u[1:50]) + 0.3 * z[1:50]),
    few_points = list(x = u[1:150], y = sin(2 * pi * u[1:150]) + 0.3 * z[1:150]),
    tied = list(x = round(z, 1), y = round(z, 1)^2 + 0.5 * stats::rnorm(3000)),
    tied_integers = list(x = round(20 * u[1:3000]), y = sin(u[1:3000] * 7) + 0.3 * z),
    tied_trim = list(x = c(rep(0, 40), u[1:2920], rep(1, 40)), y = cos(4 * c(rep(0, 40),
                     u[1:2920], rep(1, 40))) + 0.2 * z),
    several_pieces = list(x = stats::qexp(u), y = exp(-stats::qexp(u)) +
                            0.1 * stats::rnorm(20011)))
  for (name in names(cases)) {
    case <- cases[[name]]
    ours <- unname(smooth_bandwidth(case$x, case$y, method = "plugin")$h[1, 1])
    expect_equal(ours, bw_direct_dpill(case$x, case$y), tolerance = 1e-9, info = name)
  }
})

test_that("linear binning equals the split of each point between its nodes", {
  # Ties, points exactly on nodes and the last point on the last node; points in any order;
  # more points than one piece of the pass holds (8192).
  set.seed(5)
  cases <- list(sort(stats::runif(500)), round(stats::runif(500), 2),
                c(0, 0.25, 0.25, 0.5, 0.6, 1, 1), c(1, 0.6, 0.25, 0, 1, 0.5, 0.25),
                stats::runif(300, 1e3, 1e3 + 1), stats::rexp(20000))
  for (x in cases) {
    y <- stats::rnorm(length(x))
    M <- if (length(x) < 10) 5L else 41L
    n <- length(x)
    ours <- kavsmooth:::bw_segment_sums(x, y, seq_len(n), 0, kavsmooth:::bw_blocks(n, 1L),
                                      min(x), max(x), min(x), max(x), M)$bins
    want <- bw_direct_linear_bins(x, y, M)
    # Each point's shares are split at its own position (rounding of about M epsilon);
    # the node sums add n of them.
    tol <- 4 * n * M * .Machine$double.eps * max(1, abs(y))
    expect_lte(max(abs(ours$count - want$count)), tol)
    expect_lte(max(abs(ours$ysum - want$ysum)), tol)
    expect_equal(sum(ours$count), n)
  }
})

test_that("blocked quartic fits equal least-squares fits per block", {
  # n = 203 leaves remainders for the last blocks; the curvature term is summed from each
  # block's fitted polynomial in the block's own [-1, 1] coordinate. The normal equations of
  # 1, u, ..., u^4 on [-1, 1] have condition about 1e4, so agreement with QR to 1e-8 leaves
  # three orders of magnitude; a wrong shift between segment and block is off by far more.
  # The sums are taken over the points grouped by segment in any order within a segment.
  set.seed(30)
  x <- sort(stats::rexp(203))
  y <- sin(3 * x) + 0.2 * stats::rnorm(203)
  blocks <- kavsmooth:::bw_blocks(203, 5L)
  within <- unlist(lapply(seq_along(blocks$starts), function(k)
    rev(blocks$starts[k]:blocks$ends[k])))
  for (grouped in list(seq_len(203), within)) {
    sums <- kavsmooth:::bw_segment_sums(x, y, grouped, 0, blocks, x[blocks$starts],
                                      x[blocks$ends], x[1], x[203], 401L)
    fits <- kavsmooth:::bw_block_quartics(sums$segments, blocks)
    for (N in 1:5) {
      direct <- bw_direct_block_quartics(x, y, N)
      expect_equal(fits[[N]]$rss, direct[1], tolerance = 1e-8, info = N)
      expect_equal(fits[[N]]$m2m4, direct[2], tolerance = 1e-8, info = N)
    }
    expect_equal(sums$syy, sum(y^2))
  }
})

test_that("the split by rank equals the ranks of a stable sort", {
  # Segments and order statistics from a histogram of x, with only the points of the cells
  # that hold a boundary sorted. Ties must fall on either side of a boundary as a stable
  # sort places them; heavy tails crowd most points into a few cells.
  set.seed(33)
  n <- 3000
  cases <- list(
    continuous = stats::runif(n),
    rounded = round(stats::rnorm(n), 1),
    few_values = sample(c(-1, 0, 2.5), n, replace = TRUE),
    tied_ends = c(rep(0, 40), stats::runif(n - 80), rep(1, 40)),
    heavy = stats::rt(n, df = 0.5),
    small = stats::runif(12),
    signed_zero = c(-0, 0, stats::runif(n - 2) - 0.5),
    range_overflows = c(-1.5e308, stats::runif(n - 2), 1.5e308))
  for (name in names(cases)) {
    x <- cases[[name]]
    n <- length(x)
    rank <- integer(n)
    rank[order(x, method = "radix")] <- seq_len(n)
    first <- c(floor(0.01 * n) + 1, round(n * c(0.3, 0.5, 0.51)), n - floor(0.01 * n) + 1)
    at <- sort(unique(c(first[first <= n], first[-1] - 1)))
    split <- kavsmooth:::bw_split_by_rank(x, first, at, range(x))
    expect_identical(split$segment, findInterval(rank, first), info = name)
    expect_identical(split$value, sort(x)[at], info = name)
  }
})

test_that("candidate scores, weights, determinism and the returned object", {
  x <- bw_mixture(250, 1, 29)
  cand <- c(0.1, 0.2, 0.3)
  fit <- smooth_bandwidth(x, method = "ucv", candidates = cand)
  want <- vapply(cand, function(h) bw_direct_lscv(matrix(x), matrix(h^2)), numeric(1))
  # UCV = sum at sqrt(2) h - 2 / (1 - sum w^2) (sum at h - self term).
  expect_true(all(abs(fit$scores - want) <= vapply(cand, function(h)
    bw_spectral_bound(sqrt(2) * h) + 2 / (1 - 1 / 250) * bw_spectral_bound(h), numeric(1))))
  expect_identical(dim(fit$candidates), c(3L, 1L))
  expect_s3_class(fit, "kavrino_bandwidth")
  expect_null(fit$H)
  expect_identical(smooth_bandwidth(x, method = "ucv")$h, smooth_bandwidth(x, method = "ucv")$h)
  # Equal weights change nothing; zero weights drop points.
  for (method in c("plugin", "ucv", "scv", "ste")) {
    base <- smooth_bandwidth(x, method = method)$h
    expect_equal(smooth_bandwidth(x, method = method, weights = rep(3, 250))$h, base,
                 tolerance = 1e-10, info = method)
    w <- rep(1, 250)
    w[1:40] <- 0
    expect_equal(smooth_bandwidth(x, method = method, weights = w)$h,
                 smooth_bandwidth(x[-(1:40)], method = method)$h, tolerance = 1e-6,
                 info = method)
  }
  x2 <- bw_mixture(200, 2, 30)
  full <- smooth_bandwidth(x2, method = "nrd", full = TRUE)
  expect_equal(full$H, (4 / (4 * 200))^(1 / 3) * stats::cov(x2), ignore_attr = TRUE)
  expect_null(full$h)
  nrd <- smooth_bandwidth(x2, method = "nrd")
  expect_equal(nrd$h[1, ], apply(x2, 2, function(v) min(sd(v), IQR(v) / 1.349)) *
                 (4 / (4 * 200))^(1 / 6), ignore_attr = TRUE)
  expect_output(print(fit), "ucv")
  expect_output(print(full), "H \\(covariance")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  expect_error(plot(nrd), "no criterion curve")
})

test_that("1 and 2 threads give the same bandwidth up to rounding", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  x <- bw_mixture(400, 2, 31)
  set_num_threads(1)
  one <- smooth_bandwidth(x, method = "ucv")$h
  set_num_threads(2)
  two <- smooth_bandwidth(x, method = "ucv")$h
  expect_equal(one, two, tolerance = 1e-8)
  # The regression plug-in bins in pieces that one thread takes whatever the count.
  set.seed(35)
  u <- stats::runif(20000)
  y <- sin(5 * u) + 0.2 * stats::rnorm(20000)
  set_num_threads(1)
  one <- smooth_bandwidth(u, y, method = "plugin")$h
  set_num_threads(2)
  expect_identical(smooth_bandwidth(u, y, method = "plugin")$h, one)
})

test_that("bad input gives clear errors or documented warnings", {
  cases <- list(
    list(call = quote(smooth_bandwidth(rep(1, 10), method = "plugin")), error = "constant"),
    list(call = quote(smooth_bandwidth(cbind(1:10, 3), method = "ucv")), error = "x\\[, 2\\] is constant"),
    list(call = quote(smooth_bandwidth(c(1, NA, 3), method = "ucv")), error = "non-finite"),
    list(call = quote(smooth_bandwidth(c(1, Inf, 3), method = "ucv")), error = "non-finite"),
    list(call = quote(smooth_bandwidth(1:2, c(1, 2), method = "cv")), error = "at least 3 points"),
    list(call = quote(smooth_bandwidth(c(1, 3), method = "ucv")), error = "at least 3 points"),
    list(call = quote(smooth_bandwidth(1:5, c(1, 2, NA, 4, 5), method = "cv")), error = "y contains"),
    list(call = quote(smooth_bandwidth(1:5, 1:4, method = "cv")), error = "y has 4 values"),
    list(call = quote(smooth_bandwidth(rnorm(20), method = "bcv")), error = "method must be one of"),
    list(call = quote(smooth_bandwidth(rnorm(20), 1:20, method = "ucv")), error = "\"cv\", \"plugin\""),
    list(call = quote(smooth_bandwidth(matrix(rnorm(40), 20), method = "ste")), error = "one-dimensional"),
    list(call = quote(smooth_bandwidth(rnorm(20), weights = -(1:20))), error = "non-negative"),
    list(call = quote(smooth_bandwidth(rnorm(20), weights = 1:3)), error = "weights has 3 values but x has 20 points"),
    list(call = quote(smooth_bandwidth(rnorm(20), candidates = c(0.1, -1))), error = "positive"),
    list(call = quote(smooth_bandwidth(matrix(rnorm(40), 20), candidates = 1:3)), error = "2 column"),
    list(call = quote(smooth_bandwidth(matrix(rnorm(80), 20))), error = "1 to 3 columns"),
    list(call = quote(smooth_bandwidth(rnorm(20), degree = 2)), error = "degree must be 0 or 1"),
    list(call = quote(smooth_bandwidth(rnorm(20), full = NA)), error = "full must be"))
  for (case in cases) expect_error(eval(case$call), case$error, info = deparse(case$call))
  # Tied data: least-squares cross-validation runs off toward zero and says why.
  set.seed(32)
  tied <- round(stats::rnorm(300), 1)
  expect_warning(smooth_bandwidth(tied, method = "ucv"), "tied values")
})
