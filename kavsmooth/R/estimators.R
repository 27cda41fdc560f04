# The estimator table. An estimator is one entry:
#   label    what print() and plot() call it
#   value    name of the estimate's column in as.data.frame()
#   columns  the data columns that are gridded: "w" (the point weights) and "wy" (weights
#            times the response)
#   powers   function(d, degree): monomial exponents of the kernel moment grids that are
#            convolved with every gridded column (one row per moment; a zero row is the
#            kernel itself)
#   combine  function(grids, plan): the estimate from the convolved grids, an array of
#            extents (M..., B, moments, columns) in that order
# Adding an estimator means adding an entry here and naming it in estimator_for().

estimator_table <- list(
  density = list(
    label = "Kernel density estimate",
    value = "density",
    columns = "w",
    powers = function(d, degree) matrix(0L, 1L, d),
    combine = function(grids, plan) {
      values <- grids / plan$weight_sum
      values[values < 0] <- 0
      values
    }),
  nadaraya_watson = list(
    label = "Nadaraya-Watson (local constant) kernel regression",
    value = "fit",
    columns = c("wy", "w"),
    powers = function(d, degree) matrix(0L, 1L, d),
    combine = function(grids, plan) {
      N <- length(grids) / 2
      num <- grids[seq_len(N)]
      den <- grids[N + seq_len(N)]
      values <- num / den
      # No data within reach of the kernel where its weights nearly vanish.
      cells <- N / plan$B
      peak <- rep(apply(matrix(den, cells, plan$B), 2, max), each = cells)
      values[!(den >= 1e-9 * peak & den > 0)] <- NA_real_
      values + response_centre(plan)
    }),
  local_polynomial = list(
    label = "Local polynomial kernel regression",
    value = "fit",
    columns = c("wy", "w"),
    powers = function(d, degree) locpoly_powers(d, degree),
    combine = function(grids, plan) {
      powers <- locpoly_powers(plan$d, plan$degree)
      nS <- nrow(powers)
      q <- attr(powers, "coefficients")
      N <- length(grids) / (2 * nS)
      T <- grids[seq_len(N * q)]
      dim(T) <- c(N, q)
      S <- grids[N * nS + seq_len(N * nS)]
      dim(S) <- c(N, nS)
      # Absolute bounds of the moment grids' errors give each node's bound (attribute
      # "bound"; finish_fit() reduces it to the fit's).
      error <- locpoly_moment_error(plan)
      values <- locpoly_solve(S, T, plan$d, plan$degree, plan$deriv, scale = plan$axis_scale,
                              with_reliability = TRUE, moment_error = error,
                              centre = if (is.null(error)) 0 else attr(error, "centre"))
      attr(values, "moment_error") <- error
      # The response was gridded less the plan's centre; only the level carries it.
      if (all(plan$deriv == 0L)) values <- values + response_centre(plan)
      values
    })
)

# The constant the response was gridded less (make_plan()).
response_centre <- function(plan) if (is.null(plan$centre)) 0 else plan$centre

# The table entry for a call.
estimator_for <- function(y_given, degree) {
  if (!y_given) return(estimator_table$density)
  if (degree == 0L) return(estimator_table$nadaraya_watson)
  estimator_table$local_polynomial
}
