# Local polynomial regression from kernel moment grids. References: the weighted least-squares
# fit at every node computed directly (QR per node), and KernSmooth::locpoly. Differences are
# held to bounds derived below from the grid spacing and the bandwidth, not to tuned figures.

# Matrix of the monomials u^p (one column per row of powers) at the rows of u.
monomials <- function(u, powers) {
  out <- matrix(1, nrow(u), nrow(powers))
  for (m in seq_len(nrow(powers))) for (j in seq_len(ncol(u)))
    if (powers[m, j] > 0) out[, m] <- out[, m] * u[, j]^powers[m, j]
  out
}

# Exact fit: at every node of `grid` (a list of node vectors, first axis fastest) the
# weighted least-squares polynomial in u = (x - g) / h, by QR. direct_coef() gives the
# coefficients (one row per node, NA where the design is rank-deficient), direct_locpoly()
# the estimate prod(deriv!) beta_deriv / h^deriv.
# With a full bandwidth matrix H the kernel is exp(-z' H^-1 z / 2) at z = x - g and
# u = z / sqrt(diag(H)).
direct_coef <- function(x, y, grid, h, degree, w = rep(1, NROW(x)), H = NULL) {
  x <- as.matrix(x)
  d <- ncol(x)
  powers <- locpoly_powers(d, degree)
  powers <- powers[seq_len(attr(powers, "coefficients")), , drop = FALSE]
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  if (!is.null(H)) h <- sqrt(diag(H))
  coef <- apply(nodes, 1, function(g) {
    z <- x - rep(g, each = nrow(x))
    u <- z / rep(h, each = nrow(x))
    quad <- if (is.null(H)) rowSums(u^2) else rowSums((z %*% solve(H)) * z)
    root <- sqrt(w * exp(-quad / 2))
    fit <- qr(root * monomials(u, powers), tol = 1e-10)
    if (fit$rank < nrow(powers)) return(rep(NA_real_, nrow(powers)))
    qr.coef(fit, root * y)
  })
  structure(t(matrix(coef, nrow(powers))), powers = powers)
}

direct_locpoly <- function(x, y, grid, h, degree, deriv = 0, w = rep(1, NROW(x)),
                           coef = direct_coef(x, y, grid, h, degree, w)) {
  deriv <- rep_len(deriv, length(h))
  target <- which(apply(attr(coef, "powers"), 1, function(p) all(p == deriv)))
  prod(factorial(deriv)) * coef[, target] / prod(h^deriv)
}

# The same estimate through the package's pieces: weights and weights * y binned to the
# nearest node of a periodic grid, kernel moment grids, FFT convolution, vectorised solve.
# h has one row per bandwidth vector; the result has extents (M..., nrow(h)).
grid_locpoly <- function(x, y, h, range, M, degree, deriv = 0, w = rep(1, NROW(x)),
                         threshold = locpoly_threshold, moment_error = NULL) {
  x <- as.matrix(x)
  d <- ncol(x)
  h <- matrix(h, ncol = d)
  B <- nrow(h)
  delta <- (range[2, ] - range[1, ]) / (M - 1)
  # 12 bandwidths of padding: the moment kernels |u|^6 dnorm(u) are below 1e-25 there, so
  # the periodic images are invisible.
  P <- as.integer(nextn(M + ceiling(12 * apply(h, 2, max) / delta) + 1, c(2, 3, 5, 7)))
  knot <- (x - rep(range[1, ], each = nrow(x))) * rep(2 * pi / (P * delta), each = nrow(x))
  fft_batch <- function(z, count) switch(d,
    kavrino::fft2d_batch(z, nrow = P, ncol = 1L, n_batch = count),
    kavrino::fft2d_batch(z, nrow = P[1], ncol = P[2], n_batch = count),
    kavrino::fft3d_batch(z, nrow = P[1], ncol = P[2], ndepth = P[3], n_batch = count))
  y_ft <- fft_batch(kavrino::nufft_binning(knot, cbind(w, w * y), P), 2L)
  cells_P <- prod(P)
  offsets <- numeric(cells_P * d)
  for (j in seq_len(d)) {
    m <- seq_len(P[j]) - 1
    o <- (m - P[j] * round(m / P[j])) * delta[j]
    inner <- prod(P[seq_len(j - 1L)])
    offsets[(j - 1) * cells_P + seq_len(cells_P)] <- rep(rep(o, each = inner),
                                                         length.out = cells_P)
  }
  dim(offsets) <- c(P, d)
  kernel <- kavrino::gaussian_kernel_grid(offsets, h)
  powers <- locpoly_powers(d, degree)
  nS <- nrow(powers)
  q <- attr(powers, "coefficients")
  kdf <- fft_batch(locpoly_kernel_moments(kernel, offsets, powers, scale = h), B * nS)
  conv <- Re(kavrino::conv_nd_full(kdf, y_ft, P, rbind(rep(1L, d), as.integer(M)),
                                  real_only = TRUE, n_kdf = B * nS, n_yft = 2L))
  cells <- prod(M)
  S <- array(conv[seq_len(cells * B * nS)], c(M, B, nS))
  T <- array(conv[cells * B * nS + seq_len(cells * B * q)], c(M, B, q))
  locpoly_solve(S, T, d, degree, deriv, threshold, scale = h, with_reliability = TRUE,
                moment_error = moment_error)
}

# The estimate through the smoothing pipeline (summary, plan, gridding, finish).
pipeline_locpoly <- function(x, y, h, range, M, degree, deriv = 0, method = "binning",
                             H = NULL) {
  data <- input_points(x)
  run_smooth(data, y, NULL, if (is.null(H)) h, H, M, range, method, NULL, degree, deriv)
}

# Rounding bound for grid estimates from exact (on-node) data. Each FFT pass is relatively
# accurate to 5 eps log2(size), and there are three passes; the moment kernels sum to at most
# E|Z|^6 = 15 times the plain kernel. That perturbs the normalised local system by
# gamma = 15 * 15 eps log2(prod(P)) * max S_0 / S_0 relative to its order-one entries, and the
# solve multiplies that by at most 1 / rcond, so per node
#   |error| <= gamma (max|y| + sum_b |beta_b|) / reliability * prod(deriv!) / prod(h^deriv).
rounding_bound <- function(coef, y, reliability, P, deriv, h) {
  gamma <- 225 * .Machine$double.eps * log2(prod(P))
  gamma * (max(abs(y)) + rowSums(abs(coef))) / reliability *
    prod(factorial(deriv)) / prod(h^rep_len(deriv, length(h)))
}

