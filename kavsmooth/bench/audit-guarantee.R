# Randomised audit of the accuracy guarantee: random small configurations (1 to 3 dimensions,
# 2 to 2000 points at half spacings, in clusters, with heavy tails, ties or outside the range,
# one to three bandwidth rows of 0.05 to 50 spacings or full matrices down to near-singular,
# weights, local polynomial degrees and derivatives, every method and tol from 1e-3 to 1e-12)
# against exact kernel sums and per-node weighted least squares. A configuration fails when
# an error exceeds the fit's bound at a node the bound covers, a bound above tol comes
# without a warning, or a value is NaN, Inf or NA where the exact fit is well defined.
# Not run by tools/run-bench.R (it is an audit, not a timing):
#   Rscript bench/audit-guarantee.R [first seed] [last seed] [library]
args <- commandArgs(TRUE)
first <- if (length(args) >= 1) as.integer(args[1]) else 1L
last <- if (length(args) >= 2) as.integer(args[2]) else 200L
lib <- if (length(args) >= 3) args[3] else ".lib"
.libPaths(c(lib, .libPaths()))
suppressMessages(library(kavsmooth))
ns <- asNamespace("kavsmooth")

rand_rotation <- function(d) qr.Q(qr(matrix(rnorm(d * d), d)))

gen_config <- function(seed) {
  set.seed(seed)
  d <- sample(1:3, 1, prob = c(0.45, 0.35, 0.2))
  n <- sample(c(2, 5, 50, 2000), 1, prob = c(0.2, 0.2, 0.35, 0.25))
  Mmax <- c(60, 24, 11)[d]
  M <- if (runif(1) < 0.5) rep(sample(2:Mmax, 1), d) else sample(2:Mmax, d, replace = TRUE)
  lo <- rep(0, d); hi <- rep(1, d)
  delta <- (hi - lo) / (M - 1)
  kind <- sample(c("normal", "half", "cluster", "heavy", "ties", "outside"), 1)
  x <- switch(kind,
    normal = matrix(rnorm(n * d, 0.5, 0.3), n),
    half = sapply(seq_len(d), function(j)
      (sample(0:(M[j] - 1), n, TRUE) + 0.5 - 1e-9 * runif(1)) * delta[j]),
    cluster = sapply(seq_len(d), function(j)
      c(rnorm(max(1, n - 2), runif(1), 1e-3), runif(min(2, n - 1), -0.5, 1.5))[seq_len(n)]),
    heavy = matrix(0.5 + 0.1 * rt(n * d, df = 1), n),
    ties = sapply(seq_len(d), function(j) sample(c(0.1, 0.37, 0.37, 0.8), n, TRUE)),
    outside = matrix(runif(n * d, -1, 2), n))
  x <- matrix(x, n, d)
  # Bandwidths of 0.05 to 50 grid spacings (the 1-D draw replaces the first one).
  B <- sample(1:3, 1, prob = c(0.6, 0.3, 0.1))
  full <- d > 1 && runif(1) < 0.3
  hs <- matrix(delta * 10^runif(B * d, log10(0.05), log10(50)), B, d, byrow = FALSE)
  hs <- t(apply(hs, 1, function(r) r))
  if (d == 1) hs <- matrix(delta * 10^runif(B, log10(0.05), log10(50)), B, 1)
  hs <- matrix(hs, B, d)
  H <- NULL
  if (full) {
    H <- array(0, c(d, d, B))
    for (b in seq_len(B)) {
      Q <- rand_rotation(d)
      ev <- (mean(delta) * 10^runif(d, log10(0.3), log10(30)))^2
      if (runif(1) < 0.3) ev[1] <- ev[2] * 10^runif(1, -4, -2)   # near singular
      H[, , b] <- Q %*% diag(ev, d) %*% t(Q)
      H[, , b] <- (H[, , b] + t(H[, , b])) / 2
    }
  }
  w <- if (runif(1) < 0.35) {
    w <- rexp(n)
    if (n > 3 && runif(1) < 0.5) w[sample(n, 1)] <- 0
    w
  } else NULL
  if (!is.null(w) && sum(w) == 0) w[1] <- 1
  regression <- runif(1) < 0.5
  degree <- 0L; deriv <- rep(0L, d); y <- NULL
  if (regression) {
    degree <- if (d == 1) sample(0:3, 1) else sample(0:1, 1)
    if (d == 1) deriv <- sample(0:degree, 1) else
      if (degree == 1 && runif(1) < 0.4) deriv[sample(d, 1)] <- 1L
    y <- switch(sample(3, 1), sin(3 * x[, 1]) + rnorm(n, sd = 0.1), rt(n, 2), 1e3 + rnorm(n))
  }
  methods <- c("auto", "nufft", "binning", "direct", if (d == 1) "corrected")
  method <- sample(methods, 1, prob = c(0.4, 0.2, 0.12, 0.18, if (d == 1) 0.1))
  tol <- sample(c(1e-3, 1e-6, 1e-9, 1e-12), 1)
  range <- if (runif(1) < 0.15) NULL else rbind(lo, hi)
  list(seed = seed, d = d, n = n, M = M, kind = kind, x = x, h = if (full) NULL else hs, H = H,
       B = B, w = w, y = y, degree = degree, deriv = deriv, method = method, tol = tol,
       range = range, regression = regression)
}

