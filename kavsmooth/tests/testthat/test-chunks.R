# Smoothing data in chunks. Gridding is linear in the points, so the chunked fit must equal
# the in-memory fit up to the order of additions: a few ulps of the largest grid value, far
# below 1e-12 of it. A regression is a ratio of two such sums, so its error grows where the
# kernel weights (the denominator) are small: 1e-12 of the largest value times the largest
# denominator over the node's. Summaries (standard deviations, quartiles) are exact to
# rounding, so default bandwidths agree as closely.

expect_same_fit <- function(fit, want, weight = NULL) {
  expect_equal(unname(fit$h), unname(want$h), tolerance = 1e-13)
  expect_equal(fit$n_used, want$n_used)
  ok <- !is.na(want$values) & !is.na(fit$values)
  # NA marks nodes whose denominator is below 1e-9 of its peak; rounding may move only
  # nodes at that threshold.
  expect_lte(sum(is.na(fit$values) != is.na(want$values)), 2)
  relative <- if (is.null(weight)) 1 else (weight / max(weight))[ok]
  expect_true(all(abs(fit$values[ok] - want$values[ok]) <=
                    1e-12 * max(abs(want$values[ok])) / relative))
}

# Values on multiples of 2^-10: exact in text files, and ties of no consequence.
chunk_test_data <- function(n, seed) {
  set.seed(seed)
  q <- function(v) round(v * 1024) / 1024
  data.frame(a = q(rnorm(n)), b = q(rnorm(n, 1, 2)), v = q(runif(n)), w = q(rexp(n)) + 0.25)
}

test_that("chunked data give the in-memory fit in every chunk form", {
  data <- chunk_test_data(3000, 1)
  chunks <- cut_chunks(data, 6)
  chunks[[7]] <- data[0, ]
  matrices <- lapply(chunks, as.matrix)
  cases <- list(
    list(type = "density", columns = "a", weights = NULL, h = NULL, range = NULL),
    list(type = "density", columns = c("a", "b"), weights = "w", h = NULL, range = NULL),
    list(type = "regression", columns = c("a", "b"), weights = NULL, h = c(0.3, 0.5),
         range = NULL),
    list(type = "regression", columns = "b", weights = "w", h = 0.4, range = c(-5, 7)),
    list(type = "density", columns = c("a", "b"), weights = "w", h = c(0.8, 1.5),
         range = NULL, method = "nufft"),
    list(type = "density", columns = c("a", "b", "v"), weights = NULL, h = c(0.5, 1, 0.2),
         range = NULL, gridsize = 15),
    # The planner's own choice from the summary: the same plan as in memory.
    list(type = "regression", columns = c("a", "b"), weights = "w", h = NULL, range = NULL,
         method = "auto", tol = 1e-3))
  for (case in cases) {
    gridsize <- if (is.null(case$gridsize)) 41 else case$gridsize
    method <- if (is.null(case$method)) "binning" else case$method
    args <- list(type = case$type, columns = case$columns, weights = case$weights, h = case$h,
                 range = case$range, gridsize = gridsize, method = method, tol = case$tol,
                 y = if (case$type == "regression") "v")
    want <- in_memory_fit(data, case$columns, args$y, case$weights, case$h, case$range,
                          gridsize, method, case$tol)
    weight <- if (case$type == "regression")
      in_memory_fit(data, case$columns, NULL, case$weights, case$h, case$range, gridsize)$values
    forms <- list(chunks, matrices, chunk_function(chunks))
    if (!is.null(case$h) && !is.null(case$range))
      forms <- c(forms, list(chunk_function(chunks, reset = FALSE)))
    for (form in forms)
      expect_same_fit(do.call(run_chunked, c(list(form), args)), want, weight)
  }
})