# Bound on |estimate - exact| at the nodes g of a 1-D grid for a method that perturbs each
# point's kernel terms: nearest-node binning ("nearest") or KernSmooth::locpoly's linear
# binning with its kernel cut at 4 bandwidths ("kernsmooth"); delta is the grid spacing.
# `coef` holds the method's coefficients beta~ in u = (x - g) / h (columns b = 0..degree),
# p~(u) their polynomial. The method solves S~ beta~ = T~, so exactly
#   beta~ - beta = S^-1 rho,   rho_j = sum_i w_i (G_ij(method) - G_ij(u_i)),
#   G_ij(v) = (y_i - p~(v)) v^j dnorm(v),
# where G_ij(method) is G_ij at the point's node (nearest) or its linear interpolant between
# the two nodes around the point, with the nodes beyond the cut dropped (kernsmooth). Per
# point, with r the distance a point moves (delta / (2h), nearest) or the node spacing
# (delta / h, linear), the mean value and interpolation theorems give
#   nearest: |dG| <= r sup |G'|,        linear: |dG| <= r^2 / 8 sup |G''|,
#   cut (|u_i| beyond (L - 1) spacings, L = floor(4h / delta)): |dG| <= 2 sup |G|,
# with the sups over |v - u_i| <= r, expanded by the product rule into sups of |y_i - p~|,
# |p~'|, |p~''| (polynomials: |v| <= |u_i| + r) and of |(v^j dnorm(v))^(k)| (envelopes below).
locpoly_error_bound <- function(x, y, grid, h, degree, deriv, coef, method, delta,
                                w = rep(1, length(x))) {
  linear <- method == "kernsmooth"
  r <- if (linear) delta / h else delta / (2 * h)
  cut <- (floor(4 * h / delta) - 1) * delta / h
  b <- 0:degree
  vapply(seq_along(grid), function(node) {
    u <- (x - grid[node]) / h
    beta <- coef[node, ]
    S <- outer(b, b, function(i, j) colSums(w * dnorm(u) * outer(u, i + j, `^`)))
    inverse <- tryCatch(solve(S), error = function(e) NULL)
    if (is.null(inverse) || anyNA(beta)) return(NA_real_)
    top <- abs(u) + r
    p1 <- as.vector(outer(top, pmax(b - 1, 0), `^`) %*% (b * abs(beta)))
    p2 <- as.vector(outer(top, pmax(b - 2, 0), `^`) %*% (b * (b - 1) * abs(beta)))
    residual <- abs(y - as.vector(outer(u, b, `^`) %*% beta)) + r * p1
    rho <- vapply(b, function(j) {
      e <- if (linear) {
        binned <- r^2 / 8 * (residual * moment_envelope(u, j, r, 2L) +
                               2 * p1 * moment_envelope(u, j, r, 1L) +
                               p2 * moment_envelope(u, j, r, 0L))
        ifelse(abs(u) > cut, pmax(binned, 2 * residual * moment_envelope(u, j, r, 0L)), binned)
      } else {
        r * (residual * moment_envelope(u, j, r, 1L) + p1 * moment_envelope(u, j, r, 0L))
      }
      sum(w * e)
    }, numeric(1))
    factorial(deriv) * sum(abs(inverse[deriv + 1L, ]) * rho) / h^deriv
  }, numeric(1))
}

# Envelopes of |f_j^(k)(v)| over |v - u| <= reach for f_j(v) = v^j dnorm(v), k = 0, 1, 2:
# f_j' = (j v^(j-1) - v^(j+1)) dnorm, f_j'' = (j(j-1) v^(j-2) - (2j+1) v^j + v^(j+2)) dnorm;
# the polynomial part with absolute coefficients grows with |v| and dnorm falls.
moment_envelope <- function(u, j, reach, order) {
  top <- abs(u) + reach
  poly <- switch(order + 1L,
    top^j,
    (if (j > 0) j * top^(j - 1) else 0) + top^(j + 1),
    (if (j > 1) j * (j - 1) * top^(j - 2) else 0) + (2 * j + 1) * top^j + top^(j + 2))
  poly * dnorm(pmax(0, abs(u) - reach))
}

# Exact moments at the nodes in the layout the grid path produces: (nodes, 1, moments).
direct_moments <- function(x, y, grid, h, degree, w = rep(1, NROW(x)), H = NULL) {
  x <- as.matrix(x)
  d <- ncol(x)
  powers <- locpoly_powers(d, degree)
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  S <- matrix(0, nrow(nodes), nrow(powers))
  T <- matrix(0, nrow(nodes), attr(powers, "coefficients"))
  if (!is.null(H)) h <- sqrt(diag(H))
  for (i in seq_len(nrow(nodes))) {
    z <- x - rep(nodes[i, ], each = nrow(x))
    u <- z / rep(h, each = nrow(x))
    k <- w * exp(-(if (is.null(H)) rowSums(u^2) else rowSums((z %*% solve(H)) * z)) / 2)
    mono <- monomials(u, powers)
    S[i, ] <- colSums(k * mono)
    T[i, ] <- colSums(k * y * mono[, seq_len(ncol(T)), drop = FALSE])
  }
  list(S = array(S, c(nrow(nodes), 1L, ncol(S))), T = array(T, c(nrow(nodes), 1L, ncol(T))))
}

