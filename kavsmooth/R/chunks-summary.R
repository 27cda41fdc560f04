# The summary of chunked data that fixes the grid and the bandwidths before any chunk is
# gridded (the `info` of make_plan()): count, extremes, weight sum and response range in
# one pass; for the normal reference rule also the standard deviations (merged exactly across
# chunks) and the quartiles, found exactly by narrowing histograms until the few values
# around each quartile fit in memory. With weights both are the weighted ones of the
# in-memory summary.

# Bins per narrowing histogram, and the most values one quartile may collect.
chunks_quantile_bins <- 4096L
chunks_quantile_cap <- 250000

# Per-chunk moments: count, extremes, sums of the weights and of their squares, weighted
# means and weighted sums of squared deviations from them (unit weights without weights),
# response range.
chunks_moments <- function(piece) {
  x <- piece$x
  w <- piece$w
  W <- if (is.null(w)) piece$n else sum(w)
  means <- if (is.null(w)) colMeans(x) else colSums(x * w) / W
  m2 <- vapply(seq_len(ncol(x)), function(j) {
    dev <- x[, j] - means[j]
    if (is.null(w)) sum(dev * dev) else sum(dev * dev * w)
  }, 0)
  list(n = piece$n, min = piece$extremes[1, ], max = piece$extremes[2, ], weight_sum = W,
       weight_sq = if (is.null(w)) piece$n else sum(w * w), mean = means, m2 = m2,
       y_range = piece$y_range)
}

# Merges two moment records (Chan, Golub and LeVeque's pairwise update with weights): the
# result does not depend on how the data were cut into chunks beyond rounding.
chunks_moments_merge <- function(a, b) {
  if (is.null(a)) return(b)
  W <- a$weight_sum + b$weight_sum
  out <- list(n = a$n + b$n, min = pmin(a$min, b$min), max = pmax(a$max, b$max),
              weight_sum = W, weight_sq = a$weight_sq + b$weight_sq,
              y_range = if (!is.null(a$y_range)) range(a$y_range, b$y_range))
  if (!is.null(a$mean)) {
    delta <- b$mean - a$mean
    share <- if (W > 0) b$weight_sum / W else 0
    out$mean <- a$mean + delta * share
    out$m2 <- a$m2 + b$m2 + delta^2 * (a$weight_sum * share)
  }
  out
}

# Runs `visit(piece, task)` on every chunk with rows, in this process, and returns the choice
# (fixed on the first chunk if it was not yet).
chunks_pass <- function(source, choice, visit, label) {
  next_task <- source$open()
  on.exit(chunks_close(next_task))
  bar <- progress_start(if (is.na(source$count)) NA else source$count, label)
  done <- 0L
  while (!is.null(task <- next_task())) {
    chunk <- chunks_task_data(task)
    if (is.null(choice$x_pos)) {
      shape <- if (!is.null(chunk)) chunk_shape(chunk)
      if (!is.null(shape) && shape$rows > 0L && shape$ncol > 0L)
        choice <- chunks_fix_choice(choice, chunk, task$label)
    }
    piece <- if (!is.null(choice$x_pos)) chunk_extract(chunk, choice, task$label)
    rm(chunk)
    if (!is.null(piece)) visit(piece, task)
    done <- done + 1L
    progress_set(bar, done)
  }
  progress_end(bar)
  if (is.null(choice$x_pos)) stop("x holds no data: every chunk is empty", call. = FALSE)
  choice
}

# The pipeline's `info` from one pass over the chunks (plus the quartile passes when the
# reference scale is needed). Returns list(info, choice).
chunks_summary <- function(source, choice, need_scale) {
  moments <- NULL
  choice <- chunks_pass(source, choice, function(piece, task) {
    moments <<- chunks_moments_merge(moments, chunks_moments(piece))
  }, "Summarising chunks")
  info <- chunks_info(moments, choice)
  if (need_scale) {
    info$scale <- chunks_scale(moments, !is.null(choice$w_pos), function(targets)
      chunks_targets_pass(source, choice, targets))
  }
  list(info = info, choice = choice)
}

chunks_info <- function(moments, choice) {
  if (moments$n < 2)
    stop(sprintf("x must have at least two points (rows), not %d", moments$n), call. = FALSE)
  if (!(moments$weight_sum > 0)) stop("weights must not all be zero", call. = FALSE)
  # Chunks are summed as they come, so weights cannot be brought to a common scale first.
  if (!is.finite(moments$weight_sum) || !is.finite(moments$weight_sq))
    stop("the weights' sum of squares exceeds the largest double: rescale weights",
         call. = FALSE)
  if (!is.null(moments$y_range) && !is.finite(diff(moments$y_range)))
    stop("y spans more than the largest double: rescale y", call. = FALSE)
  extremes <- rbind(moments$min, moments$max)
  colnames(extremes) <- choice$names
  list(n = moments$n, d = choice$d, extremes = extremes, names = choice$names,
       weight_sum = moments$weight_sum, n_eff = moments$weight_sum^2 / moments$weight_sq,
       scale = NULL, y_range = moments$y_range)
}