test_that("the summary pass finds standard deviations and quartiles exactly", {
  # More values than one quartile may collect, so the histograms narrow first; ties and a
  # heavy tail take the narrowing to its ends.
  set.seed(2)
  n <- 3e5
  columns <- list(normal = rnorm(n), ties = round(rnorm(n)), tail = rcauchy(n) * 1e6 + 1e9,
                  const = c(rep(5, n - 2), 1, 9))
  for (v in columns) {
    chunks <- cut_chunks(data.frame(v = v), 5)
    choice <- chunks_fix_choice(chunks_choice(), chunks[[1]], "chunk 1")
    source <- chunks_source(chunks, choice)
    moments <- NULL
    chunks_pass(source, choice, function(piece, task)
      moments <<- chunks_moments_merge(moments, chunks_moments(piece)), "test")
    run <- function(targets) chunks_targets_pass(source, choice, targets)
    expect_identical(as.vector(chunks_quartiles(moments, FALSE, run)),
                     unname(quantile(v, c(0.25, 0.75))))
    expect_equal(unname(sqrt(moments$m2 / (n - 1))), sd(v), tolerance = 1e-13)
    expect_identical(unname(c(moments$min, moments$max)), range(v))
  }
  # Weighted: the in-memory summary's weighted scale, from a small weighted sample.
  w <- rexp(2000)
  x <- cbind(a = rnorm(2000), b = rt(2000, 3))
  chunks <- cut_chunks(data.frame(x, w = w), 4)
  info <- chunks_summary(chunks_source(chunks, chunks_choice(weights = "w")),
                         chunks_choice(weights = "w"), TRUE)$info
  expect_equal(info$scale, reference_scales(input_points(x), w), tolerance = 1e-13)
  expect_equal(info$weight_sum, sum(w), tolerance = 1e-14)
})

test_that("text files are read in blocks of whole lines, compressed or not", {
  skip_if_not_installed("data.table")
  data <- chunk_test_data(4000, 3)
  data$label <- "x"
  dir <- temp_dir()
  paths <- file.path(dir, c("one.csv", "two.csv.gz"))
  data.table::fwrite(data[1:2500, ], paths[1])
  data.table::fwrite(data[2501:4000, ], paths[2])
  # A last line without its newline still counts.
  bytes <- readBin(paths[1], "raw", file.size(paths[1]))
  writeBin(bytes[-length(bytes)], paths[1])
  want <- in_memory_fit(data, c("a", "b"), "v", "w", gridsize = 31)
  weight <- in_memory_fit(data, c("a", "b"), NULL, "w", gridsize = 31)$values
  fit <- run_chunked(paths, type = "regression", y = "v", weights = "w",
                        columns = c("a", "b"), gridsize = 31, chunk_bytes = "8kB",
                        method = "binning", tol = NULL)
  expect_same_fit(fit, want, weight)
  # Whole files as chunks (each under chunk_bytes), the compressed one first.
  fit <- run_chunked(rev(paths), type = "regression", y = "v", weights = "w",
                        columns = c("a", "b"), gridsize = 31, method = "binning", tol = NULL)
  expect_same_fit(fit, want, weight)
  expect_error(run_chunked(paths, columns = c("a", "label"), chunk_bytes = "8kB"),
               "chunk 1 \\(one.csv\\): column \"label\" must be numeric")
  expect_error(run_chunked(file.path(dir, "none.csv")), "does not exist")
  expect_error(run_chunked(paths, chunk_bytes = 10), "chunk_bytes must be a size")
})

test_that("Parquet files are read by row group", {
  skip_if_not_installed("arrow")
  data <- chunk_test_data(2000, 4)
  path <- file.path(temp_dir(), "points.parquet")
  arrow::write_parquet(data, path, chunk_size = 300)
  want <- in_memory_fit(data, c("a", "b"), weights = "w", gridsize = 31)
  expect_same_fit(run_chunked(path, columns = c("a", "b"), weights = "w", gridsize = 31,
                                 method = "binning", tol = NULL),
                  want)
})