test_that("moment exponents: total degree up to 2 * degree, coefficients first", {
  cases <- list(
    list(d = 1, degree = 0, rows = 1, q = 1),
    list(d = 1, degree = 3, rows = 7, q = 4),
    list(d = 2, degree = 0, rows = 1, q = 1),
    list(d = 2, degree = 1, rows = 6, q = 3),
    list(d = 3, degree = 1, rows = 10, q = 4))
  for (case in cases) {
    powers <- locpoly_powers(case$d, case$degree)
    total <- rowSums(powers)
    expect_identical(dim(powers), as.integer(c(case$rows, case$d)))
    expect_identical(attr(powers, "coefficients"), as.integer(case$q))
    expect_false(is.unsorted(total))
    expect_true(all(total[seq_len(case$q)] <= case$degree))
    expect_true(all(total <= 2 * case$degree))
    expect_false(anyDuplicated(powers[, , drop = FALSE]) > 0)
  }
  # The wrap-around margin covers the highest moment kernel of each degree.
  for (degree in 0:3) {
    k <- 2 * degree
    margin <- locpoly_wrap_sd(degree)
    peak <- if (k) sqrt(k)^k * dnorm(sqrt(k)) else dnorm(0)
    expect_lt(margin^k * dnorm(margin), 1e-16 * peak)
  }
  expect_identical(locpoly_powers(2, 1)[, , drop = FALSE],
                   matrix(c(0L, 1L, 0L, 2L, 1L, 0L, 0L, 0L, 1L, 0L, 1L, 2L), 6))
})

test_that("the moment spectrum envelope bounds the transforms of u^k dnorm(u)", {
  t <- c(0, 0.5, 1.7, 3, 5.2, 7.85, 10)
  for (degree in 0:3) {
    transform <- vapply(0:(2 * degree), function(k) vapply(t, function(f) {
      re <- integrate(function(u) u^k * dnorm(u) * cos(f * u), -40, 40, rel.tol = 1e-12,
                      subdivisions = 2000L)$value
      im <- integrate(function(u) u^k * dnorm(u) * sin(f * u), -40, 40, rel.tol = 1e-12,
                      subdivisions = 2000L)$value
      sqrt(re^2 + im^2)
    }, numeric(1)), numeric(length(t)))
    want <- apply(matrix(transform, length(t)), 1, max)
    expect_equal(locpoly_spectrum(degree, t), want, tolerance = 1e-6)
  }
  expect_equal(locpoly_spectrum(0, 2), exp(-2))
})

test_that("kernel moments are the kernel times ((x - g) / scale)^a, offsets being g - x", {
  # Two bandwidth rows on a 4 x 3 grid of offsets; the monomial of row b uses its own scale.
  o1 <- c(-1.5, -0.5, 0.5, 1)
  o2 <- c(-2, 0, 3)
  offsets <- array(c(rep(o1, 3), rep(o2, each = 4)), c(4, 3, 2))
  h <- rbind(c(0.5, 2), c(1, 0.25))
  kernel <- kavrino::gaussian_kernel_grid(offsets, h)
  powers <- rbind(c(0L, 0L), c(1L, 0L), c(0L, 1L), c(2L, 1L))
  moments <- locpoly_kernel_moments(kernel, offsets, powers, scale = h)
  expect_identical(dim(moments), c(4L, 3L, 2L, 4L))
  for (b in 1:2) for (m in 1:4) {
    u1 <- -offsets[, , 1] / h[b, 1]
    u2 <- -offsets[, , 2] / h[b, 2]
    expect_equal(moments[, , b, m], kernel[, , b] * u1^powers[m, 1] * u2^powers[m, 2],
                 tolerance = 1e-15)
  }
  # Without scales: plain monomials of x - g.
  plain <- locpoly_kernel_moments(kernel[, , 1], offsets, powers[2, , drop = FALSE])
  expect_equal(as.vector(plain), as.vector(-kernel[, , 1] * offsets[, , 1]), tolerance = 1e-15)
})

test_that("the vectorised solve equals per-node least squares (degree x deriv x d)", {
  set.seed(1)
  cases <- list(
    list(d = 1, degree = 0, deriv = 0), list(d = 1, degree = 1, deriv = 0),
    list(d = 1, degree = 1, deriv = 1), list(d = 1, degree = 2, deriv = 0),
    list(d = 1, degree = 2, deriv = 2), list(d = 1, degree = 3, deriv = 1),
    list(d = 1, degree = 3, deriv = 3), list(d = 2, degree = 0, deriv = c(0, 0)),
    list(d = 2, degree = 1, deriv = c(0, 0)), list(d = 2, degree = 1, deriv = c(0, 1)),
    list(d = 3, degree = 1, deriv = c(0, 0, 0)), list(d = 3, degree = 1, deriv = c(1, 0, 0)))
  for (case in cases) {
    d <- case$d
    x <- matrix(runif(60 * d, -1, 1), ncol = d)
    y <- sin(2 * rowSums(x)) + x[, 1]^2
    w <- rexp(60)
    h <- c(0.4, 0.5, 0.6)[seq_len(d)]
    grid <- rep(list(seq(-1, 1, length.out = c(21, 7, 5)[d])), d)
    m <- direct_moments(x, y, grid, h, case$degree, w)
    got <- locpoly_solve(m$S, m$T, d, case$degree, case$deriv, scale = matrix(h, 1))
    want <- direct_locpoly(x, y, grid, h, case$degree, case$deriv, w)
    expect_identical(dim(got), c(length(want), 1L))
    expect_false(anyNA(got))
    # Inside the data the local systems have condition numbers below 1e4 and the answers
    # are of order one: both solves agree to well within 1e-9.
    expect_lt(max(abs(got - want)), 1e-9 * max(1, abs(want)), label = paste(case, collapse = " "))
  }
})

