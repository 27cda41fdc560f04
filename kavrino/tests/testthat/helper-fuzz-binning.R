fuzz_seeds_binning <- list(
  "_kavrino_rcpp_nufft_binning" = list(
    cbind(c(0, 1, 6.2), c(3, 0.5, 2)), matrix(c(1, 2, 3, 4, 5, 6), 3, 2), c(4L, 5L)),
  "_kavrino_rcpp_nufft_binning_complex" = list(
    cbind(c(0, 1, 6.2)), matrix(c(1i, 2, 3), 3, 1), 7L)
)