test_that("bad chunks are refused with the chunk and column named", {
  data <- chunk_test_data(200, 5)
  good <- cut_chunks(data, 3)
  with_na <- good
  with_na[[2]]$b[7] <- Inf
  renamed <- good
  names(renamed[[3]])[2] <- "bb"
  wider <- good
  wider[[2]]$extra <- 1
  negative <- good
  negative[[3]]$w[2] <- -1
  text <- good
  text[[2]]$a <- as.character(text[[2]]$a)
  cases <- list(
    list(x = with_na, error = "chunk 2: column \"b\" contains missing or non-finite values"),
    list(x = renamed, error = "chunk 3 has columns \\(a, bb, v, w\\) unlike the first"),
    list(x = wider, error = "chunk 2 has columns \\(a, b, v, w, extra\\) unlike"),
    list(x = negative, weights = "w", error = "chunk 3: weights must not be negative"),
    list(x = text, error = "chunk 2: column \"a\" must be numeric, not character"),
    list(x = good, columns = "z", error = "chunk 1 has no column \"z\""),
    list(x = list(data[0, ], NULL), error = "every chunk is empty"),
    list(x = list(data[1, ]), error = "at least two points"),
    list(x = chunk_function(good, reset = FALSE), error = "can be read only once"))
  for (case in cases) {
    columns <- if (is.null(case$columns)) c("a", "b") else case$columns
    expect_error(run_chunked(case$x, columns = columns, weights = case$weights,
                                gridsize = 21), case$error)
  }
  # Once the grid is fixed, bad chunks fail in the gridding pass in the same words.
  expect_error(run_chunked(with_na, columns = c("a", "b"), h = c(1, 1), gridsize = 21,
                              range = cbind(c(-3, 3), c(-5, 7))),
               "chunk 2: column \"b\" contains missing")
  expect_error(run_chunked(good, type = "regression", columns = "a"), "y must name")
})

test_that("future workers grid the chunks; failures name the chunk", {
  skip_if_not_installed("future")
  skip_if_not_installed("callr")
  skip_if_not_installed("data.table")
  # Workers are separate R processes, and one of them is made to die: all in a child R.
  got <- callr::r(function() {
    library(kavsmooth)
    ns <- asNamespace("kavsmooth")
    set.seed(7)
    data <- data.frame(a = rnorm(4000), b = rnorm(4000), v = runif(4000))
    chunks <- unname(split(data, rep(1:6, length.out = 4000)))
    path <- tempfile(fileext = ".csv")
    data.table::fwrite(data, path)
    args <- list(type = "regression", y = "v", columns = c("a", "b"), h = c(0.4, 0.4),
                 gridsize = 31, method = "binning", tol = NULL)
    local <- do.call(ns$run_chunked, c(list(chunks), args))
    future::plan(future::multisession, workers = 2)
    remote <- do.call(ns$run_chunked, c(list(chunks), args))
    files <- do.call(ns$run_chunked, c(list(path, chunk_bytes = "20kB"), args))
    bad <- chunks
    bad[[4]]$a[2] <- NaN
    invalid <- tryCatch(do.call(ns$run_chunked, c(list(bad), args)),
                        error = conditionMessage)
    choice <- ns$chunks_fix_choice(ns$chunks_choice(), data[1:2], "chunk 1")
    plan <- ns$make_plan(list(d = 2L, names = c("a", "b")), h = c(0.4, 0.4), gridsize = 31,
                           range = cbind(c(-4, 4), c(-4, 4)), method = "binning", tol = NULL)
    dying <- list(kind = "list", count = 3L, passes = Inf, open = function() {
      i <- 0L
      function() {
        if (i >= 3L) return(NULL)
        i <<- i + 1L
        if (i == 2L) list(index = i, label = "chunk 2", read = function(args) quit("no"))
        else list(index = i, label = sprintf("chunk %d", i), data = data[1:2])
      }
    })
    crashed <- tryCatch(ns$chunks_grid_all(dying, choice, plan), error = conditionMessage)
    list(local = local$values, remote = remote$values, files = files$values,
         invalid = invalid, crashed = crashed)
  }, libpath = .libPaths(), timeout = 120)
  # Grids are added in chunk order wherever they were made: the same sums.
  expect_identical(is.na(got$remote), is.na(got$local))
  ok <- !is.na(got$local)
  expect_lt(max(abs(got$remote[ok] - got$local[ok])), 1e-12)
  expect_identical(is.na(got$files), is.na(got$local))
  expect_match(got$invalid, "^chunk 4: column \"a\" contains missing or non-finite values")
  expect_match(got$crashed, "^chunk 2 failed on a worker")
})

