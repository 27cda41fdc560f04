# Guaranteed accuracy of local polynomial fits (degree >= 1): per-point bounds of the moment
# kernels' errors for every gridding method, which locpoly_solve() carries through each
# node's local system (DESIGN.md, "Local polynomial fits").

# sup over u of |u|^k exp(-u^2 / 2), (k / e)^(k / 2), for whole k from -1 to 12 (0 for k = -1,
# where no such factor exists), keeping dims.
locpoly_sup_values <- c(0, 1, ((1:12) / exp(1))^((1:12) / 2))
locpoly_sup_moment <- function(k) {
  out <- locpoly_sup_values[k + 2L]
  dim(out) <- dim(k)
  out
}

# sup over |u| >= z of |u|^k exp(-u^2 / 2): the value at z beyond the maximum at sqrt(k).
locpoly_tail_moment <- function(k, z) {
  beyond <- z^k * exp(-z^2 / 2)
  sup <- locpoly_sup_moment(k)
  inside <- z^2 < k
  beyond[inside] <- (sup + 0 * z)[inside]
  beyond
}

# sup over u of |d/du (u^k exp(-u^2 / 2))| = sup |(k u^(k-1) - u^(k+1)) exp(-u^2 / 2)|: the
# largest value on a grid of step eta over [0, 12] (the function has a parity), plus eta / 2
# times a bound of the second derivative, so the figure is an upper bound, not an estimate.
# Beyond 12 the derivative is below 1e-24.
locpoly_sup_slope <- local({
  eta <- 1e-3
  u <- seq(0, 12, by = eta)
  vapply(0:8, function(k) {
    slope <- abs(((if (k > 0) k * u^(k - 1) else 0) - u^(k + 1)) * exp(-u^2 / 2))
    curvature <- (if (k > 1) k * (k - 1) * locpoly_sup_moment(k - 2) else 0) +
      (2 * k + 1) * locpoly_sup_moment(k) + locpoly_sup_moment(k + 2)
    max(slope) + eta / 2 * curvature
  }, numeric(1))
})

# Absolute values of the coefficients of the Hermite polynomial He_k, lowest power first: the
# polynomial A_k(s) with them bounds |He_k(s)| and grows with |s|.
locpoly_hermite_abs <- function(k) {
  previous <- 1
  current <- c(0, 1)
  if (k == 0L) return(previous)
  for (j in seq_len(k - 1L)) {
    following <- c(0, current) - j * c(previous, 0, 0)
    previous <- current
    current <- following
  }
  abs(current)
}

# E|Z|^j of a standard normal Z.
locpoly_abs_moment <- function(j) 2^(j / 2) * gamma((j + 1) / 2) / sqrt(pi)

# The coefficients of A_k for k = 0..8, and those of E A_k(|Z| + c) as a polynomial in c,
# sum_j coef_j sum_l choose(j, l) c^l E|Z|^(j - l).
# Columns are k, rows the powers 0..8.
locpoly_hermite_matrix <- vapply(0:8, function(k) {
  coef <- locpoly_hermite_abs(k)
  c(coef, rep(0, 9 - length(coef)))
}, numeric(9))
locpoly_shifted_matrix <- apply(locpoly_hermite_matrix, 2, function(coef) {
  j <- 0:8
  vapply(j, function(l) sum(coef[j >= l] * choose(j[j >= l], l) *
                              locpoly_abs_moment(j[j >= l] - l)), numeric(1))
})

