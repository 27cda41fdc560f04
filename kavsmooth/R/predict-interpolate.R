# Tensor-product Lagrange interpolation of a fit's grid at points inside it, of a degree per
# point and axis chosen from the remainder's bound (DESIGN.md, "Values between the nodes").

# Nodes per axis a stencil may have: degrees 1, 3, ..., 15, the point in the stencil's
# central cell unless the grid ends nearer.
stencil_sizes <- seq(2L, 16L, by = 2L)

# Largest Lebesgue sum sum_i |l_i| accepted on one axis. Central cells of every size stay
# below 1.75; near the grid's ends the sizes above it are passed over, since the sum
# multiplies the grid's error and the remainders of the other axes.
lebesgue_cap <- 2

# Stencil of n nodes on an axis of m nodes for offsets t (in spacings from the first node):
# its first node (0-based) and the offsets within it.
stencil_at <- function(t, m, n) {
  first <- pmin(pmax(floor(t) - (n %/% 2L - 1L), 0), m - n)
  list(first = first, s = t - first)
}

# Lagrange weights of the nodes 0..n-1 at offsets s, barycentric: a list with the weights
# (one vector per node), the node polynomial omega = prod_i (s - i) and the Lebesgue sum
# sum_i |l_i|. An offset on a node has weight 1 there.
lagrange_at <- function(s, n) {
  i <- 0:(n - 1L)
  scale <- (-1)^(n - 1L - i) / (factorial(i) * factorial(n - 1L - i))
  omega <- s
  for (k in seq_len(n - 1L)) omega <- omega * (s - k)
  on_node <- which(omega == 0)
  weights <- vector("list", n)
  lebesgue <- 0
  for (k in seq_len(n)) {
    w <- omega * scale[k] / (s - i[k])
    if (length(on_node)) w[on_node] <- as.double(s[on_node] == i[k])
    weights[[k]] <- w
    lebesgue <- lebesgue + abs(w)
  }
  list(weights = weights, omega = omega, lebesgue = lebesgue)
}

# Largest |omega| and Lebesgue sum over each cell of a stencil of n nodes (cell c between
# nodes c and c + 1; both are symmetric about the middle), sampled: they only choose the stencils, the bound a point reports is
# computed from its own weights.
stencil_tables <- lapply(stencil_sizes, function(n) {
  per_cell <- vapply(0:(n - 2L), function(c) {
    w <- lagrange_at(c + seq(0, 1, length.out = 257L), n)
    c(max(abs(w$omega)), max(w$lebesgue))
  }, numeric(2))
  list(omega = per_cell[1, ] * 1.01, lebesgue = per_cell[2, ] * 1.01)
})

# Per bandwidth row: the kernel's peak K(0) and, per axis, sqrt((H^-1)_jj), the inverse
# standard deviation of the kernel along lines parallel to the axis.
predict_kernel <- function(object, b) {
  d <- length(object$grid)
  if (is.null(object$H)) {
    h <- unname(object$h[b, ])
    return(list(peak = 1 / ((2 * pi)^(d / 2) * prod(h)), slope = 1 / h))
  }
  H <- matrix(object$H[, , b], d, d)
  list(peak = 1 / ((2 * pi)^(d / 2) * sqrt(det(H))), slope = sqrt(diag(solve(H))))
}

