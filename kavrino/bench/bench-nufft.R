# Type-1 NUFFT and Gaussian kernel grid benchmarks. Sourced by tools/run-bench.R (which loads
# the package and kavrino's bench helpers). The spreading share of a call is its time minus the time of
# the same call with two points (transform, extraction and allocation only); the compute
# floor and a direct FFTW transform of the same grid come from bench/nufft-floor.cpp, run in
# this same session. On a machine shared with other work, set OMP_WAIT_POLICY=passive: with
# GCC's default spinning, two threads waiting at a barrier on an oversubscribed machine lose
# whole time slices.

floor_flags <- c(if (R.version$arch %in% c("x86_64", "amd64")) "-mavx2", "-lfftw3")
floor_exe <- compile_bench_program(file.path(bench_dir, "nufft-floor.cpp"), floor_flags)
run_floor <- function(...) as.numeric(system2(floor_exe, as.character(c(...)), stdout = TRUE))

# Peak resident memory added by one call, in bytes, measured in a fresh R process. Linux only: the
# high-water mark is reset through /proc/self/clear_refs just before the call, after a call
# with two points has loaded the code and planned the transforms.
peak_extra_bytes <- function(dx, L, Msp, K, threads, n) {
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  code <- sprintf(paste(
    "suppressMessages(library(kavrino, lib.loc = %s)); set_num_threads(%d); set.seed(1)",
    "knot <- matrix(runif(%d * %d, 0, 2 * pi), ncol = %d); y <- matrix(rnorm(%d * %d), ncol = %d)",
    "status <- function(f) 1024 * as.numeric(gsub('[^0-9]', '',",
    "  grep(paste0('^', f, ':'), readLines('/proc/self/status'), value = TRUE)))",
    "L <- c(%s); invisible(nufft_type1(knot[1:2, , drop = FALSE], y[1:2, , drop = FALSE], L, %dL))",
    "invisible(gc()); writeLines('5', '/proc/self/clear_refs'); before <- status('VmRSS')",
    "r <- nufft_type1(knot, y, L, %dL); cat(status('VmHWM') - before)", sep = "\n"),
    deparse(find.package("kavrino")[[1]] |> dirname()), threads, n, dx, dx, n, K, K,
    paste0(L, "L", collapse = ", "), Msp, Msp)
  # Every large block is mapped and unmapped on its own, so freed memory leaves the resident
  # size at once and a reused heap cannot hide an allocation.
  env <- c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=0")
  out <- tryCatch(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                          stdout = TRUE, env = env), error = function(e) NA)
  as.numeric(out[length(out)])
}

set.seed(20261216)
n <- 1e6
reps <- 3
cases <- list(
  list(name = "2-D L=256^2 Msp=6 K=1", dx = 2, L = c(256L, 256L), Msp = 6L, K = 1),
  list(name = "2-D L=256^2 Msp=6 K=4", dx = 2, L = c(256L, 256L), Msp = 6L, K = 4),
  list(name = "2-D L=256^2 Msp=12 K=1", dx = 2, L = c(256L, 256L), Msp = 12L, K = 1),
  list(name = "2-D L=256^2 Msp=12 K=4", dx = 2, L = c(256L, 256L), Msp = 12L, K = 4),
  list(name = "3-D L=64^3 Msp=6 K=1", dx = 3, L = c(64L, 64L, 64L), Msp = 6L, K = 1),
  list(name = "1-D L=1e5 Msp=6 K=1", dx = 1, L = 100000L, Msp = 6L, K = 1)
)
rows <- list()
split <- list()
for (case in cases) {
  knot <- matrix(runif(n * case$dx, 0, 2 * pi), n, case$dx)
  y <- matrix(rnorm(n * case$K), n, case$K)
  W <- 2 * case$Msp + 1
  nodes <- n * W^case$dx
  R <- if (case$Msp <= 6) 1 else if (case$Msp <= 11) 2 else 3
  Mr <- case$L * R
  grid_bytes <- prod(Mr) * case$K * 16
  result_bytes <- prod(case$L) * case$K * 16
  fft_ms <- run_floor("fft", case$K, Mr)
  for (threads in 1:2) {
    total <- with_threads(threads, function()
      bench_median(function() nufft_type1(knot, y, case$L, case$Msp), reps))
    fixed <- with_threads(threads, function()
      bench_median(function() nufft_type1(knot[1:2, , drop = FALSE], y[1:2, , drop = FALSE],
                                          case$L, case$Msp), reps))
    spread <- max(total - fixed, 0)
    ns_node <- 1e9 * spread * threads / (nodes * case$K)
    floor_ns <- run_floor("floor", case$dx, W, round(2e8 / W^case$dx), threads)
    floor_time <- floor_ns * nodes * case$K / threads / 1e9
    peak <- peak_extra_bytes(case$dx, case$L, case$Msp, case$K, threads, n)
    rows[[length(rows) + 1]] <- bench_row(case$name, threads, total, floor_time,
                                          "compute floor (spreading only)")
    split[[length(split) + 1]] <- data.frame(
      case = case$name, threads = threads, total_ms = round(1000 * total, 1),
      spread_ms = round(1000 * spread, 1), fft_ms_fftw = round(fft_ms, 1),
      extract_ms = round(max(1000 * fixed - fft_ms, 0), 1),
      ns_per_node_thread = round(ns_node, 3), floor_ns = round(floor_ns, 3),
      vs_floor = round(ns_node / floor_ns, 2),
      peak_MB = round(peak / 2^20, 1), grid_MB = round(grid_bytes / 2^20, 1),
      peak_over_grid_plus_result = round((peak - result_bytes) / grid_bytes, 2))
  }
}
print_bench_table("type-1 NUFFT, 1e6 uniform points (ratio = floor time / kavrino time)", rows)
cat("\n== type-1 NUFFT split (fft_ms_fftw: one direct FFTW transform of the full grid) ==\n")
print(do.call(rbind, split), row.names = FALSE)
speedups <- do.call(rbind, split)
speedups <- tapply(speedups$total_ms, speedups$case, function(t) round(t[1] / t[2], 2))
cat("\nspeed-up 1 -> 2 threads (total):\n")
print(speedups)

# Gaussian kernel grid: one bandwidth row on a 512 x 512 x 2 offset array.
g <- seq(-3, 3, length.out = 512)
offsets <- array(c(rep(g, 512), rep(g, each = 512)), c(512, 512, 2))
h <- matrix(c(0.7, 1.3), 1)
peer <- function() array(exp(-0.5 * ((offsets[, , 1] / h[1])^2 + (offsets[, , 2] / h[2])^2)) *
                           (0.3989422804014327 / (h[1] * h[2])), c(512, 512, 1))
peer_time <- bench_median(peer, 5)
kernel_rows <- lapply(1:2, function(threads) {
  t <- with_threads(threads, function()
    bench_median(function() gaussian_kernel_grid(offsets, h), 10))
  bench_row("kernel grid 512x512x2, 1 row", threads, t, peer_time, "R vectorised")
})
tab <- print_bench_table("Gaussian kernel grid", kernel_rows)
cat("speed-up 1 -> 2 threads:", round(tab$kavrino_ms[1] / tab$kavrino_ms[2], 2), "\n")
