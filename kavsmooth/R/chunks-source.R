# Data in chunks: sources that hand out chunks one at a time, and the checks that turn one
# chunk into the coordinates, response and weights the smoothing pipeline grids.
#
# A source is a list with
#   kind   "list", "function", "files" or "database";
#   count  the number of chunks when known in advance, else NA;
#   passes how many times it can be read (Inf, or 1 for a function without `reset`);
#   open   a function returning an iterator: each call of the iterator gives the next task
#          or NULL at the end; iterator(close = TRUE) releases what it holds open (files)
#          when a pass stops early.
# A task is list(index, label, data) or list(index, label, read, args): `read(args)` makes the
# chunk where the task runs (on a worker, files are parsed there).

# TRUE when x is one of the chunked forms rather than one in-memory data set.
chunks_input <- function(x) {
  (is.list(x) && !is.data.frame(x)) || is.function(x) || is.character(x) ||
    inherits(x, "DBIConnection") || inherits(x, "tbl_lazy")
}

chunks_source <- function(x, choice, chunk_bytes = NULL) {
  if (is.function(x)) return(chunks_function_source(x))
  if (is.character(x)) return(chunks_file_source(x, chunk_bytes, chunks_select(choice)))
  if (is.list(x) && !is.data.frame(x)) return(chunks_list_source(x))
  stop("x must be data, a list of chunks, a function returning chunks, file paths or a table",
       call. = FALSE)
}

chunks_list_source <- function(x) {
  if (!length(x)) stop("x is an empty list of chunks", call. = FALSE)
  list(kind = "list", count = length(x), passes = Inf, open = function() {
    i <- 0L
    function() {
      if (i >= length(x)) return(NULL)
      i <<- i + 1L
      list(index = i, label = sprintf("chunk %d", i), data = x[[i]])
    }
  })
}

# A function called without arguments returns the next chunk and NULL at the end. When it
# has a `reset` argument, f(reset = TRUE) starts it over, so it can be read more than once.
# Chunks read ahead to learn the columns (peek) are kept and handed out first.
chunks_function_source <- function(f) {
  rewinds <- "reset" %in% names(formals(f))
  opened <- 0L
  ahead <- list()
  peek <- function() {
    repeat {
      chunk <- f()
      ahead[[length(ahead) + 1L]] <<- chunk
      if (is.null(chunk)) return(NULL)
      shape <- chunk_shape(chunk)
      if (shape$rows > 0L && shape$ncol > 0L)
        return(list(template = chunk, label = sprintf("chunk %d", length(ahead))))
    }
  }
  open <- function() {
    opened <<- opened + 1L
    if (opened > 1L || (rewinds && !length(ahead))) {
      if (!rewinds)
        stop(paste("x is a chunk function without a reset argument, so it can be read only",
                   "once: give h and range, or let it start over with f(reset = TRUE)"),
             call. = FALSE)
      f(reset = TRUE)
      ahead <<- list()
    }
    i <- 0L
    done <- FALSE
    function() {
      if (done) return(NULL)
      if (length(ahead)) {
        chunk <- ahead[[1L]]
        ahead <<- ahead[-1L]
      } else {
        chunk <- f()
      }
      if (is.null(chunk)) {
        done <<- TRUE
        return(NULL)
      }
      i <<- i + 1L
      list(index = i, label = sprintf("chunk %d", i), data = chunk)
    }
  }
  list(kind = "function", count = NA_integer_, passes = if (rewinds) Inf else 1,
       open = open, columns_of = function() {
         found <- peek()
         if (is.null(found)) stop("x holds no data: every chunk is empty", call. = FALSE)
         found
       })
}

# The chunk a task stands for.
chunks_task_data <- function(task) {
  chunk <- if (is.null(task$read)) task$data else task$read(task$args)
  # A one-dimensional array (array(v), a table) is a plain vector.
  if (length(dim(chunk)) == 1L && is.numeric(chunk)) chunk <- as.vector(chunk)
  chunk
}