# Values of bandwidth row b at points x (a matrix inside the grid's range), with attribute
# "bound": the largest guaranteed error over the points relative to the density's maximum
# (NA for a regression, which is interpolated with the same degrees but no bound).
predict_row <- function(object, b, x, tol) {
  d <- ncol(x)
  N <- nrow(x)
  M <- lengths(object$grid)
  cells <- prod(M)
  lower <- object$range[1, ]
  delta <- (object$range[2, ] - lower) / (M - 1)
  t <- pmin(pmax((x - rep(lower, each = N)) / rep(delta, each = N), 0), rep(M - 1, each = N))
  dim(t) <- dim(x)
  values <- object$values[(b - 1) * cells + seq_len(cells)]
  kernel <- predict_kernel(object, b)
  density <- object$type == "density"
  # Remainders are bounded in units of the scale tol refers to: for a density the exact
  # maximum, at least top / (1 + bound) since every node is within bound times it.
  node <- if (!density) 0 else if (is.na(object$bound)) Inf else object$bound
  ratio <- if (!density) 1 else kernel$peak * (1 + node) / max(values)
  if (!is.finite(ratio)) ratio <- Inf
  # The remainder's share of tol, split over the axes; the grid's own error, times the
  # Lebesgue sums, comes on top (predict.kavrino_smooth()).
  budget <- tol / d
  # Per axis and size: the remainder per unit of |omega|, cramer sqrt(n!) (delta / sd)^n / n!.
  rate <- delta * kernel$slope
  unit <- function(j, n) cramer_constant / sqrt(factorial(n)) * rate[j]^n * ratio
  # The smallest stencil whose remainder, times the Lebesgue sums of the axes before, meets
  # the axis' share of tol; else the one with the smallest such remainder. The tables depend
  # on a point only through its distance in cells to the nearer end of each axis (they are
  # symmetric), capped where every stencil is central: the choice is made once per class.
  edge <- pmax(pmin(floor(t), rep(M - 2, each = N) - floor(t), 7), 0)
  class_key <- as.vector(edge %*% 8^(seq_len(d) - 1L))
  classes <- unique(class_key)
  C <- length(classes)
  position <- vapply(seq_len(d), function(j) (classes %/% 8^(j - 1L)) %% 8, numeric(C))
  dim(position) <- c(C, d)
  picked <- matrix(2L, C, d)
  lebesgue <- rep(1, C)
  for (j in seq_len(d)) {
    best <- rep(Inf, C)
    best_l <- rep(1, C)
    open <- rep(TRUE, C)
    for (k in seq_along(stencil_sizes)) {
      n <- stencil_sizes[k]
      if (n > M[j]) break
      cell <- pmin(position[, j], n %/% 2L - 1L) + 1L
      l <- stencil_tables[[k]]$lebesgue[cell]
      remainder <- unit(j, n) * stencil_tables[[k]]$omega[cell] * lebesgue
      better <- open & l <= lebesgue_cap & remainder < best
      best[better] <- remainder[better]
      best_l[better] <- l[better]
      picked[better, j] <- n
      open <- open & !(l <= lebesgue_cap & remainder <= budget)
      if (!any(open)) break
    }
    lebesgue <- lebesgue * best_l
  }
  class_of <- match(class_key, classes)
  chosen <- picked[class_of, , drop = FALSE]
  out <- numeric(N)
  total <- numeric(N)
  lebesgue <- rep(1, N)
  strides <- c(1, cumprod(M))[seq_len(d)]
  sizes <- as.vector((picked %/% 2L - 1L) %*% 8L^(seq_len(d) - 1L))
  key <- sizes[class_of]
  for (group in lapply(unique(sizes), function(k) which(key == k))) {
    n <- chosen[group[1], ]
    first <- weights <- vector("list", d)
    for (j in seq_len(d)) {
      at <- stencil_at(t[group, j], M[j], n[j])
      first[[j]] <- at$first * strides[j]
      weights[[j]] <- lagrange_at(at$s, n[j])
      # The bound from this point's own node polynomial and Lebesgue sums.
      total[group] <- total[group] + lebesgue[group] * unit(j, n[j]) * abs(weights[[j]]$omega)
      lebesgue[group] <- lebesgue[group] * weights[[j]]$lebesgue
    }
    # Sum over the last axis of sums over the axes before it, the offsets of the later
    # axes fixed.
    tensor <- function(j, offset) {
      s <- 0
      for (a in seq_len(n[j])) {
        at <- offset + first[[j]] + (a - 1) * strides[j]
        s <- s + weights[[j]]$weights[[a]] * if (j == 1L) values[at + 1] else tensor(j - 1L, at)
      }
      s
    }
    out[group] <- tensor(d, 0)
  }
  if (!density) return(structure(out, bound = NA_real_))
  # Rounding: the weights to a few units each, the sum of prod(n) terms to prod(n) units,
  # relative to sum |l| |g| <= lebesgue (1 + node) times the maximum.
  terms <- Reduce(`*`, lapply(seq_len(d), function(j) chosen[, j]))
  rounding <- (terms + 2 * rowSums(chosen) + 2 * d) * .Machine$double.eps * lebesgue * (1 + node)
  structure(out, bound = max(total + lebesgue * node + rounding))
}
