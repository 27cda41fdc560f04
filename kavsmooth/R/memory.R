# Memory limits for the grids that the smoothing layer allocates.

# The byte limit in force: option kavsmooth.max_bytes when set (a number of bytes, Inf for no
# limit, or a size such as "4GB" or "512 MiB"), otherwise three quarters of what this process
# may really use.
memory_limit <- function() {
  option <- package_option("max_bytes")
  if (is.null(option)) return(memory_default_limit())
  bytes <- parse_bytes(option)
  if (is.na(bytes))
    stop(sprintf(paste("option kavsmooth.max_bytes must be a positive number of bytes, Inf, or a",
                       "size such as \"4GB\" or \"512 MiB\"; it is %s"),
                 describe_value(option)), call. = FALSE)
  bytes
}

# Units of sizes: powers of 1000 for B, kB, MB, GB, TB and powers of 1024 for KiB ... TiB,
# matched without regard to case.
memory_units <- c(b = 1, kb = 1e3, mb = 1e6, gb = 1e9, tb = 1e12,
                  kib = 1024, mib = 1024^2, gib = 1024^3, tib = 1024^4)

# A size as bytes: a positive number (Inf allowed), or a string "<number> <unit>" with a unit
# of memory_units (or none, for bytes). NA for anything else.
parse_bytes <- function(x) {
  if (!(is.numeric(x) || is.character(x)) || length(x) != 1L || !is.null(dim(x)) || is.na(x))
    return(NA_real_)
  if (is.numeric(x)) return(if (x > 0) as.double(x) else NA_real_)
  parts <- regmatches(x, regexec("^\\s*([0-9]*\\.?[0-9]+(?:[eE][+-]?[0-9]+)?)\\s*([A-Za-z]*)\\s*$",
                                 x, perl = TRUE))[[1]]
  if (length(parts) != 3L) return(NA_real_)
  unit <- if (nzchar(parts[3])) memory_units[tolower(parts[3])] else 1
  value <- unname(as.double(parts[2]) * unit)
  if (is.na(value) || !is.finite(value) || value <= 0) NA_real_ else value
}

# Three quarters of the smallest of: the machine's memory, the memory limit of the process's
# cgroup (v2 or v1, ancestors included) and the address-space and data-size limits
# (ulimit -v, ulimit -d). Read once per session.
memory_cache <- new.env(parent = emptyenv())
memory_default_limit <- function() {
  if (is.null(memory_cache$limit)) {
    limits <- c(memory_meminfo_total(), memory_cgroup_limit(), memory_rlimits())
    limits <- limits[is.finite(limits) & limits > 0]
    memory_cache$limit <- if (length(limits)) 0.75 * min(limits) else 16e9
  }
  memory_cache$limit
}

# Lines of a small system file; none when it is missing or unreadable.
memory_read_lines <- function(path, n = -1L) {
  tryCatch(readLines(path, n = n, warn = FALSE), error = function(e) character(),
           warning = function(w) character())
}

memory_meminfo_total <- function(path = "/proc/meminfo") {
  line <- grep("^MemTotal:", memory_read_lines(path, 5L), value = TRUE)
  if (length(line) != 1L) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# The smallest memory limit on the path from the process's cgroup to the root of the
# hierarchy (a parent's limit binds its children). `root` is where the cgroup file system is
# mounted and `self` the process's cgroup list (/proc/self/cgroup).
memory_cgroup_limit <- function(root = "/sys/fs/cgroup", self = "/proc/self/cgroup") {
  lines <- memory_read_lines(self)
  v2 <- sub("^0::", "", grep("^0::", lines, value = TRUE))
  v1 <- sub("^[0-9]+:[^:]*\\bmemory\\b[^:]*:", "",
            grep("^[0-9]+:[^:]*\\bmemory\\b[^:]*:", lines, value = TRUE))
  candidates <- c(
    # v2 is mounted at the root, or under "unified" beside a v1 hierarchy.
    if (length(v2)) memory_cgroup_files(c(root, file.path(root, "unified")), v2[1],
                                        "memory.max"),
    if (length(v1)) memory_cgroup_files(file.path(root, "memory"), v1[1],
                                         "memory.limit_in_bytes"),
    # Without a readable cgroup list (or inside a cgroup namespace) the mount point is the
    # process's own cgroup.
    file.path(root, "memory.max"), file.path(root, "memory", "memory.limit_in_bytes"))
  values <- vapply(unique(candidates), function(path) {
    value <- suppressWarnings(as.numeric(memory_read_lines(path, 1L)[1]))
    # "max" (v2) and numbers near 2^63 (v1) mean no limit.
    if (length(value) == 1L && !is.na(value) && value > 0 && value < 2^60) value else NA_real_
  }, numeric(1))
  if (all(is.na(values))) NA_real_ else min(values, na.rm = TRUE)
}

# The limit file in the cgroup directory `path` and in each of its ancestors, under each of
# the mount points `bases`.
memory_cgroup_files <- function(bases, path, file) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1]]
  parts <- parts[nzchar(parts)]
  dirs <- vapply(seq_along(parts), function(k) paste(parts[seq_len(k)], collapse = "/"), "")
  paths <- unlist(lapply(bases, function(base) file.path(base, c(rev(dirs), ""), file)))
  gsub("/+", "/", paths)
}

# The soft address-space and data-size limits in bytes (NA when unlimited).
memory_rlimits <- function(path = "/proc/self/limits") {
  lines <- memory_read_lines(path)
  vapply(c("Max address space", "Max data size"), function(label) {
    line <- grep(paste0("^", label), lines, value = TRUE)
    if (length(line) != 1L) return(NA_real_)
    soft <- strsplit(trimws(sub(label, "", line, fixed = TRUE)), "\\s+")[[1]][1]
    suppressWarnings(as.numeric(soft))
  }, numeric(1), USE.NAMES = FALSE)
}

# Runs `expr`; an allocation failure inside it (R's own or a native one) becomes the error
# "not enough memory: <what> needs <N> GB", of class kavrino_memory_error.
with_memory_message <- function(expr, what, bytes) {
  withCallingHandlers(expr, error = function(e) {
    msg <- conditionMessage(e)
    if (grepl("bad_alloc|cannot allocate|not enough memory|larger than max_size", msg)) {
      stop(structure(class = c("kavrino_memory_error", "error", "condition"),
                     list(message = sprintf("not enough memory: %s needs %s GB", what,
                                            format(signif(bytes / 1e9, 3))),
                          call = NULL)))
    }
  })
}
