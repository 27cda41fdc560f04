# Exact kernel sums on the output grid with a stencil.
#
# Every point is assigned to its nearest output node r; for each stencil offset o (S_j nodes
# each side per axis) the points are binned at r with the kernel value at node r + o as their
# value, and the binned grid is moved by o. That adds, at every node within the stencil of a
# point, exactly that point's kernel value: direct sums, with the native binning doing the
# accumulation. Cheap when the stencil is small (bandwidths near or below the spacing).

smooth_grid_direct <- function(plan, x, y, weights, n) {
  d <- plan$d
  M <- plan$M
  S <- plan$stencil
  delta <- plan$delta
  B <- plan$B
  powers <- plan$powers
  m <- nrow(powers)
  Mb <- as.integer(M + 2L * S)
  # Nearest output node and the offset of the point from it, per axis.
  node <- offset <- vector("list", d)
  inside <- rep(TRUE, n)
  for (j in seq_len(d)) {
    xj <- if (d == 1L) x else x[, j]
    r <- round((xj - plan$range[1, j]) / delta[j])
    inside <- inside & r >= -S[j] & r <= M[j] - 1 + S[j]
    node[[j]] <- r
    offset[[j]] <- xj - (plan$range[1, j] + r * delta[j])
  }
  w <- if (is.null(weights)) as.double(inside) else weights * inside
  knot <- matrix(0, n, d)
  for (j in seq_len(d)) {
    r <- ifelse(inside, node[[j]], 0)
    knot[, j] <- (r + S[j]) * (2 * pi / Mb[j])
  }
  columns <- lapply(plan$estimator$columns, function(column)
    if (column == "w") w else w * y)
  K <- length(columns)
  stencil <- as.matrix(expand.grid(lapply(S, function(s) -s:s), KEEP.OUT.ATTRS = FALSE))
  cells <- prod(M)
  out <- array(0, c(cells, B, m, K))
  norm <- (2 * pi)^(d / 2)
  slice <- function(o) lapply(seq_len(d), function(j) S[j] - o[j] + seq_len(M[j]))
  for (b in seq_len(B)) {
    scale <- plan$axis_scale[b, ]
    if (plan$kernel$type == "diagonal") {
      h <- plan$kernel$h[b, ]
      factor <- lapply(seq_len(d), function(j) lapply(-S[j]:S[j], function(o)
        exp(-((o * delta[j] - offset[[j]]) / h[j])^2 / 2)))
      peak <- 1 / (norm * prod(h))
    } else {
      H <- matrix(plan$kernel$H[, , b], d, d)
      Hinv <- solve(H)
      peak <- 1 / (norm * sqrt(det(H)))
    }
    # Stencil nodes in batches whose value matrix and binned grids stay near 4e6 numbers.
    per <- max(1L, floor(4e6 / ((n + prod(as.double(Mb))) * K * m)))
    for (first in seq(1L, nrow(stencil), by = per)) {
      rows <- first:min(nrow(stencil), first + per - 1L)
      values <- matrix(0, n, length(rows) * m * K)
      col <- 0L
      for (s in rows) {
        o <- stencil[s, ]
        if (plan$kernel$type == "diagonal") {
          kern <- peak
          for (j in seq_len(d)) kern <- kern * factor[[j]][[o[j] + S[j] + 1L]]
        } else {
          u <- lapply(seq_len(d), function(j) o[j] * delta[j] - offset[[j]])
          quad <- 0
          for (i in seq_len(d)) for (k in seq_len(d)) quad <- quad + Hinv[i, k] * u[[i]] * u[[k]]
          kern <- peak * exp(-quad / 2)
        }
        for (k in seq_len(K)) for (a in seq_len(m)) {
          col <- col + 1L
          v <- columns[[k]] * kern
          for (j in seq_len(d)) if (powers[a, j] > 0L)
            v <- v * ((offset[[j]] - o[j] * delta[j]) / scale[j])^powers[a, j]
          values[, col] <- v
        }
      }
      grids <- .Call(`_kavrino_rcpp_nufft_binning`, knot, values, Mb)
      grids <- Re(grids)
      dim(grids) <- c(Mb, m * K * length(rows))
      col <- 0L
      for (s in rows) {
        index <- slice(stencil[s, ])
        for (k in seq_len(K)) for (a in seq_len(m)) {
          col <- col + 1L
          block <- switch(d, grids[index[[1]], col],
                          grids[index[[1]], index[[2]], col],
                          grids[index[[1]], index[[2]], index[[3]], col])
          out[, b, a, k] <- out[, b, a, k] + as.vector(block)
        }
      }
    }
  }
  dim(out) <- c(M, B, m, K)
  attr(out, "dropped") <- sum(!inside)
  out
}
