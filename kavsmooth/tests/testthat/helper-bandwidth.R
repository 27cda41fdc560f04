# Direct O(n^2) versions of the bandwidth criteria, written from their definitions.

# sum_{i,j} D^r phi_Sigma(x_i - x_j) / n^2 for a diagonal Sigma = diag(sd^2), with the
# derivative along axis j through the Hermite polynomial of order r[j].
bw_direct_functional <- function(x, sd, r = rep(0, ncol(x))) {
  x <- as.matrix(x)
  n <- nrow(x)
  hermite <- function(z, k) switch(k + 1, 1, z, z^2 - 1, z^3 - 3 * z, z^4 - 6 * z^2 + 3,
                                   z^5 - 10 * z^3 + 15 * z, z^6 - 15 * z^4 + 45 * z^2 - 15,
                                   NULL, z^8 - 28 * z^6 + 210 * z^4 - 420 * z^2 + 105, NULL,
                                   z^10 - 45 * z^8 + 630 * z^6 - 3150 * z^4 + 4725 * z^2 - 945)
  total <- 0
  for (i in seq_len(n)) {
    v <- 1
    for (j in seq_len(ncol(x))) {
      z <- (x[i, j] - x[, j]) / sd[j]
      v <- v * (-1)^r[j] * hermite(z, r[j]) * stats::dnorm(z) / sd[j]^(r[j] + 1)
    }
    total <- total + sum(v)
  }
  total / n^2
}

# Same sum for a full covariance matrix, no derivative.
bw_direct_functional_full <- function(x, Sigma) {
  x <- as.matrix(x)
  n <- nrow(x)
  Si <- solve(Sigma)
  unit <- 1 / sqrt(det(2 * pi * Sigma))
  total <- 0
  for (i in seq_len(n)) {
    D <- sweep(x, 2, x[i, ])
    total <- total + sum(exp(-0.5 * rowSums((D %*% Si) * D)))
  }
  unit * total / n^2
}

# Least-squares cross-validation: int fhat^2 - 2 / n sum_i fhat_{-i}(x_i).
bw_direct_lscv <- function(x, H) {
  x <- as.matrix(x)
  n <- nrow(x)
  self <- 1 / sqrt(det(2 * pi * H))
  bw_direct_functional_full(x, 2 * H) -
    2 * (n^2 * bw_direct_functional_full(x, H) - n * self) / (n * (n - 1))
}

# Smoothed cross-validation with pilot G.
bw_direct_scv <- function(x, H, G) {
  x <- as.matrix(x)
  d <- ncol(x)
  (4 * pi)^(-d / 2) / (sqrt(det(H)) * nrow(x)) +
    max(0, bw_direct_functional_full(x, 2 * H + 2 * G) -
           2 * bw_direct_functional_full(x, H + 2 * G) + bw_direct_functional_full(x, 2 * G))
}

# Leave-one-out squared error of the local polynomial (degree 0 or 1), by weighted least
# squares at every point.
bw_direct_loo <- function(x, y, h, degree) {
  x <- as.matrix(x)
  n <- nrow(x)
  total <- 0
  for (i in seq_len(n)) {
    D <- sweep(x[-i, , drop = FALSE], 2, x[i, ])
    k <- exp(-0.5 * rowSums(sweep(D, 2, h, `/`)^2))
    X <- if (degree == 0) matrix(1, n - 1, 1) else cbind(1, D)
    beta <- solve(crossprod(X, k * X), crossprod(X, k * y[-i]))
    total <- total + (y[i] - beta[1])^2
  }
  total / n
}

# Quartic least-squares fits by lm() on N equal blocks of sorted x: the residual sum of
# squares and the sum over the points of m''(x) m''''(x), each block scaled to [-1, 1].
bw_direct_block_quartics <- function(x, y, N) {
  block <- pmin((seq_along(x) - 1L) %/% (length(x) %/% N) + 1L, N)
  rss <- 0
  m2m4 <- 0
  for (k in seq_len(N)) {
    xb <- x[block == k]
    half <- (max(xb) - min(xb)) / 2
    u <- (xb - (max(xb) + min(xb)) / 2) / half
    fit <- stats::lm(y[block == k] ~ u + I(u^2) + I(u^3) + I(u^4))
    cf <- stats::coef(fit)
    rss <- rss + sum(stats::residuals(fit)^2)
    m2m4 <- m2m4 + sum((2 * cf[3] + 6 * cf[4] * u + 12 * cf[5] * u^2) * 24 * cf[5]) / half^6
  }
  unname(c(rss, m2m4))
}

