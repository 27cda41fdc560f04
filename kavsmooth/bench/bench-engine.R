# The engine's one-pass gridding: ns per point (and per value or node written) of
# engine_bin_powers() and engine_direct_gaussian(), at 1 and 2 threads, beside
# kavrino::nufft_binning (plain nearest-node binning, on knots computed beforehand) on the same
# points. Normal points, weights and no response (one column).
#   KAVRINO_BENCH=engine Rscript tools/run-bench.R .lib kavsmooth   (from the repository root)
# KAVRINO_BENCH_REPS sets the repetitions per timing (median; default 5).
if (!exists("bench_median")) source(system.file("testing", "bench.R", package = "kavrino"))
reps <- as.integer(Sys.getenv("KAVRINO_BENCH_REPS", "5"))
bin_powers <- kavsmooth:::engine_bin_powers
direct_gaussian <- kavsmooth:::engine_direct_gaussian

# The toolkit's binning of the same points onto the same nodes: its knots, node * 2 pi / P,
# made outside the timing.
binning_knots <- function(x, anchor, spacing, P) {
  x <- as.matrix(x)
  knot <- x
  for (j in seq_len(ncol(x))) knot[, j] <- floor((x[, j] - anchor[j]) / spacing[j] + 0.5) *
    (2 * pi / P[j])
  knot
}

set.seed(1)
n <- 1e6
w <- runif(n, 0.5, 1.5)
cases <- list(
  list(d = 1, P = 401L, N = 1L), list(d = 1, P = 401L, N = 4L), list(d = 1, P = 401L, N = 8L),
  list(d = 2, P = c(401L, 401L), N = 1L), list(d = 2, P = c(401L, 401L), N = 4L),
  list(d = 3, P = rep(51L, 3), N = 1L), list(d = 3, P = rep(51L, 3), N = 3L))
rows <- list()
points <- list()
for (d in 1:3) points[[d]] <- matrix(rnorm(n * d), n, d)
for (case in cases) {
  d <- case$d
  x <- if (d == 1) points[[d]][, 1] else points[[d]]
  anchor <- rep(-4, d)
  spacing <- 8 / (case$P - 1)
  knot <- binning_knots(x, anchor, spacing, case$P)
  values <- matrix(w, n, 1)
  peer <- bench_median(function() kavrino::nufft_binning(knot, values, case$P), reps)
  for (threads in 1:2) {
    t <- with_threads(threads, function()
      bench_median(function() bin_powers(x, anchor, spacing, case$P, case$N, w), reps))
    tp <- with_threads(threads, function()
      bench_median(function() kavrino::nufft_binning(knot, values, case$P), reps))
    rows[[length(rows) + 1]] <- data.frame(
      routine = "bin_powers", case = sprintf("%d-D %s, order %d", d,
                                            paste(case$P, collapse = "x"), case$N),
      threads = threads, ms = round(1000 * t, 1), ns_point = round(1e9 * t / n, 1),
      ns_value = round(1e9 * t / (n * case$N^d), 2),
      nufft_binning_ms = round(1000 * tp, 1), nufft_binning_ns_point = round(1e9 * tp / n, 1))
  }
}
rm(points, knot, values)

# Direct sums: 1e5 points, 51^3 nodes on [-4, 4], h = 0.15 on every axis, 5.5 sd.
n_direct <- 1e5
x3 <- matrix(rnorm(3 * n_direct), n_direct, 3)
w3 <- w[seq_len(n_direct)]
M <- rep(51L, 3)
spacing <- rep(8 / 50, 3)
h <- rbind(rep(0.15, 3))
reach <- 5.5
# Nodes each point reaches, as the routine counts them.
nodes_per_axis <- function(v) {
  c <- (v + 4) / spacing[1]
  r <- reach * h[1] / spacing[1]
  pmax(0, pmin(M[1] - 1, floor(c + r)) - pmax(0, ceiling(c - r)) + 1)
}
touched <- sum(nodes_per_axis(x3[, 1]) * nodes_per_axis(x3[, 2]) * nodes_per_axis(x3[, 3]))
knot3 <- binning_knots(x3, rep(-4, 3), spacing, M)
for (threads in 1:2) {
  t <- with_threads(threads, function()
    bench_median(function() direct_gaussian(x3, h, rep(-4, 3), spacing, M, reach, w3), reps))
  tp <- with_threads(threads, function()
    bench_median(function() kavrino::nufft_binning(knot3, matrix(w3), M), reps))
  rows[[length(rows) + 1]] <- data.frame(
    routine = "direct_gaussian",
    case = sprintf("3-D 51^3, h 0.15, %.0f nodes/point", touched / n_direct),
    threads = threads, ms = round(1000 * t, 1), ns_point = round(1e9 * t / n_direct, 1),
    ns_value = round(1e9 * t / touched, 3),
    nufft_binning_ms = round(1000 * tp, 2), nufft_binning_ns_point = round(1e9 * tp / n_direct, 1))
}
cat("\n== engine: one pass over the points (ns_value: per power grid value, or per node",
    "for direct sums) ==\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
