# Memory limits for the grids that the smoothing layer allocates.

# The byte limit in force: option kavrino.max_bytes when set (a number of bytes or a size such
# as "4GB" or "512 MiB"), otherwise three quarters of what this process may really use.
memory_limit <- function() {
  option <- getOption("kavrino.max_bytes")
  if (is.null(option)) return(memory_default_limit())
  bytes <- parse_bytes(option)
  if (is.na(bytes))
    stop(paste("option kavrino.max_bytes must be a positive number of bytes or a size such",
               "as \"4GB\" or \"512 MiB\""), call. = FALSE)
  bytes
}

# A size as bytes: a positive number, or a string "<number> <unit>" with units B, kB/KB, MB,
# GB, TB (powers of 1000) or KiB, MiB, GiB, TiB (powers of 1024). NA for anything else.
parse_bytes <- function(x) {
  if (length(x) != 1L || is.na(x)) return(NA_real_)
  if (is.numeric(x)) return(if (is.finite(x) && x > 0) as.double(x) else NA_real_)
  if (!is.character(x)) return(NA_real_)
  parts <- regmatches(x, regexec("^\\s*([0-9]*\\.?[0-9]+(?:[eE][+-]?[0-9]+)?)\\s*([A-Za-z]*)\\s*$",
                                 x, perl = TRUE))[[1]]
  if (length(parts) != 3L) return(NA_real_)
  units <- c(b = 1, kb = 1e3, mb = 1e6, gb = 1e9, tb = 1e12,
             kib = 1024, mib = 1024^2, gib = 1024^3, tib = 1024^4)
  unit <- if (nzchar(parts[3])) units[tolower(parts[3])] else 1
  value <- as.double(parts[2]) * unit
  if (is.na(value) || !is.finite(value) || value <= 0) NA_real_ else unname(value)
}

# Three quarters of the smallest of: the machine's memory, the cgroup's memory limit (v2 or
# v1) and the address-space limit (ulimit -v). Read once per session.
memory_cache <- new.env(parent = emptyenv())
memory_default_limit <- function() {
  if (is.null(memory_cache$limit)) {
    limits <- c(memory_meminfo_total(), memory_cgroup_limit(), memory_address_space_limit())
    limits <- limits[is.finite(limits) & limits > 0]
    memory_cache$limit <- if (length(limits)) 0.75 * min(limits) else 16e9
  }
  memory_cache$limit
}

memory_read_first_line <- function(path) {
  if (!file.exists(path)) return(NA_character_)
  tryCatch(readLines(path, n = 1L, warn = FALSE), error = function(e) NA_character_,
           warning = function(w) NA_character_)[1]
}

memory_meminfo_total <- function() {
  lines <- tryCatch(readLines("/proc/meminfo", n = 5L, warn = FALSE),
                    error = function(e) character(), warning = function(w) character())
  line <- grep("^MemTotal:", lines, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

memory_cgroup_limit <- function() {
  for (path in c("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    value <- suppressWarnings(as.numeric(memory_read_first_line(path)))
    # cgroup v1 reports "no limit" as a huge number near 2^63.
    if (!is.na(value) && value < 2^60) return(value)
  }
  NA_real_
}

memory_address_space_limit <- function() {
  lines <- tryCatch(readLines("/proc/self/limits", warn = FALSE),
                    error = function(e) character(), warning = function(w) character())
  line <- grep("^Max address space", lines, value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "\\s+")[[1]][1]
  suppressWarnings(as.numeric(soft))
}

# Runs `expr`; an allocation failure inside it (R's own or a native one) becomes the error
# "not enough memory: <what> needs <N> GB".
with_memory_message <- function(expr, what, bytes) {
  withCallingHandlers(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("bad_alloc|cannot allocate|not enough memory|larger than max_size", msg))
      stop(sprintf("not enough memory: %s needs %.3g GB", what, bytes / 1e9), call. = FALSE)
  })
}