# Column choice: `columns` (coordinates), `y` and `weights` name columns of every chunk, by
# name or position. Without `columns` the coordinates are all other columns. The choice is
# fixed on the first chunk with rows; `reference` keeps that chunk's column names so that a
# chunk with other columns is caught.
chunks_choice <- function(columns = NULL, y = NULL, weights = NULL, type = "density") {
  check_id <- function(v, what, single) {
    if (is.null(v)) return(NULL)
    ok <- (is.character(v) && !anyNA(v) && all(nzchar(v))) ||
      (is.numeric(v) && all(is.finite(v)) && all(v >= 1) && all(v == round(v)))
    if (!ok || !length(v) || (single && length(v) != 1L))
      stop(sprintf("%s must name %s of the chunks, by name or position", what,
                   if (single) "one column" else "columns"), call. = FALSE)
    v
  }
  if (type == "regression" && is.null(y))
    stop("y must name the response column of the chunks", call. = FALSE)
  list(columns = check_id(columns, "columns", FALSE), y = check_id(y, "y", TRUE),
       weights = check_id(weights, "weights", TRUE), reference = NULL)
}

# Columns a reader needs to parse: all of them unless the coordinates are chosen, and the
# choices are all names or all positions.
chunks_select <- function(choice) {
  if (is.null(choice$columns)) return(NULL)
  ids <- list(choice$columns, choice$y, choice$weights)
  ids <- ids[lengths(ids) > 0L]
  if (length(unique(vapply(ids, is.character, logical(1)))) != 1L) return(NULL)
  unique(unlist(ids))
}

# Column names of a chunk (NULL for an unnamed matrix or a vector) and its column count.
chunk_shape <- function(chunk) {
  if (is.data.frame(chunk) || is.list(chunk))
    return(list(names = names(chunk), ncol = length(chunk), rows = NROW(chunk[[1]])))
  if (is.null(dim(chunk))) return(list(names = NULL, ncol = 1L, rows = length(chunk)))
  list(names = colnames(chunk), ncol = ncol(chunk), rows = nrow(chunk))
}

# Fixes the column choice on the first chunk: positions of the coordinates, response and
# weights.
chunks_fix_choice <- function(choice, chunk, label) {
  shape <- chunk_shape(chunk)
  locate <- function(v, what) {
    if (is.null(v)) return(NULL)
    if (is.character(v)) {
      pos <- match(v, shape$names)
      if (anyNA(pos))
        stop(sprintf("%s has no column %s (%s names %s)", label,
                     paste0("\"", v[is.na(pos)], "\"", collapse = ", "), what,
                     if (length(shape$names)) paste(shape$names, collapse = ", ") else
                       "unnamed columns"), call. = FALSE)
      return(pos)
    }
    if (any(v > shape$ncol))
      stop(sprintf("%s has %d column(s), fewer than %s = %s", label, shape$ncol, what,
                   paste(v, collapse = ", ")), call. = FALSE)
    as.integer(v)
  }
  y <- locate(choice$y, "y")
  w <- locate(choice$weights, "weights")
  x <- locate(choice$columns, "columns")
  if (is.null(x)) x <- setdiff(seq_len(shape$ncol), c(y, w))
  if (length(x) < 1L || length(x) > 3L)
    stop(sprintf("%s gives %d coordinate column(s): choose 1 to 3 with `columns`", label,
                 length(x)), call. = FALSE)
  names <- shape$names[x]
  if (is.null(names)) names <- if (length(x) == 1L) "x" else paste0("x", seq_along(x))
  choice$x_pos <- x
  choice$y_pos <- y
  choice$w_pos <- w
  choice$names <- names
  choice$reference <- shape[c("names", "ncol")]
  choice$d <- length(x)
  choice
}