test_that("an interrupt between chunks stops the call and leaves the session working", {
  skip_if_not_installed("callr")
  session <- callr::r_session$new(options = callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close())
  session$call(function() {
    library(kavsmooth)
    endless <- function(reset = FALSE) {
      Sys.sleep(0.05)
      data.frame(a = rnorm(1000))
    }
    kavsmooth:::run_chunked(endless, columns = "a", h = 0.3, range = c(-5, 5), gridsize = 51)
  })
  Sys.sleep(2)
  session$interrupt()
  expect_equal(session$poll_process(10000), "ready")
  out <- session$read()
  expect_s3_class(out$error$parent, "interrupt")
  expect_equal(session$run(function() 1 + 1), 2)
})

# Database backends to test on: SQLite always, DuckDB when installed.
database_backends <- function() {
  backends <- list(sqlite = function() DBI::dbConnect(RSQLite::SQLite(), ":memory:"))
  if (requireNamespace("duckdb", quietly = TRUE))
    backends$duckdb <- function() DBI::dbConnect(duckdb::duckdb(), ":memory:")
  backends
}

test_that("database tables are binned by the database within the reported bound", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("dbplyr")
  data <- chunk_test_data(5000, 6)
  want <- in_memory_fit(data, c("a", "b"), weights = "w", gridsize = 41)
  direct <- weighted_kernel_sums(data[c("a", "b")], want$grid, want$h[1, ], data$w)
  inside <- data[data$a > 0, ]
  grid_b <- list(b = seq(-6, 8, length.out = 201))
  direct_fit <- weighted_kernel_sums(inside["b"], grid_b, 0.5, rep(1, nrow(inside)), inside$v)
  den <- weighted_kernel_sums(inside["b"], grid_b, 0.5, rep(1, nrow(inside))) /
    kernel_peak(0.5)
  for (connect in database_backends()) {
    con <- connect()
    DBI::dbWriteTable(con, "points",
                      cbind(data, label = "x", gap = ifelse(seq_len(5000) > 100, NA, 1)))
    fit <- run_chunked(con, table = "points", columns = c("a", "b"), weights = "w",
                          gridsize = 41)
    # By default cells on the output grid's nodes: the in-memory binning to rounding, from
    # the same bandwidths; and no more cells than the grid has nodes.
    expect_same_fit(fit, want)
    expect_lte(fit$cells, 41 * 41)
    expect_lt(max(abs(as.vector(fit$values) - direct)),
              fit$binning$peaks * kernel_peak(fit$h[1, ]))
    # For the type-1 transform the cells split the grid's: within the cells' bound (plus the
    # transform's own, far smaller).
    expect_warning(fine <- run_chunked(con, table = "points", columns = c("a", "b"),
                                          weights = "w", gridsize = 41, method = "nufft"),
                   "cells binned by the database .* limit the guaranteed error bound")
    expect_equal(fine$method, "nufft")
    expect_lt(fine$binning$peaks, fit$binning$peaks / 3)
    expect_lt(max(abs(as.vector(fine$values) - direct)),
              fine$binning$peaks * kernel_peak(fine$h[1, ]))
    lazy <- dplyr::filter(dplyr::tbl(con, "points"), a > 0)
    reg <- suppressWarnings(run_chunked(lazy, type = "regression", y = "v", columns = "b",
                                           h = 0.5, gridsize = 201, range = c(-6, 8),
                                           degree = 0))
    # Numerator and denominator are sums of kernel values each off by at most `peaks`
    # kernel peaks per point (den: the denominator over n peaks), so the ratio moves by at
    # most 2 * peaks * max|y| / (den - peaks) where den exceeds peaks.
    p <- reg$binning$peaks
    ok <- !is.na(reg$values) & den > 2 * p
    expect_gt(sum(ok), 50)
    expect_true(all(abs(as.vector(reg$values) - direct_fit)[ok] <=
                      (2 * p * max(abs(inside$v)) / (den - p))[ok]))
    cases <- list(
      list(columns = c("a", "label"), error = "table \"points\": column \"label\" must be numeric"),
      list(columns = c("a", "gap"), error = "column \"gap\" contains 4900 missing values"),
      list(columns = "nope", error = "table \"points\" has no column \"nope\""))
    for (case in cases)
      expect_error(run_chunked(con, table = "points", columns = case$columns), case$error)
    expect_error(run_chunked(con, table = "elsewhere"), "no table \"elsewhere\"")
    DBI::dbDisconnect(con)
  }
})
