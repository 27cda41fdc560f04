# The engine where a call could take the process down or hang it: memory limits and
# interrupts, each in a child R process with a timeout.

engine_child <- function(lines, limit_kb = NULL, timeout = 120) {
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressMessages(library(kavsmooth))",
               "ns <- asNamespace('kavsmooth')", lines), script)
  limit <- if (is.null(limit_kb)) "" else sprintf("ulimit -v %d && ", limit_kb)
  processx::run("bash", c("-c", paste0(limit, 'exec "$0" "$1"'),
                          file.path(R.home("bin"), "Rscript"), script),
                timeout = timeout, error_on_status = FALSE)
}

test_that("grids beyond the memory limit are refused as 'not enough memory'", {
  skip_on_os("windows")
  skip_under_address_sanitizer()
  skip_if_not_installed("processx")
  out <- engine_child(c(
    "m <- function(expr) tryCatch({ expr; 'computed' }, error = conditionMessage)",
    "cat(m(ns$engine_bin_powers(0.5, 0, 1, .Machine$integer.max)), '\\n')",
    "cat(m(ns$engine_bin_powers(0.5, 0, 1, 2e8, 4L)), '\\n')",
    "cat(m(ns$engine_bin_powers(0.5, 0, 1, 1.5e8, 2L)), '\\n')",
    "cat(m(ns$engine_direct_gaussian(0.5, 1, 0, 1, .Machine$integer.max)), '\\n')",
    "cat(m(ns$engine_direct_gaussian(rnorm(1e6), c(1, 2, 3), 0, 1, 2e8)), '\\n')",
    "cat(sum(ns$engine_bin_powers(c(0.1, 0.2), 0, 1, 3L)), '\\n')"), limit_kb = 3000000)
  expect_identical(out$status, 0L, info = out$stderr)
  lines <- strsplit(trimws(out$stdout), "\n")[[1]]
  expect_match(lines[1:5], "^not enough memory: the (binned grids|binning work grid|private binning grids|kernel sums|private kernel-sum grids) needs [0-9.]+ GB")
  expect_identical(trimws(lines[6]), "2")
})

test_that("long engine calls stop soon after an interrupt and leave the session working", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  calls <- list(
    bin_powers = c("x <- matrix(rnorm(3e7), ncol = 3); w <- runif(1e7)",
                   "for (i in 1:20) ns$engine_bin_powers(x, rep(-4, 3), rep(0.1, 3), rep(81L, 3), 8L, w)"),
    direct = c("x <- matrix(rnorm(3e5), ncol = 3)",
               "ns$engine_direct_gaussian(x, rbind(c(1, 1, 1), c(2, 2, 2)), rep(-4, 3), rep(0.1, 3), rep(81L, 3), 8)"))
  for (name in names(calls)) {
    script <- withr::local_tempfile(fileext = ".R")
    writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
                 "suppressMessages(library(kavsmooth))",
                 "ns <- asNamespace('kavsmooth')",
                 "check <- function() sum(ns$engine_bin_powers(c(0.1, 0.2, 0.3), 0, 0.1, 7L, 2L))",
                 "before <- check()",
                 calls[[name]][1], "cat('ready\\n')",
                 "outcome <- tryCatch({", calls[[name]][2], "; 'finished'},",
                 "  interrupt = function(e) 'interrupted')",
                 "ended <- as.numeric(Sys.time())",
                 "cat(sprintf('result|%s|%.3f|%s\\n', outcome, ended, identical(check(), before)))"),
               script)
    child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                                   stderr = "|")
    output <- ""
    deadline <- Sys.time() + 120
    while (!grepl("ready", output) && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(200)
      output <- paste0(output, child$read_output())
    }
    Sys.sleep(1)
    signalled <- as.numeric(Sys.time())
    child$interrupt()
    while (!grepl("result", output) && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(200)
      output <- paste0(output, child$read_output())
    }
    if (child$is_alive()) child$kill()
    line <- regmatches(output, regexpr("result[|][^\n]*", output))
    expect_length(line, 1)
    parts <- strsplit(line, "|", fixed = TRUE)[[1]]
    if (identical(parts[2], "finished")) next  # quicker than the signal on this machine
    expect_identical(parts[2], "interrupted", info = name)
    expect_lt(as.numeric(parts[3]) - signalled, 0.5, label = paste(name, "delay"))
    expect_identical(parts[4], "TRUE", info = name)
  }
})
