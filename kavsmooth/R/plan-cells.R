# Plans for data that arrive as cell aggregates: a source that bins its rows itself (a
# database's GROUP BY) aggregates on the lattice the plan names in `cells`, and delivers the
# cell centres as weighted points.

# Most cells per node of the plan's lattice that a source may deliver.
cell_factor <- 16

# By default (method "auto") the cells are the output grid's nodes, binned as in memory, so
# that no more cells travel than the grid has nodes. With "binning" and a tolerance the
# planned lattice gives the cells. Otherwise the cells split the plan's lattice, at most
# cell_factor per node, the method takes the cell centres where they are, and the cells'
# binning bound is added to the plan's. `cells$bound` is what the fit reports.
plan_cells <- function(info, method = "auto", tol = default_tol, ...) {
  if (method == "auto") {
    method <- "binning"
    tol <- NULL
  }
  plan <- make_plan(info, method = method, tol = tol, ...)
  split <- if (plan$method == "binning") 1L else
    max(1L, floor(cell_factor^(1 / plan$d) + 1e-9))
  size <- plan$delta_int / split
  peaks <- binning_bound(plan$kernel, plan$d, size)
  if (plan$method != "binning") plan$eps <- plan$eps + peaks
  plan$cells <- list(size = size, anchor = plan$anchor, window = plan$window,
                     bound = list(cell = size, peaks = peaks))
  plan
}
