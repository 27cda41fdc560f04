# Smoothing data that do not fit: the chunked routes against in-memory calls on the same
# chunks, with peak memory. Scale with KAVRINO_BENCH_CHUNK_POINTS (points per chunk, default
# 1e6), KAVRINO_BENCH_CHUNKS (chunks generated on the fly, default 100), KAVRINO_BENCH_FILES
# (CSV files of one chunk each, default 20) and KAVRINO_BENCH_DB_ROWS (default 1e6);
# KAVRINO_BENCH_CASES picks the cases below (default "1234").
#   1. 2-D density of chunks generated on the fly: time against the sum of the chunks'
#      in-memory calls (generation included in both), peak memory against grids + 2 chunks.
#   2. The same from CSV files: against reading each file with fread plus its in-memory call.
#   3. Files on future::plan(multisession, workers = 2) against one process at one thread.
#   4. SQLite: the GROUP BY round trip, the cells it returns and the binning bound.
ns <- asNamespace("kavsmooth")
# Both sides run the same plan: nearest-node binning on the output grid (no tolerance-driven
# refinement), so that the times compare the same work.
chunked <- function(x, ...) ns$run_chunked(x, method = "binning", tol = NULL, ...)
in_memory <- function(x, h, range, gridsize) {
  ns$run_smooth(ns$input_points(x), NULL, NULL, h, NULL, gridsize, range, "binning", NULL,
                0L, 0L)
}
per_chunk <- as.numeric(Sys.getenv("KAVRINO_BENCH_CHUNK_POINTS", "1e6"))
chunk_count <- as.integer(Sys.getenv("KAVRINO_BENCH_CHUNKS", "100"))
file_count <- as.integer(Sys.getenv("KAVRINO_BENCH_FILES", "20"))
db_rows <- as.numeric(Sys.getenv("KAVRINO_BENCH_DB_ROWS", "1e6"))
cases <- Sys.getenv("KAVRINO_BENCH_CASES", "1234")
run_case <- function(k) grepl(as.character(k), cases, fixed = TRUE)

h <- c(0.05, 0.05)
range2 <- cbind(c(-5, 8), c(-5, 8))
gridsize <- 401
make_chunk <- function(i, n = per_chunk) {
  set.seed(i)
  shift <- sample(c(0, 3), n, replace = TRUE, prob = c(0.6, 0.4))
  x <- matrix(rnorm(2 * n), ncol = 2) + shift
  colnames(x) <- c("x1", "x2")
  x
}
generator <- function(count) {
  i <- 0L
  function(reset = FALSE) {
    if (reset) {
      i <<- 0L
      return(invisible(NULL))
    }
    if (i >= count) return(NULL)
    i <<- i + 1L
    make_chunk(i)
  }
}
elapsed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}
# Peak resident memory since the last reset (Linux: writing 5 to clear_refs resets it).
status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
peak_reset <- function() {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  status_bytes("VmRSS")
}
mb <- function(bytes) round(bytes / 2^20)
chunk_bytes <- per_chunk * 2 * 8
# The grids' share of memory: the peak of an in-memory call on a handful of points (which
# also warms up the FFT plans before anything is timed).
invisible(in_memory(make_chunk(1, 1000), h = h, range = range2, gridsize = gridsize))
base <- peak_reset()
invisible(in_memory(make_chunk(1, 1000), h = h, range = range2, gridsize = gridsize))
grid_bytes <- status_bytes("VmHWM") - base
rows <- list()
add_row <- function(case, chunked, reference, ref_name, peak, goal) {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = case, chunked_s = round(chunked, 2), reference = ref_name,
    reference_s = round(reference, 2), time_ratio = round(chunked / reference, 2),
    peak_mb = if (is.na(peak)) NA else mb(peak),
    budget_mb = mb(grid_bytes + 2 * chunk_bytes), goal = goal, stringsAsFactors = FALSE)
}
old_threads <- get_num_threads()

if (run_case(1)) {
  # 1. Chunks generated on the fly, bandwidth and range given: one pass.
  base <- peak_reset()
  t_chunked <- elapsed(fit <- chunked(generator(chunk_count), h = h, range = range2,
                                      gridsize = gridsize))
  peak <- status_bytes("VmHWM") - base
  t_reference <- sum(vapply(seq_len(chunk_count), function(i)
    elapsed(in_memory(make_chunk(i), h = h, range = range2, gridsize = gridsize)), 0))
  add_row(sprintf("%g points in %d generated chunks", per_chunk * chunk_count, chunk_count),
          t_chunked, t_reference, "sum of in-memory calls", peak,
          "time <= 1.2x, peak <= grids + 2 chunks")
  rm(fit)

  # What generating one chunk alone takes at its peak (the generator's temporaries).
  base <- peak_reset()
  invisible(make_chunk(1))
  add_row("  generating one chunk alone", NA, NA, "", status_bytes("VmHWM") - base, "")

  # The bandwidth from the data: the summary passes read every chunk again (on a fifth of the
  # chunks).
  few <- max(2L, chunk_count %/% 5L)
  t_given <- elapsed(chunked(generator(few), h = h, range = range2, gridsize = gridsize))
  t_summary <- elapsed(chunked(generator(few), gridsize = gridsize))
  add_row(sprintf("  %d chunks, bandwidth and range from summary passes", few), t_summary,
          t_given, "bandwidth and range given", NA, "")
}

