fuzz_seeds_interp <- list(
  "_kavrino_rcpp_interp_nd" = list(
    list(c(0, 1, 3), c(0, 2)), as.numeric(1:6), cbind(c(0.5, -1, 9), c(1, NaN, 3))),
  "_kavrino_rcpp_interp_nd_complex" = list(
    list(c(0, 1)), c(0 + 0i, 2 + 4i), matrix(c(0.5, 2), 2, 1)),
  "_kavrino_rcpp_interp_batch_nd" = list(
    list(c(0, 1, 3), 5), as.numeric(1:6), c(3L, 1L, 2L), cbind(c(0.5, -1), c(5, 7)))
)
