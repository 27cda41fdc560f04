# FFT benchmarks: fft_nd against a direct FFTW MEASURE plan and stats::fft, fft2d_batch against
# a batched FFTW plan and a stats::fft loop, conv_nd_full against the same computation written
# with stats::fft, broadcast_multiply against R's own `*`, and the memory peak of fft_nd.
# Sourced by tools/run-bench.R (which loads kavrino and its bench helpers).

set.seed(42)
random_complex <- function(n) complex(real = rnorm(n), imaginary = rnorm(n))

# The direct-FFTW program: FFTW_MEASURE and FFTW_ESTIMATE plans and the library's transform
# kernel, all on the same pre-faulted buffers.
direct <- compile_bench_program(
  file.path(bench_dir, "fft_direct.cpp"),
  c("-DKAVRINO_HAVE_FFTW", "-Isrc", "src/fft/line_transform.cpp", "src/fft/nd_transform.cpp",
    "src/fft/long_line.cpp",
    "src/common/parallel.cpp", "-lfftw3_omp", "-lfftw3"))
run_direct <- function(mode, threads, reps, extents) {
  out <- system2(direct, c(mode, threads, reps, extents), stdout = TRUE)
  setNames(as.numeric(strsplit(out, " ")[[1]]), c("measure", "estimate", "kernel", "fresh"))
}

# Median seconds per call of f, timing `calls` calls at once so that short calls stay above
# the clock's resolution.
per_call <- function(f, calls, reps) {
  bench_median(function() for (i in seq_len(calls)) f(), reps) / calls
}

rows <- list()
kernel_rows <- list()

# ---- fft_nd -----------------------------------------------------------------------------------
nd_cases <- list("128x128x128" = c(128L, 128L, 128L), "512x512" = c(512L, 512L),
                 "1009x64" = c(1009L, 64L))
for (case in names(nd_cases)) {
  d <- nd_cases[[case]]
  x <- random_complex(prod(d))
  reps <- if (prod(d) > 1e6) 7 else 15
  calls <- if (prod(d) > 1e6) 1 else 20
  stats_time <- NA
  for (threads in 1:2) {
    kav <- with_threads(threads, function() per_call(function() fft_nd(x, dims = d), calls, reps))
    fftw <- run_direct("nd", threads, 5 * reps, d)
    floor_time <- per_call(function() Conj(x), calls, reps)
    rows[[length(rows) + 1]] <- bench_row(paste("fft_nd", case), threads, kav, fftw[["measure"]],
                                          "FFTW MEASURE execute", "<= 1.3x (ratio >= 0.77)")
    rows[[length(rows) + 1]] <- bench_row(paste("fft_nd", case), threads, kav, floor_time,
                                          "R Conj(x): allocation floor", "")
    kernel_rows[[length(kernel_rows) + 1]] <- bench_row(
      paste("nd", case), threads, fftw[["kernel"]], fftw[["measure"]], "FFTW MEASURE",
      "<= 1.3x (ratio >= 0.77)")
    kernel_rows[[length(kernel_rows) + 1]] <- bench_row(
      paste("nd", case), threads, fftw[["estimate"]], fftw[["measure"]],
      "FFTW MEASURE vs ESTIMATE", "")
    if (threads == 1) {
      stats_time <- per_call(function() fft(array(x, d)), max(1, calls %/% 4), 5)
      rows[[length(rows) + 1]] <- bench_row(paste("fft_nd", case), 1, kav, stats_time,
                                            "stats::fft", ">= 10x")
      one_thread <- kav
    } else {
      rows[[length(rows) + 1]] <- bench_row(paste("fft_nd", case), 2, kav, one_thread,
                                            "kavrino 1 thread", ">= 1.7x on 128^3")
    }
  }
}

# ---- fft2d_batch ------------------------------------------------------------------------------
nb <- 10000L
x <- random_complex(64 * 64 * nb)
dim(x) <- c(64L, 64L, nb)
loop_stats <- function() {
  out <- array(0i, dim(x))
  for (b in seq_len(nb)) out[, , b] <- fft(x[, , b])
  out
}
stats_time <- bench_median(loop_stats, 1, warmup = 0)
for (threads in 1:2) {
  kav <- with_threads(threads, function() bench_median(function() fft2d_batch(x), 3))
  fftw <- run_direct("batch2", threads, 3, c(64L, 64L, nb))
  rows[[length(rows) + 1]] <- bench_row("fft2d_batch 10000 x 64x64", threads, kav,
                                        fftw[["measure"]], "FFTW batched MEASURE",
                                        "<= 1.3x (ratio >= 0.77)")
  kernel_rows[[length(kernel_rows) + 1]] <- bench_row(
    "batch2 10000 x 64x64", threads, fftw[["kernel"]], fftw[["measure"]],
    "FFTW batched MEASURE", "<= 1.3x (ratio >= 0.77)")
  rows[[length(rows) + 1]] <- bench_row("fft2d_batch 10000 x 64x64", threads, kav, stats_time,
                                        "stats::fft loop (1 thread)", ">= 10x")
}
rm(x)
invisible(gc())