if (run_case(2) || run_case(3)) {
  # 2. CSV files of one chunk each: a file per task when it fits in chunk_bytes (64 MB).
  dir <- tempfile("bench-chunks")
  dir.create(dir)
  paths <- file.path(dir, sprintf("part%03d.csv", seq_len(file_count)))
  for (i in seq_len(file_count)) data.table::fwrite(as.data.frame(make_chunk(i)), paths[i])
  file_mb <- sum(file.size(paths)) / 2^20
  t_reference <- sum(vapply(paths, function(p) elapsed({
    x <- as.matrix(data.table::fread(p, showProgress = FALSE))
    in_memory(x, h = h, range = range2, gridsize = gridsize)
  }), 0))
  base <- peak_reset()
  t_files <- elapsed(chunked(paths, h = h, range = range2, gridsize = gridsize))
  peak <- status_bytes("VmHWM") - base
  add_row(sprintf("%g points in %d CSV files (%.0f MB), a file per chunk",
                  per_chunk * file_count, file_count, file_mb), t_files, t_reference,
          "fread + in-memory per file", peak, "time <= 1.2x")
  # Files cut into line-aligned byte ranges of 8 MB (the reader for files above chunk_bytes).
  base <- peak_reset()
  t_ranges <- elapsed(chunked(paths, h = h, range = range2, gridsize = gridsize,
                              chunk_bytes = "8MB"))
  peak <- status_bytes("VmHWM") - base
  add_row("  ... in 8 MB byte ranges", t_ranges, t_reference, "fread + in-memory per file",
          peak, "")

  # 3. Future workers: two multisession workers against this process at one thread.
  if (run_case(3) && requireNamespace("future", quietly = TRUE)) {
    dt_threads <- data.table::getDTthreads()
    data.table::setDTthreads(1)
    set_num_threads(1)
    t_one <- elapsed(chunked(paths, h = h, range = range2, gridsize = gridsize))
    data.table::setDTthreads(dt_threads)
    set_num_threads(old_threads)
    future::plan(future::multisession, workers = 2)
    # Worker start-up and package loading are not part of the smoothing.
    invisible(chunked(paths[1:2], h = h, range = range2, gridsize = gridsize))
    t_two <- elapsed(chunked(paths, h = h, range = range2, gridsize = gridsize))
    future::plan(future::sequential)
    rows[[length(rows) + 1L]] <- data.frame(
      case = "CSV files on 2 multisession workers", chunked_s = round(t_two, 2),
      reference = "1 process, 1 thread", reference_s = round(t_one, 2),
      time_ratio = round(t_two / t_one, 2), peak_mb = NA, budget_mb = NA,
      goal = "speed-up >= 1.7 (time ratio <= 0.59)", stringsAsFactors = FALSE)
}
unlink(dir, recursive = TRUE)
}

# 4. SQLite: binned by the database. By default the cells are the output grid's nodes and
# the result is the in-memory binning; with method = "nufft" the cells split the nodes (16
# per node in 2-D at most) and the type-1 transform takes their centres. The cells returned,
# and the error against an accurate in-memory estimate in kernel peaks next to the bound.
if (run_case(4) && requireNamespace("RSQLite", quietly = TRUE)) {
  x <- make_chunk(1, db_rows)
  db_path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), db_path)
  DBI::dbWriteTable(con, "points", as.data.frame(x))
  hd <- c(0.1, 0.1)
  t_db <- elapsed(fit <- suppressWarnings(ns$run_chunked(con, table = "points", h = hd,
                                                              gridsize = 401,
                                                              method = "nufft")))
  t_bin <- elapsed(bin <- ns$run_chunked(con, table = "points", h = hd, gridsize = 401))
  t_db_rule <- elapsed(suppressWarnings(ns$run_chunked(con, table = "points",
                                                          gridsize = 401)))
  t_mem <- elapsed(mem <- in_memory(x, h = hd, gridsize = 401, range = fit$range))
  exact <- smooth_density(x, h = hd, gridsize = 401, range = fit$range, method = "nufft",
                          tol = 1e-6)
  DBI::dbDisconnect(con)
  unlink(db_path)
  peak_value <- prod(dnorm(0, sd = hd))
  cat(sprintf(paste("\nSQLite, %g rows, 401 x 401 grid: in-memory binning %.2f s;",
                    "\n  default, cells on the grid's nodes: %.2f s (%.2f s with the",
                    "reference rule), %d cells returned, error %.2g kernel peaks, bound %.2g;",
                    "max |database - in-memory binning| = %.2g",
                    "\n  method = \"nufft\", cells splitting the nodes: %.2f s, %d cells",
                    "returned, error %.2g kernel peaks, bound %.2g\n"),
              db_rows, t_mem, t_bin, t_db_rule, bin$cells,
              max(abs(bin$values - exact$values)) / peak_value, bin$binning$peaks,
              max(abs(bin$values - mem$values)), t_db, fit$cells,
              max(abs(fit$values - exact$values)) / peak_value, fit$binning$peaks))
}

if (length(rows)) {
  tab <- do.call(rbind, rows)
  cat(sprintf(paste("\nChunked smoothing, 2-D, %d x %d grid, %g points per chunk (%.0f MB),",
                    "grids %.0f MB (peak of an in-memory call on 1000 points)\n"),
              gridsize, gridsize, per_chunk, chunk_bytes / 2^20, grid_bytes / 2^20))
  print(tab, row.names = FALSE, right = FALSE)
}
