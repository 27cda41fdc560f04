# Exact kernel sums on the output grid over a stencil of S nodes each side of each point's
# nearest node: cheap for small data or bandwidths near or below the spacing. Every point is
# assigned to its nearest node r; for each stencil offset o the points are binned at r with
# the kernel value at node r + o as their value, and the binned grid is moved by o, so the
# native binning does the accumulation. For few points, the sums are formed point by point.

# Per-point bound: a point farther than (S + 1/2) spacings on axis j adds at most
# exp(-u_j^2 / (2 H_jj)) kernel peaks beyond the stencil.
direct_bound <- function(kernel, d, delta, S) {
  axes <- kernel_axes(kernel, d)
  z <- (S + 0.5) * delta / t(axes$sd)
  max(exp(-z^2 / 2))
}

# Rounding of direct sums per point, in kernel peaks: a node's sum adds the points binned at
# one node (at most n) and one grid per stencil node (0 for sums point by point). For a
# density it is relative to the estimate's value (DESIGN.md, "Direct sums").
direct_rounding <- function(n, S)
  .Machine$double.eps * (4 + (n + prod(2 * as.double(S) + 1)) / 2)

# The bound of a stencil, with the rounding of `summed` grids per node: for a density the
# rounding counts at the a priori share (it is relative to the value).
direct_eps <- function(search, S, summed) {
  plan <- search$plan
  rounding <- direct_rounding(search$n, summed)
  density <- plan$estimator$value == "density"
  share <- if (is.null(plan$share)) 1 else plan$share
  finite_eps(
    if (plan$degree > 0L)
      locpoly_candidate_eps(plan, "direct", NULL, stencil = S, summed = summed) else
      direct_bound(plan$kernel, plan$d, plan$delta, S) + search$shape +
        if (density) rounding * share else rounding)
}

# Cost of a stencil, binned (one binning per stencil node, or per offset on the leading axes
# when the kernel factors) or point by point (the kernel on the block of nodes within the
# stencil, clipped to the grid), whichever is cheaper; NULL when neither fits.
direct_cost <- function(search, S) {
  plan <- search$plan
  n <- search$n
  d <- plan$d
  K <- plan$K
  m <- plan$moments
  B <- plan$B
  nodes <- prod(2 * S + 1)
  block <- prod(pmin(2 * S + 1, plan$M))
  binned_fits <- nodes <= 1e6 && prod(as.double(plan$M + 2 * S)) * 16 * K * m <= search$limit
  if (!binned_fits && block > 1e6) return(NULL)
  binned <- if (!binned_fits) Inf else nodes * K * m * B *
    (unit_costs$direct * n + unit_costs$grid * prod(as.double(plan$M + 2 * S)))
  trial <- plan
  trial$stencil <- S
  if (binned_fits && direct_separable(trial, n)) {
    groups <- nodes / (2 * S[d] + 1)
    binned <- groups * K * B * (unit_costs$separable * n * (2 * S[d] + 1) +
                                unit_costs$grid * prod(as.double(plan$M)))
  }
  per_point <- n * B * (unit_costs$point_call + unit_costs$block * block * K * m)
  list(cost = min(binned, per_point), per_point = per_point < binned)
}

# Stencils of growing reach in standard deviations until the bound meets the target.
direct_candidates <- function(search, best) {
  plan <- search$plan
  d <- plan$d
  density <- plan$estimator$value == "density"
  sd <- apply(kernel_axes(plan$kernel, d)$sd, 2, max)
  found <- list()
  for (z in c(2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20, 24, 28, 32, 36, 40)) {
    S <- pmax(0, ceiling(z * sd / plan$delta - 0.5))
    cost <- direct_cost(search, S)
    if (is.null(cost) || !(cost$cost < best)) break
    # Point by point, a node's sum has one term per point, not one per stencil node.
    summed <- if (cost$per_point) 0 * S else S
    eps <- direct_eps(search, S, summed)
    found[[length(found) + 1L]] <- list(
      method = "direct", refine = rep(1L, d), msp = NA_integer_, eps = eps, cost = cost$cost,
      stencil = S, per_point = cost$per_point,
      relative_rounding = if (density) direct_rounding(search$n, summed) else 0,
      layout = search_layout(search, rep(1L, d)))
    if (eps <= search$target) break
  }
  found
}

