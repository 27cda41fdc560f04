# Prints the library that `make install` installs into: the first library R searches when
# it is writable, otherwise the user's own library (R_LIBS_USER), created when missing; R
# searches an existing R_LIBS_USER from the next session on.
lib <- .libPaths()[1]
if (file.access(lib, 2) != 0) {
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep, fixed = TRUE)[[1]][1])
  if (!dir.exists(lib) && !dir.create(lib, recursive = TRUE))
    stop("cannot create the user library ", lib, "; set R_LIBS_USER to a writable folder")
}
cat(lib)