test_that("near-singular local systems are NA, never Inf or garbage", {
  grid <- list(seq(-1, 1, length.out = 41))
  reliable <- function(x, y, degree, h = 0.2, w = rep(1, length(x))) {
    m <- direct_moments(x, y, grid, h, degree, w)
    locpoly_solve(m$S, m$T, 1, degree)
  }
  # All x tied: one location cannot fix a slope; the local constant is still the mean.
  tied <- reliable(rep(0.3, 10), 1:10, 1)
  expect_true(all(is.na(tied)))
  near <- abs(grid[[1]] - 0.3) < 0.5
  expect_equal(reliable(rep(0.3, 10), 1:10, 0)[near], rep(5.5, sum(near)))
  # Two distinct locations and a quadratic: singular everywhere.
  expect_true(all(is.na(reliable(c(0, 0, 0.5, 0.5), c(1, 2, 3, 4), 2))))
  # No weight at all.
  expect_true(all(is.na(reliable(c(0, 0.5), c(1, 2), 1, w = c(0, 0)))))
  # Points on a line in the plane fix no slope across it; a local constant is fine.
  t <- seq(-1, 1, length.out = 30)
  line <- cbind(t, 0.5 * t)
  plane <- rep(list(seq(-1, 1, length.out = 9)), 2)
  for (degree in 0:1) {
    m <- direct_moments(line, t, plane, c(0.3, 0.3), degree)
    got <- locpoly_solve(m$S, m$T, 2, degree)
    if (degree == 1) expect_true(all(is.na(got))) else expect_gt(mean(!is.na(got)), 0.3)
  }
  # Data in [-0.1, 0.1] and a grid reaching 4.5 bandwidths beyond: the local linear fit is
  # kept near the data and dropped where the weights are under 1e-9 of their peak or the
  # system loses its conditioning; what is kept matches the exact fit.
  set.seed(2)
  x <- runif(50, -0.1, 0.1)
  y <- 3 * x + rnorm(50, sd = 0.01)
  for (degree in 1:3) {
    got <- reliable(x, y, degree)
    want <- direct_locpoly(x, y, grid, 0.2, degree)
    expect_true(all(is.na(got) | is.finite(got)))
    expect_false(anyNA(got[abs(grid[[1]]) <= 0.3]))
    expect_true(is.na(got[1]) && is.na(got[41]))
    ok <- !is.na(got)
    expect_lt(max(abs(got[ok] - want[ok])), 1e-6)
  }
  # The weight rule holds per bandwidth row: a second row with weights 1e12 times larger
  # leaves the first row's NA pattern as it is.
  m <- direct_moments(x, y, grid, 0.2, 1)
  both <- function(a) {
    out <- array(0, c(41, 2, dim(a)[3]))
    out[, 1, ] <- a[, 1, ]
    out[, 2, ] <- 1e12 * a[, 1, ]
    out
  }
  got <- locpoly_solve(both(m$S), both(m$T), 1, 1)
  single <- locpoly_solve(m$S, m$T, 1, 1)
  expect_identical(is.na(got[, 1]), is.na(got[, 2]))
  expect_identical(is.na(got[, 1]), is.na(single[, 1]))
  expect_lt(max(abs(got[, 2] - single[, 1]), na.rm = TRUE), 1e-12)
  # A weight scale given for the rows replaces their maxima: ten times the maximum makes
  # the nodes with weight under 1e-8 of it NA.
  scaled <- locpoly_solve(m$S, m$T, 1, 1, weight_scale = 10 * max(m$S[, 1, 1]),
                          with_reliability = TRUE)
  expect_equal(attr(scaled, "reliability"),
               attr(locpoly_solve(m$S, m$T, 1, 1, with_reliability = TRUE), "reliability") / 10)
  expect_identical(is.na(scaled), attr(scaled, "reliability") < locpoly_threshold)
  expect_gt(sum(is.na(scaled)), sum(is.na(single)))
})

test_that("data on nodes: the grid path equals the exact fit (degree x deriv x d, B = 2)", {
  set.seed(3)
  cases <- list(
    list(d = 1, M = 41, degree = 0, deriv = 0), list(d = 1, M = 41, degree = 1, deriv = 1),
    list(d = 1, M = 41, degree = 2, deriv = 0), list(d = 1, M = 41, degree = 3, deriv = 2),
    list(d = 2, M = c(15, 17), degree = 1, deriv = c(0, 0)),
    list(d = 2, M = c(15, 17), degree = 1, deriv = c(1, 0)),
    list(d = 3, M = c(9, 11, 7), degree = 1, deriv = c(0, 0, 0)))
  for (case in cases) {
    d <- case$d
    range <- matrix(rep(c(-1, 1), d), 2)
    nodes <- lapply(seq_len(d), function(j) seq(-1, 1, length.out = case$M[j]))
    x <- sapply(nodes, function(g) sample(g[3:(length(g) - 2)], 40, replace = TRUE))
    x <- matrix(x, ncol = d)
    y <- cos(rowSums(x)) + x[, 1]
    h <- rbind(rep(0.35, d), seq(0.5, 0.7, length.out = d))
    got <- grid_locpoly(x, y, h, range, case$M, case$degree, case$deriv)
    for (b in 1:2) {
      coef <- direct_coef(x, y, nodes, h[b, ], case$degree)
      want <- direct_locpoly(x, y, nodes, h[b, ], case$degree, case$deriv, coef = coef)
      index <- (b - 1) * prod(case$M) + seq_len(prod(case$M))
      est <- as.vector(got)[index]
      reliability <- attr(got, "reliability")[index]
      # NA only where the system is poorly determined: at the corners of the grid.
      expect_identical(is.na(est), reliability < locpoly_threshold)
      expect_gt(mean(!is.na(est)), 0.6)
      ok <- !is.na(est)
      expect_false(anyNA(want[ok]))
      P <- nextn(case$M + ceiling(12 * apply(h, 2, max) / (2 / (case$M - 1))) + 1, c(2, 3, 5, 7))
      bound <- rounding_bound(coef, y, reliability, P, case$deriv, h[b, ])
      expect_true(all(abs(est[ok] - want[ok]) <= bound[ok]),
                  label = paste(c(d, case$degree, case$deriv, b), collapse = " "))
    }
  }
})

