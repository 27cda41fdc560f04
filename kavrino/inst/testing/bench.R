# Timing and table helpers shared by the benchmark scripts of kavrino and of the packages built
# on it: source(system.file("testing", "bench.R", package = "kavrino")).

# A fresh process returns every large freed block to the system at once, so each new vector of
# a few MB is faulted in page by page again, which on this kind of VM costs more than the work
# on it; after the first large block is freed, glibc raises its mmap threshold (up to 32 MB)
# and serves such blocks from the heap, as in any R session that has been at work a while.
# Without this the cases measured first (the 1-thread ones) pay the faults for everyone, ours
# and the peers' alike. One 28 MB block, written and freed, puts the process in that state.
warm_allocator <- function() {
  block <- numeric(3.5e6)
  block[] <- 1
  rm(block)
  invisible(gc())
}
warm_allocator()

# Median wall time in seconds of f() over `reps` runs after `warmup` runs.
bench_median <- function(f, reps = 5, warmup = 1) {
  for (i in seq_len(warmup)) f()
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    start <- proc.time()[["elapsed"]]
    f()
    times[i] <- proc.time()[["elapsed"]] - start
  }
  stats::median(times)
}

# One row of a benchmark table. ratio = peer / kavrino: above 1 means kavrino is faster.
bench_row <- function(case, threads, kavrino, peer, peer_name, goal = "") {
  data.frame(case = case, threads = threads, kavrino_ms = round(1000 * kavrino, 2),
             peer = peer_name, peer_ms = round(1000 * peer, 2),
             ratio = round(peer / kavrino, 2), goal = goal, stringsAsFactors = FALSE)
}

print_bench_table <- function(title, rows) {
  cat("\n==", title, "==\n")
  tab <- do.call(rbind, rows)
  print(tab, row.names = FALSE, right = FALSE)
  invisible(tab)
}

# Runs f with the library's thread count set to n, restoring the previous count.
with_threads <- function(n, f) {
  old <- kavrino::get_num_threads()
  on.exit(kavrino::set_num_threads(old))
  kavrino::set_num_threads(n)
  f()
}

# Compiles a C++ benchmark program from bench/ into a temporary directory and returns its
# path. Extra flags (e.g. "-lfftw3") follow the source.
compile_bench_program <- function(source, flags = character()) {
  exe <- file.path(tempdir(), sub("\\.cpp$", "", basename(source)))
  cmd <- paste("g++ -O2 -std=c++17 -fopenmp -o", shQuote(exe), shQuote(source),
               paste(flags, collapse = " "))
  if (system(cmd) != 0) stop("could not compile ", source)
  exe
}
