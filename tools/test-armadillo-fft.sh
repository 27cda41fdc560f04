#!/usr/bin/env bash
# Builds kavrino with Armadillo's FFT instead of FFTW (KAVRINO_FFT=armadillo) into a library of
# its own and runs the FFT tests against it. The build runs in a copy of the tree so that its
# object files never mix with those of the normal build.
set -euo pipefail
lib=${1:-.lib-arma}
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
top=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work"
find "$work/kavrino/src" \( -name "*.o" -o -name "*.so" \) -delete; rm -f "$work/kavrino/src/Makevars"
(cd "$work" && KAVRINO_FFT=armadillo R CMD INSTALL --no-test-load --library="$lib" kavrino \
   >"$work/install.log" 2>&1) || { cat "$work/install.log"; exit 1; }
grep -q "FFT backend: armadillo" "$work/install.log" || {
  echo "the build did not select the Armadillo backend"; exit 1; }
echo "kavrino: FFT backend: armadillo"
cd "$top"
Rscript -e '
lib <- commandArgs(trailingOnly = TRUE)[[1]]
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(testthat))
library(kavrino, lib.loc = lib)
res <- as.data.frame(testthat::test_file("kavrino/tests/testthat/test-fft.R", package = "kavrino",
                                         load_package = "installed", reporter = "summary"))
failed <- sum(res$failed) + sum(res$error)
cat(sprintf("\narmadillo fft tests: %d passed, %d failed\n", sum(res$passed), failed))
quit(status = if (failed > 0) 1 else 0)' "$lib"
