# Which of the package's own functions a call runs through, and how often control moves between
# source files: every function of the namespace is traced (entry and exit), and each call's
# caller is the innermost traced function still running.
# Usage, from the repository root:
#   Rscript kavsmooth/bench/trace-calls.R <library> <package> <R source folder>
args <- commandArgs(trailingOnly = TRUE)
lib <- normalizePath(args[[1]])
pkg <- args[[2]]
src <- args[[3]]
.libPaths(c(lib, .libPaths()))
suppressMessages(library(pkg, character.only = TRUE))
ns <- asNamespace(pkg)

# The file of each top-level function definition in the sources.
file_of <- character()
for (f in list.files(src, pattern = "[.]R$", full.names = TRUE)) {
  for (e in parse(f, keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function")))
      file_of[as.character(e[[2]])] <- basename(f)
  }
}
traced <- intersect(names(file_of), ls(ns, all.names = TRUE))
traced <- traced[vapply(traced, function(n) is.function(get(n, ns)), logical(1))]

log <- new.env()
log$stack <- character()
log$calls <- list()
enter <- function(name) {
  caller <- if (length(log$stack)) log$stack[length(log$stack)] else NA_character_
  log$calls[[length(log$calls) + 1L]] <- c(caller, name)
  log$stack <- c(log$stack, name)
}
leave <- function() log$stack <- log$stack[-length(log$stack)]
for (name in traced) {
  suppressMessages(trace(name, where = ns, print = FALSE,
                         tracer = bquote(enter(.(name))), exit = quote(leave())))
}

set.seed(1)
x <- rnorm(1e6)
invisible(smooth_density(x))
for (name in traced) suppressMessages(untrace(name, where = ns))

calls <- do.call(rbind, log$calls)
from <- file_of[calls[, 1]]
to <- file_of[calls[, 2]]
moves <- sum(!is.na(from) & from != to)
cat(sprintf("%s: %d functions, %d calls, %d moves between %d files\n", pkg,
            length(unique(calls[, 2])), nrow(calls), moves, length(unique(to))))
