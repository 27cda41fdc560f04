# Obviously correct interpolation, one query row and one corner at a time, following the
# library's rules literally (bisections, weights, corner order), so results compare bit for bit.

# First 0-based position whose node is not less than x (x > node counts as less).
reference_lower_bound <- function(nodes, x) {
  first <- 0
  count <- length(nodes)
  while (count > 0) {
    half <- count %/% 2
    if (isTRUE(x > nodes[first + half + 1])) {
      first <- first + half + 1
      count <- count - half - 1
    } else {
      count <- half
    }
  }
  first
}

reference_locate_clamped <- function(nodes, x) {
  n <- length(nodes)
  p <- reference_lower_bound(nodes, x)
  if (p == 0) return(c(0, 0))
  if (p == n) return(c(n - 2, 1))
  lo <- nodes[p]
  hi <- nodes[p + 1]
  c(p - 1, if (hi > lo) (x - lo) / (hi - lo) else 0)
}

reference_locate_extended <- function(nodes, x) {
  n <- length(nodes)
  if (n == 1) return(c(0, 0))
  lo <- 0
  hi <- n - 1
  while (hi - lo > 1) {
    mid <- (lo + hi) %/% 2
    if (isTRUE(x < nodes[mid + 1])) hi <- mid else lo <- mid
  }
  cell <- max(if (lo >= n - 1) n - 2 else lo, 0)
  a <- nodes[cell + 1]
  b <- nodes[cell + 2]
  c(cell, if (b > a) (x - a) / (b - a) else 0)
}

# Sum over all 2^dx corners in increasing corner number, weights multiplied axis by axis.
# Real and imaginary parts are summed separately.
reference_corner_sum <- function(cells, weights, extents, values, base = 0) {
  dx <- length(extents)
  strides <- cumprod(c(1, extents))[seq_len(dx)]
  re <- 0
  im <- 0
  for (r in seq_len(2^dx) - 1) {
    w <- 1
    offset <- base
    for (j in seq_len(dx)) {
      bit <- (r %/% 2^(j - 1)) %% 2
      index <- min(max(cells[j] + bit, 0), extents[j] - 1)
      w <- w * (if (bit == 1) weights[j] else 1 - weights[j])
      offset <- offset + index * strides[j]
    }
    re <- re + w * Re(values[offset + 1])
    im <- im + w * Im(values[offset + 1])
  }
  if (is.complex(values)) complex(real = re, imaginary = im) else re
}

reference_interp_nd <- function(grid, values, points) {
  out <- if (is.complex(values)) complex(nrow(points)) else numeric(nrow(points))
  for (k in seq_len(nrow(points))) {
    located <- vapply(seq_along(grid), function(j)
      reference_locate_clamped(grid[[j]], points[k, j]), numeric(2))
    out[k] <- reference_corner_sum(located[1, ], located[2, ], lengths(grid), values)
  }
  out
}

reference_interp_batch <- function(grid, values, dims, points) {
  dx <- length(grid)
  nb <- dims[dx + 1]
  cells <- prod(dims[seq_len(dx)])
  out <- matrix(0, nrow(points), nb)
  for (k in seq_len(nrow(points))) {
    located <- vapply(seq_len(dx), function(j)
      reference_locate_extended(grid[[j]], points[k, j]), numeric(2))
    for (b in seq_len(nb))
      out[k, b] <- reference_corner_sum(located[1, ], located[2, ], dims[seq_len(dx)], values,
                                        base = (b - 1) * cells)
  }
  out
}

# Ascending, unevenly spaced nodes.
random_nodes <- function(n) sort(runif(n, -2, 3)) + seq_len(n) * 1e-3

# The next double above each element.
nextafter_up <- function(x) x + pmax(abs(x), 2^-1022) * 2^-52
