# Choice of the gridding method and its parameters.

# Spreading half-width of the type-1 transform (twofold oversampling).
smooth_nufft_msp <- 10L

smooth_choose_method <- function(plan, method, info) {
  refine <- rep(1L, plan$d)
  plan <- c(plan, smooth_layout(plan, refine))
  plan$method <- method
  plan$msp <- if (method == "nufft") smooth_nufft_msp else NA_integer_
  sd_min <- plan$kernel$sd_min
  small <- sd_min < 2 * rep(plan$delta, each = plan$B)
  if (method == "nufft" && any(small)) {
    bad <- which(small, arr.ind = TRUE)[1, ]
    warning(sprintf(paste("method = \"nufft\" needs bandwidths of at least two grid spacings;",
                          "h[%d, %d] = %g is %.2g spacings: use a finer grid or \"binning\""),
                    bad[1], bad[2], sd_min[bad[1], bad[2]],
                    sd_min[bad[1], bad[2]] / plan$delta[bad[2]]), call. = FALSE)
  }
  plan
}
