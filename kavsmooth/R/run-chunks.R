# The driver for data that arrive in chunks: lists of chunks, chunk functions, files and
# database tables. Gridding is linear in the points, so the grids of disjoint chunks add up to
# the grid of all data: the grid and the bandwidths are fixed first (given, or from a summary
# pass), then every chunk is gridded, in this process or on future workers, and the grids are
# added. Memory holds the grids and the chunks being gridded, whatever the number of points.

# `x` is a chunked form (see chunks_input()); `y` and `weights` name columns of the chunks.
# `columns` chooses the coordinate columns (all others by default), `table` names the table
# when `x` is a DBI connection, `chunk_bytes` sets the size of the pieces read from files.
# Further arguments go to make_plan().
run_chunked <- function(x, type = c("density", "regression"), y = NULL, weights = NULL,
                        h = NULL, gridsize = NULL, range = NULL, method = "auto",
                        columns = NULL, table = NULL, chunk_bytes = NULL, degree = NULL,
                        deriv = 0L, ..., call = NULL) {
  type <- match.arg(type)
  if (is.character(h) || is.character(list(...)$H))
    stop("bandwidth selectors need the data in memory: give h or H as numbers for data in chunks",
         call. = FALSE)
  if (is.null(degree)) degree <- if (type == "regression") 1L else 0L
  if (inherits(x, "DBIConnection") || inherits(x, "tbl_lazy")) {
    fit <- run_database(x, table, type, y, weights, h, gridsize, range, method, columns,
                        degree, deriv, ...)
  } else {
    if (!is.null(table))
      stop("table is for database connections; x is not one", call. = FALSE)
    choice <- chunks_choice(columns, y, weights, type)
    source <- chunks_source(x, choice, chunk_bytes)
    need_scale <- is.null(h) && is.null(list(...)$H)
    if (need_scale || is.null(range)) {
      if (source$passes < 2)
        stop(paste("x is a chunk function without a reset argument, so it can be read only",
                   "once: give h and range, or let it start over with f(reset = TRUE)"),
             call. = FALSE)
      summary <- chunks_summary(source, choice, need_scale)
      info <- summary$info
      choice <- summary$choice
    } else {
      choice <- chunks_resolve(source, choice)
      info <- chunks_provisional_info(choice, range)
    }
    degree <- chunks_degree(type, degree, deriv, choice$d)
    plan <- make_plan(info, y_given = type == "regression", h = h, gridsize = gridsize,
                      range = range, method = method, weights_given = !is.null(weights),
                      degree = degree, deriv = attr(degree, "deriv"), ...)
    grids <- chunks_grid_all(source, choice, plan)
    if (isTRUE(info$provisional)) {
      # Counts and sums became known in the gridding pass; the estimators normalise by them.
      info <- chunks_info(grids$moments, choice)
      plan$n <- info$n
      plan$weight_sum <- info$weight_sum
      plan$y_range <- info$y_range
    }
    fit <- finish_fit(plan, grids$acc, info)
    fit$chunks <- source$kind
  }
  if (!is.null(call)) fit$call <- call
  fit
}

# A database table or lazy table: the database bins the rows into cells of the lattice the
# plan names (plan_cells()), and the cell centres are gridded as weighted points. Points
# outside the window that can reach the grid stay in the database; they count as dropped.
run_database <- function(x, table, type, y, weights, h, gridsize, range, method, columns,
                         degree, deriv, ...) {
  db <- chunks_db_open(x, table)
  choice <- chunks_choice(columns, y, weights, type)
  choice <- chunks_db_columns(db, choice)
  info <- chunks_db_summary(db, choice, is.null(h) && is.null(list(...)$H))
  degree <- chunks_degree(type, degree, deriv, choice$d)
  plan <- plan_cells(info, y_given = type == "regression", h = h, gridsize = gridsize,
                     range = range, method = method, weights_given = !is.null(weights),
                     degree = degree, deriv = attr(degree, "deriv"), ...)
  cells <- chunks_db_cells(db, choice, plan$cells)
  acc <- grid_data(plan, if (choice$d == 1L) cells$x[, 1] else cells$x, cells$y, cells$w)
  attr(acc, "dropped") <- info$n - cells$rows
  fit <- finish_fit(plan, acc, info)
  fit$chunks <- "database"
  fit$cells <- nrow(cells$x)
  fit$binning <- plan$cells$bound
  fit
}

# What is known of the data before the only pass when h and range are given: the dimensions
# and names. Counts and sums follow from the gridding pass.
# The plan's method choice weighs per-point costs by the count and aims its accuracy at the
# data's extent: an unknown count plans as a large one, and the output range stands in for
# the extent (a wider box, so a stricter aim).
chunks_provisional_info <- function(choice, range) {
  extremes <- output_range(range, list(d = choice$d), 0)
  dimnames(extremes) <- list(NULL, choice$names)
  list(n = 1e9, d = choice$d, extremes = extremes, names = choice$names, weight_sum = NA_real_,
       n_eff = NA_real_, scale = NULL, y_range = NULL, provisional = TRUE)
}

# Degree and derivative orders of a regression, checked once the dimension is known.
chunks_degree <- function(type, degree, deriv, d) {
  if (type == "density") return(structure(0L, deriv = 0L))
  check_degree(degree, deriv, d)
}