# Reference scale min(sd, IQR / 1.349) per axis, as the in-memory summary defines it: the
# sample standard deviation and type-7 quartiles, or with weights the weighted standard
# deviation (times n / (n - 1)) and the smallest values whose cumulative weight reaches a
# quarter and three quarters.
chunks_scale <- function(moments, weighted, run) {
  n <- moments$n
  q <- chunks_quartiles(moments, weighted, run)
  s <- if (weighted) sqrt(moments$m2 / moments$weight_sum * n / max(1, n - 1)) else
    sqrt(moments$m2 / (n - 1))
  r <- (q[2, ] - q[1, ]) / 1.349
  ifelse(is.finite(r) & r > 0, pmin(s, r), s)
}

# Quartiles (2 x d) by narrowing: each target looks for the smallest value whose cumulative
# mass (count, or weight) reaches `threshold`. `run(targets)` makes one pass over the data
# and returns per target the histogram (counts and masses per bin) of its interval, or its
# values and masses when few enough to collect.
chunks_quartiles <- function(moments, weighted, run) {
  n <- moments$n
  d <- length(moments$min)
  if (weighted) {
    thresholds <- c(0.25, 0.75) * moments$weight_sum
  } else {
    index <- 1 + (n - 1) * c(0.25, 0.75)
    thresholds <- sort(unique(c(floor(index), ceiling(index))))
  }
  targets <- list()
  for (j in seq_len(d)) for (t in thresholds)
    targets[[length(targets) + 1L]] <- list(column = j, threshold = t, levels = list(),
                                            below = 0, count = n, lo = moments$min[j],
                                            hi = moments$max[j], value = NULL)
  repeat {
    for (k in seq_along(targets)) {
      t <- targets[[k]]
      if (!is.null(t$value)) next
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
      got <- results[[m]]
      reached <- which(t$below + cumsum(got$mass) >= t$threshold)[1]
      # Rounding of the weight sums may leave the last value a hair short.
      if (is.na(reached)) reached <- max(which(got$count > 0), 1L)
      if (t$collect) {
        targets[[k]]$value <- got$value[reached]
        next
      }
      width <- (t$hi - t$lo) / chunks_quantile_bins
      targets[[k]]$levels <- c(t$levels, list(c(t$lo, width, reached - 1)))
      targets[[k]]$below <- t$below + sum(got$mass[seq_len(reached - 1L)])
      targets[[k]]$count <- got$count[reached]
      targets[[k]]$lo <- t$lo + (reached - 1) * width
      targets[[k]]$hi <- t$lo + reached * width
    }
  }
  value <- function(j, threshold) {
    for (t in targets) if (t$column == j && t$threshold == threshold) return(t$value)
  }
  vapply(seq_len(d), function(j) {
    if (weighted) return(c(value(j, thresholds[1]), value(j, thresholds[2])))
    vapply(index, function(i) {
      lo <- value(j, floor(i))
      hi <- value(j, ceiling(i))
      h <- i - floor(i)
      if (h > 0 && hi != lo) (1 - h) * lo + h * hi else lo
    }, numeric(1))
  }, numeric(2))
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

# One pass over the chunks for the quartile targets. Targets on the same interval share
# their work.
chunks_targets_pass <- function(source, choice, targets) {
  keys <- vapply(targets, function(t)
    paste(t$column, t$collect, paste(unlist(t$levels), collapse = " ")), "")
  first <- match(unique(keys), keys)
  out <- lapply(targets[first], function(t)
    if (t$collect) list(value = numeric(), mass = numeric()) else
      list(count = numeric(chunks_quantile_bins), mass = numeric(chunks_quantile_bins)))
  chunks_pass(source, choice, function(piece, task) {
    for (u in seq_along(first)) {
      t <- targets[[first[u]]]
      v <- piece$x[, t$column]
      inside <- chunks_in_target(v, t)
      v <- v[inside]
      mass <- if (is.null(piece$w)) rep(1, length(v)) else piece$w[inside]
      if (t$collect) {
        out[[u]]$value <<- c(out[[u]]$value, v)
        out[[u]]$mass <<- c(out[[u]]$mass, mass)
      } else {
        bin <- chunks_bin(v, c(t$lo, (t$hi - t$lo) / chunks_quantile_bins)) + 1
        out[[u]]$count <<- out[[u]]$count + tabulate(bin, chunks_quantile_bins)
        if (is.null(piece$w)) {
          out[[u]]$mass <<- out[[u]]$count
        } else if (length(bin)) {
          sums <- rowsum(mass, bin)
          at <- as.integer(rownames(sums))
          out[[u]]$mass[at] <<- out[[u]]$mass[at] + sums[, 1]
        }
      }
    }
  }, "Quartiles of chunks")
  out <- lapply(out, chunks_sorted_values)
  out[match(keys, unique(keys))]
}

# Collected values in increasing order with their masses (count 1 each).
chunks_sorted_values <- function(got) {
  if (is.null(got$value)) return(got)
  o <- order(got$value)
  list(value = got$value[o], mass = got$mass[o], count = rep(1, length(o)))
}
