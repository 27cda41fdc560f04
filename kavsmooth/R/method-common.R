# What every entry of the method table shares: rounding terms, unit costs, and the search
# state the chooser hands to the entries' candidate functions. The entries (method-*.R) call
# these; the table and the chooser (methods.R) call the entries.

# Rounding of the FFT convolution, per log2 of the grid's cell count, in kernel peaks.
round_unit <- 10 * .Machine$double.eps
fft_rounding <- function(P) round_unit * (1 + log2(prod(as.double(P))))

# Rounding of kernel values from a full bandwidth matrix, per point in kernel peaks: it grows
# with the condition number of H (DESIGN.md); diagonal bandwidths add none.
kernel_rounding <- function(kernel, d) {
  if (kernel$type == "diagonal") return(0)
  kappa <- vapply(seq_len(kernel$B), function(b) {
    ev <- eigen(matrix(kernel$H[, , b], d, d), symmetric = TRUE, only.values = TRUE)$values
    max(ev) / min(ev)
  }, numeric(1))
  2 * d * .Machine$double.eps * max(kappa)
}

# A bound that under- or overflowed to NaN (bandwidths at the edge of double precision)
# certifies nothing.
finite_eps <- function(eps) if (is.na(eps)) Inf else eps

# Rough costs in seconds (one thread), measured by bench/bench-smooth.R. point: binning, per
# point, axis and column; nufft_point: type-1 gridding's fixed cost per point and axis; exp:
# per spreading node; arith: one R vector operation per element, including the first touch
# of its fresh memory; cell: FFTs per cell and log2 of the size. engine_point,
# engine_value: engine_bin_powers() per point and per power value written, from
# bench/bench-engine.R (1e6 normal points, one thread): 8 ns per point in 1-D, 35 to 40 ns in
# 2-D and 3-D (the private grids cleared and added), and 1.3 ns per value while the grids stay
# in cache (1-D, 401 nodes) but 9 to 11 ns once they do not (401^2 and 51^3 nodes).
unit_costs <- list(point = 1e-8, nufft_point = 2e-8, exp = 0.5e-9, direct = 1.3e-7,
                   cell = 3e-9, grid = 6e-8, point_call = 6e-5, block = 3e-8,
                   separable = 1.5e-8, arith = 4e-9, engine_point = 8e-9,
                   engine_point_grid = 3.5e-8, engine_value = 1.3e-9,
                   engine_value_far = 1e-8)

fft_cost <- function(P, count) {
  cells <- prod(as.double(P))
  unit_costs$cell * cells * max(1, log2(cells)) * count
}

# What the candidates of every method share for one plan: the target, the memory limit and
# the internal lattices, made once per refinement within this search.
method_search <- function(plan, info, target) {
  list(plan = plan, n = info$n, target = target, limit = memory_limit(),
       spectra = plan$B * plan$moments + plan$K + plan$B * plan$moments * plan$K,
       shape = kernel_rounding(plan$kernel, plan$d),
       refines = c(1L, 2L, 3L, 4L, 6L, 8L, 12L, 16L, 24L, 32L, 48L, 64L),
       layouts = new.env(parent = emptyenv()))
}

search_layout <- function(search, refine) {
  key <- paste(refine, collapse = "x")
  if (is.null(search$layouts[[key]]))
    search$layouts[[key]] <- lattice_layout(search$plan, refine)
  search$layouts[[key]]
}

# Whether a lattice's grids, `extra` times its cells, fit in 32-bit extents and in memory.
layout_fits <- function(search, layout, extra) {
  if (isTRUE(layout$too_large)) return(FALSE)
  cells <- prod(as.double(layout$P)) * extra
  trial <- search$plan
  trial$P <- layout$P
  trial$refine <- layout$refine
  all(layout$P < 2^31 - 1) && cells < 2^31 - 1 &&
    plan_bytes(trial) + cells * 16 * (search$plan$K + 2) < search$limit
}
