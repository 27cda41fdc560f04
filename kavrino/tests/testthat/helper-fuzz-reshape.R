fuzz_seeds_reshape <- list(
  "_kavrino_rcpp_aperm" = list(as.numeric(1:24), c(2L, 3L, 4L), c(3L, 1L, 2L)),
  "_kavrino_rcpp_aperm_complex" = list(1:6 + 1i, c(2L, 3L), c(2L, 1L)),
  "_kavrino_rcpp_extract_subarray" = list(as.numeric(1:24), c(2L, 3L, 4L), c(1L, 2L, 2L),
                                          c(2L, 3L, 3L))
)
