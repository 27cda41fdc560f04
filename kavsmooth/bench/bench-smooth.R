# Kernel smoothing against KernSmooth, ks and stats::density: accuracy against the exact
# estimate (direct kernel sums) and times on the same data, grid and bandwidths, with the
# library at 1 and 2 threads (the peers are single-threaded).
#   KAVRINO_BENCH=smooth Rscript tools/run-bench.R .lib kavsmooth   (from the repository root)
# KAVRINO_BENCH_PART = accuracy, speed or cost (the planner's constants) runs one part.
# KAVRINO_BENCH_REPS sets the repetitions per timing (median; default 3).
have_kernsmooth <- requireNamespace("KernSmooth", quietly = TRUE)
have_ks <- requireNamespace("ks", quietly = TRUE)
reps <- as.integer(Sys.getenv("KAVRINO_BENCH_REPS", "3"))

# Exact densities at the nodes of `grid` by direct sums (small data only).
exact_density <- function(x, grid, h) {
  x <- as.matrix(x)
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  out <- numeric(nrow(nodes))
  for (i in seq_len(nrow(x))) {
    k <- rep(1, nrow(nodes))
    for (j in seq_len(ncol(x))) k <- k * stats::dnorm(nodes[, j] - x[i, j], sd = h[j])
    out <- out + k
  }
  out / nrow(x)
}
relative_error <- function(estimate, exact)
  signif(max(abs(as.vector(estimate) - as.vector(exact))) / max(exact), 2)

# ---- Accuracy: max |estimate - exact| / max(exact) on the grid of each case -------------
accuracy_case <- function(label, x, h, gridsize) {
  x <- as.matrix(x)
  d <- ncol(x)
  fit <- smooth_density(if (d == 1L) x[, 1] else x, h = h, gridsize = gridsize)
  exact <- exact_density(x, fit$grid, h)
  row <- data.frame(case = label, stringsAsFactors = FALSE)
  for (tol in c(1e-6, 1e-3, 1e-10)) {
    ours <- suppressWarnings(smooth_density(if (d == 1L) x[, 1] else x, h = h,
                                            gridsize = gridsize, range = fit$range, tol = tol))
    row[[sprintf("kavrino tol=%g", tol)]] <- relative_error(as.vector(ours$values), exact)
  }
  row$`kavrino binning (old default)` <- relative_error(as.vector(suppressWarnings(
    smooth_density(if (d == 1L) x[, 1] else x, h = h, gridsize = gridsize, range = fit$range,
                   method = "binning", tol = 0.5))$values), exact)
  rng <- fit$range
  peers <- list()
  if (d == 1L) {
    peers$`stats::density` <- stats::density(x[, 1], bw = h, n = gridsize, from = rng[1],
                                             to = rng[2])$y
    if (have_kernsmooth)
      peers$bkde <- suppressWarnings(KernSmooth::bkde(x[, 1], bandwidth = h,
                                                      gridsize = gridsize,
                                                      range.x = rng[, 1])$y)
  }
  if (d == 2L && have_kernsmooth)
    peers$bkde2D <- as.vector(KernSmooth::bkde2D(x, bandwidth = h, gridsize = rep(gridsize, 2),
                                                 range.x = list(rng[, 1], rng[, 2]))$fhat)
  if (have_ks)
    peers$`ks::kde` <- as.vector(ks::kde(if (d == 1L) x[, 1] else x,
                                         H = if (d == 1L) h^2 else diag(h^2, d),
                                         h = if (d == 1L) h, gridsize = rep(gridsize, d),
                                         xmin = rng[1, ], xmax = rng[2, ], binned = TRUE,
                                         compute.cont = FALSE)$estimate)
  row$peers <- paste(sprintf("%s %s", names(peers),
                             vapply(peers, relative_error, numeric(1), exact = exact)),
                     collapse = "; ")
  row
}

part <- Sys.getenv("KAVRINO_BENCH_PART", "all")