run_fit <- function(cf) {
  xin <- if (cf$d == 1) as.vector(cf$x) else cf$x
  rng <- if (is.null(cf$range)) NULL else if (cf$d == 1) as.vector(cf$range) else cf$range
  if (cf$method == "corrected") {
    return(ns$run_smooth(ns$input_points(xin), cf$y, cf$w, cf$h, cf$H, cf$M, rng, "corrected",
                         cf$tol, cf$degree, cf$deriv))
  }
  if (cf$regression) smooth_regression(xin, cf$y, h = cf$h, H = cf$H, gridsize = cf$M, range = rng,
                                       method = cf$method, tol = cf$tol, weights = cf$w,
                                       degree = cf$degree, deriv = cf$deriv)
  else smooth_density(xin, h = cf$h, H = cf$H, gridsize = cf$M, range = rng, method = cf$method,
                      tol = cf$tol, weights = cf$w)
}

# Kernel weights matrix nodes x points for bandwidth row b.
kernel_matrix <- function(x, nodes, h, H) {
  d <- ncol(x)
  if (!is.null(H)) {
    Hinv <- solve(H)
    q <- matrix(0, nrow(nodes), nrow(x))
    for (i in seq_len(d)) for (k in seq_len(d))
      q <- q + Hinv[i, k] * outer(nodes[, i], x[, i], "-") * outer(nodes[, k], x[, k], "-")
    return(exp(-q / 2) / ((2 * pi)^(d / 2) * sqrt(det(H))))
  }
  K <- matrix(1, nrow(nodes), nrow(x))
  for (j in seq_len(d)) K <- K * dnorm(outer(nodes[, j], x[, j], "-"), sd = h[j])
  K
}

lp_powers <- function(d, degree) {
  p <- ns$locpoly_powers(d, degree)
  p[seq_len(attr(p, "coefficients")), , drop = FALSE]
}

