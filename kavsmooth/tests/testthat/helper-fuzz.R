# The fuzz driver and argument pool that kavrino installs for packages built on it, and valid
# calls of kavsmooth's own routines for it to mutate.
source(system.file("testing", "fuzz.R", package = "kavrino"), local = TRUE)

fuzz_seeds_scan <- list(
  "_kavsmooth_rcpp_scan_columns" = list(list(matrix(c(1, 2, NA, 4, 5, 6), 3), 2L),
                                        list(c(3, 1, 2), 1L))
)
