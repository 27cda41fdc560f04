# Kernel (moment) grids on the periodic lattice and their convolution with the gridded data.

# Kernel offsets on the periodic grid as the (P..., d) array that the kernel grid routine
# takes: node m of the kernel holds the kernel at the displacement (m + shift) spacings,
# taken to the periodic image nearest to 0. Convolved with data gridded on the lattice of
# the plan, output index q then lies at the range's start plus q internal spacings.
kernel_offsets <- function(P, delta, shift) {
  d <- length(P)
  cells <- prod(P)
  out <- numeric(cells * d)
  for (j in seq_len(d)) {
    m <- seq_len(P[j]) - 1 + shift[j]
    o <- (m - P[j] * round(m / P[j])) * delta[j]
    inner <- prod(P[seq_len(j - 1L)])
    out[(j - 1) * cells + seq_len(cells)] <- rep(rep(o, each = inner), length.out = cells)
  }
  dim(out) <- c(P, d)
  out
}

# The offsets of kernel_offsets() along one axis (the grid holds every combination).
axis_offsets <- function(P, delta, shift) {
  m <- seq_len(P) - 1 + shift
  (m - P * round(m / P)) * delta
}

# Kernel (moment) grids of a diagonal kernel, extents (P..., rows, moments): a product of
# one factor per axis, so only outer products of vectors are formed (no offsets array).
# With `low`, the kernel's smallest value over the box of half a spacing around each offset
# (see kernel_low()), for the plain kernel.
product_kernel_grids <- function(plan, rows, powers = plan$powers, low = FALSE) {
  d <- plan$d
  P <- plan$P
  offsets <- lapply(seq_len(d), function(j)
    axis_offsets(P[j], plan$delta_int[j], plan$shift[j]))
  cells <- prod(P)
  out <- vector("list", length(rows) * nrow(powers))
  for (a in seq_len(nrow(powers))) for (k in seq_along(rows)) {
    h <- plan$kernel$h[rows[k], ]
    scale <- plan$axis_scale[rows[k], ]
    grid <- 1
    for (j in seq_len(d)) {
      o <- offsets[[j]]
      factor <- if (low) exp(-((abs(o) + plan$delta_int[j] / 2) / h[j])^2 / 2) /
        (sqrt(2 * pi) * h[j]) else stats::dnorm(o / h[j]) / h[j]
      if (powers[a, j] > 0L) factor <- factor * (-o / scale[j])^powers[a, j]
      grid <- if (j == 1L) factor else outer(grid, factor)
    }
    out[[(a - 1L) * length(rows) + k]] <- grid
  }
  out <- unlist(out, use.names = FALSE)
  dim(out) <- c(P, length(rows), nrow(powers))
  out
}

# Kernel grids (P..., rows) on the offsets for the given bandwidth rows, as densities.
kernel_grids <- function(plan, offsets, rows) {
  d <- plan$d
  kernel <- plan$kernel
  if (kernel$type == "diagonal") {
    return(gaussian_density_grid(offsets, kernel$h[rows, , drop = FALSE], d))
  }
  cells <- length(offsets) / d
  out <- numeric(cells * length(rows))
  for (k in seq_along(rows)) {
    H <- matrix(kernel$H[, , rows[k]], d, d)
    Hinv <- solve(H)
    quad <- 0
    for (i in seq_len(d)) for (j in seq_len(d)) {
      if (j < i) next
      oi <- offsets[(i - 1) * cells + seq_len(cells)]
      term <- if (i == j) Hinv[i, i] * oi * oi else
        2 * Hinv[i, j] * oi * offsets[(j - 1) * cells + seq_len(cells)]
      quad <- quad + term
    }
    out[(k - 1) * cells + seq_len(cells)] <-
      exp(-quad / 2) / ((2 * pi)^(d / 2) * sqrt(det(H)))
  }
  dim(out) <- c(dim(offsets)[-length(dim(offsets))], length(rows))
  out
}

# Convolves the gridded data with every kernel moment grid of every bandwidth row and
# returns the grids on the output nodes, extents (M..., B, moments, columns).
convolve_grids <- function(plan, acc) {
  d <- plan$d
  P <- plan$P
  B <- plan$B
  m <- plan$moments
  K <- plan$K
  separable <- plan$kernel$type == "diagonal"
  offsets <- if (!separable) kernel_offsets(P, plan$delta_int, plan$shift)
  crop <- rbind(rep(1L, d), as.integer(plan$Q + 1))
  keep <- lapply(seq_len(d), function(j) seq(1L, plan$Q[j] + 1L, by = plan$refine[j]))
  # Bandwidth rows in chunks whose batched arrays stay within 32-bit lengths.
  per_row <- prod(as.double(P)) * m
  chunk <- max(1L, floor((.Machine$integer.max - 1) / per_row))
  starts <- seq(1L, B, by = chunk)
  bar <- if (length(starts) > 1L) progress_start(length(starts), "smoothing") else NULL
  pieces <- lapply(seq_along(starts), function(i) {
    rows <- starts[i]:min(B, starts[i] + chunk - 1L)
    if (separable) {
      kern <- product_kernel_grids(plan, rows)
    } else {
      kern <- kernel_grids(plan, offsets, rows)
      if (m > 1L || any(plan$powers != 0L))
        kern <- locpoly_kernel_moments(kern, offsets, plan$powers,
                                       plan$axis_scale[rows, , drop = FALSE])
    }
    kdf <- fft_batch(kern, P, length(rows) * m)
    rm(kern)
    conv <- kavrino::conv_nd_full(kdf, acc, P, crop, real_only = TRUE,
                                  n_kdf = length(rows) * m, n_yft = K)
    conv <- Re(conv)
    dim(conv) <- c(plan$Q + 1, length(rows), m, K)
    if (any(plan$refine > 1L)) {
      conv <- switch(d,
        conv[keep[[1]], , , , drop = FALSE],
        conv[keep[[1]], keep[[2]], , , , drop = FALSE],
        conv[keep[[1]], keep[[2]], keep[[3]], , , , drop = FALSE])
    }
    progress_set(bar, i)
    conv
  })
  progress_end(bar)
  if (length(pieces) == 1L) return(pieces[[1]])
  # Reassemble the bandwidth axis from the row chunks.
  cells <- prod(plan$M)
  out <- array(0, c(cells, B, m, K))
  for (i in seq_along(pieces)) {
    rows <- starts[i]:min(B, starts[i] + chunk - 1L)
    out[, rows, , ] <- pieces[[i]]
  }
  out
}
