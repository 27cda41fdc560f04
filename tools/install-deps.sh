#!/usr/bin/env bash
# Installs what building, testing and benchmarking kavrino needs, when it is missing.
# Debian's r-cran-* packages are used where R is Debian's; CRAN otherwise.
set -euo pipefail
need_r_pkgs=(Rcpp RcppArmadillo testthat withr KernSmooth ks cli knitr rmarkdown callr processx future future.apply data.table DBI RSQLite dbplyr)
missing=()
if command -v Rscript >/dev/null 2>&1; then
  for p in "${need_r_pkgs[@]}"; do
    Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$p")
  done
else
  missing=("${need_r_pkgs[@]}")
fi
have_fftw=1
pkg-config --exists fftw3 2>/dev/null || have_fftw=0
have_pkgconfig=1
command -v pkg-config >/dev/null 2>&1 || have_pkgconfig=0
have_pandoc=1
command -v pandoc >/dev/null 2>&1 || have_pandoc=0
[ ${#missing[@]} -eq 0 ] && [ $have_fftw -eq 1 ] && [ $have_pkgconfig -eq 1 ] && [ $have_pandoc -eq 1 ] && exit 0

if command -v apt-get >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  debs=(pkg-config libfftw3-dev pandoc)
  command -v Rscript >/dev/null 2>&1 || debs+=(r-base-dev)
  for p in "${missing[@]}"; do debs+=("r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"); done
  echo "Installing: ${debs[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
fi
# Anything still missing (R not from Debian) comes from CRAN.
for p in "${need_r_pkgs[@]}"; do
  Rscript -e "if (!requireNamespace('$p', quietly = TRUE)) install.packages('$p', repos = 'https://cloud.r-project.org')"
done
