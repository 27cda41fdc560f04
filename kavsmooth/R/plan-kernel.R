# The kernel of a plan: diagonal bandwidths (rows of h) or full bandwidth matrices (H), checked,
# with the normal reference rule's bandwidth when none is given.

# The kernel description records the per-axis standard deviations (for the reach and the range), the axis scales of local
# polynomial moments, and the smallest standard deviation in any direction per row (for the
# error bounds).
kernel_spec <- function(info, h, H) {
  d <- info$d
  if (!is.null(H)) {
    H <- bandwidth_matrices(H, info)
    B <- dim(H)[3]
    sd_axis <- t(vapply(seq_len(B), function(b) sqrt(diag(matrix(H[, , b], d, d))),
                        numeric(d)))
    sd_axis <- matrix(sd_axis, B, d)
    sd_min <- vapply(seq_len(B), function(b)
      sqrt(min(eigen(matrix(H[, , b], d, d), symmetric = TRUE, only.values = TRUE)$values)),
      numeric(1))
    return(list(type = "full", H = H, h = NULL, B = B, axis_scale = sd_axis,
                sd_max = apply(sd_axis, 2, max), sd_min = matrix(sd_min, B, d)))
  }
  h <- bandwidth_rows(h, info)
  list(type = "diagonal", h = h, H = NULL, B = nrow(h), axis_scale = unname(h),
       sd_max = apply(h, 2, max), sd_min = unname(h))
}

# Normal reference bandwidths from the summary: one row.
reference_bandwidth <- function(info) {
  sigma <- info$scale
  if (is.null(sigma))
    stop("the data summary holds no scale: give the bandwidth h", call. = FALSE)
  span <- info$extremes[2, ] - info$extremes[1, ]
  # A spread that is zero, or lost below the rounding of the data's magnitude, is constant.
  flat <- !(sigma > 0) | span <= 4 * .Machine$double.eps * pmax(abs(info$extremes[1, ]),
                                                                  abs(info$extremes[2, ]))
  if (any(flat))
    stop(sprintf("%s is constant: give the bandwidth h",
                 axis_label(info, which(flat)[1])), call. = FALSE)
  n <- if (is.null(info$n_eff)) info$n else info$n_eff
  matrix(sigma * (4 / ((info$d + 2) * n))^(1 / (info$d + 4)), nrow = 1L)
}

# How an axis is named in messages: by its name when the data had names, else by position.
axis_label <- function(info, j) {
  if (info$d == 1L) return("x")
  sprintf("x[, %d]", j)
}

# Diagonal bandwidths as a B x d matrix.
bandwidth_rows <- function(h, info) {
  d <- info$d
  if (is.null(h)) {
    h <- reference_bandwidth(info)
  } else {
    if (is.data.frame(h)) h <- as.matrix(h)
    if (!is.numeric(h)) stop("h must be numeric", call. = FALSE)
    if (is.null(dim(h))) {
      h <- if (d == 1L) matrix(h, ncol = 1L) else {
        if (length(h) != d)
          stop(sprintf("h must be a matrix with %d columns, or a vector of %d bandwidths",
                       d, d), call. = FALSE)
        matrix(h, nrow = 1L)
      }
    }
    if (length(dim(h)) != 2L || ncol(h) != d)
      stop(sprintf("h must have one column per dimension of x (%d), not %d", d,
                   if (length(dim(h)) == 2L) ncol(h) else length(dim(h))), call. = FALSE)
    if (nrow(h) < 1L) stop("h must have at least one row", call. = FALSE)
    storage.mode(h) <- "double"
    bad <- which(!is.finite(h) | h <= 0, arr.ind = TRUE)
    if (length(bad)) {
      b <- bad[1, 1]
      j <- bad[1, 2]
      stop(sprintf("bandwidths must be positive and finite: h[%d, %d] = %s", b, j,
                   format(h[b, j])), call. = FALSE)
    }
  }
  dimnames(h) <- list(paste0("h", seq_len(nrow(h))), info$names)
  h
}

# Full bandwidth matrices as a d x d x B array, each symmetric positive definite.
bandwidth_matrices <- function(H, info) {
  d <- info$d
  if (!is.numeric(H)) stop("H must be a numeric d x d matrix or d x d x B array", call. = FALSE)
  if (is.null(dim(H)) && d == 1L) H <- array(H, c(1L, 1L, length(H)))
  if (length(dim(H)) == 2L) H <- array(H, c(dim(H), 1L))
  if (length(dim(H)) != 3L || dim(H)[1] != d || dim(H)[2] != d || dim(H)[3] < 1L)
    stop(sprintf("H must be a %d x %d matrix or a %d x %d x B array", d, d, d, d),
         call. = FALSE)
  storage.mode(H) <- "double"
  for (b in seq_len(dim(H)[3])) {
    Hb <- H[, , b]
    dim(Hb) <- c(d, d)
    which_b <- if (dim(H)[3] > 1L) sprintf("H[, , %d]", b) else "H"
    if (!all(is.finite(Hb))) stop(sprintf("%s contains missing or non-finite values", which_b),
                                  call. = FALSE)
    if (max(abs(Hb - t(Hb))) > 1e-12 * max(abs(Hb)))
      stop(sprintf("%s must be symmetric", which_b), call. = FALSE)
    ev <- eigen((Hb + t(Hb)) / 2, symmetric = TRUE, only.values = TRUE)$values
    if (min(ev) <= 1e-12 * max(abs(ev)) || min(ev) <= 0)
      stop(sprintf("%s must be positive definite (smallest eigenvalue %s)", which_b,
                   format(min(ev), digits = 3)), call. = FALSE)
  }
  dimnames(H) <- list(info$names, info$names, paste0("H", seq_len(dim(H)[3])))
  H
}

# Kernel peak K(0) per bandwidth row.
kernel_peaks <- function(kernel, d) {
  if (kernel$type == "diagonal")
    return(1 / ((2 * pi)^(d / 2) * apply(kernel$h, 1, prod)))
  vapply(seq_len(kernel$B), function(b)
    1 / ((2 * pi)^(d / 2) * sqrt(det(matrix(kernel$H[, , b], d, d)))),
    numeric(1))
}

# Per-row standard deviations along each axis (B x d) and the inverse-covariance diagonal
# sqrt((H^-1)_jj), which bounds the kernel's slope along axis j.
kernel_axes <- function(kernel, d) {
  if (kernel$type == "diagonal") {
    h <- unname(kernel$h)
    return(list(sd = h, slope = 1 / h))
  }
  B <- kernel$B
  sd <- slope <- matrix(0, B, d)
  for (b in seq_len(B)) {
    H <- matrix(kernel$H[, , b], d, d)
    sd[b, ] <- sqrt(diag(H))
    slope[b, ] <- sqrt(diag(solve(H)))
  }
  list(sd = sd, slope = slope)
}
