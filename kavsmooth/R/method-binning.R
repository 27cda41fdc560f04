# Nearest-node binning on a lattice of the output grid refined `refine` times per axis:
# first order in the spacing, so it wins only for loose tolerances.

# Per-point bound: a coordinate moves by at most half a spacing, and the kernel's slope along
# axis j is at most K(0) exp(-1/2) sqrt((H^-1)_jj).
binning_bound <- function(kernel, d, delta) {
  axes <- kernel_axes(kernel, d)
  max(exp(-0.5) * (axes$slope %*% (delta / 2)))
}

# The bound of binning on a lattice, with the kernel's tail, the kernel's and the FFT's
# rounding; for a local polynomial fit, its moment kernels' bound.
binning_eps <- function(search, layout) {
  plan <- search$plan
  finite_eps(
    if (plan$degree > 0L) locpoly_candidate_eps(plan, "binning", layout) else
      binning_bound(plan$kernel, plan$d, layout$delta_int) + 2 * reach_tail + search$shape +
        fft_rounding(layout$P))
}

binning_cost <- function(search, layout) {
  plan <- search$plan
  unit_costs$point * search$n * plan$d * plan$K + fft_cost(layout$P, search$spectra)
}

# Finer lattices until the bound meets the target.
binning_candidates <- function(search, best) {
  d <- search$plan$d
  found <- list()
  for (r in search$refines) {
    layout <- search_layout(search, rep(r, d))
    if (!layout_fits(search, layout, 1)) break
    cost <- binning_cost(search, layout)
    if (!(cost < best)) break
    eps <- binning_eps(search, layout)
    found[[length(found) + 1L]] <- list(method = "binning", refine = rep(r, d),
                                        msp = NA_integer_, eps = eps, cost = cost,
                                        layout = layout)
    if (eps <= search$target) break
  }
  found
}

binning_basic <- function(plan, info) {
  plan$eps <- binning_bound(plan$kernel, plan$d, plan$delta_int)
  plan
}

# Bins each gridded column at the points' nearest nodes, one native pass per column (no n x K
# matrix is built), and returns the columns' spectra.
grid_binning <- function(plan, x, y, weights, n, extremes = NULL) {
  angles <- lattice_angles(plan, x, n, weights, extremes)
  columns <- gridded_columns(plan, angles$w, y)
  P <- plan$P
  grids <- lapply(columns, function(v) kavrino::nufft_binning(angles$knot, column_matrix(v, n), P))
  grids <- if (length(grids) == 1L) grids[[1]] else unlist(grids, use.names = FALSE)
  acc <- fft_batch(grids, P, length(columns))
  attr(acc, "dropped") <- angles$dropped
  acc
}
