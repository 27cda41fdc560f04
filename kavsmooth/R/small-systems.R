# Many small linear systems at once, one per node (grid node or data point), for the local
# polynomial fits of the smoother and of the regression selectors. A system's q x q matrix is a
# list-matrix whose entries are vectors over the nodes; right-hand sides are lists of q such
# vectors. Every caller's matrix holds kernel moments, which are symmetric positive definite,
# so elimination without pivoting is stable (DESIGN.md, "Small systems").

# Gaussian elimination of every system, keeping the multipliers for any number of right-hand
# sides. `guard`: a pivot not above guard * |A[k, k]| (the entry as given) marks the node's
# system singular and is replaced by 1, so that no Inf or NaN enters later arithmetic; NULL
# keeps every pivot. `worst` is the smallest ratio of a pivot to its diagonal entry as given.
# `symmetric` updates the upper triangle only and takes the multipliers from it, half the
# work for a symmetric A; otherwise both triangles are eliminated, as the bandwidth
# selectors' fits always were.
small_factor <- function(A, guard = NULL, symmetric = FALSE) {
  q <- nrow(A)
  diagonal <- lapply(seq_len(q), function(k) A[[k, k]])
  multiplier <- matrix(list(), q, q)
  worst <- 1
  singular <- FALSE
  for (k in seq_len(q)) {
    pivot <- A[[k, k]]
    worst <- pmin(worst, pivot / diagonal[[k]])
    if (!is.null(guard)) {
      bad <- !(pivot > guard * abs(diagonal[[k]]))
      singular <- singular | bad
      pivot[bad] <- 1
      A[[k, k]] <- pivot
    }
    for (r in seq_len(q - k) + k) {
      multiplier[[r, k]] <- (if (symmetric) A[[k, r]] else A[[r, k]]) / pivot
      for (c in seq_len(q - k) + k) {
        if (symmetric && c < r) next
        A[[r, c]] <- A[[r, c]] - multiplier[[r, k]] * A[[k, c]]
      }
    }
  }
  list(upper = A, multiplier = multiplier, singular = singular, worst = worst, q = q)
}

# Solutions for one list of right-hand sides: components first ... q (back substitution
# stops at `first`; earlier components are NULL).
small_solve <- function(factor, rhs, first = 1L) {
  q <- factor$q
  U <- factor$upper
  for (k in seq_len(q)) for (r in seq_len(q - k) + k)
    rhs[[r]] <- rhs[[r]] - factor$multiplier[[r, k]] * rhs[[k]]
  x <- vector("list", q)
  for (k in rev(seq_len(q))[seq_len(q - first + 1L)]) {
    b <- rhs[[k]]
    for (c in seq_len(q - k) + k) b <- b - U[[k, c]] * x[[c]]
    x[[k]] <- b / U[[k, k]]
  }
  x
}
