# Progress bars are drawn only in interactive sessions: scripts, logs and tests stay silent.

test_that("outside interactive sessions a whole bar cycle prints nothing", {
  for (setting in list(NULL, TRUE, FALSE)) {
    withr::local_options(kavsmooth.progress = setting)
    expect_silent({
      bar <- progress_start(3, "smoothing")
      progress_set(bar, 2)
      progress_end(bar)
    })
    expect_null(bar)
  }
})
