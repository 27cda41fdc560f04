# Direct plug-in for local linear regression in one dimension (Ruppert, Sheather and Wand),
# in one pass over the points: blocked quartic fits for the pilots, then local cubic and local
# linear fits on 401 nodes of linearly binned data (DESIGN.md, "Regression plug-in").
# Ties in x are ranked in the order of the points, as a stable sort would rank them.
bw_select_regression_plugin <- function(data, y, candidates) {
  if (data$n < 12L) stop(sprintf("the regression plug-in needs at least 12 points, not %d",
                                 data$n), call. = FALSE)
  if (data$weighted) stop("regression method \"plugin\" does not take unequal weights",
                          call. = FALSE)
  bw_check_spread(data)
  trim <- floor(0.01 * data$n)
  n <- data$n - 2 * trim
  Nmax <- max(min(floor(n / 20), 5L), 1L)
  blocks <- bw_blocks(n, Nmax)
  # The blocks cut the kept points into segments; the fits need only the points of each
  # segment (in any order) and its extreme values, so the points are grouped by segment
  # rather than sorted.
  first <- c(trim + blocks$starts, data$n - trim + 1)
  split <- bw_split_by_rank(data$x, first, c(trim + blocks$starts, trim + blocks$ends),
                            data$extremes[, 1])
  S <- length(blocks$starts)
  lowest <- split$value[seq_len(S)]
  highest <- split$value[S + seq_len(S)]
  a <- lowest[1]
  b <- highest[S]
  if (a == b) stop(paste("x is constant once 1% of the points at each end are set aside:",
                         "no bandwidth can be chosen from it"), call. = FALSE)
  # The kept points grouped by segment: positions trim + 1 ... n - trim of this order.
  grouped <- order(split$segment, method = "radix")
  rm(split)
  M <- 401L
  sums <- bw_segment_sums(data$x, y, grouped, trim, blocks, lowest, highest, a, b, M)
  fits <- bw_block_quartics(sums$segments, blocks)
  rss <- vapply(fits, `[[`, numeric(1), "rss")
  cp <- rss / (rss[Nmax] / (n - 5 * Nmax)) - (n - 10 * seq_len(Nmax))
  N <- which.min(cp)
  sigma2_q <- rss[N] / (n - 5 * N)
  theta24 <- fits[[N]]$m2m4 / n
  if (theta24 == 0)
    stop("the regression function looks linear: the plug-in bandwidth is infinite", call. = FALSE)
  gam <- sigma2_q * (b - a) / (abs(theta24) * n)
  gam <- (if (theta24 < 0) 3 * gam / (8 * sqrt(pi)) else 15 * gam / (16 * sqrt(pi)))^(1 / 7)

  bins <- sums$bins
  inner <- (floor(0.05 * M) + 1L):(M - floor(0.05 * M))
  curvature <- bw_binned_local_poly(bins, gam, degree = 3L, deriv = 2L)
  theta22 <- sum(curvature[inner]^2 * bins$count[inner], na.rm = TRUE) / n
  if (!(theta22 > 0))
    stop("the regression function looks linear: the plug-in bandwidth is infinite", call. = FALSE)
  C3K <- (4 * (0.5 + 2 * sqrt(2) - 4 / 3 * sqrt(3)) / sqrt(2 * pi))^(1 / 9)
  lam <- C3K * ((sigma2_q^2 * (b - a) / (theta22 * n)^2)^(1 / 9))
  fit <- bw_binned_local_poly(bins, lam, degree = 1L, deriv = 0L, diagnostics = TRUE)
  ok <- is.finite(fit$m) & is.finite(fit$diag) & is.finite(fit$sumsq)
  num <- sums$syy - 2 * sum((fit$m * bins$ysum)[ok]) + sum((fit$m^2 * bins$count)[ok])
  den <- n - 2 * sum((fit$diag * bins$count)[ok]) + sum((fit$sumsq * bins$count)[ok])
  sigma2 <- num / den
  h <- (sigma2 * (b - a) / (2 * sqrt(pi) * theta22 * n))^(1 / 5)
  amise <- function(h) sigma2 * (b - a) / (2 * sqrt(pi) * n * h) + h^4 * theta22 / 4
  out <- list(H = matrix(h^2), value = amise(h), candidates = candidates)
  if (!is.null(candidates)) out$scores <- amise(candidates[, 1])
  out
}

# Blocks of equal counts of the n ranked points for N = 1 ... Nmax (the last block takes the
# remainder): the ranks each block starts and ends at, and the segments that all the block
# boundaries cut the ranks into (at most 11).
bw_blocks <- function(n, Nmax) {
  bounds <- lapply(seq_len(Nmax), function(N) {
    size <- n %/% N
    first <- (seq_len(N) - 1) * size + 1
    list(first = first, last = c(first[-1] - 1, n))
  })
  starts <- sort(unique(unlist(lapply(bounds, `[[`, "first"))))
  list(bounds = bounds, starts = starts, ends = c(starts[-1] - 1, n))
}

