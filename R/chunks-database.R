# Tables in a database (a DBI connection and a table name, or a dbplyr lazy table) are binned
# by the database: one GROUP BY over the coordinates rounded to cells of the output grid
# returns counts, weight sums and sums of weight * y per cell, and only those cells travel.
# The cell centres then enter the pipeline as weighted points. The summary (counts,
# extremes, standard deviations, quartiles) is computed by aggregate queries as well.
# The SQL uses ROUND, FLOOR, CASE and the standard aggregates only.

smooth_database <- function(x, table, type, y, weights, h, gridsize, range, method, columns,
                            ...) {
  if (!requireNamespace("DBI", quietly = TRUE))
    stop("smoothing a database table needs the DBI package", call. = FALSE)
  db <- chunks_db_source(x, table)
  spec <- chunks_spec(columns, y, weights, type)
  sample <- chunks_db_sample(db)
  spec <- chunks_fix_spec(spec, sample, db$label)
  chunk_extract(sample, spec, db$label)
  spread <- is.null(h) && is.null(list(...)$H)
  info <- chunks_db_summary(db, spec, spread)
  # The database delivers weighted cells, also when the rows carry no weights.
  plan <- smooth_plan(info, y_given = type == "regression", h = h, gridsize = gridsize,
                      range = range, method = method, weights_given = TRUE, ...)
  cells <- chunks_db_cells(db, spec, plan)
  acc <- smooth_grid_data(plan, cells$x, cells$y, cells$w)
  fit <- smooth_finish(plan, acc, info)
  fit$chunks <- "database"
  fit$cells <- nrow(cells$x)
  fit$binning <- cells$bound
  fit
}

# The connection and the SQL of the rows: a quoted table name, or a lazy table's query as a
# subquery.
chunks_db_source <- function(x, table) {
  if (inherits(x, "tbl_lazy")) {
    if (!is.null(table)) stop("table is not used with a lazy table", call. = FALSE)
    con <- dbplyr::remote_con(x)
    from <- paste0("(", as.character(dbplyr::sql_render(x)), ") kavrino_rows")
    return(list(con = con, from = from, label = "the lazy table"))
  }
  if (is.null(table) || !(is.character(table) && length(table) == 1L && !is.na(table)) &&
      !methods::is(table, "Id"))
    stop("table must name the table of the connection x", call. = FALSE)
  if (is.character(table) && !DBI::dbExistsTable(x, table))
    stop(sprintf("the database has no table \"%s\"", table), call. = FALSE)
  list(con = x, from = as.character(DBI::dbQuoteIdentifier(x, table)),
       label = sprintf("table \"%s\"", paste(as.character(table), collapse = ".")))
}

# First rows of the table, to fix the columns and check their types.
chunks_db_sample <- function(db) {
  res <- DBI::dbSendQuery(db$con, paste("SELECT * FROM", db$from))
  on.exit(DBI::dbClearResult(res))
  sample <- DBI::dbFetch(res, n = 5L)
  if (!nrow(sample)) stop(sprintf("%s has no rows", db$label), call. = FALSE)
  sample
}

chunks_db_query <- function(db, select, where = NULL, group = NULL) {
  sql <- paste("SELECT", paste(select, collapse = ", "), "FROM", db$from)
  if (length(where)) sql <- paste(sql, "WHERE", paste(where, collapse = " AND "))
  if (length(group)) sql <- paste(sql, "GROUP BY", paste(group, collapse = ", "))
  DBI::dbGetQuery(db$con, sql)
}

chunks_db_ident <- function(db, spec, pos) {
  as.character(DBI::dbQuoteIdentifier(db$con, spec$reference$names[pos]))
}

# Numbers written so that the database reads back the same double.
chunks_sql_number <- function(v) sprintf("%.17g", v)

# Count, extremes, means, weight sum and missing values in one query; standard deviations
# and quartiles by further aggregate queries when the bandwidths come from the data.
chunks_db_summary <- function(db, spec, spread) {
  x <- vapply(spec$x_pos, function(p) chunks_db_ident(db, spec, p), "")
  used <- c(x, if (!is.null(spec$y_pos)) chunks_db_ident(db, spec, spec$y_pos),
            if (!is.null(spec$w_pos)) chunks_db_ident(db, spec, spec$w_pos))
  select <- c("COUNT(*) AS n", sprintf("COUNT(%s) AS c%d", used, seq_along(used)),
              sprintf("MIN(%s) AS lo%d", used, seq_along(used)),
              sprintf("MAX(%s) AS hi%d", used, seq_along(used)),
              sprintf("AVG(%s) AS m%d", x, seq_along(x)))
  w <- if (!is.null(spec$w_pos)) chunks_db_ident(db, spec, spec$w_pos)
  if (!is.null(w)) select <- c(select, sprintf("SUM(%s) AS sw", w))
  s <- chunks_db_query(db, select)
  names_used <- spec$reference$names[c(spec$x_pos, spec$y_pos, spec$w_pos)]
  for (k in seq_along(used)) {
    if (s[[sprintf("c%d", k)]] < s$n)
      stop(sprintf("%s: column \"%s\" contains %s missing values", db$label, names_used[k],
                   format(s$n - s[[sprintf("c%d", k)]])), call. = FALSE)
    ends <- c(s[[sprintf("lo%d", k)]], s[[sprintf("hi%d", k)]])
    if (!is.numeric(ends) || !all(is.finite(ends)))
      stop(sprintf("%s: column \"%s\" must hold finite numbers", db$label, names_used[k]),
           call. = FALSE)
  }
  if (!is.null(w) && s[[sprintf("lo%d", length(used))]] < 0)
    stop(sprintf("%s: weights must not be negative", db$label), call. = FALSE)
  n <- as.double(s$n)
  if (n < 2) stop(sprintf("x must have at least two points (rows), not %d", n), call. = FALSE)
  d <- spec$d
  extremes <- rbind(vapply(seq_len(d), function(j) as.double(s[[sprintf("lo%d", j)]]), 0),
                    vapply(seq_len(d), function(j) as.double(s[[sprintf("hi%d", j)]]), 0))
  colnames(extremes) <- spec$names
  info <- list(n = n, d = d, extremes = extremes, names = spec$names,
               weight_sum = if (is.null(w)) n else as.double(s$sw))
  if (spread) {
    means <- vapply(seq_len(d), function(j) as.double(s[[sprintf("m%d", j)]]), 0)
    m2 <- chunks_db_query(db, sprintf("SUM((%s - %s) * (%s - %s)) AS s%d", x,
                                      chunks_sql_number(means), x, chunks_sql_number(means),
                                      seq_len(d)))
    # The sum of deviations from the rounded mean, corrected as in the two-pass formula.
    dev <- chunks_db_query(db, sprintf("SUM(%s - %s) AS e%d", x, chunks_sql_number(means),
                                       seq_len(d)))
    ss <- vapply(seq_len(d), function(j) as.double(m2[[j]]) - as.double(dev[[j]])^2 / n, 0)
    info$sd <- sqrt(pmax(ss, 0) / (n - 1))
    moments <- list(n = n, min = extremes[1, ], max = extremes[2, ])
    info$iqr <- chunks_iqr(moments, function(targets) chunks_db_targets(db, x, targets))
  }
  info
}