test_that("off-node data and KernSmooth::locpoly stay within their derived bounds", {
  skip_if_not_installed("KernSmooth")
  # Points just below half spacings: nearest-node binning moves every one by almost
  # delta / 2 in the same direction, and the linear interpolant errs most there, so the
  # bounds are nearly attained.
  set.seed(5)
  M <- 101
  range <- c(-3.5, 3.5)
  grid <- seq(range[1], range[2], length.out = M)
  delta <- diff(range) / (M - 1)
  x <- (round((sort(rnorm(150)) - range[1]) / delta) + 0.499) * delta + range[1]
  y <- sin(2 * x) + rnorm(150, sd = 0.2)
  inside <- grid >= min(x) & grid <= max(x)
  for (h in c(0.3, 0.6)) for (degree in 1:2) {
    # Every coefficient of each method's fit, in u = (x - g) / h.
    to_coef <- function(est) est * rep(h^(0:degree) / factorial(0:degree), each = M)
    ks <- vapply(0:degree, function(r)
      KernSmooth::locpoly(x, y, drv = r, degree = degree, bandwidth = h, gridsize = M,
                          range.x = range)$y, numeric(M))
    ours <- vapply(0:degree, function(r)
      as.vector(grid_locpoly(cbind(x), y, h, cbind(range), M, degree, r)), numeric(M))
    piped <- vapply(0:degree, function(r)
      as.vector(pipeline_locpoly(x, y, h, range, M, degree, r)$values), numeric(M))
    expect_false(anyNA(ours[inside, ]))
    expect_false(anyNA(piped[inside, ]))
    for (drv in 0:1) {
      want <- direct_locpoly(x, y, list(grid), h, degree, drv)
      # Rounding of order-one sums in double precision: far below 1e-10 of the values.
      slack <- 1e-10 * max(abs(want[inside]))
      for (source in c("kernsmooth", "pieces", "pipeline")) {
        est <- switch(source, kernsmooth = ks, pieces = ours, pipeline = piped)
        method <- if (source == "kernsmooth") "kernsmooth" else "nearest"
        bound <- locpoly_error_bound(x, y, grid, h, degree, drv, to_coef(est), method, delta)
        expect_true(all(abs(est[inside, drv + 1] - want[inside]) <= bound[inside] + slack),
                    label = sprintf("%s h = %g degree %d drv %d", source, h, degree, drv))
      }
    }
  }
})

test_that("the pipeline's local polynomial entry gives the exact fit for data on nodes", {
  set.seed(7)
  cases <- list(
    list(d = 1, M = 81, degree = 1, deriv = 0), list(d = 1, M = 81, degree = 1, deriv = 1),
    list(d = 1, M = 81, degree = 2, deriv = 2), list(d = 1, M = 81, degree = 3, deriv = 0),
    list(d = 1, M = 81, degree = 3, deriv = 3), list(d = 2, M = c(21, 17), degree = 1,
                                                      deriv = 0),
    list(d = 3, M = c(9, 11, 9), degree = 1, deriv = 0))
  for (case in cases) {
    d <- case$d
    # Ranges that are whole multiples of the spacing put the output nodes on the lattice the
    # data are binned to, so that points on nodes are binned exactly.
    range <- matrix(rep(c(-2, 2), d), 2)
    nodes <- lapply(seq_len(d), function(j) seq(-2, 2, length.out = case$M[j]))
    x <- matrix(sapply(nodes, function(g) sample(g[4:(length(g) - 3)], 50, replace = TRUE)),
                ncol = d)
    y <- sin(rowSums(x)) + x[, 1]^2
    h <- rbind(rep(0.6, d), seq(0.7, 0.9, length.out = d))
    fit <- pipeline_locpoly(if (d == 1) as.vector(x) else x, y, h, range, case$M,
                            case$degree, case$deriv)
    expect_identical(dim(fit$values), as.integer(c(case$M, 2L)))
    for (b in 1:2) {
      coef <- direct_coef(x, y, nodes, h[b, ], case$degree)
      want <- direct_locpoly(x, y, nodes, h[b, ], case$degree, case$deriv, coef = coef)
      est <- as.vector(fit$values)[(b - 1) * prod(case$M) + seq_len(prod(case$M))]
      expect_true(all(is.na(est) | is.finite(est)))
      # Every node within the data range is kept.
      within <- Reduce(`&`, lapply(seq_len(d), function(j) {
        g <- as.matrix(expand.grid(nodes, KEEP.OUT.ATTRS = FALSE))[, j]
        g >= min(x[, j]) & g <= max(x[, j])
      }))
      expect_false(anyNA(est[within]))
      # NA exactly where the exact system's reliability is below the threshold, except for
      # nodes within rounding of it.
      exact <- direct_moments(x, y, nodes, h[b, ], case$degree)
      reliability <- as.vector(attr(locpoly_solve(exact$S, exact$T, d, case$degree,
                                                  with_reliability = TRUE), "reliability"))
      clear <- abs(log(reliability / locpoly_threshold)) > 1e-3
      expect_identical(is.na(est)[clear], (reliability < locpoly_threshold)[clear])
      ok <- !is.na(est)
      bound <- rounding_bound(coef, y, reliability, fit$padded, case$deriv, h[b, ])
      expect_true(all(abs(est[ok] - want[ok]) <= bound[ok]),
                  label = paste(c(d, case$degree, case$deriv, b), collapse = " "))
    }
  }
})

test_that("moments of a full bandwidth matrix kernel give the exact fit for data on nodes", {
  set.seed(9)
  nodes <- list(seq(-2, 2, length.out = 21), seq(-2, 2, length.out = 17))
  x <- cbind(sample(nodes[[1]][4:18], 60, TRUE), sample(nodes[[2]][4:14], 60, TRUE))
  y <- sin(x[, 1] - x[, 2]) + x[, 2]^2
  H <- matrix(c(0.36, 0.2, 0.2, 0.49), 2)
  for (deriv in list(c(0, 0), c(0, 1))) {
    fit <- pipeline_locpoly(x, y, NULL, matrix(rep(c(-2, 2), 2), 2), c(21, 17), 1, deriv,
                            H = H)
    coef <- direct_coef(x, y, nodes, NULL, 1, H = H)
    want <- direct_locpoly(x, y, nodes, sqrt(diag(H)), 1, deriv, coef = coef)
    est <- as.vector(fit$values)
    exact <- direct_moments(x, y, nodes, NULL, 1, H = H)
    reliability <- as.vector(attr(locpoly_solve(exact$S, exact$T, 2, 1,
                                                with_reliability = TRUE), "reliability"))
    ok <- !is.na(est)
    expect_gt(mean(ok), 0.9)
    bound <- rounding_bound(coef, y, reliability, fit$padded, deriv, sqrt(diag(H)))
    expect_true(all(abs(est[ok] - want[ok]) <= bound[ok]))
  }
})