# For x ranked by value with ties in index order (the order of a stable sort), the segment of
# every point, where segment k holds the ranks first[k] ... first[k + 1] - 1 and segment 0 the
# ranks below first[1]; and the values at the ranks `at`. A histogram of x gives the ranks
# each cell holds; only the points of cells that hold a rank `at` or a segment boundary are
# sorted.
bw_split_by_rank <- function(x, first, at, range) {
  n <- length(x)
  G <- 8192L
  scale <- G / (range[2] - range[1])
  # x - range[1] >= 0 exactly, so the cells are 1 ... G + 1 and never decrease with x. A range
  # too wide (or too narrow) for doubles puts every point in one cell.
  cell <- if (is.finite(scale) && scale > 0) {
    as.integer((x - range[1]) * scale) + 1L
  } else {
    rep(1L, n)
  }
  counts <- tabulate(cell, G + 1L)
  above <- cumsum(counts)
  ranks <- c(at, first, first - 1)
  ranks <- ranks[ranks >= 1 & ranks <= n]
  flagged <- logical(G + 1L)
  flagged[findInterval(ranks - 1, above) + 1L] <- TRUE
  cell_segment <- findInterval(above, first)
  cell_segment[flagged] <- -1L
  segment <- cell_segment[cell]
  picked <- which(segment < 0L)
  value <- x[picked]
  o <- order(value, method = "radix")
  value <- value[o]
  picked <- picked[o]
  # A picked point's rank: the points of unflagged cells below its cell, then its place
  # among the picked.
  unflagged <- counts * !flagged
  rank <- (cumsum(unflagged) - unflagged)[cell[picked]] + seq_along(picked)
  segment[picked] <- findInterval(rank, first)
  list(segment = segment, value = value[match(at, rank)])
}

# One pass over the points grouped by segment (segment k is x[grouped[offset + starts[k]]] ...
# x[grouped[offset + ends[k]]], with extreme values lowest[k] and highest[k]), in pieces small
# enough that R's temporary vectors stay in the caches:
# - per segment, in its own [-1, 1] coordinate v, the sums of v^0 ... v^8 and y v^0 ... y v^4;
# - the linear binning of x (and y) onto M nodes from a to b, from the cells' sums of the
#   native binning routine (a piece is binned by one thread whatever the thread count);
# - the sum of y^2.
bw_segment_sums <- function(x, y, grouped, offset, blocks, lowest, highest, a, b, M) {
  piece <- 16000L
  delta <- (b - a) / (M - 1)
  step <- 2 * pi / M
  cell_sums <- matrix(0, M, 4L)
  segments <- lapply(seq_along(blocks$starts), function(k) {
    centre <- (lowest[k] + highest[k]) / 2
    half <- max((highest[k] - lowest[k]) / 2, .Machine$double.eps)
    sv <- numeric(9)
    syv <- numeric(5)
    sq <- 0
    for (from in seq(blocks$starts[k], blocks$ends[k], by = piece)) {
      i <- grouped[(offset + from):(offset + min(from + piece - 1, blocks$ends[k]))]
      xi <- x[i]
      yi <- y[i]
      v <- (xi - centre) / half
      v2 <- v * v
      # Every product of v, v^2, v^3, v^4 and y in one call.
      cp <- crossprod(cbind(v, v2, v2 * v, v2 * v2, yi))
      sv <- sv + c(length(i), sum(v), cp[1:4, 1], cp[2:4, 4])
      syv <- syv + c(sum(yi), cp[1:4, 5])
      sq <- sq + cp[5, 5]
      pos <- (xi - a) / delta
      node <- floor(pos)
      right <- pos - node
      knot <- node * step
      dim(knot) <- c(length(i), 1L)
      cell_sums <<- cell_sums + Re(kavrino::nufft_binning(knot,
                                         cbind(1, right, yi, yi * right), M))
    }
    list(range = c(lowest[k], highest[k]), frame = c(centre, half),
         sv = sv, syv = syv, syy = sq)
  })
  spread <- function(total, right) total - right + c(0, right[-M])
  bins <- list(count = spread(cell_sums[, 1], cell_sums[, 2]),
               ysum = spread(cell_sums[, 3], cell_sums[, 4]), delta = delta, M = M)
  list(segments = segments, bins = bins,
       syy = sum(vapply(segments, `[[`, numeric(1), "syy")))
}