# Type-1 gridding of the one-dimensional moment kernels of orders 0..top on one axis
# (bandwidth h, spacing delta, P periodic nodes, spreading half-width msp): the bound on
# |computed - exact| for one point, in kernel peaks, per order: band limit, truncation and
# Riemann sum of the residual kernel (DESIGN.md).
locpoly_nufft_axis <- function(h, delta, P, msp, top) {
  R <- type1_ratio(msp)
  var_fine <- type1_spread_variance(msp)
  fine <- delta / R
  rho2 <- var_fine * fine^2
  hr2 <- h^2 - rho2
  if (!(hr2 > 0)) return(rep(Inf, top + 1L))
  tail <- nufft_spread_tail(msp)
  mass <- 1 + 2 * sum(exp(-2 * pi^2 * (1:8)^2 * var_fine))
  L <- P * delta
  step <- 2 * pi / L
  first <- max(1, floor(P / 2))
  Sp <- rho2 * hr2 / h^2
  mu <- Sp / fine^2
  # Poisson terms m = 1..64; the Gaussian factor beyond is below exp(-60), else no bound.
  m <- 1:64
  if (2 * pi^2 * 64^2 * mu < 60) return(rep(Inf, top + 1L))
  riemann_weight <- exp(-2 * pi^2 * m^2 * mu)
  m <- m[riemann_weight > 0]
  riemann_weight <- riemann_weight[riemann_weight > 0]
  shift <- rho2 * (2 * pi * m / fine) / h
  k <- 0:top
  j <- 0:top
  hermite <- locpoly_hermite_matrix[j + 1L, k + 1L, drop = FALSE]
  # Frequencies beyond the block: sum over m >= first of A_k(h t_m) exp(-hr^2 t_m^2 / 2).
  # Past t0 with hr^2 t0^2 > k the terms fall at least geometrically:
  # A_k(h t) / A_k(h t0) <= (t / t0)^k <= exp(k (t - t0) / t0).
  term <- function(t) (outer(h * t, j, `^`) %*% hermite) * exp(-hr2 * t^2 / 2)
  start <- max(first, ceiling(sqrt((top + 1) / hr2) / step))
  if (start - first > 1e6) return(rep(Inf, top + 1L))
  head <- if (start > first) colSums(term((first:(start - 1)) * step)) else 0
  t0 <- start * step
  ratio <- exp(-(hr2 * t0 - k / t0) * step)
  band <- mass * sqrt(2 * pi) * h * (4 / L) * (head + as.vector(term(t0)) / (1 - ratio))
  sup_residual <- sqrt(h^2 / hr2) *
    colSums(hermite * ((h^2 / hr2)^(j / 2) * locpoly_abs_moment(j)))
  riemann <- 2 * colSums(riemann_weight *
    (outer(shift, j, `^`) %*% locpoly_shifted_matrix[j + 1L, k + 1L, drop = FALSE]))
  band + tail * sup_residual + riemann
}

# Products along the rows of a matrix (1 for none).
locpoly_row_prod <- function(M) {
  out <- rep(1, nrow(M))
  for (j in seq_len(ncol(M))) out <- out * M[, j]
  out
}

