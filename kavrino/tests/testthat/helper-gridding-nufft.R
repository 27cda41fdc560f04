# The transform's fine grid: oversampling ratio R by half-width, Mr nodes per axis at the given
# spacing, and the Gaussian's parameter tau (the weight of offset d is exp(-d^2 / (4 tau))).
nufft_type1_geometry <- function(L, Msp) {
  R <- if (Msp <= 6) 1 else if (Msp <= 11) 2 else 3
  Mr <- L * R
  list(R = R, Mr = Mr, spacing = 6.283185307179586 / Mr,
       tau = Msp * 3.141592653589793 / (L^2 * R * (R - 0.5)))
}

# Obviously correct type-1 NUFFT: Gaussian weights of every stencil node of every point by
# the plain formula, then a direct DFT of the spread grid at the extracted frequencies.
nufft_type1_reference <- function(knot, y, L, Msp) {
  dx <- ncol(knot)
  n <- nrow(knot)
  K <- ncol(y)
  geometry <- nufft_type1_geometry(L, Msp)
  R <- geometry$R
  Mr <- geometry$Mr
  spacing <- geometry$spacing
  tau <- geometry$tau
  G <- prod(Mr)
  grid <- matrix(0 + 0i, G, K)
  strides <- cumprod(c(1, Mr))[seq_len(dx)]
  offsets <- as.matrix(expand.grid(rep(list(-Msp:Msp), dx)))
  for (i in seq_len(n)) {
    x <- knot[i, ]
    q <- x / spacing
    r <- sign(q) * floor(abs(q) + 0.5)
    t <- sweep(offsets, 2, r, `+`)
    d <- sweep(-sweep(t, 2, spacing, `*`), 2, x, `+`)
    w <- rep(1, nrow(t))
    for (j in seq_len(dx)) w <- w * exp(-(d[, j]^2) / (tau[j] * 4))
    p <- 1 + as.vector((t %% rep(Mr, each = nrow(t))) %*% strides)
    for (s in seq_along(p)) grid[p[s], ] <- grid[p[s], ] + y[i, ] * w[s]
  }
  out <- grid
  for (j in rev(seq_len(dx))) {
    f <- seq_len(L[j]) - 1 + (Mr[j] - L[j]) %/% 2 - Mr[j] %/% 2
    E <- exp(-1i * outer(f, 0:(Mr[j] - 1)) * spacing[j])
    # transform axis j of the array out (dims: done axes replaced by L)
    d <- c(if (j > 1) Mr[seq_len(j - 1)], Mr[j], if (j < dx) L[(j + 1):dx], K)
    a <- array(out, d)
    perm <- c(j, seq_along(d)[-j])
    m <- matrix(aperm(a, perm), d[j])
    m <- E %*% m
    d2 <- d
    d2[j] <- L[j]
    out <- aperm(array(m, d2[perm]), order(perm))
  }
  array(out / (n * R^dx), c(L, K))
}

# Chosen entries of the type-1 result by direct sums, for grids too large for the reference
# above. The Gaussian weight of a stencil node is a product over axes, and so is its Fourier
# factor, so entry (m, k) = sum over points of y(i, k) * prod over axes of S_j(i), where S_j(i)
# sums the point's 2*Msp + 1 weights on axis j times exp(-i * f_j * c * spacing) over the
# wrapped nodes c. `positions` has one row of 1-based output positions per entry; the result
# has one row per entry and one column per value series. Also returns the bound
# sum_i |y(i, k)| * prod_j sum_o w_j(i, o) / (n * R^dx) on every entry's modulus.
nufft_type1_entries <- function(knot, y, L, Msp, positions) {
  dx <- ncol(knot)
  n <- nrow(knot)
  geometry <- nufft_type1_geometry(L, Msp)
  R <- geometry$R
  Mr <- geometry$Mr
  spacing <- geometry$spacing
  tau <- geometry$tau
  offsets <- -Msp:Msp
  weights <- vector("list", dx)
  nodes <- vector("list", dx)
  for (j in seq_len(dx)) {
    q <- knot[, j] / spacing[j]
    r <- sign(q) * floor(abs(q) + 0.5)
    t <- outer(r, offsets, `+`)
    weights[[j]] <- exp(-((knot[, j] - t * spacing[j])^2) / (tau[j] * 4))
    nodes[[j]] <- t %% Mr[j]
  }
  entries <- matrix(0i, nrow(positions), ncol(y))
  for (e in seq_len(nrow(positions))) {
    prod_s <- rep(1 + 0i, n)
    for (j in seq_len(dx)) {
      f <- positions[e, j] - 1 + (Mr[j] - L[j]) %/% 2 - Mr[j] %/% 2
      # f * c is an exact integer; reduced first, the phase keeps full precision
      prod_s <- prod_s * rowSums(weights[[j]] * exp(-1i * ((f * nodes[[j]]) %% Mr[j]) * spacing[j]))
    }
    entries[e, ] <- colSums(y * prod_s)
  }
  mass <- Reduce(`*`, lapply(weights, rowSums))
  list(entries = entries / (n * R^dx), bound = colSums(Mod(y) * mass) / (n * R^dx))
}