check <- function(cf) {
  warn <- NULL
  fit <- tryCatch(withCallingHandlers(run_fit(cf), warning = function(w) {
    warn <<- c(warn, conditionMessage(w)); invokeRestart("muffleWarning") }),
    error = function(e) e)
  if (inherits(fit, "error"))
    return(list(seed = cf$seed, status = "error", msg = conditionMessage(fit)))
  d <- cf$d; x <- cf$x; n <- cf$n
  w <- if (is.null(cf$w)) rep(1, n) else cf$w
  nodes <- as.matrix(expand.grid(fit$grid, KEEP.OUT.ATTRS = FALSE))
  cells <- nrow(nodes)
  B <- dim(fit$values)[d + 1]
  worst <- 0; problems <- character()
  vals_all <- as.vector(fit$values)
  if (any(is.infinite(vals_all)) || any(is.nan(vals_all))) problems <- c(problems, "Inf/NaN value")
  for (b in seq_len(B)) {
    hb <- if (is.null(cf$H)) cf$h[b, ] else sqrt(diag(matrix(cf$H[, , b], d)))
    Hb <- if (is.null(cf$H)) NULL else matrix(cf$H[, , b], d)
    Kw <- kernel_matrix(x, nodes, hb, Hb) * rep(w, each = cells)
    got <- vals_all[(b - 1) * cells + seq_len(cells)]
    dens <- rowSums(Kw) / sum(w)
    if (!cf$regression) {
      scale <- max(dens)
      err <- abs(got - dens)
      slack <- 1e-15 * scale
      ratio <- max((err - slack) / (fit$bound * scale))
      if (anyNA(got)) problems <- c(problems, "NA in density")
      worst <- max(worst, ratio, na.rm = TRUE)
    } else {
      span <- diff(range(cf$y)); if (!(span > 0)) span <- max(1, abs(cf$y[1]))
      floor_ok <- dens >= 1e-3 * max(dens)
      if (cf$degree == 0) {
        want <- as.vector(Kw %*% cf$y) / rowSums(Kw)
        kept <- floor_ok
        unit <- span
        slack <- 1e-14 * (max(abs(cf$y)))
        bad_na <- is.na(got) & rowSums(Kw) >= 1e-8 * max(rowSums(Kw))
        if (any(bad_na & floor_ok) && isTRUE(fit$bound < 1e-2))
          problems <- c(problems, sprintf("NA at kept NW node (b=%d)", b))
      } else {
        pw <- lp_powers(d, cf$degree); q <- nrow(pw)
        allp <- ns$locpoly_powers(d, cf$degree)
        want <- rep(NA_real_, cells); rel <- rep(0, cells); coefsum <- rep(0, cells)
        S0 <- rowSums(Kw)
        target <- which(apply(pw, 1, function(p) all(p == cf$deriv)))
        for (g in seq_len(cells)) {
          z <- x - rep(nodes[g, ], each = n)
          u <- z / rep(hb, each = n)
          X <- matrix(1, n, q)
          for (a in seq_len(q)) for (j in seq_len(d))
            if (pw[a, j] > 0) X[, a] <- X[, a] * u[, j]^pw[a, j]
          kw <- Kw[g, ]
          A <- crossprod(X, kw * X)
          if (!(S0[g] > 0)) next
          An <- A / S0[g]
          inv <- tryCatch(solve(An), error = function(e) NULL)
          if (is.null(inv)) next
          rc <- 1 / (norm(An, "1") * norm(inv, "1"))
          rel[g] <- rc * S0[g]
          root <- sqrt(kw)
          fq <- qr(root * X, tol = 1e-13)
          if (fq$rank < q) next
          co <- qr.coef(fq, root * cf$y)
          want[g] <- prod(factorial(cf$deriv)) * co[target] / prod(hb^cf$deriv)
          coefsum[g] <- sum(abs(co))
        }
        rel <- rel / max(S0)
        kept <- floor_ok & rel >= 1.01e-5 & !is.na(got)
        unit <- span * prod(factorial(cf$deriv)) / prod(hb^cf$deriv)
        rc <- rel * max(S0) / pmax(S0, 1e-300)
        slack <- n * q * .Machine$double.eps * (max(abs(cf$y)) + coefsum) / pmax(rc, 1e-300) *
          prod(factorial(cf$deriv)) / prod(hb^cf$deriv)
        slack[!is.finite(slack)] <- Inf
        bad_na <- is.na(got) & rel >= 1e-8
        if (any(bad_na & floor_ok) && isTRUE(fit$bound < 1e-2))
          problems <- c(problems, sprintf("NA at node with reliability >= 1e-8 (b=%d)", b))
      }
      if (any(kept)) {
        err <- abs(got - want)[kept]
        sl <- (if (length(slack) > 1) slack[kept] else slack)
        r <- (err - sl) / (fit$bound * unit)
        worst <- max(worst, max(r, na.rm = TRUE))
      }
    }
  }
  meets <- !is.na(fit$bound) && fit$bound <= cf$tol
  if (!meets && is.null(warn) && !is.na(fit$bound))
    problems <- c(problems, "bound above tol without warning")
  if (worst > 1) problems <- c(problems, sprintf("error/bound = %.3g", worst))
  list(seed = cf$seed, status = if (length(problems)) "FAIL" else "ok", problems = problems,
       ratio = worst, bound = fit$bound, tol = cf$tol, method = cf$method, chosen = fit$method,
       warned = !is.null(warn), warn = warn, d = d, n = n, regression = cf$regression,
       degree = cf$degree, full = !is.null(cf$H), kind = cf$kind, M = paste(cf$M, collapse = "x"))
}

results <- list()
for (s in first:last) {
  cf <- gen_config(s)
  # Explicit methods that cannot meet a tight tol may plan very large grids: skip those.
  setTimeLimit(elapsed = 60, transient = TRUE)
  r <- tryCatch(check(cf), error = function(e)
    list(seed = s, status = "checkerror", msg = conditionMessage(e)))
  setTimeLimit()
  results[[length(results) + 1L]] <- r
  if (!identical(r$status, "ok"))
    cat(sprintf("seed %d: %s %s %s\n", s, r$status, paste(r$problems, collapse = "; "),
                if (!is.null(r$msg)) r$msg else ""))
}
status <- vapply(results, function(r) r$status, "")
cat("\nconfigurations:", length(results), "\n")
print(table(status))
ok <- results[status %in% c("ok", "FAIL")]
chosen <- vapply(ok, function(r) r$chosen, "")
ratio <- vapply(ok, function(r) r$ratio, 0)
cat("largest error / bound per method (covered nodes):\n")
print(tapply(ratio, chosen, max))