# Per-point bounds of the moment kernels' errors, in kernel peaks: a matrix with one row per
# bandwidth row and one column per moment (rows of plan$powers), for a gridding
# configuration: method with the internal spacing delta_int and periodic extents P, the
# type-1 half-width msp, or the direct sums' stencil (on the output spacing). Wrap-around and
# points beyond the grid's reach add twice the moment kernels' weight beyond
# locpoly_wrap_sd(); rounding is separate (locpoly_rounding()).
locpoly_moment_eps <- function(plan, method, delta_int = NULL, P = NULL, msp = NULL,
                               stencil = NULL) {
  d <- plan$d
  kernel <- plan$kernel
  powers <- plan$powers
  m <- nrow(powers)
  order <- rowSums(powers)
  wrap <- locpoly_wrap_sd(plan$degree)
  # Per moment and axis: the factor's sup (m x d), and their product over the axes.
  sups <- matrix(locpoly_sup_moment(powers), m)
  all_sups <- locpoly_row_prod(sups)
  per_axis <- function(v) matrix(v, m, d, byrow = TRUE)
  # Wrap-around and points beyond the reach: beyond `wrap` bandwidths on one axis.
  tail <- 2 * if (kernel$type == "diagonal")
    all_sups * apply(matrix(locpoly_tail_moment(powers, wrap), m) / sups, 1, max) else
    locpoly_tail_moment(order, wrap)
  if (method == "direct") tail <- 0
  out <- matrix(0, kernel$B, m)
  for (b in seq_len(kernel$B)) {
    s <- plan$axis_scale[b, ]
    if (kernel$type == "diagonal") {
      eps <- switch(method,
        # Mean value theorem one axis at a time: a point moves by at most delta / 2.
        binning = all_sups * rowSums(matrix(locpoly_sup_slope[powers + 1L], m) / sups *
                                       per_axis(delta_int / (2 * s))),
        # A node beyond the stencil on axis j is at least (S_j + 1/2) spacings away.
        direct = all_sups * apply(matrix(locpoly_tail_moment(
          powers, per_axis((stencil + 0.5) * plan$delta / s)), m) / sups, 1, max),
        # Chebyshev interpolation in the offset (1-D; msp holds the number of terms).
        corrected = corrected_moment_eps(delta_int / (2 * s), msp, powers),
        nufft = {
          # The process is a product over axes; |prod V_j - prod E_j| telescopes into
          # sum_j err_j prod_{i < j} sup|E_i| prod_{i > j} (sup|E_i| + err_i).
          errs <- vapply(seq_len(d), function(j)
            locpoly_nufft_axis(s[j], delta_int[j], P[j], msp, max(powers[, j]))[powers[, j] + 1L],
            numeric(m))
          errs <- matrix(errs, m)
          total <- 0
          for (j in seq_len(d)) {
            before <- sups[, seq_len(j - 1L), drop = FALSE]
            after <- (sups + errs)[, setdiff(seq_len(d), seq_len(j)), drop = FALSE]
            total <- total + errs[, j] * locpoly_row_prod(before) * locpoly_row_prod(after)
          }
          total
        })
    } else {
      A <- solve(matrix(kernel$H[, , b], d, d))
      eps <- switch(method,
        # |d f / d z_j| <= (a_j / s_j) sup f_(|a|-1) + sqrt(A_jj) sup f_(|a|+1).
        binning = rowSums(per_axis(delta_int / 2) *
          (powers / per_axis(s) * locpoly_sup_moment(order - 1) +
             per_axis(sqrt(diag(A))) * locpoly_sup_moment(order + 1))),
        direct = apply(matrix(locpoly_tail_moment(
          order, per_axis((stencil + 0.5) * plan$delta / s)), m), 1, max),
        corrected = corrected_moment_eps(delta_int / (2 * s), msp, order),
        # The bound depends on the total order only.
        nufft = vapply(0:max(order), function(n)
          locpoly_nufft_full(plan, b, delta_int, P, msp, n), numeric(1))[order + 1L])
    }
    out[b, ] <- eps + tail
  }
  out
}

# Type-1 gridding of a moment kernel of total order n with a full bandwidth matrix H (row b):
# the per-point bound in kernel peaks, by the terms of locpoly_nufft_axis() in d dimensions.
locpoly_nufft_full <- function(plan, b, delta_int, P, msp, order) {
  d <- plan$d
  H <- matrix(plan$kernel$H[, , b], d, d)
  R <- type1_ratio(msp)
  var_fine <- type1_spread_variance(msp)
  fine <- delta_int / R
  D <- diag(var_fine * fine^2, d)
  Hr <- H - D
  if (!(min(eigen(Hr, symmetric = TRUE, only.values = TRUE)$values) > 0)) return(Inf)
  coef <- locpoly_hermite_abs(order)
  j <- seq_along(coef) - 1
  chi <- function(k) 2^(k / 2) * gamma((d + k) / 2) / gamma(d / 2)
  kappa <- max(Re(eigen(solve(Hr, H), only.values = TRUE)$values))
  # Band limit.
  eps <- 0.05 / kappa
  C <- sum(coef * ifelse(j == 0, 1, (j / (2 * exp(1) * eps))^(j / 2)))
  Hb <- Hr - 2 * eps * H
  unit <- diag(1 / delta_int, d)
  lam <- min(eigen(unit %*% Hb %*% unit, symmetric = TRUE, only.values = TRUE)$values)
  hr2 <- lam * delta_int^2
  period <- P * delta_int
  F <- pmax(1, floor(P / 2))
  alpha <- 2 * pi^2 * hr2 / period^2
  cut <- 2 * (2 / period) * exp(-alpha * F^2) * (1 + 1 / (2 * alpha * F))
  mass <- 1 / sqrt(2 * pi * hr2) + 1 / period
  spread_mass <- 1 + 2 * sum(exp(-2 * pi^2 * (1:8)^2 * var_fine))
  cut_total <- sum(vapply(seq_len(d), function(k) cut[k] * prod(mass[-k]), numeric(1)))
  band <- spread_mass^d * C * (2 * pi)^(d / 2) * sqrt(det(H)) * cut_total
  # Truncation.
  tail <- nufft_spread_tail(msp)
  sup_residual <- sqrt(det(H) / det(Hr)) * sum(coef * kappa^(j / 2) * chi(j))
  truncation <- spread_mass^d * ((1 + tail)^d - 1) * sup_residual
  # Riemann sum over the nonzero frequencies of the fine grid, within a box beyond which the
  # Gaussian factor is below exp(-60).
  Sp <- solve(solve(D) + solve(Hr))
  mu <- min(eigen(diag(1 / fine, d) %*% Sp %*% diag(1 / fine, d), symmetric = TRUE,
                  only.values = TRUE)$values)
  reach <- ceiling(sqrt(60 / (2 * pi^2 * mu)))
  if (!is.finite(reach) || (2 * reach + 1)^d > 1e6) return(Inf)
  m <- as.matrix(expand.grid(rep(list(-reach:reach), d), KEEP.OUT.ATTRS = FALSE))
  m <- m[rowSums(m != 0) > 0, , drop = FALSE]
  omega <- m * rep(2 * pi / fine, each = nrow(m))
  decay <- exp(-rowSums((omega %*% Sp) * omega) / 2)
  shift <- sqrt(pmax(0, rowSums((omega %*% (D %*% solve(H) %*% D)) * omega)))
  in_c <- vapply(j, function(l) sum(coef[j >= l] * choose(j[j >= l], l) *
                                      chi(j[j >= l] - l)), numeric(1))
  riemann <- sum(decay * as.vector(outer(shift, j, `^`) %*% in_c))
  band + truncation + riemann
}

