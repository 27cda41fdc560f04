# A long call stops soon after an interrupt (or a time limit), frees its work and leaves the
# session working. Each case runs in a child R process that the parent interrupts.

# Calls that last many seconds on any machine, or whose cost grows past the signal time.
interrupt_test_cases <- list(
  nufft_type1 = c("n <- 2e6; knot <- matrix(runif(3 * n, 0, 2 * pi), n); y <- matrix(1, n, 1)",
                  "nufft_type1(knot, y, c(64L, 64L, 64L), 12L)"),
  nufft_type1_direct = c(
    "n <- 3e6; knot <- matrix(runif(2 * n, 0, 2 * pi), n); y <- matrix(1, n, 3)",
    "nufft_type1(knot, y, c(256L, 256L), 12L)"),
  fft_nd_long_line = c("x <- complex(real = runif(2^26))", "fft_nd(x)"),
  conv_nd_full = c(paste("d <- c(256L, 256L, 256L); kdf <- complex(real = runif(2 * 2^24));",
                         "y_ft <- complex(real = runif(2^24))"),
                   "conv_nd_full(kdf, y_ft, d)"),
  interp_batch_nd = c(paste("gr <- rep(list(seq(0, 1, length.out = 64)), 3);",
                            "v <- array(runif(8 * 64^3), c(64, 64, 64, 8));",
                            "p <- matrix(runif(6e7), ncol = 3)"),
                      "interp_batch_nd(gr, v, p)")
)

test_that("long calls stop within half a second of an interrupt", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  for (name in names(interrupt_test_cases)) {
    case <- interrupt_test_cases[[name]]
    r <- interrupt_child(case[1], case[2], after = 1)
    if (identical(r$outcome, "finished")) next  # this machine was quicker than the signal
    expect_identical(r$outcome, "interrupted", info = name)
    expect_lt(r$delay, 0.5, label = paste(name, "delay"))
    expect_true(r$healthy, info = name)
  }
})

test_that("a time limit stops a long call with R's own error", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  lib <- dirname(system.file(package = "kavrino"))
  code <- c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressMessages(library(kavrino))",
    "n <- 2e6; knot <- matrix(runif(3 * n, 0, 2 * pi), n); y <- matrix(1, n, 1)",
    "started <- Sys.time()",
    "msg <- tryCatch({",
    "  setTimeLimit(elapsed = 1, transient = TRUE)",
    "  nufft_type1(knot, y, c(64L, 64L, 64L), 12L)",
    "  'finished'",
    "}, error = function(e) conditionMessage(e))",
    "cat(msg, '|', as.numeric(Sys.time() - started, units = 'secs'), '\\n', sep = '')"
  )
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  run <- processx::run(file.path(R.home("bin"), "Rscript"), script, timeout = 60,
                       error_on_status = FALSE)
  expect_false(run$timeout)
  parts <- strsplit(trimws(run$stdout), "|", fixed = TRUE)[[1]]
  expect_match(parts[1], "elapsed time limit")
  expect_lt(as.numeric(parts[2]), 1.5)
})