# ---- fft2d_batch 400 x 64x64 ------------------------------------------------------------------
# A batch that fits the caches of a few cores: the transform itself against FFTW's batched
# MEASURE plan, and the call from R against that plan plus the fresh result every routine
# returning 26 MB pays: new pages from the system faulted in (measured beside FFTW), and R's
# allocation of the vector and its later collection (kavrino's identity permutation of the same
# array, a fresh result plus one pass over the data, as an upper bound of the two together).
nb <- 400L
x <- array(random_complex(64 * 64 * nb), c(64L, 64L, nb))
for (threads in 1:2) {
  kav <- with_threads(threads, function() per_call(function() fft2d_batch(x), 5, 15))
  copy <- with_threads(threads, function() per_call(function() aperm_nd_complex(x, 1:3), 5, 15))
  fftw <- run_direct("batch2", threads, 41, c(64L, 64L, nb))
  rows[[length(rows) + 1]] <- bench_row("fft2d_batch 400 x 64x64", threads, kav,
                                        fftw[["measure"]], "FFTW batched MEASURE", "")
  rows[[length(rows) + 1]] <- bench_row("fft2d_batch 400 x 64x64", threads, kav,
                                        fftw[["measure"]] + fftw[["fresh"]],
                                        "FFTW MEASURE + fresh pages", "<= 1.3x (ratio >= 0.77)")
  rows[[length(rows) + 1]] <- bench_row("fft2d_batch 400 x 64x64", threads, kav,
                                        fftw[["measure"]] + copy,
                                        "FFTW MEASURE + fresh copy from R", "")
  kernel_rows[[length(kernel_rows) + 1]] <- bench_row(
    "batch2 400 x 64x64", threads, fftw[["kernel"]], fftw[["measure"]],
    "FFTW batched MEASURE", "<= 1.3x (ratio >= 0.77)")
  kernel_rows[[length(kernel_rows) + 1]] <- bench_row(
    "batch2 400 x 64x64", threads, fftw[["estimate"]], fftw[["measure"]],
    "FFTW MEASURE vs ESTIMATE", "")
}
rm(x)
invisible(gc())

# ---- conv_nd_full -----------------------------------------------------------------------------
d <- c(256L, 256L)
M <- prod(d)
kdf <- random_complex(4 * M)
y_ft <- random_complex(8 * M)
crop <- rbind(c(65L, 65L), c(192L, 192L))
conv_stats <- function() {
  out <- array(0i, c(128, 128, 4, 8))
  for (k in 1:8) for (j in 1:4) {
    p <- kdf[(j - 1) * M + seq_len(M)] * y_ft[(k - 1) * M + seq_len(M)]
    full <- fft(array(p, d), inverse = TRUE) / M
    out[, , j, k] <- full[65:192, 65:192]
  }
  out
}
stats_time <- bench_median(conv_stats, 3)
for (threads in 1:2) {
  kav <- with_threads(threads, function() {
    bench_median(function() conv_nd_full(kdf, y_ft, d, crop, FALSE, 4L, 8L), 5)
  })
  rows[[length(rows) + 1]] <- bench_row("conv_nd_full 4x8 pairs 256x256 -> 128x128", threads,
                                        kav, stats_time, "stats::fft R code (1 thread)", ">= 10x")
}

# ---- broadcast_multiply -----------------------------------------------------------------------
n_grid <- 2^20
kdf <- random_complex(n_grid * 4)
y_ft <- random_complex(n_grid * 8)
a <- random_complex(n_grid * 32)
b <- random_complex(n_grid * 32)
r_times <- bench_median(function() a * b, 3)
for (threads in 1:2) {
  kav <- with_threads(threads, function() {
    bench_median(function() broadcast_multiply(kdf, y_ft, n_grid, 4L, 8L), 3)
  })
  rows[[length(rows) + 1]] <- bench_row("broadcast_multiply 2^20 x 4 x 8", threads, kav, r_times,
                                        "R a * b, 2^25 products",
                                        if (threads == 1) "<= 1.5x (ratio >= 0.67)" else "> 1")
}
rm(a, b, kdf, y_ft)
invisible(gc())

print_bench_table("FFT routines called from R (ratio = peer / kavrino; above 1: kavrino faster)",
                  rows)
print_bench_table(paste("Transform kernel vs direct FFTW on the same pre-faulted buffers",
                        "(kavrino_ms = kernel, or FFTW ESTIMATE in the ESTIMATE row)"),
                  kernel_rows)

# ---- memory peak of fft_nd --------------------------------------------------------------------
# In a fresh R process: the resident-set peak during fft_nd above the resident set before it,
# against the size of the result (peak reset through /proc/self/clear_refs).
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  sprintf(".libPaths(c(%s, .libPaths()))", deparse(.libPaths()[1])),
  "library(kavrino)",
  "status <- function(field) {",
  "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
  "  as.numeric(strsplit(trimws(sub('.*:', '', line)), ' ')[[1]][1]) * 1024",
  "}",
  "d <- c(128L, 128L, 128L)",
  "x <- complex(real = rnorm(prod(d)), imaginary = rnorm(prod(d)))",
  "invisible(gc())",
  "writeLines('5', '/proc/self/clear_refs')",
  "before <- status('VmRSS')",
  "r <- fft_nd(x, dims = d)",
  "peak <- status('VmHWM')",
  "cat(sprintf('fft_nd 128^3: result %.1f MB, peak above start %.1f MB (%.2f x result)\\n',",
  "            16 * length(r) / 2^20, (peak - before) / 2^20, (peak - before) / (16 * length(r))))"
), peak_script)
cat("\n== Memory ==\n")
system2(file.path(R.home("bin"), "Rscript"), peak_script)
