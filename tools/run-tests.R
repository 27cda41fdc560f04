# Runs the test suite against the package installed in the library given as first argument
# and ends with a "N passed, N failed" line; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(kavrino, lib.loc = lib)
res <- testthat::test_dir("tests/testthat", package = "kavrino", load_package = "installed",
                          reporter = ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
