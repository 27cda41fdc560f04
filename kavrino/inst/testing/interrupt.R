# Packages built on kavrino source this file in their tests:
#   source(system.file("testing", "interrupt.R", package = "kavrino"))
# Interrupting a long call in a child R process: the child prepares its data, says "ready",
# runs `call` inside tryCatch(interrupt = ) and reports how the call ended and when; the parent
# sends SIGINT `after` seconds after "ready". The child then checks that the library still
# computes correctly. Returns list(outcome, delay (seconds from signal to the end of the call),
# healthy) or NULL when processx is missing.
interrupt_child <- function(setup, call, after = 1, timeout = 60, lib = NULL) {
  if (!requireNamespace("processx", quietly = TRUE)) return(NULL)
  lib <- lib %||% dirname(system.file(package = "kavrino"))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressMessages(library(kavrino))",
    "check_x <- array(complex(real = 1:24, imaginary = 24:1), c(2, 3, 4))",
    "check_before <- fft_nd(check_x)",
    setup,
    "cat('ready\\n')",
    "outcome <- tryCatch({", call, "; 'finished'}, interrupt = function(e) 'interrupted',",
    "  error = function(e) paste('error:', conditionMessage(e)))",
    "ended <- as.numeric(Sys.time())",
    "healthy <- identical(fft_nd(check_x), check_before) &&",
    "  isTRUE(all.equal(fft_nd(check_x), array(fft(check_x), dim(check_x))))",
    "cat(sprintf('result|%s|%.3f|%s\\n', outcome, ended, healthy))"
  ), script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
                                 stdout = "|", stderr = "|")
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  output <- ""
  deadline <- Sys.time() + timeout
  while (!grepl("ready", output) && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    output <- paste0(output, child$read_output())
  }
  Sys.sleep(after)
  signalled <- as.numeric(Sys.time())
  child$interrupt()
  while (!grepl("result", output) && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(200)
    output <- paste0(output, child$read_output())
  }
  output <- paste0(output, child$read_output())
  line <- regmatches(output, regexpr("result[|][^\n]*", output))
  if (!length(line)) return(list(outcome = "no result", delay = NA, healthy = FALSE,
                                 stderr = child$read_error()))
  parts <- strsplit(line, "|", fixed = TRUE)[[1]]
  list(outcome = parts[2], delay = as.numeric(parts[3]) - signalled,
       healthy = identical(parts[4], "TRUE"))
}

`%||%` <- function(a, b) if (is.null(a)) b else a