# ---- Cost model: the planner's per-point constants (unit_costs in R/methods.R)
# measured on this machine at one thread, to be compared with (and copied into) the model.
if (part %in% c("all", "cost")) with_threads(1L, function() {
  ns <- asNamespace("kavsmooth")
  n <- 1e6
  set.seed(5)
  knots <- lapply(1:2, function(d) matrix(runif(n * d, 0, 2 * pi), n, d))
  ones <- matrix(1, n, 1)
  time_of <- function(f) bench_median(f, max(reps, 5))
  binning <- sapply(1:2, function(d) time_of(function()
    kavrino::nufft_binning(knots[[d]], ones, rep(512L, d))))
  type1 <- sapply(1:2, function(d) sapply(c(2L, 8L), function(msp) time_of(function()
    kavrino::nufft_type1(knots[[d]], ones, rep(256L, d), msp))))
  x <- runif(n)
  arith <- time_of(function() x * 1.5)
  # Per spreading node from the difference of two half-widths; the rest is the fixed cost.
  nodes <- sapply(1:2, function(d) c(5, 17)^d)
  exp_node <- mean((type1[2, ] - type1[1, ]) / (nodes[2, ] - nodes[1, ])) / n
  fixed <- mean((type1[1, ] - nodes[1, ] * exp_node * n) / (1:2)) / n
  measured <- c(point = mean(binning / (1:2)) / n, nufft_point = fixed, exp = exp_node,
                arith = arith / n)
  cat("\n== planner cost constants (seconds per point; 1 thread) ==\n")
  print(data.frame(constant = names(measured), measured = signif(measured, 2),
                   model = unlist(ns$unit_costs[names(measured)])), row.names = FALSE)
})
if (part %in% c("all", "accuracy")) {
set.seed(7)
iris_x <- as.matrix(datasets::iris[, 1:3])
iris_h <- apply(iris_x, 2, function(v) min(sd(v), IQR(v) / 1.349)) * (4 / (5 * 150))^(1 / 7)
accuracy <- rbind(
  accuracy_case("faithful, h = (0.15, 2.5), 151^2", datasets::faithful, c(0.15, 2.5), 151),
  accuracy_case("iris[, 1:3], normal reference h, 51^3", iris_x, iris_h, 51),
  accuracy_case("precip, bw.nrd0, 401", datasets::precip, stats::bw.nrd0(datasets::precip),
                401),
  accuracy_case("rnorm(1000), h = 0.001, 401", stats::rnorm(1000), 0.001, 401))
cat("\n== accuracy: max |estimate - exact| / max(exact) over the grid ==\n")
print(accuracy, row.names = FALSE, right = FALSE)
}
if (part %in% c("all", "speed")) {

# ---- Speed ---------------------------------------------------------------------------
set.seed(42)
mixture <- function(n, d) {
  shift <- sample(c(0, 3), n, replace = TRUE, prob = c(0.6, 0.4))
  matrix(rnorm(n * d) + shift, ncol = d)
}
x1 <- as.vector(mixture(1e6, 1))
y1 <- sin(x1) + rnorm(1e6, sd = 0.2)
x2 <- mixture(1e6, 2)
x3 <- mixture(2e5, 3)
h2 <- c(0.05, 0.05)
h1 <- 0.02
h3 <- c(0.15, 0.15, 0.15)
fit2 <- smooth_density(x2, h = h2, gridsize = 401)
fit1 <- smooth_density(x1, h = h1, gridsize = 401)
fit3 <- smooth_density(x3, h = h3, gridsize = 51)
# References for the large cases: the estimate at tol = 1e-9 (guaranteed within 1e-9 of the
# exact one; direct sums over 1e6 points are out of reach, and the rounding of sums of 1e6
# terms alone can reach 1e-10 of the value).
reference <- function(x, h, fit) smooth_density(x, h = h, gridsize = lengths(fit$grid),
                                               range = fit$range, tol = 1e-9)$values
rows <- list()
errors <- list()
# How a fit was computed, for the table: method, refinement and its parameters.
plan_label <- function(fit) {
  extra <- switch(fit$method,
    nufft = sprintf("msp %d, %s modes", fit$msp, paste(fit$modes, collapse = "x")),
    corrected = sprintf("%d terms", fit$order),
    direct = sprintf("stencil %s", paste(2L * fit$stencil + 1L, collapse = "x")),
    "")
  sprintf("%s r%s %s", fit$method, paste(unique(fit$refine), collapse = "/"), extra)
}
add <- function(case, threads, ours, peer, peer_name, goal, our_err = NA, peer_err = NA,
                plan = "") {
  row <- bench_row(case, threads, ours, peer, peer_name, goal)
  row$kavrino_err <- our_err
  row$peer_err <- peer_err
  row$plan <- plan
  rows[[length(rows) + 1]] <<- row
}
ref2 <- reference(x2, h2, fit2)
ref1 <- reference(x1, h1, fit1)
ref3 <- reference(x3, h3, fit3)
err2 <- relative_error(fit2$values, ref2)
err1 <- relative_error(fit1$values, ref1)
err3 <- relative_error(fit3$values, ref3)
if (have_kernsmooth) {
  bkde2 <- KernSmooth::bkde2D(x2, bandwidth = h2, gridsize = c(401L, 401L),
                              range.x = list(fit2$range[, 1], fit2$range[, 2]))$fhat
  bkde1 <- KernSmooth::bkde(x1, bandwidth = h1, gridsize = 401L, range.x = fit1$range[, 1])$y
  lp_ref <- smooth_regression(x1, y1, h = 0.05, gridsize = 401, range = fit1$range,
                              tol = 1e-9)$values
  lp <- KernSmooth::locpoly(x1, y1, degree = 1, bandwidth = 0.05, gridsize = 401L,
                            range.x = fit1$range[, 1])$y
  fit_lp <- smooth_regression(x1, y1, h = 0.05, gridsize = 401, range = fit1$range)
  ours_lp <- fit_lp$values
  lp_ok <- !is.na(lp_ref)
  lp_err <- function(v) relative_error(v[lp_ok], lp_ref[lp_ok]) * max(abs(lp_ref[lp_ok])) /
    diff(range(y1))
}
if (have_ks) {
  ks3 <- ks::kde(x3, H = diag(h3^2), gridsize = rep(51, 3), xmin = fit3$range[1, ],
                 xmax = fit3$range[2, ], binned = TRUE, compute.cont = FALSE)$estimate
}
x_big <- stats::rnorm(1e7)
x_big_out <- x_big
x_big_out[1] <- 100
for (threads in 1:2) {
  with_threads(threads, function() {
    ours <- bench_median(function() smooth_density(x2, h = h2, gridsize = 401), reps)
    if (have_kernsmooth) {
      peer <- bench_median(function() KernSmooth::bkde2D(x2, bandwidth = h2,
        gridsize = c(401L, 401L), range.x = list(fit2$range[, 1], fit2$range[, 2])), reps)
      add("2-D n=1e6 401^2, 1 bandwidth", threads, ours, peer, "KernSmooth::bkde2D",
          ">= 1 (1 thread), >= 1.8 (2)", err2, relative_error(bkde2, ref2), plan_label(fit2))
    }
    ours <- bench_median(function() smooth_density(x1, h = h1, gridsize = 401), reps)
    if (have_kernsmooth) {
      peer <- bench_median(function() KernSmooth::bkde(x1, bandwidth = h1, gridsize = 401L,
                                                        range.x = fit1$range[, 1]), reps)
      add("1-D n=1e6 401 nodes", threads, ours, peer, "KernSmooth::bkde",
          ">= 0.67 (1 thread), >= 1 (2)", err1, relative_error(bkde1, ref1), plan_label(fit1))
      ours <- bench_median(function() smooth_regression(x1, y1, h = 0.05, gridsize = 401,
                                                        range = fit1$range), reps)
      peer <- bench_median(function() KernSmooth::locpoly(x1, y1, degree = 1, bandwidth = 0.05,
        gridsize = 401L, range.x = fit1$range[, 1]), reps)
      add("1-D local linear n=1e6 401", threads, ours, peer, "KernSmooth::locpoly(1)",
          ">= 1 (2 threads)", lp_err(ours_lp), lp_err(lp), plan_label(fit_lp))
    }
    if (have_ks) {
      ours <- bench_median(function() smooth_density(x3, h = h3, gridsize = 51), reps)
      peer <- bench_median(function() ks::kde(x3, H = diag(h3^2), gridsize = rep(51, 3),
        xmin = fit3$range[1, ], xmax = fit3$range[2, ], binned = TRUE,
        compute.cont = FALSE), reps)
      add("3-D n=2e5 51^3", threads, ours, peer, "ks::kde(binned)", ">= 4", err3,
          relative_error(ks3, ref3), plan_label(fit3))
    }
    inside <- bench_median(function() smooth_density(x_big, h = 0.05, gridsize = 401,
                                                     range = c(-6, 6)), reps)
    outside <- bench_median(function() smooth_density(x_big_out, h = 0.05, gridsize = 401,
                                                      range = c(-6, 6)), reps)
    add("1e7 points, one outside the range", threads, outside, inside,
        "same, all inside", ">= 0.77 (<= 1.3x)")
  })
}
tab <- print_bench_table("kernel smoothing: kavrino (default tol = 1e-6) vs peers (ratio = peer / kavrino)",
                         rows)
cat("errors: max |estimate - reference| / max(reference), reference = kavrino at tol = 1e-9",
    "(regression: / range(y) where the fit is defined)\n")
}
