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
  (2 * d * kavrino:::bw_transform_error + exp(-kavrino:::bw_decay_sd^2 / 2)) * mass
}
