# Obviously correct nearest-grid-point binning: one point at a time.
reference_binning <- function(knot, y, Mr) {
  dx <- ncol(knot)
  G <- prod(Mr)
  K <- ncol(y)
  grid <- matrix(0 + 0i, G, K)
  strides <- cumprod(c(1, Mr))[seq_len(dx)]
  for (i in seq_len(nrow(knot))) {
    p <- 1
    for (j in seq_len(dx)) {
      q <- knot[i, j] / (6.283185307179586 / Mr[j])
      r <- sign(q) * floor(abs(q) + 0.5)  # halves away from zero
      p <- p + (r %% Mr[j]) * strides[j]
    }
    grid[p, ] <- grid[p, ] + y[i, ]
  }
  array(grid, c(Mr, K))
}
