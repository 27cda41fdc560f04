# Tables in a database (a DBI connection and a table name, or a dbplyr lazy table) are binned
# by the database: one GROUP BY over the coordinates rounded to cells of the output grid
# returns counts, weight sums and sums of weight * y per cell, and only those cells travel.
# The cells are those of the lattice the plan names (plan_cells()); their centres then enter
# the pipeline as weighted points. The summary (counts, extremes, standard deviations,
# quartiles) is computed by aggregate queries as well.
# The SQL uses ROUND, FLOOR, CASE and the standard aggregates only.

# The table's source, once the DBI package is known to be there.
chunks_db_open <- function(x, table) {
  if (!requireNamespace("DBI", quietly = TRUE))
    stop("smoothing a database table needs the DBI package", call. = FALSE)
  chunks_db_source(x, table)
}

# The column choice fixed and checked on the table's first rows.
chunks_db_columns <- function(db, choice) {
  sample <- chunks_db_sample(db)
  choice <- chunks_fix_choice(choice, sample, db$label)
  chunk_extract(sample, choice, db$label)
  choice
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
      !inherits(table, "Id"))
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

chunks_db_ident <- function(db, choice, pos) {
  as.character(DBI::dbQuoteIdentifier(db$con, choice$reference$names[pos]))
}

# Numbers written so that the database reads back the same double.
chunks_sql_number <- function(v) sprintf("%.17g", v)

