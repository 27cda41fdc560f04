fuzz_seeds_fft <- list(
  "_kavrino_rcpp_fft_axis" = list(1:6 + 2i, c(2L, 3L), 1L, FALSE),
  "_kavrino_rcpp_fft_nd" = list(1:12 + 0i, c(3L, 4L), TRUE),
  "_kavrino_rcpp_fft_nd_real" = list(as.numeric(1:10), c(2L, 5L), FALSE),
  "_kavrino_rcpp_fft2d_batch" = list(1:12 + 1i, 2L, 3L, 2L, FALSE),
  "_kavrino_rcpp_fft3d_batch" = list(1:16 + 0i, 2L, 2L, 2L, 2L, TRUE),
  "_kavrino_rcpp_broadcast_multiply" = list(1:6 + 1i, 1:9 - 1i, 3L, 2L, 3L),
  "_kavrino_rcpp_broadcast_multiply_nd" = list(1:6 + 0i, 1:3 + 1i, c(1L, 3L), 2L, 1L),
  "_kavrino_rcpp_conv_nd_full" = list(
    1:12 + 0i, 1:6 + 1i, c(2L, 3L), 2L, 1L, matrix(c(1L, 2L, 2L, 3L), 2, 2), TRUE)
)
