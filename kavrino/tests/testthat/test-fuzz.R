# Every registered routine, called with adversarial arguments, must return a value or raise
# an R error: never crash, hang or return an array whose dim disagrees with its length.

test_that("every registered routine survives adversarial arguments", {
  routines <- getDLLRegisteredRoutines("kavrino")$.Call
  expect_gt(length(routines), 0)
  pool <- fuzz_pool()
  seeds <- fuzz_seeds()
  old_threads <- get_num_threads()
  on.exit(set_num_threads(old_threads))
  set.seed(20261216)
  calls <- 0L
  outcomes <- c(value = 0L, error = 0L)
  for (routine in routines) {
    name <- routine$name
    arity <- routine$numParameters
    symbol <- getNativeSymbolInfo(name, "kavrino")
    routine_seeds <- seeds[[name]]
    iterations <- if (arity == 0) 3L else 400L
    for (iter in seq_len(iterations)) {
      if (length(routine_seeds) && runif(1) < 0.7) {
        args <- routine_seeds[[sample.int(length(routine_seeds), 1)]]
        for (m in seq_len(sample.int(2, 1))) {
          pos <- sample.int(arity, 1)
          args[pos] <- list(fuzz_mutate(args[[pos]], pool))
        }
      } else {
        args <- lapply(seq_len(arity), function(i) fuzz_pick(pool))
      }
      outcome <- tryCatch(suppressWarnings({
        value <- do.call(.Call, c(list(symbol), args))
        if (!is.null(dim(value))) {
          if (prod(as.numeric(dim(value))) != length(value)) {
            stop("fuzz: dim disagrees with length")
          }
        }
        "value"
      }), error = function(e) {
        if (grepl("^fuzz:", conditionMessage(e))) stop(e)
        "error"
      })
      if (name == "_kavrino_rcpp_set_num_threads") set_num_threads(old_threads)
      outcomes[[outcome]] <- outcomes[[outcome]] + 1L
      calls <- calls + 1L
    }
  }
  expect_gt(calls, 1000)
  expect_gt(outcomes[["value"]], 0)
  expect_gt(outcomes[["error"]], 0)
})
