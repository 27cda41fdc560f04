# Every routine of the engine, called with adversarial arguments, must return a value or raise
# an R error: never crash, hang or return an array whose dim disagrees with its length.

test_that("every registered routine survives adversarial arguments", {
  set.seed(20261218)
  run <- fuzz_routines("kavsmooth", fuzz_seeds())
  expect_gt(run$routines, 0)
  expect_gt(run$calls, 100)
  expect_gt(run$outcomes[["value"]], 0)
  expect_gt(run$outcomes[["error"]], 0)
})
