# Local polynomial regression from kernel moment grids.
#
# With the scaled offset u = (x - g) / h from output node g to data point x (per axis, each
# axis divided by its bandwidth), the local fit of degree p at g minimises
#   sum_i w_i K(u_i) (y_i - sum_a beta_a u_i^a)^2
# over the multi-indices a of total degree <= p. Its normal equations are S beta = T with
# S[a, b] = S_{a+b}, T[a] = T_a and
#   S_a(g) = sum_i w_i K(u_i) u_i^a,   T_a(g) = sum_i w_i y_i K(u_i) u_i^a,
# so every S_a is the gridded weights convolved with the kernel grid times the monomial u^a,
# and every T_a the gridded weights * y convolved with the same grid. The derivative of
# multi-index r at g is r! beta_r / h^r. Working in u rather than x - g keeps the moments of
# order one whatever the bandwidth, which is what makes the conditioning test below mean the
# same thing for every h.

# Default for locpoly_solve(): a node is NA when its reliability is below this value.
locpoly_threshold <- 1e-9

# Wrap-around margin in bandwidths for the moment kernels of a fit of this degree (0 to 3):
# beyond it |u|^(2 degree) dnorm(u) stays below 1e-16 of its own peak (the plain kernel
# needs 8.6, the sixth moment 9.9), so periodic images of the moment grids add nothing.
locpoly_wrap_sd <- function(degree) c(8.6, 9.2, 9.5, 9.9)[degree + 1L]

# Spectrum envelope of the moment kernels of a fit of this degree, for planning grid
# spacings: the Fourier transform of u^k dnorm(u) is (-i)^k He_k(t) exp(-t^2 / 2) at angular
# frequency t (He_k the probabilists' Hermite polynomials), so the moments decay later than
# the kernel itself (at t = pi * 2.5, the Nyquist frequency of a bandwidth of 2.5 spacings,
# the kernel is at 4e-14 and the sixth moment at 7e-9). Returns, for every t, the largest
# |He_k(t)| exp(-t^2 / 2) over k = 0 .. 2 * degree; t is frequency times bandwidth.
locpoly_spectrum <- function(degree, t) {
  previous <- rep(1, length(t))
  current <- t
  envelope <- pmax(previous, if (degree > 0L) abs(current) else 0)
  for (k in seq_len(max(0L, 2L * degree - 1L))) {
    following <- t * current - k * previous
    previous <- current
    current <- following
    envelope <- pmax(envelope, abs(current))
  }
  envelope * exp(-t^2 / 2)
}

# Monomial exponents of the moments, as an integer matrix with one row per moment and d
# columns: every multi-index of total degree up to 2 * degree, sorted by total degree (within
# a degree, in expand.grid order, first axis fastest). The rows of total degree <= degree
# come first; they index the coefficients beta and the moments T, and their number is the
# "coefficients" attribute. S needs all rows.
locpoly_powers <- function(d, degree) {
  top <- 2L * as.integer(degree)
  all <- as.matrix(expand.grid(rep(list(0:top), d), KEEP.OUT.ATTRS = FALSE))
  total <- rowSums(all)
  keep <- total <= top
  powers <- all[keep, , drop = FALSE][order(total[keep]), , drop = FALSE]
  storage.mode(powers) <- "integer"
  dimnames(powers) <- NULL
  attr(powers, "coefficients") <- sum(rowSums(powers) <= degree)
  powers
}

# Kernel grids times the monomials of the scaled offsets.
#
# kernel: kernel grids with extents (P..., B), one per bandwidth row, as the Gaussian kernel
#   grid routine returns them (any kernel tabulated on the same offsets will do, e.g. one
#   built from a full bandwidth matrix).
# offsets: array of extents (P..., d), the offsets the kernel was tabulated on, in data
#   units: node minus data point, g - x, as kernel_offsets() builds them.
# powers: integer matrix of exponents, one row per moment (locpoly_powers()).
# scale: B x d matrix of per-row axis scales (the bandwidths h, or sqrt(diag(H)) for a full
#   matrix H); NULL means 1.
# Returns an array of extents (P..., B, nrow(powers)): grid (b, m) is
#   kernel[..., b] * prod_j ((x - g)_j / scale[b, j])^powers[m, j],
# with x - g = -offsets. Convolved with the gridded weights (or weights * y) it gives
# S_a(g) (or T_a(g)) in the scaled offsets u of the header, for a = powers[m, ].
locpoly_kernel_moments <- function(kernel, offsets, powers, scale = NULL) {
  extents <- dim(offsets)
  d <- extents[length(extents)]
  P <- extents[-length(extents)]
  cells <- prod(P)
  B <- length(kernel) / cells
  powers <- matrix(as.integer(powers), ncol = d)
  if (is.null(scale)) scale <- matrix(1, B, d)
  if (B != round(B) || !identical(dim(scale), c(as.integer(B), d)))
    stop("internal error in locpoly_kernel_moments: kernel, offsets and scale do not match",
         call. = FALSE)
  # Powers of (x - g) per axis, built by repeated products: lifts[[j]][[k + 1]] = (x - g)^k.
  lifts <- lapply(seq_len(d), function(j) {
    column <- -offsets[(j - 1) * cells + seq_len(cells)]
    top <- max(powers[, j])
    out <- vector("list", top + 1L)
    out[[1L]] <- 1
    for (k in seq_len(top)) out[[k + 1L]] <- if (k == 1L) column else out[[k]] * column
    out
  })
  out <- numeric(cells * B * nrow(powers))
  block <- cells * B
  for (m in seq_len(nrow(powers))) {
    monomial <- 1
    for (j in seq_len(d))
      if (powers[m, j] > 0L) monomial <- monomial * lifts[[j]][[powers[m, j] + 1L]]
    per_row <- apply(scale^rep(powers[m, ], each = B), 1, prod)
    out[(m - 1) * block + seq_len(block)] <-
      as.vector(kernel) * monomial * rep(1 / per_row, each = cells)
  }
  dim(out) <- c(P, B, nrow(powers))
  out
}

