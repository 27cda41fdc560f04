# Chunked smoothing: data cut into chunks in the forms run_chunked() takes, and the
# in-memory fit the chunked one must equal.

# The in-memory pipeline on the columns of a data frame, with weights and a response named by
# column as in the chunked call.
in_memory_fit <- function(data, columns, y = NULL, weights = NULL, h = NULL, range = NULL,
                          gridsize = NULL, method = "binning", tol = NULL, degree = 1L) {
  x <- if (length(columns) == 1L) data[[columns]] else as.matrix(data[columns])
  if (is.null(y)) degree <- 0L
  deriv <- if (length(columns) > 1L && degree > 0L) rep(0L, length(columns)) else 0L
  run_smooth(input_points(x), if (!is.null(y)) data[[y]],
             if (!is.null(weights)) data[[weights]], h, NULL, gridsize, range, method, tol,
             degree, deriv)
}

# Rows of a data frame cut into `k` chunks of uneven sizes (some may be empty when k > n).
cut_chunks <- function(data, k) {
  n <- nrow(data)
  breaks <- sort(c(0, sample(0:n, k - 1L, replace = TRUE), n))
  lapply(seq_len(k), function(i) data[seq_len(breaks[i + 1] - breaks[i]) + breaks[i], ,
                                      drop = FALSE])
}

# A chunk function over a list of chunks, with or without a reset argument.
chunk_function <- function(chunks, reset = TRUE) {
  i <- 0L
  if (reset) {
    function(reset = FALSE) {
      if (reset) {
        i <<- 0L
        return(invisible(NULL))
      }
      if (i >= length(chunks)) return(NULL)
      i <<- i + 1L
      chunks[[i]]
    }
  } else {
    function() {
      if (i >= length(chunks)) return(NULL)
      i <<- i + 1L
      chunks[[i]]
    }
  }
}

temp_dir <- function() {
  dir <- tempfile("chunks")
  dir.create(dir)
  dir
}

# Weighted product Gaussian kernel sums at the nodes of `grid`: the weighted mean of the
# kernels (a density), or with y the weighted Nadaraya-Watson ratio.
weighted_kernel_sums <- function(x, grid, h, w, y = NULL) {
  x <- as.matrix(x)
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  k <- matrix(1, nrow(nodes), nrow(x))
  for (j in seq_len(ncol(x))) k <- k * dnorm(outer(nodes[, j], x[, j], "-"), sd = h[j])
  if (is.null(y)) return(as.vector(k %*% w) / sum(w))
  as.vector(k %*% (w * y)) / as.vector(k %*% w)
}
