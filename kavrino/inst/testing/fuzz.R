# Fuzzing of a package's registered .Call routines: an adversarial argument pool, mutations of
# valid calls, and the driver. Packages that build on kavrino source this file in their tests:
#   source(system.file("testing", "fuzz.R", package = "kavrino"))
# Sizes are either tiny or far beyond what any machine can allocate; run under a capped
# address space.

fuzz_pool <- function() {
  big <- .Machine$integer.max
  list(
    NULL, NA, NA_integer_, NA_real_, NA_complex_, NA_character_, TRUE, FALSE,
    logical(0), integer(0), numeric(0), complex(0), character(0), raw(0), raw(3),
    0L, 1L, 2L, 3L, -1L, -2L, big, -big, c(big, big), c(2L, 3L), c(3L, 2L, 1L),
    0, 1, 2.9, -0.5, 1e10, -1e300, 1e300, Inf, -Inf, NaN, 2^31, 2^53,
    c(1, 2, 3), c(NaN, Inf, -Inf, 0), 1:10 / 3, c(0.25, 0.5),
    1i, c(1 + 2i, NA, Inf - 1i), complex(real = c(Inf, NaN), imaginary = c(Inf, 1)),
    "a", c("1", "2"), letters,
    list(), list(1), list(1, "a"), list(c(0, 1), c(0, 1, 2)), list(NULL), list(numeric(0)),
    matrix(0, 0, 0), matrix(0, 0, 2), matrix(0, 3, 0), matrix(1:6, 2, 3), matrix(c(1, 2), 2, 1),
    matrix(c(NaN, Inf, 1, 2), 2, 2), matrix(as.numeric(1:6), 3, 2), matrix(1:6 + 0i, 2, 3),
    matrix(c("a", "b"), 1, 2), matrix(c(1L, 4L, 2L, 8L), 2, 2), matrix(c(1L, big), 2, 1),
    array(as.numeric(1:24), c(2, 3, 4)), array(1:8 + 1i, c(2, 2, 2)), array(0, c(1, 1, 1, 1)),
    factor(c("a", "b")), data.frame(a = 1:2), sum, baseenv(), quote(x), as.name("y"),
    structure(1:4, dim = c(2L, 2L), dimnames = list(c("a", "b"), NULL)),
    structure(as.numeric(1:6), dim = c(2L, 3L), class = "foo")
  )
}

fuzz_pick <- function(pool) pool[[sample.int(length(pool), 1)]]

# One random change to a value: elements set to special values, length or type changed,
# attributes dropped or added.
fuzz_mutate <- function(v, pool) {
  specials <- list(NA, NaN, Inf, -Inf, -1, 0, 1e300, .Machine$integer.max, -.Machine$integer.max)
  kind <- sample.int(9, 1)
  n <- length(v)
  out <- tryCatch(switch(kind,
    fuzz_pick(pool),
    { if (is.atomic(v) && n > 0 && !is.character(v) && !is.raw(v)) {
        v[sample.int(n, 1)] <- suppressWarnings(as(fuzz_pick(specials), typeof(v)))
      }
      v },
    { if (is.atomic(v) && n > 0) v[-sample.int(n, 1)] else v },
    { if (is.atomic(v) && n > 0) c(v, v[1]) else v },
    { if (is.atomic(v)) as.vector(v) else v },
    { if (is.atomic(v) && n > 0) structure(v, dim = c(1L, n)) else v },
    { if (is.numeric(v)) -v else v },
    { if (is.numeric(v)) v * 1000 + 0.5 else v },
    { if (is.atomic(v) && !is.null(dim(v)) && length(dim(v)) == 2) t(v) else as.list(v) }),
    error = function(e) v, warning = function(w) v)
  out
}

# Seeds supplied by the test helpers: every object named fuzz_seeds_<subsystem> in `env` (by
# default where this file was sourced) is a list of "registered name" = list(<valid arguments>).
fuzz_seeds <- function(env = environment(fuzz_seeds)) {
  names <- ls(envir = env, pattern = "^fuzz_seeds_")
  seeds <- list()
  for (nm in names) {
    s <- get(nm, envir = env)
    for (r in names(s)) seeds[[r]] <- c(seeds[[r]], list(s[[r]]))
  }
  seeds
}

# Calls every routine registered by `package`'s library with adversarial arguments (mutated
# seeds or picks from the pool) and counts the outcomes. Each call must return a value or raise
# an R error: never crash, hang or return an array whose dim disagrees with its length (that
# stops the run). `after_call(name)` runs after every call (to restore state a routine
# changed).
fuzz_routines <- function(package, seeds, iterations = 400L, after_call = function(name) NULL) {
  routines <- getDLLRegisteredRoutines(package)$.Call
  pool <- fuzz_pool()
  calls <- 0L
  outcomes <- c(value = 0L, error = 0L)
  for (routine in routines) {
    name <- routine$name
    arity <- routine$numParameters
    symbol <- getNativeSymbolInfo(name, package)
    routine_seeds <- seeds[[name]]
    for (iter in seq_len(if (arity == 0) 3L else iterations)) {
      if (length(routine_seeds) && stats::runif(1) < 0.7) {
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
        if (!is.null(dim(value)) && prod(as.numeric(dim(value))) != length(value))
          stop("fuzz: dim disagrees with length")
        "value"
      }), error = function(e) {
        if (grepl("^fuzz:", conditionMessage(e))) stop(e)
        "error"
      })
      after_call(name)
      outcomes[[outcome]] <- outcomes[[outcome]] + 1L
      calls <- calls + 1L
    }
  }
  list(routines = length(routines), calls = calls, outcomes = outcomes)
}