# Without a tolerance: a stencil of the kernel's reach.
direct_basic <- function(plan, info) {
  sd <- apply(kernel_axes(plan$kernel, plan$d)$sd, 2, max)
  plan$stencil <- pmax(0, ceiling(reach_sd * sd / plan$delta - 0.5))
  rounding <- direct_rounding(info$n, plan$stencil)
  density <- plan$estimator$value == "density"
  if (density) plan$relative_rounding <- rounding
  plan$eps <- direct_bound(plan$kernel, plan$d, plan$delta, plan$stencil) +
    if (density) 0 else rounding
  plan
}

# The sums on the output grid, extents (M..., B, moments, columns).
grid_direct <- function(plan, x, y, weights, n, extremes = NULL) {
  if (isTRUE(plan$per_point)) return(grid_direct_points(plan, x, y, weights, n))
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
  if (direct_separable(plan, n))
    return(grid_direct_separable(plan, node, offset, inside, columns, n))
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
      grids <- kavrino::nufft_binning(knot, values, Mb)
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

# Plain kernel sums (no moments) of a diagonal kernel factor per axis, so the stencil's
# offsets along the last axis can all go into one binning call: the points are repeated once
# per offset there, binned directly at the node they reach (on a grid padded by two stencils
# on that axis, so nothing wraps), and only the offsets on the other axes need shifted adds.
# The repeated points must fit in memory.
direct_separable <- function(plan, n) {
  S <- plan$stencil
  plan$kernel$type == "diagonal" && plan$moments == 1L && all(plan$powers == 0L) &&
    n * (2 * S[plan$d] + 1) * (plan$d + plan$K) * 8 < min(4e8, memory_limit() / 4)
}

grid_direct_separable <- function(plan, node, offset, inside, columns, n) {
  d <- plan$d
  M <- plan$M
  S <- plan$stencil
  delta <- plan$delta
  B <- plan$B
  K <- length(columns)
  size <- as.integer(M + 2L * S)
  size[d] <- as.integer(M[d] + 4L * S[d])
  last <- -S[d]:S[d]
  reps <- length(last)
  knot <- matrix(0, n * reps, d)
  for (j in seq_len(d)) {
    r <- ifelse(inside, node[[j]], 0)
    knot[, j] <- if (j < d) rep((r + S[j]) * (2 * pi / size[j]), times = reps) else
      (rep(r, times = reps) + rep(last + 2 * S[d], each = n)) * (2 * pi / size[j])
  }
  others <- if (d > 1L)
    as.matrix(expand.grid(lapply(S[-d], function(s) -s:s), KEEP.OUT.ATTRS = FALSE)) else
    matrix(0, 1L, 0L)
  cells <- prod(M)
  out <- array(0, c(cells, B, 1L, K))
  norm <- (2 * pi)^(d / 2)
  keep_last <- 2L * S[d] + seq_len(M[d])
  for (b in seq_len(B)) {
    h <- plan$kernel$h[b, ]
    factor <- function(j, o) exp(-((o * delta[j] - offset[[j]]) / h[j])^2 / 2)
    # Kernel factors of the last axis for every offset, one column each.
    tail <- vapply(last, function(o) factor(d, o), numeric(n))
    for (s in seq_len(nrow(others))) {
      o <- others[s, ]
      kern <- rep(1 / (norm * prod(h)), n)
      for (j in seq_len(d - 1L)) kern <- kern * factor(j, o[j])
      values <- if (K == 1L) (columns[[1]] * kern) * tail else
        do.call(cbind, lapply(columns, function(v) (v * kern) * tail))
      dim(values) <- c(n * reps, K)
      grids <- Re(kavrino::nufft_binning(knot, values, size))
      dim(grids) <- c(size, K)
      index <- lapply(seq_len(d - 1L), function(j) S[j] - o[j] + seq_len(M[j]))
      for (k in seq_len(K)) {
        block <- switch(d, grids[keep_last, k],
                        grids[index[[1]], keep_last, k],
                        grids[index[[1]], index[[2]], keep_last, k])
        out[, b, 1L, k] <- out[, b, 1L, k] + as.vector(block)
      }
    }
  }
  dim(out) <- c(M, B, 1L, K)
  attr(out, "dropped") <- sum(!inside)
  out
}

# The same sums point by point: each point's kernel (times its moments and columns) is added
# to the block of output nodes within its stencil. Cheaper than the binned form when there
# are few points and many stencil nodes (small data in 3-D).
grid_direct_points <- function(plan, x, y, weights, n) {
  d <- plan$d
  M <- plan$M
  S <- plan$stencil
  delta <- plan$delta
  B <- plan$B
  powers <- plan$powers
  m <- nrow(powers)
  x <- matrix(x, n, d)
  w <- if (is.null(weights)) rep(1, n) else weights
  columns <- lapply(plan$estimator$columns, function(column) if (column == "w") w else w * y)
  K <- length(columns)
  out <- array(0, c(M, B, m, K))
  dropped <- 0
  norm <- (2 * pi)^(d / 2)
  for (i in seq_len(n)) {
    r <- round((x[i, ] - plan$range[1, ]) / delta)
    lo <- pmax(0, r - S)
    hi <- pmin(M - 1, r + S)
    if (any(lo > hi)) {
      dropped <- dropped + 1
      next
    }
    nodes <- lapply(seq_len(d), function(j) lo[j]:hi[j])
    # Offsets x - g of the block's nodes, per axis.
    u <- lapply(seq_len(d), function(j) x[i, j] - (plan$range[1, j] + nodes[[j]] * delta[j]))
    index <- lapply(nodes, function(v) v + 1L)
    for (b in seq_len(B)) {
      if (plan$kernel$type == "diagonal") {
        h <- plan$kernel$h[b, ]
        kern <- exp(-(u[[1]] / h[1])^2 / 2)
        for (j in seq_len(d)[-1]) kern <- outer(kern, exp(-(u[[j]] / h[j])^2 / 2))
        kern <- kern / (norm * prod(h))
      } else {
        H <- matrix(plan$kernel$H[, , b], d, d)
        Hinv <- solve(H)
        grid_u <- as.matrix(expand.grid(u, KEEP.OUT.ATTRS = FALSE))
        kern <- exp(-rowSums((grid_u %*% Hinv) * grid_u) / 2) / (norm * sqrt(det(H)))
      }
      kern <- as.vector(kern)
      scale <- plan$axis_scale[b, ]
      for (a in seq_len(m)) {
        mono <- kern
        if (any(powers[a, ] > 0L)) {
          grid_u <- as.matrix(expand.grid(u, KEEP.OUT.ATTRS = FALSE))
          for (j in seq_len(d)) if (powers[a, j] > 0L)
            mono <- mono * (grid_u[, j] / scale[j])^powers[a, j]
        }
        for (k in seq_len(K)) {
          add <- columns[[k]][i] * mono
          out <- switch(d,
            { out[index[[1]], b, a, k] <- out[index[[1]], b, a, k] + add; out },
            { out[index[[1]], index[[2]], b, a, k] <- out[index[[1]], index[[2]], b, a, k] + add; out },
            { out[index[[1]], index[[2]], index[[3]], b, a, k] <-
                out[index[[1]], index[[2]], index[[3]], b, a, k] + add; out })
        }
      }
    }
  }
  attr(out, "dropped") <- dropped
  out
}