# Bin of a column in a narrowing histogram level, as SQL (the same arithmetic as chunks_bin).
chunks_sql_bin <- function(column, level) {
  e <- sprintf("FLOOR((%s - %s) / %s)", column, chunks_sql_number(level[1]),
               chunks_sql_number(level[2]))
  sprintf("(CASE WHEN %s < 0 THEN 0 WHEN %s > %d THEN %d ELSE %s END)", e, e,
          chunks_quantile_bins - 1L, chunks_quantile_bins - 1L, e)
}

# The quartile pass of chunks_iqr() as queries: histograms by GROUP BY, values by WHERE.
chunks_db_targets <- function(db, x, targets) {
  lapply(targets, function(t) {
    column <- x[t$column]
    where <- vapply(t$levels, function(level)
      sprintf("%s = %d", chunks_sql_bin(column, level), as.integer(level[3])), "")
    if (t$collect) return(sort(as.double(chunks_db_query(db, column, where)[[1]])))
    bin <- chunks_sql_bin(column, c(t$lo, (t$hi - t$lo) / chunks_quantile_bins))
    got <- chunks_db_query(db, c(paste(bin, "AS b"), "COUNT(*) AS n"), where, bin)
    counts <- numeric(chunks_quantile_bins)
    counts[as.integer(got$b) + 1L] <- as.double(got$n)
    counts
  })
}

# The GROUP BY over cells of the output grid. Rows more than half a spacing outside the grid
# are left out, as in memory. Every row moves by at most half a cell per axis to its cell
# centre: for a density that changes each value by at most exp(-1/2) * sum(cell / (2 h))
# kernel peaks (mean value theorem per axis), the bound reported with the fit.
chunks_db_cells <- function(db, spec, plan) {
  grid <- chunks_plan_grid(plan)
  x <- vapply(spec$x_pos, function(p) chunks_db_ident(db, spec, p), "")
  cell <- grid$delta
  lo <- grid$range[1, ]
  k <- sprintf("ROUND((%s - %s) / %s)", x, chunks_sql_number(lo), chunks_sql_number(cell))
  where <- c(sprintf("%s >= %s", x, chunks_sql_number(lo - cell / 2)),
             sprintf("%s < %s", x, chunks_sql_number(grid$range[2, ] + cell / 2)))
  w <- if (!is.null(spec$w_pos)) chunks_db_ident(db, spec, spec$w_pos)
  yv <- if (!is.null(spec$y_pos)) chunks_db_ident(db, spec, spec$y_pos)
  inner <- c(sprintf("%s AS k%d", k, seq_along(k)),
             if (!is.null(w)) sprintf("%s AS w", w),
             if (!is.null(yv)) sprintf("%s AS y", yv))
  keys <- sprintf("k%d", seq_along(k))
  sums <- c(if (is.null(w)) "COUNT(*) AS sw" else "SUM(w) AS sw",
            if (!is.null(yv)) if (is.null(w)) "SUM(y) AS swy" else "SUM(w * y) AS swy")
  sql <- sprintf("SELECT %s FROM (SELECT %s FROM %s WHERE %s) kavrino_cells GROUP BY %s",
                 paste(c(keys, sums), collapse = ", "), paste(inner, collapse = ", "),
                 db$from, paste(where, collapse = " AND "), paste(keys, collapse = ", "))
  got <- DBI::dbGetQuery(db$con, sql)
  got <- got[got$sw > 0, , drop = FALSE]
  centres <- matrix(0, nrow(got), length(x), dimnames = list(NULL, spec$names))
  for (j in seq_along(x)) centres[, j] <- lo[j] + as.double(got[[keys[j]]]) * cell[j]
  sw <- as.double(got$sw)
  hmin <- apply(grid$h, 2, min)
  list(x = centres, w = sw, y = if (!is.null(yv)) as.double(got$swy) / sw,
       bound = list(cell = cell, peaks = exp(-0.5) * sum(cell / (2 * hmin))))
}

# Output grid of a plan: lower and upper corners, spacing and the smallest bandwidths.
chunks_plan_grid <- function(plan) {
  list(range = plan$range, delta = plan$delta, h = plan$h)
}
