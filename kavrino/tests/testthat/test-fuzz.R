# Every registered routine, called with adversarial arguments, must return a value or raise
# an R error: never crash, hang or return an array whose dim disagrees with its length.

test_that("every registered routine survives adversarial arguments", {
  old_threads <- get_num_threads()
  on.exit(set_num_threads(old_threads))
  set.seed(20261216)
  run <- fuzz_routines("kavrino", fuzz_seeds(), after_call = function(name) {
    if (name == "_kavrino_rcpp_set_num_threads") set_num_threads(old_threads)
  })
  expect_identical(run$routines, 23L)
  expect_gt(run$calls, 1000)
  expect_gt(run$outcomes[["value"]], 0)
  expect_gt(run$outcomes[["error"]], 0)
})
