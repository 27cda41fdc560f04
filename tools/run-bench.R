# Runs every benchmark script bench-*.R of one package (kavrino or kavsmooth, second argument)
# against the build installed in the library given as first argument; KAVRINO_BENCH picks
# scripts by a part of their name.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1]]) else ".lib"
pkg <- if (length(args) > 1L) args[[2]] else "kavsmooth"
.libPaths(c(lib, .libPaths()))
library(pkg, lib.loc = lib, character.only = TRUE)
bench_dir <- normalizePath(file.path(pkg, "bench"))
source(system.file("testing", "bench.R", package = "kavrino"))
only <- Sys.getenv("KAVRINO_BENCH", "")
scripts <- sort(Sys.glob(file.path(bench_dir, "bench-*.R")))
if (nzchar(only)) scripts <- scripts[grepl(only, basename(scripts))]
cat(pkg, "benchmarks on", parallel::detectCores(), "cores;", format(Sys.time()), "\n")
for (s in scripts) {
  cat("\n#", basename(s), "\n")
  source(s, local = new.env())
}
