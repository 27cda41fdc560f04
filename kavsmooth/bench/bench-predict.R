# predict() at 1e5 new points against the grid fit it reads, for fits of 1e6 points in one
# dimension (401 nodes) and two (151 x 151): wall times, the degrees the stencils took and
# the guaranteed bound at the new points. The default bandwidths for 1e6 normal points are
# 1.5 to 2.5 spacings, where no interpolation can be certified near tol; a bandwidth of 4
# spacings shows the guaranteed case.
#   KAVRINO_BENCH=predict Rscript bench/run-all.R .lib   (from the package root)
reps <- as.integer(Sys.getenv("KAVRINO_BENCH_REPS", "3"))
set.seed(7)
x1 <- rnorm(1e6)
x2 <- matrix(rnorm(2e6), ncol = 2)
q1 <- rnorm(1e5)
q2 <- matrix(rnorm(2e5), ncol = 2)
range1 <- c(-5.5, 5.5)
range2 <- cbind(range1, range1)
spacing1 <- diff(range1) / 400
spacing2 <- diff(range1) / 150
cases <- list(
  list(case = "1-D, 401 nodes, default h", x = x1, q = q1, h = NULL, range = range1, gridsize = 401),
  list(case = "1-D, 401 nodes, h = 4 spacings", x = x1, q = q1, h = 4 * spacing1, range = range1,
       gridsize = 401),
  list(case = "2-D, 151^2, default h", x = x2, q = q2, h = NULL, range = range2, gridsize = 151),
  list(case = "2-D, 151^2, h = 4 spacings", x = x2, q = q2, h = c(4, 4) * spacing2,
       range = range2, gridsize = 151))
rows <- lapply(cases, function(case) {
  fit_once <- function() smooth_density(case$x, h = case$h, range = case$range,
                                        gridsize = case$gridsize)
  fit <- fit_once()
  t_fit <- bench_median(fit_once, reps = reps)
  t_pred <- bench_median(function() suppressWarnings(predict(fit, case$q)), reps = reps)
  p <- suppressWarnings(predict(fit, case$q, bound = TRUE))
  delta <- diff(fit$range[, 1]) / (length(fit$grid[[1]]) - 1)
  data.frame(case = case$case, sd_per_spacing = round(min(fit$h) / delta, 2),
             fit_ms = round(1000 * t_fit, 1), predict_1e5_ms = round(1000 * t_pred, 1),
             ratio = round(t_pred / t_fit, 2), fit_bound = signif(fit$bound, 2),
             predict_bound = signif(attr(p, "bound"), 2), stringsAsFactors = FALSE)
})
cat("\n== predict(): 1e5 new points vs the 1e6-point grid fit (goal: ratio <= 1) ==\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
