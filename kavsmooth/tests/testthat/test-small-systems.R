# The batched solver of small systems against LAPACK, node by node. Elimination without
# pivoting on a symmetric positive definite matrix has backward error of a few q eps ||A||, so
# the solutions of both solvers lie within about q^2 eps kappa(A) ||x|| of the exact one; 16
# times that bounds their difference.

# N systems of size q as a list-matrix of node vectors, with their dense versions.
batch_of <- function(matrices) {
  q <- nrow(matrices[[1]])
  A <- matrix(list(), q, q)
  for (i in seq_len(q)) for (k in seq_len(q))
    A[[i, k]] <- vapply(matrices, function(m) m[i, k], numeric(1))
  A
}

test_that("batched elimination solves every node's system as LAPACK does", {
  set.seed(41)
  for (q in 1:5) {
    # Kernel-moment-like systems: Gram matrices of a few weighted points, some ill-conditioned.
    matrices <- lapply(seq_len(40), function(i) {
      u <- matrix(stats::rnorm((q + 3) * q, sd = 10^stats::runif(1, -2, 1)), q + 3)
      crossprod(u) + diag(1e-3, q)
    })
    rhs <- lapply(seq_len(q), function(i) stats::rnorm(40))
    for (symmetric in c(FALSE, TRUE)) {
      info <- paste("q", q, "symmetric", symmetric)
      system <- small_factor(batch_of(matrices), symmetric = symmetric)
      ours <- do.call(cbind, small_solve(system, rhs))
      for (node in seq_along(matrices)) {
        A <- matrices[[node]]
        want <- solve(A, vapply(rhs, `[`, numeric(1), node))
        bound <- 16 * q^2 * .Machine$double.eps * kappa(A, exact = TRUE) * max(abs(want))
        expect_lte(max(abs(ours[node, ] - want)), bound, label = paste(info, "node", node))
      }
      expect_false(any(system$singular), info = info)
      # Back substitution stopped early gives the same trailing components.
      last <- small_solve(system, rhs, first = q)
      expect_identical(last[[q]], ours[, q], info = info)
      expect_true(all(vapply(last[-q], is.null, logical(1))), info = info)
    }
  }
})

test_that("a pivot that is not positive marks the node singular, without NaN", {
  v <- c(1, 2, 3)
  matrices <- list(diag(3), tcrossprod(v), diag(c(1, -1, 1)), diag(c(1, 0, 1)))
  system <- small_factor(batch_of(matrices), guard = 8 * .Machine$double.eps, symmetric = TRUE)
  expect_identical(system$singular, c(FALSE, TRUE, TRUE, TRUE))
  x <- small_solve(system, list(rep(1, 4), rep(1, 4), rep(1, 4)))
  expect_true(all(is.finite(unlist(x))))
  expect_equal(vapply(x, `[`, numeric(1), 1), c(1, 1, 1))
  # Without a guard an indefinite but regular system is still solved; `worst` tells.
  plain <- small_factor(batch_of(list(diag(2), matrix(c(1, 2, 2, 1), 2))))
  x <- small_solve(plain, list(c(1, 1), c(2, 2)))
  expect_equal(cbind(x[[1]], x[[2]]), rbind(c(1, 2), c(1, 0)))
  expect_identical(plain$worst, c(1, -3))
})