# Linear binning point by point onto M equally spaced nodes from min(x) to max(x): each
# point's weight and y split between its two nodes in proportion to its position.
bw_direct_linear_bins <- function(x, y, M) {
  a <- min(x)
  delta <- (max(x) - a) / (M - 1)
  pos <- (x - a) / delta
  left <- pmin(floor(pos), M - 2)
  f <- pos - left
  count <- ysum <- numeric(M)
  for (i in seq_along(x)) {
    nodes <- left[i] + 1:2
    count[nodes] <- count[nodes] + c(1 - f[i], f[i])
    ysum[nodes] <- ysum[nodes] + y[i] * c(1 - f[i], f[i])
  }
  list(count = count, ysum = ysum)
}

# The direct plug-in for local linear regression step by step on the sorted points (ties in
# the order of the points): quartic fits per block by lm, linear binning point by point onto
# 401 nodes, and the local polynomial fits at every node by weighted least squares over all
# nodes (no truncation of the kernel, no transforms).
bw_direct_dpill <- function(x, y) {
  trim <- floor(0.01 * length(x))
  keep <- order(x)[(trim + 1):(length(x) - trim)]
  x <- x[keep]
  y <- y[keep]
  n <- length(x)
  a <- x[1]
  b <- x[n]
  Nmax <- max(min(floor(n / 20), 5), 1)
  fits <- vapply(seq_len(Nmax), function(N) bw_direct_block_quartics(x, y, N), numeric(2))
  cp <- fits[1, ] / (fits[1, Nmax] / (n - 5 * Nmax)) - (n - 10 * seq_len(Nmax))
  N <- which.min(cp)
  sigma2_q <- fits[1, N] / (n - 5 * N)
  theta24 <- fits[2, N] / n
  gam <- sigma2_q * (b - a) / (abs(theta24) * n)
  gam <- (if (theta24 < 0) 3 * gam / (8 * sqrt(pi)) else 15 * gam / (16 * sqrt(pi)))^(1 / 7)
  M <- 401
  delta <- (b - a) / (M - 1)
  g <- a + (seq_len(M) - 1) * delta
  bins <- bw_direct_linear_bins(x, y, M)
  count <- bins$count
  ysum <- bins$ysum
  # Local fit of the given degree at every node: moments S_r, T_r of the binned data.
  local <- function(h, degree) {
    t <- outer(g, g, function(gi, gj) (gj - gi) / h)
    K <- stats::dnorm(t) / h
    S <- lapply(0:(2 * degree), function(r) rowSums(K * t^r * rep(count, each = M)))
    Tm <- lapply(0:degree, function(r) rowSums(K * t^r * rep(ysum, each = M)))
    beta <- t(vapply(seq_len(M), function(i) {
      A <- matrix(vapply(S, `[`, numeric(1), i)[outer(0:degree, 0:degree, `+`) + 1], degree + 1)
      tryCatch(solve(A, vapply(Tm, `[`, numeric(1), i)),
               error = function(e) rep(NA_real_, degree + 1))
    }, numeric(degree + 1)))
    list(beta = beta, S = S, K = K, t = t)
  }
  inner <- (floor(0.05 * M) + 1):(M - floor(0.05 * M))
  curvature <- 2 * local(gam, 3)$beta[, 3] / gam^2
  theta22 <- sum(curvature[inner]^2 * count[inner], na.rm = TRUE) / n
  C3K <- (4 * (0.5 + 2 * sqrt(2) - 4 / 3 * sqrt(3)) / sqrt(2 * pi))^(1 / 9)
  lam <- C3K * ((sigma2_q^2 * (b - a) / (theta22 * n)^2)^(1 / 9))
  fit <- local(lam, 1)
  m <- fit$beta[, 1]
  D <- fit$S[[1]] * fit$S[[3]] - fit$S[[2]]^2
  # The local linear fit's weight at node i on node j: K(t) (S2 - t S1) / D.
  weight <- fit$K * (fit$S[[3]] - fit$t * fit$S[[2]]) / D
  self <- diag(weight)
  sumsq <- rowSums(weight^2 * rep(count, each = M))
  ok <- is.finite(m) & is.finite(self) & is.finite(sumsq)
  sigma2 <- (sum(y^2) - 2 * sum((m * ysum)[ok]) + sum((m^2 * count)[ok])) /
    (n - 2 * sum((self * count)[ok]) + sum((sumsq * count)[ok]))
  (sigma2 * (b - a) / (2 * sqrt(pi) * theta22 * n))^(1 / 5)
}

