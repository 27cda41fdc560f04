# Slow, obviously correct versions of the engine's gridding routines: one point at a time.

# Nearest-node binning of c * prod_j t_j^k_j, as engine_bin_powers() defines it.
slow_bin_powers <- function(x, anchor, spacing, P, order, weights = NULL, y = NULL,
                            window = NULL) {
  x <- as.matrix(x)
  n <- nrow(x)
  d <- ncol(x)
  if (is.null(window)) window <- rbind(rep(-Inf, d), rep(Inf, d))
  w <- if (is.null(weights)) rep(1, n) else weights
  columns <- if (is.null(y)) list(w) else list(w, w * y)
  powers <- as.matrix(expand.grid(rep(list(0:(order - 1)), d)))
  out <- array(0, c(P, order^d, length(columns)))
  cells <- prod(P)
  dropped <- 0
  for (i in seq_len(n)) {
    if (any(x[i, ] < window[1, ] | x[i, ] > window[2, ])) {
      dropped <- dropped + 1
      next
    }
    s <- (x[i, ] - anchor) * (1 / spacing)
    node <- floor(s + 0.5)
    t <- s - node
    cell <- 1 + sum((node %% P) * cumprod(c(1, P))[seq_len(d)])
    for (r in seq_len(nrow(powers))) for (k in seq_along(columns)) {
      at <- cell + cells * (r - 1) + cells * order^d * (k - 1)
      out[at] <- out[at] + columns[[k]][i] * prod(t^powers[r, ])
    }
  }
  attr(out, "dropped") <- dropped
  out
}

# Truncated Gaussian kernel sums on the output grid, as engine_direct_gaussian() defines them;
# attribute "magnitude" holds the same sums of |c_i| times the kernel, for error bounds.
slow_direct_gaussian <- function(x, h, start, spacing, M, reach, weights = NULL, y = NULL) {
  x <- as.matrix(x)
  n <- nrow(x)
  d <- ncol(x)
  h <- matrix(h, ncol = d)
  B <- nrow(h)
  w <- if (is.null(weights)) rep(1, n) else weights
  columns <- if (is.null(y)) list(w) else list(w, w * y)
  out <- magnitude <- array(0, c(M, B, length(columns)))
  cells <- prod(M)
  dropped <- 0
  for (i in seq_len(n)) {
    reached <- FALSE
    for (b in seq_len(B)) {
      kern <- 1
      index <- 0
      for (j in seq_len(d)) {
        c <- (x[i, j] - start[j]) / spacing[j]
        r <- reach * h[b, j] / spacing[j]
        nodes <- seq(max(0, ceiling(c - r)), min(M[j] - 1, floor(c + r)), length.out =
                       max(0, min(M[j] - 1, floor(c + r)) - max(0, ceiling(c - r)) + 1))
        u <- ((start[j] + nodes * spacing[j]) - x[i, j]) / h[b, j]
        kern <- outer(kern, exp(-u^2 / 2) / (sqrt(2 * pi) * h[b, j]))
        index <- outer(index, nodes * prod(M[seq_len(j - 1)]), `+`)
      }
      if (!length(kern)) next
      reached <- TRUE
      for (k in seq_along(columns)) {
        at <- 1 + as.vector(index) + cells * (b - 1) + cells * B * (k - 1)
        out[at] <- out[at] + columns[[k]][i] * as.vector(kern)
        magnitude[at] <- magnitude[at] + abs(columns[[k]][i]) * as.vector(kern)
      }
    }
    if (!reached) dropped <- dropped + 1
  }
  attr(out, "dropped") <- dropped
  attr(out, "magnitude") <- magnitude
  out
}

# The same call with the library's thread count set to `threads`.
engine_with_threads <- function(threads, f) {
  old <- kavsmooth::get_num_threads()
  on.exit(kavsmooth::set_num_threads(old))
  kavsmooth::set_num_threads(threads)
  f()
}
