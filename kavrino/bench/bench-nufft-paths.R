# Type-1 NUFFT: whole-call times at 1 and 2 threads on the grid sizes where the spreader
# changes path (direct spreading into private copies, prefetched or not, against sorting into
# tiles), 1e6 uniform points, the least of several runs; and 1e5 points on large grids, where
# the first touches of the fresh grid and sort buffers weigh most.
#
# With KAVRINO_BEFORE_LIB set to a library holding another build of the package, both builds
# are timed case by case in alternating child processes, and the table gives the ratios
# before / after (above 1: the current build is faster). Run alone:
#   KAVRINO_BEFORE_LIB=/path/to/lib Rscript -e 'source(system.file("testing", "bench.R", package = "kavrino"));
#     .libPaths(c(".lib", .libPaths())); library(kavrino); source("bench/bench-nufft-paths.R")'

path_cases <- list(
  list(name = "2-D 64^2 Msp 1", L = c(64L, 64L), Msp = 1L),
  list(name = "2-D 256^2 Msp 1", L = c(256L, 256L), Msp = 1L),
  list(name = "2-D 256^2 Msp 3", L = c(256L, 256L), Msp = 3L),
  list(name = "2-D 512^2 Msp 3", L = c(512L, 512L), Msp = 3L),
  list(name = "2-D 1024^2 Msp 1", L = c(1024L, 1024L), Msp = 1L),
  list(name = "2-D 1024^2 Msp 3", L = c(1024L, 1024L), Msp = 3L),
  list(name = "3-D 24^3 Msp 1", L = c(24L, 24L, 24L), Msp = 1L),
  list(name = "3-D 64^3 Msp 3", L = c(64L, 64L, 64L), Msp = 3L),
  list(name = "2-D 512^2 Msp 2, 1e5 points", L = c(512L, 512L), Msp = 2L, points = 1e5),
  list(name = "2-D 1024^2 Msp 1, 1e5 points", L = c(1024L, 1024L), Msp = 1L, points = 1e5),
  list(name = "3-D 64^3 Msp 1, 1e5 points", L = c(64L, 64L, 64L), Msp = 1L, points = 1e5)
)
path_n <- as.numeric(Sys.getenv("KAVRINO_BENCH_POINTS", "1e6"))
path_reps <- 9

# Runs in a child process with `lib` first on the library path: the least time of the call at
# 1 and at 2 threads, in milliseconds.
call_ms <- function(lib, L, Msp, n, reps) {
  suppressMessages(library(kavrino, lib.loc = lib))
  set.seed(5)
  knot <- matrix(runif(n * length(L), 0, 2 * pi), n)
  y <- matrix(rnorm(n), n, 1)
  once <- function() {
    start <- Sys.time()
    nufft_type1(knot, y, L, Msp)
    as.numeric(Sys.time() - start, units = "secs")
  }
  vapply(1:2, function(threads) {
    set_num_threads(threads)
    once()
    1000 * min(replicate(reps, once()))
  }, 0)
}

path_libs <- c(after = dirname(find.package("kavrino")))
path_before <- Sys.getenv("KAVRINO_BEFORE_LIB", "")
if (nzchar(path_before)) path_libs <- c(before = normalizePath(path_before), path_libs)
path_rows <- lapply(path_cases, function(case) {
  ms <- lapply(path_libs, function(lib)
    callr::r(call_ms, list(lib, case$L, case$Msp, if (is.null(case$points)) path_n else case$points,
                           path_reps)))
  row <- data.frame(case = case$name, stringsAsFactors = FALSE)
  for (b in names(ms)) {
    row[[paste0(b, "_1t_ms")]] <- round(ms[[b]][1], 1)
    row[[paste0(b, "_2t_ms")]] <- round(ms[[b]][2], 1)
  }
  if (length(ms) == 2) {
    row$before_over_after_1t <- round(ms$before[1] / ms$after[1], 2)
    row$before_over_after_2t <- round(ms$before[2] / ms$after[2], 2)
  }
  row
})
cat("\n== type-1 NUFFT by spreading path: least whole-call time,", format(path_n),
    "uniform points unless the case says otherwise ==\n")
print(do.call(rbind, path_rows), row.names = FALSE, right = FALSE)