# Local polynomial estimates from the convolved moment grids, at every node at once.
#
# S: array whose last extent is nrow(locpoly_powers(d, degree)), the moments S_a in that
#   order; the leading extents are the nodes and then the bandwidth rows, (M..., B). With a
#   single leading extent, all nodes belong to one bandwidth row.
# T: array with the same leading extents and last extent attr(powers, "coefficients").
# deriv: derivative order in one dimension, or a multi-index of length d with total
#   <= degree (all zero: the regression function itself).
# threshold: nodes whose reliability (below) is under it are NA.
# scale: B x d matrix of the axis scales the moments were built with; needed for deriv > 0.
#   Its rows must match the last leading extent of S.
# with_reliability: TRUE adds the reliability of every node as attribute "reliability"
#   (same extents; 0 where S_0 <= 0 or the system is singular).
# weight_scale: the S_0 level that rounding is relative to, one value per bandwidth row (or
#   one for all); by default the largest S_0 over the given nodes. The convolutions round
#   relative to the largest S_0 anywhere on the periodic grid, which exceeds the largest on
#   the output nodes when heavy data lie just outside the output range; the total weight
#   times the kernel's peak bounds it everywhere.
# moment_error: absolute error bounds of the moment grids against their exact values,
#   c(S, T) or a matrix with one such row per bandwidth row: every S_a grid is within the
#   first, every T_a grid within the second. Adds attribute "bound" (below).
# centre: a constant c such that the second column bounds the errors of T_a - c S_a rather
#   than of T_a (gridding errors of the response's offset c cancel in the fit); 0 by default.
# Returns an array with the leading extents of S, the estimate of
# prod(deriv!) * beta_deriv / prod(scale^deriv).
#
# Reliability of a node: rcond(A) * S_0(g) / max_g S_0(g), where A = S / S_0 is the local
# system normalised to A[0, 0] = 1, rcond(A) = 1 / (||A||_1 ||A^-1||_1) its reciprocal
# 1-norm condition number, and the maximum is taken over the nodes of the same bandwidth
# row (or is weight_scale). The moment grids carry absolute rounding errors of order
# eps * max S_0, that is eps * max S_0 / S_0(g) relative to the entries of A at g; the solve
# multiplies relative errors by at most 1 / rcond(A). Reliability under 1e-9 therefore
# means the node's coefficients may carry relative errors above about 1e-7 from rounding
# alone. For degree 0 rcond is 1 and the rule is the Nadaraya-Watson one: NA where the
# kernel weights sum to less than 1e-9 of their maximum. A local system that is singular
# (all points at one location, fewer distinct points in reach than coefficients, or no
# weight at all) has rcond 0 and is NA. Gridding errors propagate the same way: moment grids
# within eps_grid * max S_0 of their exact values leave a kept node's coefficients within
# about eps_grid * (max|y| + sum|beta|) / reliability (first order, in units of u), so a
# caller with an accuracy target may raise the threshold to eps_grid / target.
#
# Bound. With S~, T~ the moment grids given and S, T the exact ones, the coefficients
# satisfy S (beta~ - beta) = (T~ - T) - (S~ - S) beta~ exactly, and
# ||S^-1|| <= ||S~^-1|| / (1 - ||S~^-1|| ||S~ - S||) (infinity norms) while the denominator
# is positive, so at every node
#   |beta~ - beta| <= nu (eps_T + eps_S ||beta~||_1) / (1 - nu q eps_S),  nu = ||S~^-1||,
# q the number of coefficients; Inf where the denominator is not positive, NA where the
# estimate is NA. The attribute holds it for the estimate (times prod(deriv!) / scale^deriv);
# attribute "first_order" holds the numerator alone, which is linear in the moment errors
# (what a smaller error would give, for planning).
# With a centre c, beta~' = beta~ - c e_0 gives (T~ - T) - (S~ - S) beta~ =
# ((T~ - c S~_0.) - (T - c S_0.)) - (S~ - S) beta~', so eps_T bounds the first part and
# ||beta~'||_1 = |beta~_0 - c| + sum_{a > 0} |beta~_a| replaces ||beta~||_1.
locpoly_solve <- function(S, T, d, degree, deriv = 0L, threshold = locpoly_threshold,
                          scale = NULL, with_reliability = FALSE, weight_scale = NULL,
                          moment_error = NULL, centre = 0) {
  powers <- locpoly_powers(d, degree)
  q <- attr(powers, "coefficients")
  nS <- nrow(powers)
  extents <- dim(S)
  if (is.null(extents)) extents <- length(S)
  lead <- extents[-length(extents)]
  N <- length(S) / nS
  if (length(extents) < 1L || extents[length(extents)] != nS || length(T) != N * q)
    stop("internal error in locpoly_solve: S and T do not hold the moments of this degree",
         call. = FALSE)
  deriv <- as.integer(if (d > 1L && length(deriv) == 1L) rep(deriv, d) else deriv)
  if (length(deriv) != d || anyNA(deriv) || any(deriv < 0L) || sum(deriv) > degree)
    stop("internal error in locpoly_solve: deriv must not exceed degree", call. = FALSE)
  B <- if (!is.null(scale)) nrow(scale) else if (length(lead) >= 2L) lead[length(lead)] else 1L
  if (sum(deriv) > 0L && is.null(scale))
    stop("internal error in locpoly_solve: derivatives need the axis scales", call. = FALSE)
  if (length(lead) >= 2L && lead[length(lead)] != B)
    stop("internal error in locpoly_solve: scale needs one row per bandwidth row of S",
         call. = FALSE)
  cells <- N / B

  # Moment vectors: moment(k) is S_{powers[k, ]} over all nodes.
  moment <- function(k) S[(k - 1) * N + seq_len(N)]
  s0 <- moment(1L)
  base <- 1L + 2L * degree
  key <- as.vector(powers %*% base^(seq_len(d) - 1L))
  sum_row <- function(i, k) match(sum((powers[i, ] + powers[k, ]) * base^(seq_len(d) - 1L)), key)
  # Where S_0 vanishes or is negative (rounding far from data) the node is NA anyway; divide by
  # 1 there so that no Inf or NaN enters the arithmetic below.
  weight_ok <- is.finite(s0) & s0 > 0
  unit <- s0
  unit[!weight_ok] <- 1
  A <- matrix(list(), q, q)
  for (i in seq_len(q)) for (k in seq_len(i)) A[[i, k]] <- A[[k, i]] <- moment(sum_row(i, k)) / unit
  t <- lapply(seq_len(q), function(i) T[(i - 1) * N + seq_len(N)] / unit)

  # A pivot that is not positive (to rounding of the order-one entries) marks a singular system.
  system <- small_factor(A, guard = 8 * .Machine$double.eps, symmetric = TRUE)
  singular <- !weight_ok | system$singular
  beta <- small_solve(system, t)

  # Reciprocal 1-norm condition number from the explicit inverse (q is small).
  norm_A <- 0
  norm_inv <- 0
  for (k in seq_len(q)) {
    column <- small_solve(system, lapply(seq_len(q), function(i) if (i == k) 1 else 0))
    norm_A <- pmax(norm_A, Reduce(`+`, lapply(seq_len(q), function(i) abs(A[[i, k]]))))
    norm_inv <- pmax(norm_inv, Reduce(`+`, lapply(column, abs)))
  }
  rcond <- 1 / (norm_A * norm_inv)
  peak <- if (!is.null(weight_scale)) rep_len(as.double(weight_scale), B) else
    vapply(seq_len(B), function(b) max(0, s0[(b - 1) * cells + seq_len(cells)]), numeric(1))
  reliability <- rcond * s0 / rep(peak, each = cells)
  target <- match(sum(deriv * base^(seq_len(d) - 1L)), key)
  factor <- prod(factorial(deriv))
  if (sum(deriv) > 0L) factor <- factor / rep(apply(scale^rep(deriv, each = B), 1, prod),
                                              each = cells)
  values <- factor * beta[[target]]
  reliability[singular | !is.finite(reliability) | reliability < 0] <- 0
  values[reliability < threshold | !is.finite(values)] <- NA_real_
  dim(values) <- dim(reliability) <- if (length(lead)) lead else NULL
  if (with_reliability) attr(values, "reliability") <- reliability
  if (!is.null(moment_error)) {
    error <- matrix(as.double(moment_error), ncol = 2L)
    eps_S <- rep(rep_len(error[, 1], B), each = cells)
    eps_T <- rep(rep_len(error[, 2], B), each = cells)
    # ||S~^-1|| = ||A^-1|| / S_0; A^-1 is symmetric, so its 1-norm is its infinity norm.
    nu <- norm_inv / unit
    size <- abs(beta[[1]] - centre)
    for (i in seq_len(q - 1L) + 1L) size <- size + abs(beta[[i]])
    room <- 1 - nu * q * eps_S
    first_order <- abs(factor) * nu * (eps_T + eps_S * size)
    bound <- first_order / room
    bound[!(room > 0)] <- Inf
    bound[is.na(values)] <- first_order[is.na(values)] <- NA_real_
    dim(bound) <- dim(first_order) <- dim(values)
    attr(values, "bound") <- bound
    attr(values, "first_order") <- first_order
  }
  values
}
