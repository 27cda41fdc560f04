# Runs the test suite of one package (kavrino or kavsmooth, second argument) against the build
# installed in the library given as first argument, and ends with a "N passed, N failed" line;
# exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
pkg <- args[[2]]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
# Every file runs to its end, whatever failed before it.
options(testthat.progress.max_fails = Inf)
library(pkg, lib.loc = lib, character.only = TRUE)
res <- testthat::test_dir(file.path(pkg, "tests", "testthat"), package = pkg,
                          load_package = "installed",
                          reporter = ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$passed)
skipped <- sum(df$skipped)
cat(sprintf("\n%s tests: %d passed, %d failed, %d skipped\n", pkg, passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
