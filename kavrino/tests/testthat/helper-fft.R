# Slow, obviously correct references for the FFT tests.

# The DFT contract by its sums: forward unscaled, inverse with 1/n. The phase index j*k is
# reduced modulo n so that the twiddles stay exact for long sequences.
dft_ref <- function(x, inverse = FALSE) {
  n <- length(x)
  if (n == 0) return(complex(0))
  jk <- outer(0:(n - 1), 0:(n - 1)) %% n
  w <- exp((if (inverse) 2i else -2i) * pi * jk / n)
  out <- as.vector(w %*% as.complex(x))
  if (inverse) out / n else out
}

# The DFT along one axis (counted from 0) of an array of extents dims.
dft_axis_ref <- function(x, dims, axis, inverse = FALSE) {
  a <- array(as.complex(x), dims)
  if (length(x) == 0) return(a)
  other <- setdiff(seq_along(dims), axis + 1)
  moved <- aperm(a, c(axis + 1, other))
  flat <- matrix(moved, nrow = dims[axis + 1])
  flat <- apply(flat, 2, dft_ref, inverse = inverse)
  aperm(array(flat, dim(moved)), order(c(axis + 1, other)))
}

# The N-dimensional DFT as stats::fft computes it, with the inverse scaled.
fft_nd_ref <- function(x, dims, inverse = FALSE) {
  a <- array(as.complex(x), dims)
  r <- stats::fft(a, inverse = inverse)
  if (inverse) r / length(a) else r
}

# The full convolution of spectra pairs written with stats::fft, cropped.
conv_ref <- function(kdf, y_ft, dims, n_kdf, n_yft, crop, real_only = FALSE) {
  M <- prod(dims)
  keep <- lapply(seq_along(dims), function(a) crop[1, a]:crop[2, a])
  blocks <- list()
  for (k in seq_len(n_yft)) for (j in seq_len(n_kdf)) {
    prod_jk <- kdf[(j - 1) * M + seq_len(M)] * y_ft[(k - 1) * M + seq_len(M)]
    full <- fft_nd_ref(prod_jk, dims, inverse = TRUE)
    block <- do.call(`[`, c(list(full), keep, drop = FALSE))
    if (real_only) block <- complex(real = Re(block), imaginary = 0)
    blocks[[length(blocks) + 1]] <- as.vector(block)
  }
  array(unlist(blocks), c(crop[2, ] - crop[1, ] + 1, n_kdf, n_yft))
}

random_complex <- function(n) complex(real = stats::rnorm(n), imaginary = stats::rnorm(n))

# Tolerance for FFT results of length-n transforms: a few ulp times log2(n), relative.
fft_tolerance <- function(n) 8 * .Machine$double.eps * max(1, log2(max(n, 2)))

# The message R gives when `dims` is set as the dim attribute of a vector of length n.
r_dim_message <- function(n, dims) {
  v <- complex(n)
  tryCatch({
    dim(v) <- dims
    NA_character_
  }, error = conditionMessage)
}

# Runs f() with 1, 2 and 8 threads and returns the three results.
at_thread_counts <- function(f) {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  lapply(c(1L, 2L, 8L), function(n) {
    set_num_threads(n)
    f()
  })
}
