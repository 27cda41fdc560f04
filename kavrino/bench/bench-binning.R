# Nearest-grid-point binning: kavrino against the same binning written in vectorised R, and
# the speed-up from 1 to 2 threads.

vectorised_binning <- function(knot, y, Mr) {
  dx <- ncol(knot)
  p <- numeric(nrow(knot))
  stride <- 1
  for (j in seq_len(dx)) {
    q <- knot[, j] / (2 * pi / Mr[j])
    r <- sign(q) * floor(abs(q) + 0.5)
    p <- p + (r %% Mr[j]) * stride
    stride <- stride * Mr[j]
  }
  G <- prod(Mr)
  idx <- p + 1
  grid <- vapply(seq_len(ncol(y)), function(k) {
    s <- rowsum(y[, k], idx, reorder = FALSE)
    out <- numeric(G)
    out[as.integer(rownames(s))] <- s
    out
  }, numeric(G))
  array(complex(real = grid, imaginary = 0), c(Mr, ncol(y)))
}

set.seed(1)
Mr <- c(512L, 512L)
rows <- list()
for (n in c(1e6, 1e7)) {
  knot <- matrix(runif(2 * n, 0, 2 * pi), n)
  for (K in c(1L, 4L)) {
    y <- matrix(rnorm(n * K), n, K)
    reps <- if (n >= 1e7) 3 else 5
    t1 <- with_threads(1, function() bench_median(function() nufft_binning(knot, y, Mr), reps))
    t2 <- with_threads(2, function() bench_median(function() nufft_binning(knot, y, Mr), reps))
    r_time <- bench_median(function() vectorised_binning(knot, y, Mr), reps = 3, warmup = 0)
    case <- sprintf("n=%.0e K=%d 512x512", n, K)
    rows[[length(rows) + 1]] <- bench_row(case, 1, t1, r_time, "vectorised R", ">= 20x")
    rows[[length(rows) + 1]] <- bench_row(case, 2, t2, t1, "kavrino 1 thread",
                                          if (n >= 1e7) ">= 1.7x" else "")
  }
}
print_bench_table("nufft_binning", rows)
