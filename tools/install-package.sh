#!/usr/bin/env bash
# Installs one of the two packages (kavrino or kavsmooth) from its folder into a library,
# with the log kept beside it; prints the log when the build fails.
set -euo pipefail
pkg=$1
lib=$2
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
log="$lib/install-$pkg.log"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R CMD INSTALL --preclean --no-test-load --library="$lib" "$pkg" \
  >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -h "FFT backend" "$log" || true
