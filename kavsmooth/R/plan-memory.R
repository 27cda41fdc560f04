# The memory a plan needs, checked against the limit (memory.R) before any grid is made.

# Bytes the largest step allocates, roughly: padded kernel grids (real, complex and the
# complex copy made for the FFT), data grids and spectra, the offsets, the cropped results.
plan_bytes <- function(plan) {
  # Direct sums never form the periodic grid: their largest arrays are the output grid
  # widened by the stencil (a batch of them, and the sums per bandwidth, moment and column).
  if (identical(plan$method, "direct"))
    return(prod(as.double(plan$M + if (isTRUE(plan$per_point)) 0 else 2 * plan$stencil)) * 8 *
             (plan$B * plan$moments * plan$K + 2) + 8 * 8e6)
  cells <- prod(as.double(plan$P))
  B <- plan$B
  K <- plan$K
  m <- plan$moments
  cells * (8 * plan$d + 8 * B * m + 32 * B * m + 48 * K) +
    prod(as.double(plan$M * plan$refine)) * B * m * K * 24
}

check_plan_memory <- function(plan) {
  bytes <- plan_bytes(plan)
  limit <- memory_limit()
  if (bytes > limit || !identical(plan$method, "direct") && any(plan$P > .Machine$integer.max))
    stop(sprintf(paste("the grid is too large for memory: %s padded nodes for %d bandwidth",
                       "row(s) need about %.3g GB (limit %.3g GB, option kavsmooth.max_bytes);",
                       "use a smaller gridsize or fewer bandwidths"),
                 paste(plan$P, collapse = " x "), plan$B, bytes / 1e9, limit / 1e9),
         call. = FALSE)
}
