# Kernel density estimation against KernSmooth, ks and stats::density on the same data,
# grid and bandwidths. Each pair is timed side by side (medians of several runs) with the
# library at 1 and 2 threads; the peers are single-threaded R code.
have_kernsmooth <- requireNamespace("KernSmooth", quietly = TRUE)
have_ks <- requireNamespace("ks", quietly = TRUE)
reps <- as.integer(Sys.getenv("KAVRINO_BENCH_REPS", "5"))

set.seed(42)
n <- 1e6
mixture <- function(n, d) {
  shift <- sample(c(0, 3), n, replace = TRUE, prob = c(0.6, 0.4))
  matrix(rnorm(n * d) + shift, ncol = d)
}
x1 <- as.vector(mixture(n, 1))
x2 <- mixture(n, 2)
x3 <- mixture(2e5, 3)
grid_range <- function(x, pad) {
  x <- as.matrix(x)
  rbind(apply(x, 2, min) - pad, apply(x, 2, max) + pad)
}

rows <- list()
accuracy <- list()
for (threads in 1:2) {
  with_threads(threads, function() {
    # 2-D, one bandwidth, 401 x 401 grid, against bkde2D on the same range.
    h <- c(0.05, 0.05)
    rng <- grid_range(x2, 4 * h)
    if (have_kernsmooth) {
      ours <- bench_median(function() smooth_density(x2, h = h, gridsize = 401, range = rng), reps)
      peer <- bench_median(function() KernSmooth::bkde2D(x2, bandwidth = h, gridsize = c(401L, 401L),
                                                          range.x = list(rng[, 1], rng[, 2])), reps)
      rows[[length(rows) + 1]] <<- bench_row("2-D n=1e6 401x401, 1 bandwidth", threads, ours, peer,
                                             "KernSmooth::bkde2D", ">= 3")
    }
    # 2-D, ten bandwidths in one call against ten calls of ks::kde.
    h10 <- cbind(seq(0.04, 0.4, length.out = 10), seq(0.05, 0.5, length.out = 10))
    rng10 <- grid_range(x2, 4 * apply(h10, 2, max))
    if (have_ks) {
      ours <- bench_median(function() smooth_density(x2, h = h10, gridsize = 151, range = rng10),
                           reps)
      peer <- bench_median(function() for (b in 1:10)
        ks::kde(x2, H = diag(h10[b, ]^2), gridsize = c(151, 151), xmin = rng10[1, ],
                xmax = rng10[2, ], binned = TRUE, compute.cont = FALSE), max(1L, reps %/% 2))
      rows[[length(rows) + 1]] <<- bench_row("2-D n=1e6 151x151, 10 bandwidths", threads, ours,
                                             peer, "10 x ks::kde(binned)", ">= 10")
    }
    # 1-D, one bandwidth, 401 nodes.
    h1 <- 0.02
    rng1 <- grid_range(x1, 4 * h1)
    ours <- bench_median(function() smooth_density(x1, h = h1, gridsize = 401, range = rng1), reps)
    if (have_kernsmooth) {
      peer <- bench_median(function() KernSmooth::bkde(x1, bandwidth = h1, gridsize = 401L,
                                                        range.x = rng1[, 1]), reps)
      rows[[length(rows) + 1]] <<- bench_row("1-D n=1e6 401 nodes", threads, ours, peer,
                                             "KernSmooth::bkde")
    }
    peer <- bench_median(function() stats::density(x1, bw = h1, n = 401, from = rng1[1],
                                                   to = rng1[2]), reps)
    rows[[length(rows) + 1]] <<- bench_row("1-D n=1e6 401 nodes", threads, ours, peer,
                                           "stats::density")
    # 3-D, one bandwidth vector, 51^3 grid.
    h3 <- c(0.15, 0.15, 0.15)
    rng3 <- grid_range(x3, 4 * h3)
    if (have_ks) {
      ours <- bench_median(function() smooth_density(x3, h = h3, gridsize = 51, range = rng3), reps)
      peer <- bench_median(function() ks::kde(x3, H = diag(h3^2), gridsize = rep(51, 3),
                                              xmin = rng3[1, ], xmax = rng3[2, ], binned = TRUE,
                                              compute.cont = FALSE), reps)
      rows[[length(rows) + 1]] <<- bench_row("3-D n=2e5 51^3", threads, ours, peer,
                                             "ks::kde(binned)")
    }
  })
}
print_bench_table("kernel density estimation: kavrino vs peers (ratio = peer / kavrino)", rows)

# Accuracy on the benchmark data: largest difference relative to the density's peak.
rel <- function(a, b) signif(max(abs(a - b)) / max(abs(b)), 2)
h <- c(0.05, 0.05)
rng <- grid_range(x2, 4 * h)
ours2 <- smooth_density(x2, h = h, gridsize = 401, range = rng)$values[, , 1]
acc <- data.frame(case = character(), peer = character(), max_rel_diff = numeric())
if (have_kernsmooth) {
  acc[nrow(acc) + 1, ] <- list("2-D n=1e6 401x401", "bkde2D", rel(ours2, KernSmooth::bkde2D(
    x2, bandwidth = h, gridsize = c(401L, 401L), range.x = list(rng[, 1], rng[, 2]))$fhat))
}
if (have_ks) {
  acc[nrow(acc) + 1, ] <- list("2-D n=1e6 401x401", "ks::kde", rel(ours2, ks::kde(
    x2, H = diag(h^2), gridsize = c(401, 401), xmin = rng[1, ], xmax = rng[2, ], binned = TRUE,
    compute.cont = FALSE)$estimate))
}
h1 <- 0.02
rng1 <- grid_range(x1, 4 * h1)
ours1 <- smooth_density(x1, h = h1, gridsize = 401, range = rng1)$values[, 1]
if (have_kernsmooth)
  acc[nrow(acc) + 1, ] <- list("1-D n=1e6 401", "bkde", rel(ours1, KernSmooth::bkde(
    x1, bandwidth = h1, gridsize = 401L, range.x = rng1[, 1])$y))
acc[nrow(acc) + 1, ] <- list("1-D n=1e6 401", "stats::density", rel(ours1, stats::density(
  x1, bw = h1, n = 401, from = rng1[1], to = rng1[2])$y))
cat("\n== accuracy: max |kavrino - peer| / max(peer) ==\n")
print(acc, row.names = FALSE)
