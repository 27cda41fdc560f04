# A table of bad calls and their messages: error_case(<call>, <message>) records the call
# unevaluated; expect_error_table() evaluates each in the caller's frame and expects exactly
# that message.
error_case <- function(call, message) list(call = substitute(call), message = message)

expect_error_table <- function(..., env = parent.frame()) {
  for (case in list(...)) {
    expect_error(eval(case$call, env), case$message, fixed = TRUE,
                 info = paste(deparse(case$call), collapse = " "))
  }
}
