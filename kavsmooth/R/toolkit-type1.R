# kavrino's type-1 transform (nufft_type1()) as this package uses it, known here and nowhere
# else: it spreads each point with a Gaussian of half-width `msp` fine nodes on a grid
# type1_ratio(msp) times finer than the block asked for, and returns the centred block of L
# coefficients per axis, each averaged over the points and multiplied by the Gaussian's
# spectrum L sqrt(tau / pi) exp(-tau f^2).

# Oversampling ratio for a spreading half-width.
type1_ratio <- function(msp) if (msp <= 6L) 1 else if (msp <= 11L) 2 else 3

# Variance of the spreading Gaussian in fine-grid nodes: the transform's tau in those units.
type1_spread_variance <- function(msp) {
  R <- type1_ratio(msp)
  msp * R / (2 * pi * (R - 0.5))
}

# The frequency of each position of the block on an axis of L coefficients, in the order the
# transform returns them.
type1_frequencies <- function(L, msp) {
  f0 <- if (type1_ratio(msp) == 2) -((L + 1L) %/% 2L) else -(L %/% 2L)
  seq_len(L) - 1L + f0
}

# The factors that turn the block's coefficients into exact sums
# scale * sum_i v_i exp(-i f . theta_i): the Gaussian's spectrum divided out on every axis,
# as one vector over the block in column-major order.
type1_deconvolution <- function(L, msp, scale = 1) {
  R <- type1_ratio(msp)
  factor <- scale
  for (j in seq_along(L)) {
    tau <- msp * pi / (L[j]^2 * R * (R - 0.5))
    f <- type1_frequencies(L[j], msp)
    factor <- outer(factor, exp(tau * f^2) / (L[j] * sqrt(tau / pi)))
  }
  as.vector(factor)
}

# The block of coefficients for real or complex values (one block per column).
type1_transform <- function(knot, values, L, msp) {
  if (is.complex(values)) kavrino::nufft_type1_complex(knot, values, L, msp) else
    kavrino::nufft_type1(knot, values, L, msp)
}
