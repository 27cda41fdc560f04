# The memory limit: option kavsmooth.max_bytes, and a default from the machine, the cgroup and
# the process's resource limits.

test_that("sizes parse as bytes and anything else is refused", {
  cases <- list(
    list(4e9, 4e9), list(1024L, 1024), list(Inf, Inf), list("4GB", 4e9), list("4 gb", 4e9),
    list(" 512 MiB ", 512 * 1024^2), list("1.5e3 kB", 1.5e6), list("2TiB", 2 * 1024^4),
    list("100", 100), list("0.5GB", 5e8),
    list(NA, NA_real_), list(NA_real_, NA_real_), list(NA_character_, NA_real_),
    list(0, NA_real_), list(-1, NA_real_), list("-4GB", NA_real_), list("4 GiGs", NA_real_),
    list("4G", NA_real_), list("lots", NA_real_), list("", NA_real_), list("1e400", NA_real_),
    list(TRUE, NA_real_), list(c(1e9, 2e9), NA_real_), list(list(1e9), NA_real_),
    list(matrix(1e9), NA_real_), list(NULL, NA_real_), list(sum, NA_real_))
  for (case in cases) {
    expect_identical(parse_bytes(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("option kavsmooth.max_bytes sets the limit; bad values give a clear error", {
  withr::local_options(kavsmooth.max_bytes = "4GB")
  expect_identical(memory_limit(), 4e9)
  withr::local_options(kavsmooth.max_bytes = 2^31)
  expect_identical(memory_limit(), 2^31)
  for (bad in list(NA, "lots", -1, TRUE)) {
    withr::local_options(kavsmooth.max_bytes = bad)
    expect_error(memory_limit(), paste("option kavsmooth.max_bytes must be a positive number of",
                                       "bytes, Inf, or a size such as \"4GB\" or \"512 MiB\";",
                                       "it is", describe_value(bad)), fixed = TRUE)
  }
  withr::local_options(kavsmooth.max_bytes = NULL)
  expect_gt(memory_limit(), 0)
})

# A fake cgroup tree: files[[path]] is written under root, and the process's cgroup list.
fake_cgroup <- function(files, self) {
  root <- withr::local_tempdir(.local_envir = parent.frame())
  for (path in names(files)) {
    dir.create(dirname(file.path(root, path)), recursive = TRUE, showWarnings = FALSE)
    writeLines(files[[path]], file.path(root, path))
  }
  writeLines(self, file.path(root, "self"))
  list(root = root, self = file.path(root, "self"))
}

test_that("the cgroup limit is the smallest on the path to the root, v1 or v2", {
  cases <- list(
    # v2: a parent's limit binds; "max" is no limit
    list(files = list("memory.max" = "max", "a/memory.max" = "2000000000",
                      "a/b/memory.max" = "max"), self = "0::/a/b", limit = 2e9),
    list(files = list("a/memory.max" = "3000000000", "a/b/memory.max" = "1000000000"),
         self = "0::/a/b", limit = 1e9),
    # v2 mounted beside v1 as "unified"
    list(files = list("unified/x/memory.max" = "5000000000"), self = c("4:memory:/", "0::/x"),
         limit = 5e9),
    # v1: no limit is a number near 2^63
    list(files = list("memory/memory.limit_in_bytes" = "9223372036854771712",
                      "memory/job/memory.limit_in_bytes" = "3000000000"),
         self = c("5:cpu:/", "4:memory:/job", "0::/"), limit = 3e9),
    list(files = list("memory/memory.limit_in_bytes" = "9223372036854771712"),
         self = "4:memory:/", limit = NA_real_),
    # a namespace: the mount point is the process's own cgroup
    list(files = list("memory.max" = "700000000"), self = "0::/", limit = 7e8),
    list(files = list(), self = character(), limit = NA_real_))
  for (case in cases) {
    fake <- fake_cgroup(case$files, case$self)
    expect_identical(memory_cgroup_limit(fake$root, fake$self), case$limit,
                     info = paste(case$self, collapse = " "))
  }
})

test_that("address-space and data-size limits are read from the process's limits", {
  path <- withr::local_tempfile()
  writeLines(c(
    "Limit                     Soft Limit           Hard Limit           Units     ",
    "Max data size             unlimited            unlimited            bytes     ",
    "Max stack size            8388608              unlimited            bytes     ",
    "Max address space         4096000000           unlimited            bytes     "), path)
  expect_identical(memory_rlimits(path), c(4096000000, NA))
  expect_identical(memory_rlimits(file.path(dirname(path), "missing")), c(NA_real_, NA_real_))
})

test_that("the default limit honours ulimit -v in a child process", {
  skip_on_os("windows")
  skip_under_address_sanitizer()
  skip_if_not_installed("processx")
  kb <- 3000000
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "ns <- asNamespace('kavsmooth')",
               "cat(ns$memory_rlimits()[1], ns$memory_default_limit())"), script)
  # The shell sets the limit and then becomes R: "$0" is Rscript, "$1" the script.
  out <- processx::run("bash", c("-c", sprintf('ulimit -v %d && exec "$0" "$1"', kb),
                                 file.path(R.home("bin"), "Rscript"), script),
                       timeout = 60, error_on_status = FALSE)
  expect_identical(out$status, 0L, info = out$stderr)
  values <- as.numeric(strsplit(out$stdout, " ")[[1]])
  expect_identical(values[1], kb * 1024)
  expect_lte(values[2], 0.75 * kb * 1024)
})

test_that("allocation failures reach the user as 'not enough memory'", {
  err <- tryCatch(with_memory_message(stop("std::bad_alloc"), "the padded grid", 5.123e9),
                  error = identity)
  expect_s3_class(err, "kavrino_memory_error")
  expect_identical(conditionMessage(err), "not enough memory: the padded grid needs 5.12 GB")
  # R's own allocation failure (8 PB cannot be had; nothing is touched)
  expect_error(with_memory_message(numeric(1e15), "the kernels", 8e15),
               "not enough memory: the kernels needs 8e+06 GB", fixed = TRUE)
  # other errors pass unchanged
  expect_error(with_memory_message(stop("bad input"), "x", 1), "^bad input$")
  expect_identical(with_memory_message(1 + 1, "x", 1), 2)
})