test_that("off-node data through the type-1 path give the exact fit (degree x deriv x d)", {
  set.seed(8)
  cases <- list(
    list(d = 1, M = 61, degree = 1, deriv = 1), list(d = 1, M = 61, degree = 2, deriv = 0),
    list(d = 1, M = 61, degree = 3, deriv = 0), list(d = 1, M = 61, degree = 3, deriv = 3),
    list(d = 2, M = c(25, 21), degree = 1, deriv = 0),
    list(d = 3, M = c(13, 13, 13), degree = 1, deriv = 0))
  for (case in cases) {
    d <- case$d
    range <- matrix(rep(c(-3, 3), d), 2)
    nodes <- lapply(seq_len(d), function(j) seq(-3, 3, length.out = case$M[j]))
    delta <- 6 / (case$M - 1)
    # Four spacings per bandwidth in 1-D (2.5 for the second moments in 2-3 D): the moment
    # kernels' spectra are below 1e-11 of the kernel's peak at the Nyquist frequency, so
    # the type-1 gridding reproduces the moment sums to its own accuracy.
    h <- delta * if (d == 1) 4 else 2.5
    expect_lt(max(locpoly_spectrum(case$degree, pi * h / delta)), 1e-11)
    x <- matrix(rnorm(50 * d), ncol = d)
    y <- sin(2 * rowSums(x)) + rnorm(50, sd = 0.2)
    fit <- pipeline_locpoly(if (d == 1) as.vector(x) else x, y, h, range, case$M,
                            case$degree, case$deriv, method = "nufft")
    est <- as.vector(fit$values)
    coef <- direct_coef(x, y, nodes, h, case$degree)
    want <- direct_locpoly(x, y, nodes, h, case$degree, case$deriv, coef = coef)
    exact <- direct_moments(x, y, nodes, h, case$degree)
    reliability <- as.vector(attr(locpoly_solve(exact$S, exact$T, d, case$degree,
                                                with_reliability = TRUE), "reliability"))
    ok <- !is.na(est)
    expect_gt(mean(ok), 0.5)
    expect_false(anyNA(want[ok]))
    # The type-1 sums are within 1e-10 kernel peaks per point (as the density tests show), at
    # most 15 times that for the moment kernels; relative to max S_0 that is eps_grid below,
    # which adds to the rounding bound in the same way.
    eps_grid <- 15e-10 * nrow(x) * dnorm(0)^d / max(exact$S[, 1, 1])
    bound <- rounding_bound(coef, y, reliability, fit$padded, case$deriv, h) +
      eps_grid * (max(abs(y)) + rowSums(abs(coef))) / reliability *
      prod(factorial(case$deriv)) / prod(h^rep_len(case$deriv, d))
    expect_true(all(abs(est[ok] - want[ok]) <= bound[ok]),
                label = paste(c(d, case$degree, case$deriv), collapse = " "))
  }
})

test_that("off-node data through corrected binning are within its planned moment error", {
  # The plan's per-point bound eps covers every moment kernel to eps kernel peaks; relative
  # to max S_0 that perturbs the local systems as for type-1.
  set.seed(9)
  for (case in list(list(degree = 1, deriv = 0), list(degree = 2, deriv = 1),
                    list(degree = 3, deriv = 0))) {
    x <- rnorm(80)
    y <- cos(2 * x) + rnorm(80, sd = 0.2)
    h <- 0.3
    data <- input_points(x)
    info <- data_summary(data, y, need_scale = FALSE)
    plan <- make_plan(info, y_given = TRUE, h = h, gridsize = 61, range = c(-3, 3),
                        method = "corrected", tol = 1e-6, degree = case$degree,
                        deriv = case$deriv)
    expect_identical(plan$method, "corrected")
    fit <- finish_fit(plan, grid_data(plan, x, y), info, warn = FALSE)
    est <- as.vector(fit$values)
    nodes <- fit$grid
    coef <- direct_coef(x, y, nodes, h, case$degree)
    want <- direct_locpoly(x, y, nodes, h, case$degree, case$deriv, coef = coef)
    exact <- direct_moments(x, y, nodes, h, case$degree)
    reliability <- as.vector(attr(locpoly_solve(exact$S, exact$T, 1, case$degree,
                                                with_reliability = TRUE), "reliability"))
    ok <- !is.na(est)
    expect_gt(mean(ok), 0.5)
    eps_grid <- plan$eps * length(x) * dnorm(0) /
      max(exact$S[, 1, 1])
    bound <- rounding_bound(coef, y, reliability, fit$padded, case$deriv, h) +
      eps_grid * (max(abs(y)) + rowSums(abs(coef))) / reliability *
      factorial(case$deriv) / h^case$deriv
    expect_true(all(abs(est[ok] - want[ok]) <= bound[ok]),
                label = paste(case$degree, case$deriv))
  }
})

test_that("the bound from moment grid errors holds for any perturbation within them", {
  # Exact moments perturbed by up to eps_S (S grids) and eps_T (T grids), once at random and
  # once with the signs that push the fit one way (+S_0 side, -T side); the solve's bound must
  # cover the distance to the exact fit at every kept node.
  set.seed(11)
  cases <- list(list(d = 1, degree = 1, deriv = 1), list(d = 1, degree = 2, deriv = 0),
                list(d = 1, degree = 3, deriv = 3), list(d = 2, degree = 1, deriv = c(0, 0)),
                list(d = 2, degree = 1, deriv = c(1, 0)))
  for (case in cases) {
    d <- case$d
    x <- matrix(runif(60 * d, -1, 1), ncol = d)
    y <- sin(2 * rowSums(x)) + rnorm(60, sd = 0.1)
    h <- rep(0.4, d)
    grid <- rep(list(seq(-1.2, 1.2, length.out = c(49, 13)[d])), d)
    m <- direct_moments(x, y, grid, h, case$degree)
    want <- direct_locpoly(x, y, grid, h, case$degree, case$deriv)
    eps <- 1e-4 * c(max(m$S[, 1, 1]), max(abs(m$T)))
    for (pattern in c("random", "signed")) {
      shake <- function(a, e) a + e * if (pattern == "random") runif(length(a), -1, 1) else
        rep(c(1, -1), length.out = dim(a)[3])[slice.index(a, 3)]
      got <- locpoly_solve(shake(m$S, eps[1]), shake(m$T, eps[2]), d, case$degree,
                           case$deriv, scale = matrix(h, 1), moment_error = eps)
      bound <- as.vector(attr(got, "bound"))
      ok <- !is.na(got)
      expect_gt(mean(is.finite(bound[ok])), 0.8)
      expect_true(all(abs(as.vector(got)[ok] - want[ok]) <= bound[ok]),
                  label = paste(c(d, case$degree, case$deriv, pattern), collapse = " "))
    }
  }
})

