# Memory the native routines cannot have is refused as 'not enough memory', cleanly.

test_that("a grid the address space cannot hold is refused as 'not enough memory'", {
  skip_on_os("windows")
  skip_under_address_sanitizer()
  skip_if_not_installed("processx")
  # 20000^2 complex nodes are 6.4 GB, beyond a 3 GB address space: the mapping fails cleanly.
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "r <- tryCatch(kavrino::nufft_type1(matrix(1, 2, 2), matrix(1, 2, 1),",
               "                                   c(20000L, 20000L), 1L),",
               "              error = conditionMessage)",
               "cat(r)"), script)
  out <- processx::run("bash", c("-c", 'ulimit -v 3000000 && exec "$0" "$1"',
                                 file.path(R.home("bin"), "Rscript"), script),
                       timeout = 60, error_on_status = FALSE)
  expect_identical(out$status, 0L, info = out$stderr)
  expect_identical(out$stdout, "not enough memory: the oversampled grid needs 6.4 GB")
})
