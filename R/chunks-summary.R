# The summary of chunked data that fixes the grid and the bandwidths before any chunk is
# gridded: count, extremes and weight sum in one pass; for the normal reference rule also the
# standard deviations (merged exactly across chunks) and the quartiles, found exactly by
# narrowing histograms until the few values around each quartile fit in memory.

# Bins per narrowing histogram, and the most values one quartile may collect.
chunks_quantile_bins <- 4096L
chunks_quantile_cap <- 250000

# Per-chunk moments of the columns of x (n x d): count, extremes, means, sums of squared
# deviations from the mean, weight sum.
chunks_moments <- function(piece) {
  x <- piece$x
  means <- colMeans(x)
  list(n = piece$n, min = apply(x, 2, min), max = apply(x, 2, max), mean = means,
       m2 = colSums(sweep(x, 2, means)^2),
       weight_sum = if (is.null(piece$w)) piece$n else sum(piece$w))
}

# Merges two moment records (Chan, Golub and LeVeque's pairwise update): the result does not
# depend on how the data were cut into chunks beyond rounding.
chunks_moments_merge <- function(a, b) {
  if (is.null(a)) return(b)
  n <- a$n + b$n
  delta <- b$mean - a$mean
  list(n = n, min = pmin(a$min, b$min), max = pmax(a$max, b$max),
       mean = a$mean + delta * (b$n / n),
       m2 = a$m2 + b$m2 + delta^2 * (a$n * (b$n / n)),
       weight_sum = a$weight_sum + b$weight_sum)
}

# Runs `visit(piece, task)` on every chunk with rows, in this process, and returns the spec
# (fixed on the first chunk if it was not yet).
chunks_pass <- function(source, spec, visit, label) {
  next_task <- source$open()
  on.exit(chunks_close(next_task))
  bar <- progress_start(if (is.na(source$count)) NA else source$count, label)
  done <- 0L
  while (!is.null(task <- next_task())) {
    chunk <- chunks_task_data(task)
    if (is.null(spec$x_pos)) {
      shape <- if (!is.null(chunk)) chunk_shape(chunk)
      if (!is.null(shape) && shape$rows > 0L && shape$ncol > 0L)
        spec <- chunks_fix_spec(spec, chunk, task$label)
    }
    piece <- if (!is.null(spec$x_pos)) chunk_extract(chunk, spec, task$label)
    rm(chunk)
    if (!is.null(piece)) visit(piece, task)
    done <- done + 1L
    progress_set(bar, done)
  }
  progress_end(bar)
  if (is.null(spec$x_pos)) stop("x holds no data: every chunk is empty", call. = FALSE)
  spec
}

# The summary `info` of the pipeline from one pass (plus the quartile passes when `spread`).
chunks_summary <- function(source, spec, spread) {
  moments <- NULL
  spec <- chunks_pass(source, spec, function(piece, task) {
    moments <<- chunks_moments_merge(moments, chunks_moments(piece))
  }, "Summarising chunks")
  if (moments$n < 2)
    stop(sprintf("x must have at least two points (rows), not %d", moments$n), call. = FALSE)
  info <- list(n = moments$n, d = spec$d, extremes = rbind(moments$min, moments$max),
               names = spec$names, weight_sum = moments$weight_sum)
  colnames(info$extremes) <- spec$names
  if (spread) {
    info$sd <- sqrt(moments$m2 / (moments$n - 1))
    info$iqr <- chunks_iqr(moments, function(targets) chunks_targets_pass(source, spec, targets))
  }
  list(info = info, spec = spec)
}

# Exact interquartile ranges (stats::quantile's type 7) of every column. `run(targets)` makes
# one pass over the data for a list of targets and returns, per target, either the histogram
# counts of its interval or the sorted values in it.
chunks_iqr <- function(moments, run) {
  n <- moments$n
  d <- length(moments$min)
  index <- 1 + (n - 1) * c(0.25, 0.75)
  ranks <- sort(unique(c(floor(index), ceiling(index))))
  targets <- list()
  for (j in seq_len(d)) for (r in ranks)
    targets[[length(targets) + 1L]] <- list(column = j, rank = r, levels = list(), below = 0,
                                            count = n, lo = moments$min[j], hi = moments$max[j],
                                            value = NULL)
  repeat {
    open <- which(vapply(targets, function(t) is.null(t$value), logical(1)))
    if (!length(open)) break
    for (k in open) {
      t <- targets[[k]]
      # An interval too narrow to split holds (to rounding) one value.
      if (t$count > chunks_quantile_cap && !(t$lo + (t$hi - t$lo) / chunks_quantile_bins > t$lo))
        targets[[k]]$value <- t$lo
      targets[[k]]$collect <- t$count <= chunks_quantile_cap
    }
    open <- which(vapply(targets, function(t) is.null(t$value), logical(1)))
    if (!length(open)) break
    results <- run(targets[open])
    for (m in seq_along(open)) {
      k <- open[m]
      t <- targets[[k]]
      if (t$collect) {
        targets[[k]]$value <- results[[m]][t$rank - t$below]
        next
      }
      counts <- results[[m]]
      width <- (t$hi - t$lo) / chunks_quantile_bins
      b <- which(t$below + cumsum(counts) >= t$rank)[1]
      targets[[k]]$levels <- c(t$levels, list(c(t$lo, width, b - 1)))
      targets[[k]]$below <- t$below + sum(counts[seq_len(b - 1L)])
      targets[[k]]$count <- counts[b]
      targets[[k]]$lo <- t$lo + (b - 1) * width
      targets[[k]]$hi <- t$lo + b * width
    }
  }
  value <- function(j, r) {
    for (t in targets) if (t$column == j && t$rank == r) return(t$value)
  }
  vapply(seq_len(d), function(j) {
    q <- vapply(index, function(i) {
      lo <- value(j, floor(i))
      hi <- value(j, ceiling(i))
      h <- i - floor(i)
      if (h > 0 && hi != lo) (1 - h) * lo + h * hi else lo
    }, numeric(1))
    q[2] - q[1]
  }, numeric(1))
}

# Bin of each value in a narrowing histogram level c(lo, width, bin): 0 to bins - 1, the
# extremes clamped in, so that every value of the interval has a bin.
chunks_bin <- function(v, level) {
  b <- floor((v - level[1]) / level[2])
  pmin(pmax(b, 0), chunks_quantile_bins - 1L)
}

# Values of column v inside a target's interval: those in the chosen bin of every level.
chunks_in_target <- function(v, t) {
  keep <- rep(TRUE, length(v))
  for (level in t$levels) keep <- keep & chunks_bin(v, level) == level[3]
  keep
}

# One pass over chunks for the quartile targets.
chunks_targets_pass <- function(source, spec, targets) {
  out <- lapply(targets, function(t) if (t$collect) numeric() else numeric(chunks_quantile_bins))
  chunks_pass(source, spec, function(piece, task) {
    for (k in seq_along(targets)) {
      t <- targets[[k]]
      v <- piece$x[, t$column]
      v <- v[chunks_in_target(v, t)]
      out[[k]] <<- if (t$collect) c(out[[k]], v) else
        out[[k]] + tabulate(chunks_bin(v, c(t$lo, (t$hi - t$lo) / chunks_quantile_bins)) + 1,
                            chunks_quantile_bins)
    }
  }, "Quartiles of chunks")
  lapply(seq_along(targets), function(k) if (targets[[k]]$collect) sort(out[[k]]) else out[[k]])
}
