# Gridding every chunk and adding the grids. With a future plan set by the user
# (future::plan(multisession), plan(cluster, ...), a batch scheduler backend, ...) the chunks
# are gridded on its workers and only their grids come back; otherwise in this process.

# Chunks of at least this many rows are collected right after they are gridded.
chunks_collect_rows <- 5e5

chunks_use_futures <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "sequential")
}

# Grids one chunk: list(acc, moments) or NULL for a chunk without rows. On a worker
# (on_worker = TRUE) the native loops take the cores the future backend gives the worker (one
# per multisession worker, the machine's for a cluster node).
chunks_grid_task <- function(task, choice, plan, on_worker = FALSE) {
  if (on_worker) {
    old <- get_num_threads()
    on.exit(set_num_threads(old))
    set_num_threads(future::availableCores())
  }
  piece <- chunk_extract(chunks_task_data(task), choice, task$label)
  if (is.null(piece)) return(NULL)
  moments <- list(n = piece$n, min = piece$extremes[1, ], max = piece$extremes[2, ],
                  weight_sum = if (is.null(piece$w)) piece$n else sum(piece$w),
                  weight_sq = if (is.null(piece$w)) piece$n else sum(piece$w * piece$w),
                  y_range = piece$y_range)
  x <- if (choice$d == 1L) piece$x[, 1] else piece$x
  list(acc = grid_data(plan, x, piece$y, piece$w), moments = moments)
}

# Adds the grids of all chunks in chunk order (the sum does not depend on where the chunks
# ran); `choice` has its columns fixed. Returns list(acc, moments). An error in any chunk
# stops the whole call, naming the chunk; the partial sum is dropped with the frame.
chunks_grid_all <- function(source, choice, plan) {
  next_task <- source$open()
  on.exit(chunks_close(next_task))
  bar <- progress_start(if (is.na(source$count)) NA else source$count, "Gridding chunks")
  acc <- NULL
  moments <- NULL
  done <- 0L
  add <- function(result) {
    done <<- done + 1L
    if (!is.null(result)) {
      # Points the plan leaves out are counted beside the grid.
      dropped <- attr(result$acc, "dropped")
      if (!is.null(acc)) dropped <- dropped + attr(acc, "dropped")
      acc <<- if (is.null(acc)) result$acc else acc + result$acc
      attr(acc, "dropped") <<- dropped
      moments <<- chunks_moments_merge(moments, result$moments)
    }
    progress_set(bar, done)
  }
  if (!chunks_use_futures()) {
    while (!is.null(task <- next_task())) {
      result <- chunks_grid_task(task, choice, plan)
      rm(task)
      big <- !is.null(result) && result$moments$n >= chunks_collect_rows
      add(result)
      rm(result)
      # A large chunk just gridded is garbage now: collecting it keeps the footprint at the
      # grids plus the chunk at hand instead of the several chunks R lets pile up between
      # its own collections (which cost little next to gridding a million points).
      if (big) invisible(gc(verbose = FALSE, full = TRUE))
    }
  } else {
    workers <- max(1L, as.integer(future::nbrOfWorkers()))
    queue <- list()
    exhausted <- FALSE
    repeat {
      # Keep every worker busy, then wait for the oldest chunk: sums stay in chunk order.
      while (!exhausted && length(queue) < workers) {
        task <- next_task()
        if (is.null(task)) {
          exhausted <- TRUE
          break
        }
        queue[[length(queue) + 1L]] <- list(label = task$label, future = future::future(
          quote(chunks_grid_task(task, choice, plan, TRUE)), substitute = FALSE,
          globals = list(chunks_grid_task = chunks_grid_task, task = task, choice = choice,
                         plan = plan),
          packages = "kavrino", seed = NULL))
      }
      if (!length(queue)) break
      head <- queue[[1L]]
      queue <- queue[-1L]
      add(chunks_future_value(head$future, head$label))
    }
  }
  progress_end(bar)
  if (is.null(acc)) stop("x holds no data: every chunk is empty", call. = FALSE)
  list(acc = acc, moments = moments)
}

# The value of a chunk's future; a failure names the chunk (messages from the chunk checks
# already do).
chunks_future_value <- function(f, label) {
  tryCatch(future::value(f), error = function(e) {
    msg <- conditionMessage(e)
    if (startsWith(msg, paste0(label, ":")) || startsWith(msg, paste0(label, " ")))
      stop(msg, call. = FALSE)
    stop(sprintf("%s failed on a worker: %s", label, msg), call. = FALSE)
  })
}
