# Type-1 NUFFT: fixed cost per point and cost per stencil node, on one thread, 1-3 D.
# For a grid held fixed (Msp <= 6 keeps the oversampling at 1), the spreading time of n points
# grows linearly with the stencil's node count W^dx; a least-squares line through Msp = 1, 2, 3
# gives the cost per node (slope) and the cost per point that no node accounts for (the
# intercept: locating the point, its Gaussian factors, the loop around it). The spreading time
# is the call's time minus that of the same call with two points, each the least of several
# runs.
#
# With KAVRINO_BEFORE_LIB set to a library holding another build of the package (say the
# integration branch's), both builds are measured case by case in alternating child processes
# and the table shows both and their ratios. Run alone:
#   KAVRINO_BEFORE_LIB=/path/to/lib Rscript -e 'source(system.file("testing", "bench.R", package = "kavrino"));
#     .libPaths(c(".lib", .libPaths())); library(kavrino); source("bench/bench-nufft-cost.R")'

cost_cases <- list(
  list(name = "1-D L=1e5", L = 100000L),
  list(name = "1-D L=1e3", L = 1000L),
  list(name = "2-D L=256^2", L = c(256L, 256L)),
  list(name = "2-D L=64^2", L = c(64L, 64L)),
  list(name = "2-D L=1024^2", L = c(1024L, 1024L)),
  list(name = "3-D L=64^3", L = c(64L, 64L, 64L)),
  list(name = "3-D L=24^3", L = c(24L, 24L, 24L))
)
cost_n <- as.numeric(Sys.getenv("KAVRINO_BENCH_POINTS", "1e6"))
cost_reps <- 7

# Runs in a child process with `lib` first on the library path: median spreading seconds for
# each Msp, for a case.
spread_seconds <- function(lib, L, n, Msps, reps) {
  suppressMessages(library(kavrino, lib.loc = lib))
  set_num_threads(1)
  set.seed(5)
  dx <- length(L)
  knot <- matrix(runif(n * dx, 0, 2 * pi), n, dx)
  y <- matrix(rnorm(n), n, 1)
  # The least disturbed of several runs: on a shared machine the others lose time slices.
  # Sys.time() resolves microseconds, where system.time() rounds to milliseconds (a
  # nanosecond per point at this n).
  least_time <- function(f) {
    f()
    min(vapply(seq_len(reps), function(i) {
      start <- Sys.time()
      f()
      as.numeric(Sys.time() - start, units = "secs")
    }, 0))
  }
  vapply(Msps, function(Msp) {
    total <- least_time(function() nufft_type1(knot, y, L, Msp))
    empty <- least_time(function() nufft_type1(knot[1:2, , drop = FALSE],
                                                y[1:2, , drop = FALSE], L, Msp))
    max(total - empty, 0)
  }, 0)
}

# Intercept and slope, in ns per point, of spreading time against stencil nodes per point.
fixed_and_node_cost <- function(seconds, dx, n, Msps) {
  nodes <- (2 * Msps + 1)^dx
  fit <- stats::lm(I(1e9 * seconds / n) ~ nodes)
  c(fixed = unname(coef(fit)[1]), node = unname(coef(fit)[2]))
}

cost_libs <- c(after = dirname(find.package("kavrino")))
before_lib <- Sys.getenv("KAVRINO_BEFORE_LIB", "")
if (nzchar(before_lib)) cost_libs <- c(before = normalizePath(before_lib), cost_libs)
Msps <- 1:3
cost_rows <- lapply(cost_cases, function(case) {
  dx <- length(case$L)
  # Alternate the builds so that both see the same load.
  est <- lapply(cost_libs, function(lib)
    callr::r(spread_seconds, list(lib, case$L, cost_n, Msps, cost_reps)))
  costs <- lapply(est, fixed_and_node_cost, dx = dx, n = cost_n, Msps = Msps)
  row <- data.frame(case = case$name, stringsAsFactors = FALSE)
  for (b in names(costs)) {
    row[[paste0(b, "_fixed_ns")]] <- round(costs[[b]][["fixed"]], 1)
    row[[paste0(b, "_node_ns")]] <- round(costs[[b]][["node"]], 3)
  }
  if (length(costs) == 2) {
    row$fixed_before_over_after <- round(costs$before[["fixed"]] / costs$after[["fixed"]], 2)
    row$node_before_over_after <- round(costs$before[["node"]] / costs$after[["node"]], 2)
  }
  row
})
cat("\n== type-1 NUFFT: spreading cost per point (fixed) and per stencil node, 1 thread,",
    format(cost_n), "uniform points, Msp = 1..3 ==\n")
print(do.call(rbind, cost_rows), row.names = FALSE, right = FALSE)
cat("goal: fixed cost <= 20 ns per point\n")