# The pieces of one chunk as list(x = n x d double matrix, y, w, n, extremes (2 x d),
# y_range), checked: same columns as the first chunk, numeric, finite, non-negative weights.
# NULL for a chunk without rows. y and w carry their extremes as attribute "ends".
chunk_extract <- function(chunk, choice, label) {
  if (is.null(chunk)) return(NULL)
  if (!(is.numeric(chunk) || is.data.frame(chunk) || is.list(chunk) || is.matrix(chunk)))
    stop(sprintf("%s must be a numeric matrix, a vector or a data frame, not %s", label,
                 class(chunk)[1]), call. = FALSE)
  shape <- chunk_shape(chunk)
  if (shape$ncol == 0L || shape$rows == 0L) return(NULL)
  if (!is.list(chunk) && !is.numeric(chunk))
    stop(sprintf("%s must be numeric, not %s", label, typeof(chunk)), call. = FALSE)
  ref <- choice$reference
  if (!identical(shape$names, ref$names) || shape$ncol != ref$ncol) {
    # A different order of the same columns is fine when they are chosen by name.
    named <- is.character(choice$columns) || (is.null(choice$columns) && !is.null(ref$names))
    if (!named || !setequal(shape$names, ref$names) || shape$ncol != ref$ncol)
      stop(sprintf("%s has columns (%s) unlike the first chunk (%s)", label,
                   chunk_names_text(shape), chunk_names_text(ref)), call. = FALSE)
    choice <- chunks_fix_choice(choice, chunk, label)
  }
  column <- function(pos) {
    v <- if (is.list(chunk)) chunk[[pos]] else if (is.null(dim(chunk))) chunk else chunk[, pos]
    name <- if (is.null(shape$names)) sprintf("column %d", pos) else
      sprintf("column \"%s\"", shape$names[pos])
    if (!is.numeric(v) || !is.null(dim(v)))
      stop(sprintf("%s: %s must be numeric, not %s", label, name, class(v)[1]), call. = FALSE)
    if (!is.double(v)) v <- as.double(v)
    # The extremes are finite only when every value is (no n-long temporaries).
    ends <- range(v)
    if (!all(is.finite(ends)))
      stop(sprintf("%s: %s contains missing or non-finite values (row %d)", label, name,
                   which(!is.finite(v))[1]), call. = FALSE)
    attr(v, "ends") <- ends
    v
  }
  n <- shape$rows
  extremes <- matrix(0, 2L, choice$d)
  if (is.matrix(chunk) && is.double(chunk) && identical(choice$x_pos, seq_len(shape$ncol))) {
    # A matrix of exactly the coordinates is used as it is.
    for (j in seq_len(choice$d)) extremes[, j] <- attr(column(j), "ends")
    x <- chunk
  } else {
    x <- matrix(0, n, choice$d, dimnames = list(NULL, choice$names))
    for (j in seq_len(choice$d)) {
      v <- column(choice$x_pos[j])
      extremes[, j] <- attr(v, "ends")
      x[, j] <- v
    }
  }
  y <- if (!is.null(choice$y_pos)) column(choice$y_pos)
  w <- if (!is.null(choice$w_pos)) column(choice$w_pos)
  if (!is.null(w) && attr(w, "ends")[1] < 0)
    stop(sprintf("%s: weights must not be negative (row %d)", label, which(w < 0)[1]),
         call. = FALSE)
  list(x = x, y = y, w = w, n = n, extremes = extremes,
       y_range = if (!is.null(y)) attr(y, "ends"))
}

chunk_names_text <- function(shape) {
  if (is.null(shape$names)) sprintf("%d unnamed", shape$ncol) else
    paste(shape$names, collapse = ", ")
}

# Fixes the column choice before gridding, from the first chunk with rows (read in this
# process) or from what the source knows of its columns (file headers).
chunks_resolve <- function(source, choice) {
  if (!is.null(choice$x_pos)) return(choice)
  if (!is.null(source$columns_of)) {
    found <- source$columns_of()
    return(chunks_fix_choice(choice, found$template, found$label))
  }
  next_task <- source$open()
  on.exit(chunks_close(next_task))
  while (!is.null(task <- next_task())) {
    chunk <- chunks_task_data(task)
    if (!is.null(chunk) && chunk_shape(chunk)$rows > 0L && chunk_shape(chunk)$ncol > 0L)
      return(chunks_fix_choice(choice, chunk, task$label))
  }
  stop("x holds no data: every chunk is empty", call. = FALSE)
}

# Releases what an iterator holds open, for those that hold anything.
chunks_close <- function(next_task) {
  if ("close" %in% names(formals(next_task))) next_task(close = TRUE)
  invisible(NULL)
}
