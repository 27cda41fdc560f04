# Runs every benchmark script bench-*.R beside this file against the package installed in the library
# given as first argument.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1]]) else ".lib"
.libPaths(c(lib, .libPaths()))
library(kavsmooth, lib.loc = lib)
# The scripts sit beside this file, wherever it is run from.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script)) else "bench"
source(file.path(bench_dir, "common.R"))
only <- Sys.getenv("KAVRINO_BENCH", "")
scripts <- sort(Sys.glob(file.path(bench_dir, "bench-*.R")))
if (nzchar(only)) scripts <- scripts[grepl(only, basename(scripts))]
cat("kavsmooth benchmarks on", parallel::detectCores(), "cores;", format(Sys.time()), "\n")
for (s in scripts) {
  cat("\n#", basename(s), "\n")
  source(s, local = new.env())
}
