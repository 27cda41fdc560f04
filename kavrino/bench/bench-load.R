# Threads under load: every case at 1 and 2 threads, first as the machine is, then with one
# competing busy process (a plain busy loop on one core, started here). With the competitor,
# 2 threads should take at most 1.1 times the 1-thread time; as the machine is, the speed-up
# of 2 threads is reported beside it (about 2 where compute-bound, on a quiet machine).
set.seed(12)
n <- 1e6
knot2 <- matrix(runif(2 * n, 0, 2 * pi), n)
knot3 <- matrix(runif(3 * n, 0, 2 * pi), n)
y1 <- matrix(1, n, 1)
cube <- array(complex(real = runif(64^3)), c(64, 64, 64))
batch <- array(complex(real = runif(400 * 64^2)), c(64, 64, 400))
spectra <- complex(real = runif(2 * 64^3))
grid <- rep(list(seq(0, 1, length.out = 64)), 3)
fields <- array(runif(4 * 64^3), c(64, 64, 64, 4))
queries <- matrix(runif(3e6), ncol = 3)
offsets <- array(runif(3 * 64^3, -1, 1), c(64, 64, 64, 3))
bandwidths <- matrix(runif(12, 0.2, 0.5), 4)
big <- array(runif(2^24), c(256, 256, 256))
cases <- list(
  "nufft_type1 1e6 2-D Msp 3" = function() nufft_type1(knot2, y1, c(64L, 64L), 3L),
  "nufft_type1 1e6 2-D Msp 6" = function() nufft_type1(knot2, y1, c(64L, 64L), 6L),
  "nufft_type1 1e6 3-D Msp 3" = function() nufft_type1(knot3, y1, c(32L, 32L, 32L), 3L),
  "nufft_binning 1e6 2-D" = function() nufft_binning(knot2, y1, c(128L, 128L)),
  "scale_knots 1e6 x 3" = function() scale_knots(knot3, rep(1, 3), rep(1, 3)),
  "fft_nd 64^3" = function() fft_nd(cube),
  "fft2d_batch 400 x 64^2" = function() fft2d_batch(batch),
  "conv_nd_full 64^3, 2 pairs" = function() conv_nd_full(spectra, spectra[1:64^3],
                                                          c(64L, 64L, 64L)),
  "gaussian_kernel_grid 64^3 x 4" = function() gaussian_kernel_grid(offsets, bandwidths),
  "interp_batch_nd 1e6 x 4 fields" = function() interp_batch_nd(grid, fields, queries),
  "aperm_nd 256^3" = function() aperm_nd(big, c(3L, 1L, 2L))
)

# 1 and 2 threads alternate, so that both see the same state of the machine and of R's memory
# (a collection or fresh pages falling on one of them would otherwise pass for a thread
# effect), each after a collection of its own; Sys.time() resolves the millisecond cases.
time_both <- function(f, reps = 9) {
  once <- function(threads) with_threads(threads, function() {
    invisible(gc(FALSE))
    start <- Sys.time()
    f()
    as.numeric(Sys.time() - start, units = "secs")
  })
  once(1)
  once(2)
  times <- vapply(seq_len(reps), function(r) c(once(1), once(2)), numeric(2))
  apply(times, 1, stats::median)
}
quiet <- lapply(cases, time_both)
competitor <- processx::process$new("bash", c("-c", "while :; do :; done"))
Sys.sleep(0.5)
loaded <- tryCatch(lapply(cases, time_both), finally = competitor$kill())
rows <- lapply(names(cases), function(name) {
  q <- quiet[[name]]
  l <- loaded[[name]]
  data.frame(case = name, ms_1t = round(1000 * q[1], 1), ms_2t = round(1000 * q[2], 1),
             speedup = round(q[1] / q[2], 2), busy_ms_1t = round(1000 * l[1], 1),
             busy_ms_2t = round(1000 * l[2], 1), busy_2t_over_1t = round(l[2] / l[1], 2),
             goal = "busy <= 1.1", stringsAsFactors = FALSE)
})
cat("load average before the competitor:", readLines("/proc/loadavg"), "\n")
print_bench_table("1 vs 2 threads, as the machine is and with one busy competitor", rows)
