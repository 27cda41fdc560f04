# The method table: one entry per gridding method. An entry carries
#   auto        whether method = "auto" considers it, and in which dimensions (`dims`);
#   bound, cost the per-point error bound (in kernel peaks) and the cost in seconds of one of
#               its configurations;
#   candidates  function(search, best): its configurations in order of cost, each with its
#               bound and cost, stopping where none can cost less than `best` (the cheapest
#               configuration of another method that meets the target);
#   basic       function(plan, info): its configuration without a tolerance, with the
#               method's own part of the bound in `eps`;
#   grid        function(plan, x, y, weights, n, extremes): the gridding step, an array
#               linear in the points with attribute "dropped";
#   convolve    function(plan, acc): the kernel (moment) sums on the output nodes, extents
#               (M..., B, moments, columns);
#   describe    function(fit): how print() names it.
# The chooser only ranks what the entries offer. Bounds are derived in DESIGN.md.
method_table <- list(
  direct = list(auto = TRUE, dims = 1:3, bound = direct_eps, cost = direct_cost,
                candidates = direct_candidates, basic = direct_basic, grid = grid_direct,
                convolve = function(plan, acc) acc,
                describe = function(fit) sprintf("direct kernel sums over %s-node stencils",
                                                 paste(2L * fit$stencil + 1L, collapse = " x "))),
  nufft = list(auto = TRUE, dims = 1:3, bound = nufft_eps, cost = nufft_cost,
               candidates = nufft_candidates, basic = nufft_basic, grid = grid_nufft,
               convolve = convolve_grids,
               describe = function(fit)
                 sprintf("type-1 non-uniform FFT, spreading half-width %d%s", fit$msp,
                         if (!is.null(fit$modes) && any(fit$modes < fit$padded))
                           sprintf(", %s frequencies", paste(fit$modes, collapse = " x ")) else "")),
  binning = list(auto = TRUE, dims = 1:3, bound = binning_eps, cost = binning_cost,
                 candidates = binning_candidates, basic = binning_basic, grid = grid_binning,
                 convolve = convolve_grids,
                 describe = function(fit) "nearest-node binning"),
  # Beyond one dimension only for diagonal bandwidths and local constant fits
  # (corrected_applies()).
  corrected = list(auto = TRUE, dims = 1:3, bound = corrected_eps, cost = corrected_cost,
                   candidates = corrected_candidates, basic = NULL, grid = grid_corrected,
                   convolve = convolve_corrected,
                   describe = function(fit)
                     sprintf(paste("nearest-node binning with a degree-%d polynomial in each",
                                   "point's offset from its node"), fit$order - 1L))
)

# Picks the cheapest configuration meeting the target; when none does, the most accurate one
# that costs at most ten times the cheapest (or half a second).
pick_configuration <- function(candidates, target) {
  if (!length(candidates)) return(NULL)
  eps <- vapply(candidates, `[[`, numeric(1), "eps")
  cost <- vapply(candidates, `[[`, numeric(1), "cost")
  ok <- which(eps <= target)
  if (length(ok)) return(candidates[[ok[which.min(cost[ok])]]])
  affordable <- which(cost <= max(0.5, 10 * min(cost)))
  candidates[[affordable[which.min(eps[affordable])]]]
}

# The plan's method and its configuration: with a tolerance, the cheapest configuration of
# the allowed methods whose bound meets the target aimed at from `share`.
choose_method <- function(plan, method, info, share = NULL) {
  if (is.null(plan$tol) && method == "auto") plan$tol <- default_tol
  if (is.null(plan$tol)) return(basic_method(plan, method, info))
  if (is.null(share)) share <- peak_share(plan, info)
  target <- target_eps(plan$tol, share, plan$estimator$value != "density") /
    locpoly_plan_factor(plan$d, plan$degree)
  methods <- if (method != "auto") method else
    names(method_table)[vapply(method_table, function(entry)
      entry$auto && plan$d %in% entry$dims, logical(1))]
  plan$share <- share
  search <- method_search(plan, info, target)
  candidates <- list()
  best <- Inf
  for (m in methods) {
    found <- method_table[[m]]$candidates(search, best)
    for (candidate in found)
      if (candidate$eps <= target) best <- min(best, candidate$cost)
    candidates <- c(candidates, found)
  }
  choice <- pick_configuration(candidates, target)
  if (is.null(choice)) stop_smallest_grids(plan)
  plan <- c(plan, choice$layout)
  plan$method <- choice$method
  plan$refine <- choice$refine
  plan$msp <- choice$msp
  plan$stencil <- choice$stencil
  plan$order <- choice$order
  plan$modes <- choice$modes
  plan$per_point <- isTRUE(choice$per_point)
  plan$relative_rounding <- choice$relative_rounding
  plan$eps <- choice$eps
  plan$cost <- choice$cost
  plan$target_eps <- target
  plan$share <- share
  plan$requested <- method
  plan
}

# No configuration fits: even the output grid itself, unrefined, exceeds the limit.
stop_smallest_grids <- function(plan) {
  smallest <- plan
  smallest$P <- lattice_layout(plan, rep(1L, plan$d))$P
  smallest$refine <- rep(1L, plan$d)
  bytes <- plan_bytes(smallest)
  stop(structure(class = c("kavrino_memory_error", "error", "condition"),
                 list(message = sprintf(paste(
                   "not enough memory: the smallest grids of this estimate need %s GB",
                   "(limit %s GB, option kavsmooth.max_bytes); use a smaller gridsize or",
                   "fewer bandwidths"), format(signif(bytes / 1e9, 3)),
                   format(signif(memory_limit() / 1e9, 3))), call = NULL)))
}

# Without a tolerance, an explicit method runs in its basic configuration on the output
# spacing; the fit still reports its bound.
basic_method <- function(plan, method, info) {
  d <- plan$d
  plan <- c(plan, lattice_layout(plan, rep(1L, d)))
  plan$method <- method
  plan$requested <- method
  plan$refine <- rep(1L, d)
  plan$msp <- NA_integer_
  plan <- method_table[[method]]$basic(plan, info)
  plan$eps <- plan$eps + 2 * reach_tail + fft_rounding(plan$P) +
    kernel_rounding(plan$kernel, d)
  plan
}