# Cases for the accuracy guarantee of local polynomial fits: x, y, bandwidths (h rows or H),
# grid, degree and deriv, method and tol (NULL: the default 1e-6 with method "auto", which
# must meet it), weights.
locpoly_accuracy_cases <- function() {
  set.seed(31)
  x1 <- rnorm(120)
  y1 <- sin(2 * x1) + rnorm(120, sd = 0.2)
  heavy <- rt(100, df = 2)
  x2 <- cbind(rnorm(100), runif(100, -1, 2))
  y2 <- x2[, 1] * x2[, 2] + rnorm(100, sd = 0.1)
  # Points just below half spacings of the output grid: binning moves all of them by almost
  # half a spacing the same way.
  half <- (round(x1 / 0.05) + 0.499) * 0.05
  pair <- c(seq(0, 1, length.out = 100), 3, 3.02)
  list(
    list(name = "1-D degree 1", x = x1, y = y1, h = 0.3, M = 81),
    list(name = "1-D degree 1, slope, nufft", x = x1, y = y1, h = 0.3, M = 81, deriv = 1,
         method = "nufft"),
    list(name = "1-D degree 2, two bandwidths", x = x1, y = y1, h = c(0.3, 0.6), M = 61,
         degree = 2),
    list(name = "1-D degree 2, second derivative", x = x1, y = y1, h = 0.5, M = 61,
         degree = 2, deriv = 2),
    list(name = "1-D degree 3, slope", x = x1, y = y1, h = 0.6, M = 61, degree = 3, deriv = 1),
    list(name = "1-D degree 3, third derivative, direct", x = x1, y = y1, h = 0.6, M = 41,
         degree = 3, deriv = 3, method = "direct"),
    list(name = "1-D degree 2, heavy tails, weights", x = heavy, y = atan(heavy), h = 0.5,
         M = 81, degree = 2, range = c(-6, 6), w = rexp(100)),
    list(name = "1-D degree 1, response far from zero", x = x1, y = 1e4 + y1, h = 0.3, M = 81),
    # Two points apart from the rest with opposite responses: a local slope of 100 times the
    # range of y per unit, far beyond what the plan assumes a priori, so the first pass
    # misses tol and the fit plans again from its own bound.
    list(name = "1-D degree 1, an isolated pair", x = pair, y = c(sin(pair[1:100]), -1, 1),
         h = 0.2, M = 201),
    # Binning errs to first order in the spacing, which local polynomial fits amplify
    # near the edge of the data: even 64 times finer than the output grid it cannot meet
    # 1e-2, and says so.
    list(name = "1-D degree 1, binning at half spacings", x = half, y = y1, h = 0.3, M = 61,
         range = c(-1.5, 1.5), method = "binning", tol = 1e-2, warns = TRUE),
    list(name = "2-D degree 1", x = x2, y = y2, h = c(0.5, 0.4), M = c(21, 19)),
    list(name = "2-D degree 1, x slope, nufft", x = x2, y = y2, h = c(0.5, 0.4), M = 21,
         deriv = c(1, 0), method = "nufft"),
    list(name = "2-D degree 1, full H", x = x2, y = y2, H = matrix(c(0.25, 0.08, 0.08, 0.16), 2),
         M = 21),
    list(name = "3-D degree 1", x = matrix(rnorm(240), ncol = 3), y = rnorm(80),
         h = c(0.7, 0.7, 0.7), M = 9),
    # A bandwidth of a hundredth of the spacing, five points around every node: no gridding
    # resolves it, direct sums do.
    list(name = "1-D degree 1, bandwidth far below the spacing",
         x = near <- rep(seq(0, 1, by = 0.05), each = 5) + rnorm(105, sd = 5e-4),
         y = sin(3 * near), h = 5e-4, M = 21, range = c(0, 1)),
    # Direct sums with bandwidths of up to 120 spacings: stencils wider than the grid are
    # clipped to it point by point (unclipped they did not fit, and sized by the periodic
    # grid they never build, they ran out of memory).
    list(name = "3-D degree 1, direct, bandwidths up to 120 spacings",
         x = wide <- matrix(runif(150, -1, 2), 50), y = wide[, 2] - wide[, 3],
         h = rbind(c(0.5, 0.3, 0.4), c(0.224, 16.8, 1.37)), M = c(3, 8, 10),
         range = rbind(rep(0, 3), rep(1, 3)), method = "direct"))
}