# Count, extremes, (weighted) means, weight sum and missing values in one query; standard
# deviations and quartiles by further aggregate queries when the bandwidths come from the
# data.
chunks_db_summary <- function(db, choice, need_scale) {
  x <- vapply(choice$x_pos, function(p) chunks_db_ident(db, choice, p), "")
  yv <- if (!is.null(choice$y_pos)) chunks_db_ident(db, choice, choice$y_pos)
  w <- if (!is.null(choice$w_pos)) chunks_db_ident(db, choice, choice$w_pos)
  used <- c(x, yv, w)
  weighted <- function(e) if (is.null(w)) e else sprintf("%s * (%s)", w, e)
  select <- c("COUNT(*) AS n", sprintf("COUNT(%s) AS c%d", used, seq_along(used)),
              sprintf("MIN(%s) AS lo%d", used, seq_along(used)),
              sprintf("MAX(%s) AS hi%d", used, seq_along(used)),
              sprintf("SUM(%s) AS s%d", weighted(x), seq_along(x)),
              sprintf("SUM(%s) AS sw", if (is.null(w)) "1" else w),
              sprintf("SUM(%s) AS sw2", if (is.null(w)) "1" else sprintf("%s * %s", w, w)))
  s <- chunks_db_query(db, select)
  names_used <- choice$reference$names[c(choice$x_pos, choice$y_pos, choice$w_pos)]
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
  d <- choice$d
  get <- function(prefix, k) as.double(s[[sprintf("%s%d", prefix, k)]])
  W <- as.double(s$sw)
  moments <- list(n = as.double(s$n), min = vapply(seq_len(d), get, 0, prefix = "lo"),
                  max = vapply(seq_len(d), get, 0, prefix = "hi"), weight_sum = W,
                  weight_sq = as.double(s$sw2),
                  y_range = if (!is.null(yv)) c(get("lo", d + 1L), get("hi", d + 1L)))
  info <- chunks_info(moments, choice)
  if (need_scale) {
    means <- vapply(seq_len(d), get, 0, prefix = "s") / W
    m <- chunks_sql_number(means)
    # Squared deviations from the rounded mean, corrected by the deviations' sum (two-pass
    # formula).
    squares <- weighted(sprintf("(%s - %s) * (%s - %s)", x, m, x, m))
    deviations <- weighted(sprintf("%s - %s", x, m))
    dev <- chunks_db_query(db, c(sprintf("SUM(%s) AS q%d", squares, seq_len(d)),
                                 sprintf("SUM(%s) AS e%d", deviations, seq_len(d))))
    moments$m2 <- vapply(seq_len(d), function(j)
      max(0, as.double(dev[[sprintf("q%d", j)]]) - as.double(dev[[sprintf("e%d", j)]])^2 / W), 0)
    info$scale <- chunks_scale(moments, !is.null(w), function(targets)
      chunks_db_targets(db, x, w, targets))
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

# The quartile pass of chunks_quartiles() as queries: histograms by GROUP BY, values by
# WHERE.
chunks_db_targets <- function(db, x, w, targets) {
  lapply(targets, function(t) {
    column <- x[t$column]
    where <- vapply(t$levels, function(level)
      sprintf("%s = %d", chunks_sql_bin(column, level), as.integer(level[3])), "")
    mass <- if (is.null(w)) "1" else w
    if (t$collect) {
      got <- chunks_db_query(db, c(paste(column, "AS v"), paste(mass, "AS m")), where)
      return(chunks_sorted_values(list(value = as.double(got$v), mass = as.double(got$m))))
    }
    bin <- chunks_sql_bin(column, c(t$lo, (t$hi - t$lo) / chunks_quantile_bins))
    got <- chunks_db_query(db, c(paste(bin, "AS b"), "COUNT(*) AS n",
                                 sprintf("SUM(%s) AS m", mass)), where, bin)
    count <- mass_out <- numeric(chunks_quantile_bins)
    at <- as.integer(got$b) + 1L
    count[at] <- as.double(got$n)
    mass_out[at] <- as.double(got$m)
    list(count = count, mass = mass_out)
  })
}

# The GROUP BY over the cells of `lattice` (size, anchor and window per axis, from
# plan_cells()): counts, weight sums and sums of weight * y per cell, with the cell centres.
# Rows outside the window that can reach the output grid are left out, as in memory.
chunks_db_cells <- function(db, choice, lattice) {
  x <- vapply(choice$x_pos, function(p) chunks_db_ident(db, choice, p), "")
  cell <- lattice$size
  anchor <- lattice$anchor
  k <- sprintf("ROUND((%s - %s) / %s)", x, chunks_sql_number(anchor), chunks_sql_number(cell))
  where <- c(sprintf("%s >= %s", x, chunks_sql_number(lattice$window[1, ])),
             sprintf("%s <= %s", x, chunks_sql_number(lattice$window[2, ])))
  w <- if (!is.null(choice$w_pos)) chunks_db_ident(db, choice, choice$w_pos)
  yv <- if (!is.null(choice$y_pos)) chunks_db_ident(db, choice, choice$y_pos)
  inner <- c(sprintf("%s AS k%d", k, seq_along(k)),
             if (!is.null(w)) sprintf("%s AS w", w),
             if (!is.null(yv)) sprintf("%s AS y", yv))
  keys <- sprintf("k%d", seq_along(k))
  sums <- c("COUNT(*) AS n", if (is.null(w)) "COUNT(*) AS sw" else "SUM(w) AS sw",
            if (!is.null(yv)) if (is.null(w)) "SUM(y) AS swy" else "SUM(w * y) AS swy")
  sql <- sprintf("SELECT %s FROM (SELECT %s FROM %s WHERE %s) kavrino_cells GROUP BY %s",
                 paste(c(keys, sums), collapse = ", "), paste(inner, collapse = ", "),
                 db$from, paste(where, collapse = " AND "), paste(keys, collapse = ", "))
  got <- DBI::dbGetQuery(db$con, sql)
  rows <- sum(as.double(got$n))
  got <- got[got$sw > 0, , drop = FALSE]
  centres <- matrix(0, nrow(got), length(x), dimnames = list(NULL, choice$names))
  for (j in seq_along(x)) centres[, j] <- anchor[j] + as.double(got[[keys[j]]]) * cell[j]
  sw <- as.double(got$sw)
  list(x = centres, w = sw, y = if (!is.null(yv)) as.double(got$swy) / sw, rows = rows)
}