# (2p - 1)!! for p = 0..8.
locpoly_odd_factorial <- c(1, cumprod(seq(1, 15, by = 2)))

# Rounding of the moment grids per unit weight, in kernel peaks: the convolutions' rounding
# (or that of the direct sums) times the moment kernels' size relative to the kernel, per
# axis the larger of the peak ratio (p / e)^(p / 2) and the L2 norm ratio
# sqrt((2p - 1)!! / 2^p) of u^p exp(-u^2 / 2), plus the backward error of the local solve,
# a few units of rounding per coefficient.
locpoly_rounding <- function(plan, method, P = NULL, msp = NULL, stencil = plan$stencil) {
  base <- switch(method,
    direct = direct_rounding(plan$n, stencil),
    binning = fft_rounding(P),
    corrected = fft_rounding(P) + corrected_rounding(msp),
    nufft = fft_rounding(P * type1_ratio(msp))) +
    kernel_rounding(plan$kernel, plan$d)
  ratio <- pmax(locpoly_sup_moment(plan$powers),
                 sqrt(locpoly_odd_factorial[plan$powers + 1L] / 2^plan$powers))
  size <- max(locpoly_row_prod(matrix(ratio, nrow(plan$powers))))
  q <- attr(plan$powers, "coefficients")
  base * size + 4 * q * .Machine$double.eps
}

# The per-point bound a candidate configuration of the planner offers a local polynomial fit
# (worst moment and bandwidth row, in kernel peaks), comparable with the plan's target.
locpoly_candidate_eps <- function(plan, method, layout, msp = NULL, stencil = NULL,
                                  summed = stencil) {
  eps <- locpoly_moment_eps(plan, method, layout$delta_int, layout$P, msp, stencil)
  max(eps) + locpoly_rounding(plan, method, layout$P, msp, summed)
}

# The guarantee of a local polynomial fit covers the nodes where the density of x is at
# least regression_floor of its peak and the local system's reliability
# (locpoly_solve()) is at least this value. Below it the fit extrapolates from data on one
# side or from nearly collinear moments: its coefficients amplify any error in the moment
# grids, the FFT's rounding included, by more than 1e5 / max S_0, so no accuracy near the
# default tol could be certified there (the values are kept, as outside the density floor).
locpoly_guarantee_reliability <- 1e-5

