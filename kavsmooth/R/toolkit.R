# kavrino's grid routines as this package uses them (the type-1 transform has its own owner,
# toolkit-type1.R).

# Batched forward FFT of `count` grids of extents P stacked in z (1-D grids go through the
# 2-D batch as P x 1 slices so that the members run in parallel).
fft_batch <- function(z, P, count) {
  switch(length(P),
    kavrino::fft2d_batch(z, FALSE, P[1], 1L, count),
    kavrino::fft2d_batch(z, FALSE, P[1], P[2], count),
    kavrino::fft3d_batch(z, FALSE, P[1], P[2], P[3], count))
}

# Gaussian kernel densities of diagonal bandwidths (rows of h) on offsets (P..., d): the
# routine normalises by 1 / sqrt(2 pi) once whatever d is, so (2 pi)^(-(d - 1) / 2) makes its
# kernels densities.
gaussian_density_grid <- function(offsets, h, d) {
  kavrino::gaussian_kernel_grid(offsets, h) * (2 * pi)^(-(d - 1) / 2)
}
