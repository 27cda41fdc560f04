# Progress bars for long smoothing, bandwidth and chunked calls. They are drawn with cli in
# interactive sessions only, appear after about two seconds (cli's own delay), and are switched
# off with options(kavsmooth.progress = FALSE).

progress_wanted <- function() {
  isTRUE(package_option("progress", TRUE)) && interactive()
}

# Starts a bar of `total` steps that closes when the function that called this one returns.
# Returns the bar's id, or NULL when no bar is drawn; the other helpers accept NULL.
progress_start <- function(total, label, envir = parent.frame()) {
  if (!progress_wanted()) return(NULL)
  cli::cli_progress_bar(name = label, total = total, clear = TRUE, .envir = envir)
}

# Moves the bar to `done` steps.
progress_set <- function(bar, done, envir = parent.frame()) {
  if (!is.null(bar)) cli::cli_progress_update(id = bar, set = done, .envir = envir)
  invisible(NULL)
}

progress_end <- function(bar, envir = parent.frame()) {
  if (!is.null(bar)) cli::cli_progress_done(id = bar, .envir = envir)
  invisible(NULL)
}