# How much lower than a Nadaraya-Watson fit a local polynomial plan aims, a priori: for nodes
# of reliability 1e-4 and q coefficients, (1 + q) / (2e-4) against 1 / floor (DESIGN.md).
locpoly_plan_factor <- function(d, degree) {
  if (degree == 0L) return(1)
  q <- attr(locpoly_powers(d, degree), "coefficients")
  regression_floor / 1e-4 * (1 + q) / 2
}

# Absolute error bounds of the moment grids of a plan, one row per bandwidth row:
# c(S grids, T_a - c S_a) for c the midrange of the gridded response (y less the plan's
# centre; the "centre" of locpoly_solve()).
locpoly_moment_error <- function(plan) {
  y_range <- plan$y_range
  if (is.null(y_range) || anyNA(y_range) || !is.finite(plan$weight_sum)) return(NULL)
  # Type-1 gridding of fewer frequencies than the grid is bounded on their own lattice;
  # corrected binning passes its number of terms.
  modes <- if (plan$method == "nufft" && !is.null(plan$modes)) plan$modes else plan$P
  terms <- if (plan$method == "corrected") plan$order else plan$msp
  eps <- locpoly_moment_eps(plan, plan$method, plan$P * plan$delta_int / modes, modes, terms,
                            plan$stencil)
  q <- attr(plan$powers, "coefficients")
  rounding <- locpoly_rounding(plan, plan$method, plan$P, terms,
                               if (isTRUE(plan$per_point)) 0 * plan$stencil else plan$stencil)
  peaks <- kernel_peaks(plan$kernel, plan$d)
  W <- plan$weight_sum
  y_range <- y_range - response_centre(plan)
  centre <- mean(y_range)
  half <- diff(y_range) / 2
  top <- max(abs(y_range))
  eps_S <- peaks * W * (apply(eps, 1, max) + rounding)
  eps_T <- peaks * W * (half * apply(eps[, seq_len(q), drop = FALSE], 1, max) +
                          rounding * (top + abs(centre)))
  structure(cbind(eps_S, eps_T), centre = centre)
}

# Achieved bound of a local polynomial fit: the largest per-node bound over the guaranteed
# nodes (an estimate, reliability at least locpoly_guarantee_reliability, and a density of x
# that may be at least the floor share of its peak), relative to
# range(y) * prod(deriv!) / prod(scale^deriv) of each bandwidth row (the coefficient's
# scale). Also the share a second plan should aim at so that the bound meets tol (for
# run_smooth()'s second pass): the bound's first-order part is linear in the per-point
# error, so that part at the plan's error says which error meets tol; NA when there is
# nothing to aim at.
locpoly_achieved <- function(plan, values, density) {
  bound <- attr(values, "bound")
  first_order <- attr(values, "first_order")
  error <- attr(values, "moment_error")
  reliability <- attr(values, "reliability")
  if (is.null(bound) || is.null(error)) return(list(bound = NA_real_, share = NA_real_))
  cells <- prod(plan$M)
  span <- diff(plan$y_range)
  if (!(span > 0)) span <- max(1, abs(plan$y_range))
  deriv <- rep_len(plan$deriv, plan$d)
  worst <- linear <- 0
  for (b in seq_len(plan$B)) {
    index <- (b - 1) * cells + seq_len(cells)
    f <- density[index]
    e <- error[b, 1] / plan$weight_sum
    top <- max(f)
    region <- f + e >= regression_floor * (top - e)
    # Where the density may reach the floor but cannot be told from zero, the moments are too
    # coarse to say whether a node is reliable (or NA) at all: nothing is guaranteed.
    if (!(min(f[region]) - e > 0)) {
      worst <- linear <- Inf
      next
    }
    kept <- region & !is.na(values[index]) &
      reliability[index] >= locpoly_guarantee_reliability
    unit <- span * prod(factorial(deriv)) / prod(plan$axis_scale[b, ]^deriv)
    if (any(kept)) {
      worst <- max(worst, max(bound[index][kept]) / unit)
      linear <- max(linear, max(first_order[index][kept]) / unit)
    }
  }
  share <- NA_real_
  if (!is.null(plan$share) && is.finite(linear) && linear > 0 && !is.null(plan$tol))
    share <- plan$share * plan$eps / plan$target_eps * plan$tol / linear
  list(bound = if (is.nan(worst)) Inf else worst, share = share)
}
