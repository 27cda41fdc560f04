fuzz_seeds_gridding <- list(
  "_kavrino_rcpp_scale_knots" = list(cbind(c(0, 1, 3), c(-2, 5, 0.5)), c(8, 4), c(2, 1)),
  "_kavrino_rcpp_gaussian_kernel_grid" = list(
    array(seq(-1, 1, length.out = 18), c(3, 3, 2)), rbind(c(1, 0.5), c(2, 2))),
  "_kavrino_rcpp_nufft_type1" = list(
    cbind(c(0, 1, 6.2), c(3, 0.5, 2)), matrix(c(1, 2, 3, 4, 5, 6), 3, 2), c(4L, 5L), 2L),
  "_kavrino_rcpp_nufft_type1_complex" = list(
    cbind(c(0, 1, 6.2)), matrix(c(1i, 2, 3), 3, 1), 7L, 8L)
)