# The one-dimensional plug-in and solve-the-equation rules with direct functionals.
bw_direct_plugin_1d <- function(x) {
  n <- length(x)
  s <- min(stats::sd(x), stats::IQR(x) / 1.349)
  psi8 <- 105 / (32 * sqrt(pi) * s^9)
  g6 <- (30 / (sqrt(2 * pi) * psi8 * n))^(1 / 9)
  psi6 <- bw_direct_functional(x, g6, 6)
  g4 <- (-6 / (sqrt(2 * pi) * psi6 * n))^(1 / 7)
  psi4 <- bw_direct_functional(x, g4, 4)
  (1 / (2 * sqrt(pi) * psi4 * n))^(1 / 5)
}
bw_direct_ste_1d <- function(x) {
  n <- length(x)
  s <- min(stats::sd(x), stats::IQR(x) / 1.349)
  a <- 1.24 * s * n^(-1 / 7)
  b <- 1.23 * s * n^(-1 / 9)
  td <- -bw_direct_functional(x, b, 6)
  alpha2 <- 1.357 * (bw_direct_functional(x, a, 4) / td)^(1 / 7)
  f <- function(h) (1 / (2 * sqrt(pi) * n * bw_direct_functional(x, alpha2 * h^(5 / 7), 4)))^(1 / 5) - h
  hmax <- 1.144 * s * n^(-1 / 5)
  stats::uniroot(f, c(0.1, 1) * hmax, extendInt = "yes", tol = 1e-12)$root
}

# Smoothed cross-validation in one dimension with its pilot g(h) = C n^(-23/45) h^(-2), C from
# psi_4 and psi_8 at AMSE pilots built on normal-scale psi_6 and psi_10.
bw_direct_scv_1d <- function(x, interval) {
  n <- length(x)
  sigma <- stats::sd(x)
  psi6 <- bw_direct_functional(x, (2 / (7 * n))^(1 / 9) * sqrt(2) * sigma, 6)
  psi10 <- bw_direct_functional(x, (2 / (11 * n))^(1 / 13) * sqrt(2) * sigma, 10)
  psi4 <- bw_direct_functional(x, (-6 / (sqrt(2 * pi) * psi6 * n))^(1 / 7), 4)
  psi8 <- bw_direct_functional(x, (-210 / (sqrt(2 * pi) * psi10 * n))^(1 / 11), 8)
  C <- (441 / (64 * pi))^(1 / 18) * (4 * pi)^(-1 / 5) * psi4^(-2 / 5) * psi8^(-1 / 9)
  f <- function(h) {
    g <- C * n^(-23 / 45) * h^(-2)
    bw_direct_scv(matrix(x), matrix(h^2), matrix(g^2))
  }
  exp(stats::optimize(function(lh) f(exp(lh)), log(interval), tol = 1e-10)$minimum)
}

# Error bound of a spectral sum of D^r phi at standard deviations `sd` (one row): each of the
# d axis factors of a coefficient is off by at most the transform's error e, so the power is
# off by at most 2 d e (weights summing to one); the frequencies cut off and the periodic
# images weigh exp(-margin^2 / 2). Summed against |w^r| exp(-(w sd)^2 / 2) over the frequency
# grid, both give at most the integral prod_j int |w|^r_j exp(-(w sd_j)^2 / 2) dw / (2 pi).
bw_spectral_bound <- function(sd, r = rep(0, length(sd))) {
  d <- length(sd)
  mass <- prod(2^((r + 1) / 2) * gamma((r + 1) / 2) / (2 * pi * sd^(r + 1)))
  (2 * d * kavsmooth:::bw_transform_error + exp(-kavsmooth:::bw_decay_sd^2 / 2)) * mass
}