test_that("local polynomial fits stay within their bound of the exact fit, and meet tol", {
  for (case in locpoly_accuracy_cases()) {
    d <- NCOL(case$x)
    degree <- if (is.null(case$degree)) 1L else case$degree
    deriv <- rep_len(if (is.null(case$deriv)) 0 else case$deriv, d)
    method <- if (is.null(case$method)) "auto" else case$method
    tol <- if (is.null(case$tol)) 1e-6 else case$tol
    run <- function() smooth_regression(case$x, case$y, h = case$h, H = case$H,
                                        gridsize = case$M, range = case$range, method = method,
                                        tol = tol, weights = case[["w"]], degree = degree,
                                        deriv = deriv)
    if (isTRUE(case$warns)) {
      expect_warning(fit <- run(), sprintf(
        "guaranteed error bound of this estimate, [0-9.e-]+, is above tol = %s", tol))
      expect_gt(fit$bound, tol)
    } else {
      fit <- run()
      expect_lte(fit$bound, tol, label = case$name)
    }
    x <- as.matrix(case$x)
    w <- if (is.null(case[["w"]])) rep(1, nrow(x)) else case[["w"]]
    h <- if (is.null(case$H)) matrix(case$h, ncol = d) else matrix(sqrt(diag(case$H)), 1)
    cells <- prod(lengths(fit$grid))
    for (b in seq_len(nrow(h))) {
      coef <- direct_coef(x, case$y, fit$grid, h[b, ], degree, w, H = case$H)
      want <- direct_locpoly(x, case$y, fit$grid, h[b, ], degree, deriv, w, coef = coef)
      got <- as.vector(fit$values)[(b - 1) * cells + seq_len(cells)]
      # The guaranteed nodes: density of x at least 1e-3 of its peak, and a local system
      # clear of the reliability floor (the fit judges it from its own moments, within
      # rounding of the exact ones).
      density <- direct_kernel_sums(x, fit$grid, h[b, ], H = case$H, w = w)
      exact <- direct_moments(x, case$y, fit$grid, h[b, ], degree, w, H = case$H)
      reliability <- as.vector(attr(locpoly_solve(exact$S, exact$T, d, degree,
                                                  with_reliability = TRUE), "reliability"))
      kept <- density >= 1e-3 * max(density) & reliability >= 1.01e-5 & !is.na(got)
      expect_gte(sum(kept), 10, label = case$name)
      # The reference solves a weighted least-squares problem by Householder QR: backward
      # error n q eps in the design, amplified by cond(A) = 1 / rcond(A) at most.
      rcond <- reliability * max(exact$S[, 1, 1]) / exact$S[, 1, 1]
      q <- ncol(coef)
      unit <- diff(range(case$y)) * prod(factorial(deriv)) / prod(h[b, ]^deriv)
      slack <- nrow(x) * q * .Machine$double.eps * (max(abs(case$y)) + rowSums(abs(coef))) /
        rcond * prod(factorial(deriv)) / prod(h[b, ]^deriv)
      err <- abs(got - want)
      expect_true(all(err[kept] <= fit$bound * unit + slack[kept]),
                  label = sprintf("%s (row %d): worst error / bound %.3g", case$name, b,
                                  max(err[kept] / (fit$bound * unit + slack[kept]))))
    }
  }
})

test_that("one point's moment grids stay within each method's per-point bound", {
  # A single point of weight 1: the computed S grids are its moment kernels
  # u^a K(z) (z = x - g, u = z / scale) plus the method's error, which the per-point bound
  # (in kernel peaks, plus rounding) must cover at every node. Bandwidths of 1.5 spacings and
  # narrow type-1 stencils or direct stencils make the errors large enough to see; a point
  # at a half spacing makes binning's error nearly its bound (slope times half a spacing).
  H <- matrix(c(0.0225, 0.012, 0.012, 0.04), 2)
  cases <- list(
    list(d = 1, degree = 3, method = "binning", sharp = 0.8),
    list(d = 1, degree = 3, method = "nufft", msp = 3L),
    list(d = 1, degree = 3, method = "nufft", msp = 8L),
    list(d = 1, degree = 2, method = "direct", stencil = 2, sharp = 0.95),
    list(d = 2, degree = 1, method = "binning", sharp = 0.5),
    list(d = 2, degree = 1, method = "nufft", msp = 4L),
    list(d = 2, degree = 1, method = "direct", stencil = c(2, 1)),
    list(d = 2, degree = 1, method = "binning", H = H),
    list(d = 2, degree = 1, method = "nufft", msp = 4L, H = H),
    list(d = 2, degree = 1, method = "direct", stencil = c(1, 2), H = H))
  for (case in cases) for (at in c(1.05, 0.9731)) {
    d <- case$d
    x <- rep(at, d) + c(0, 0.012)[seq_len(d)]
    info <- list(n = 1, d = d, extremes = rbind(x, x), names = paste0("x", seq_len(d)),
                 weight_sum = 1, y_range = c(1, 1))
    plan <- make_plan(info, y_given = TRUE, h = if (is.null(case$H)) rep(0.15, d),
                        H = case$H, gridsize = 21, range = matrix(rep(c(0, 2), d), 2),
                        method = case$method, tol = NULL, degree = case$degree,
                        deriv = rep(0L, d))
    if (!is.null(case$msp)) plan$msp <- case$msp
    if (!is.null(case$stencil)) plan$stencil <- case$stencil
    acc <- grid_data(plan, if (d == 1) x else matrix(x, 1), 1)
    grids <- if (plan$method == "direct") acc else convolve_grids(plan, acc)
    m <- nrow(plan$powers)
    S <- matrix(as.vector(grids)[prod(plan$M) * m + seq_len(prod(plan$M) * m)], ncol = m)
    nodes <- as.matrix(expand.grid(rep(list(seq(0, 2, by = 0.1)), d)))
    z <- rep(x, each = nrow(nodes)) - nodes
    scale <- plan$axis_scale[1, ]
    Hk <- if (is.null(case$H)) diag(0.15^2, d) else case$H
    kernel <- exp(-rowSums((z %*% solve(Hk)) * z) / 2) / sqrt(det(2 * pi * Hk))
    exact <- vapply(seq_len(m), function(a)
      kernel * apply(z / rep(scale, each = nrow(z)), 1, function(u) prod(u^plan$powers[a, ])),
      numeric(nrow(nodes)))
    peak <- kernel_peaks(plan$kernel, d)
    eps <- locpoly_moment_eps(plan, plan$method, plan$delta_int, plan$P, plan$msp,
                              plan$stencil)[1, ]
    allowed <- eps + locpoly_rounding(plan, plan$method, plan$P, plan$msp)
    seen <- apply(abs(S - exact), 2, max) / peak
    label <- sprintf("%d-D degree %d %s %s at %g", d, case$degree, case$method,
                     if (is.null(case$H)) "h" else "H", at)
    expect_true(all(seen <= allowed), label = paste(label, paste(signif(seen / allowed, 3),
                                                                 collapse = " ")))
    # The errors are not hidden by rounding: each case shows its method's error.
    # The errors stand far above rounding, so the comparison tests the method's bound.
    expect_gt(max(seen), 100 * locpoly_rounding(plan, plan$method, plan$P, plan$msp),
              label = label)
    # At a half spacing binning moves the point by half a spacing along each axis and the
    # first node beyond a direct stencil lies exactly at the stencil's cut: the bounds are
    # nearly attained there (less the curvature over the move, and in 2-D where the other
    # axis' factor is below its maximum).
    if (!is.null(case$sharp) && at == 1.05)
      expect_gt(max(seen / allowed), case$sharp, label = label)
  }
})