# Quartic least-squares fits in the blocks of bw_blocks(): per N, the residual sum of squares
# and the sum over the points of the product of the quartic's second and fourth derivatives.
# Each block's power sums (its x mapped to [-1, 1]) come from those of its segments by the
# binomial expansion, so the data are passed over once rather than once per N.
bw_block_quartics <- function(segments, blocks) {
  starts <- blocks$starts
  ends <- blocks$ends
  # Power sums of u = a v + t from those of v, orders 0 ... length(s) - 1.
  shift <- function(s, a, t) {
    vapply(seq_along(s) - 1L, function(k) {
      j <- 0:k
      sum(choose(k, j) * a^j * t^(k - j) * s[j + 1L])
    }, numeric(1))
  }
  lapply(blocks$bounds, function(b) {
    rss <- 0
    m2m4 <- 0
    for (k in seq_along(b$first)) {
      inside <- which(starts >= b$first[k] & ends <= b$last[k])
      lo <- segments[[inside[1]]]$range[1]
      hi <- segments[[inside[length(inside)]]]$range[2]
      f <- c((lo + hi) / 2, max((hi - lo) / 2, .Machine$double.eps))
      su <- numeric(9)
      sy <- numeric(5)
      syy <- 0
      for (s in inside) {
        a <- segments[[s]]$frame[2] / f[2]
        t <- (segments[[s]]$frame[1] - f[1]) / f[2]
        su <- su + shift(segments[[s]]$sv, a, t)
        sy <- sy + shift(segments[[s]]$syv, a, t)
        syy <- syy + segments[[s]]$syy
      }
      XtX <- matrix(su[outer(0:4, 0:4, `+`) + 1L], 5L)
      beta <- tryCatch(solve(XtX, sy), error = function(e) qr.solve(XtX, sy))
      rss <- rss + syy - sum(beta * sy)
      # Derivatives in x: d/dx = (1 / half) d/du. The second, (2 b2 + 6 b3 u + 12 b4 u^2) /
      # half^2, times the fourth, 24 b4 / half^4, summed over the block from the sums of
      # u^0, u, u^2.
      m2m4 <- m2m4 + (2 * beta[3] * su[1] + 6 * beta[4] * su[2] + 12 * beta[5] * su[3]) *
        24 * beta[5] / f[2]^6
    }
    list(rss = max(rss, 0), m2m4 = m2m4)
  })
}

# Local polynomial fit of the given degree at every node of the binned data, with a Gaussian
# kernel of standard deviation h: the derivative of order `deriv` at the nodes (NA where the
# local system is singular). With diagnostics (degree 1), also the smoother's weight on the
# node itself and the sum of its squared weights.
bw_binned_local_poly <- function(bins, h, degree, deriv, diagnostics = FALSE) {
  M <- bins$M
  delta <- bins$delta
  reach <- min(M - 1L, ceiling(8 * h / delta))
  t <- (-reach:reach) * delta / h
  kern <- stats::dnorm(t) / h
  P <- as.integer(fft_size(M + 2L * reach, c(2L, 3L, 5L)))
  # sum_j c_j k(t_j - t_i) at every node i: a convolution with the reversed kernel.
  correlate <- function(counts, k) {
    a <- numeric(P)
    a[seq_len(M)] <- counts
    kk <- numeric(P)
    kk[((reach:-reach) %% P) + 1L] <- k
    Re(stats::fft(stats::fft(a) * stats::fft(kk), inverse = TRUE))[seq_len(M)] / P
  }
  S <- lapply(0:(2 * degree), function(k) correlate(bins$count, kern * t^k))
  Tm <- lapply(0:degree, function(k) correlate(bins$ysum, kern * t^k))
  est <- bw_solve_moments(S, Tm, degree, deriv)
  est <- est * factorial(deriv) / h^deriv
  if (!diagnostics) return(est)
  # Weight of the local linear fit at node i on a point at offset t h:
  # K(t) (S2 - t S1) / (S0 S2 - S1^2).
  D <- S[[1]] * S[[3]] - S[[2]]^2
  self <- stats::dnorm(0) / h * S[[3]] / D
  k2 <- kern^2
  Q <- lapply(0:2, function(k) correlate(bins$count, k2 * t^k))
  sumsq <- (S[[3]]^2 * Q[[1]] - 2 * S[[3]] * S[[2]] * Q[[2]] + S[[2]]^2 * Q[[3]]) / D^2
  list(m = est, diag = self, sumsq = sumsq)
}

# Component `deriv` of the solutions of the (degree + 1)-square systems
# sum_k S[[j + k + 1]] b_k = Tm[[j + 1]] at every node at once (small-systems.R). A node where
# a pivot falls below 1e-6 of its diagonal entry (few or no points in reach) is solved by
# LAPACK instead, and is NA where that finds the system singular.
bw_solve_moments <- function(S, Tm, degree, deriv) {
  p <- degree + 1L
  index <- outer(0:degree, 0:degree, `+`) + 1L
  system <- small_factor(matrix(S[index], p))
  est <- small_solve(system, Tm, first = deriv + 1L)[[deriv + 1L]]
  for (i in which(!(system$worst > 1e-6))) {
    A <- matrix(vapply(S, `[`, numeric(1), i)[index], p)
    rhs <- vapply(Tm, `[`, numeric(1), i)
    est[i] <- tryCatch(solve(A, rhs)[deriv + 1L], error = function(e) NA_real_)
  }
  est
}
