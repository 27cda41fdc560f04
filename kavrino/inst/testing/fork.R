# Results of forked children (parallel::mcparallel jobs), collected without waiting forever: a
# child still running after `timeout` seconds is killed and simply missing from the result, so
# a hang fails the caller's test instead of stalling the suite. Packages built on kavrino
# source this file in their tests: source(system.file("testing", "fork.R", package = "kavrino")).
collect_children <- function(jobs, timeout = 60) {
  results <- list()
  pending <- jobs
  deadline <- Sys.time() + timeout
  while (length(pending) && Sys.time() < deadline) {
    got <- parallel::mccollect(pending, wait = FALSE, timeout = 1)
    results <- c(results, got)
    pending <- Filter(function(j) !(as.character(j$pid) %in% names(got)), pending)
  }
  if (length(pending)) tools::pskill(vapply(pending, `[[`, 0L, "pid"))
  results
}
