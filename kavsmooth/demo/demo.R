# The main job: kernel density estimates for three bandwidths in one call, on the Old
# Faithful eruptions and on a synthetic sample of a million points, checked against
# KernSmooth::bkde2D and ks::kde, with a figure (faithful-contours.png) and a table of
# times and differences.
# Run as a script, the first argument is the library holding the build (make demo passes
# ./.lib); run by demo(), the package is the one already installed.
args <- commandArgs(trailingOnly = TRUE)
if (length(args)) library(kavsmooth, lib.loc = normalizePath(args[[1]])) else library(kavsmooth)
have_ks <- requireNamespace("ks", quietly = TRUE)
have_kernsmooth <- requireNamespace("KernSmooth", quietly = TRUE)
# The figure goes to the folder given as second argument (by default the session's temporary
# folder), never over a file of the source tree.
out_dir <- if (length(args) > 1L) args[[2]] else tempdir()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("kavsmooth", format(utils::packageVersion("kavsmooth")), "on", get_num_threads(), "threads\n\n")

# Median wall time of three runs after one untimed warm-up run (first calls pay for fresh
# memory and FFT plans; the machine may be shared), and the value of the last run.
elapsed <- function(f, runs = 3) {
  f()
  seconds <- numeric(runs)
  for (r in seq_len(runs)) {
    start <- proc.time()[["elapsed"]]
    value <- f()
    seconds[r] <- proc.time()[["elapsed"]] - start
  }
  list(value = value, seconds = stats::median(seconds))
}

# Exact densities at the grid nodes by direct sums over the points, per bandwidth row.
exact_density <- function(x, grid, h) {
  nodes <- as.matrix(expand.grid(grid, KEEP.OUT.ATTRS = FALSE))
  out <- numeric(nrow(nodes))
  for (i in seq_len(nrow(x)))
    out <- out + stats::dnorm(nodes[, 1] - x[i, 1], sd = h[1]) *
      stats::dnorm(nodes[, 2] - x[i, 2], sd = h[2])
  matrix(out / nrow(x), length(grid[[1]]))
}

# Our three densities in one call, then each peer once per bandwidth on the same grid; every
# estimate's largest error against the exact one (direct sums for small data; for large data
# kavsmooth at tol = 1e-9, guaranteed within 1e-9 of it), relative to the exact maximum.
compare <- function(label, x, h, gridsize) {
  threads <- get_num_threads()
  set_num_threads(1)
  one <- elapsed(function() smooth_density(x, h = h, gridsize = gridsize))
  set_num_threads(threads)
  ours <- elapsed(function() smooth_density(x, h = h, gridsize = gridsize))
  fit <- ours$value
  rng <- fit$range
  exact <- if (nrow(x) <= 1e4) {
    lapply(seq_len(nrow(h)), function(b) exact_density(x, fit$grid, h[b, ]))
  } else {
    reference <- smooth_density(x, h = h, gridsize = gridsize, range = rng, tol = 1e-9)$values
    lapply(seq_len(nrow(h)), function(b) reference[, , b])
  }
  error <- function(values) signif(max(vapply(seq_len(nrow(h)), function(b)
    max(abs(values[[b]] - exact[[b]])) / max(exact[[b]]), numeric(1))), 2)
  row <- data.frame(data = label, n = nrow(x), grid = paste(gridsize, collapse = "x"),
                    bandwidths = nrow(h), kavsmooth_1thread_ms = round(1000 * one$seconds, 1))
  row[[sprintf("kavsmooth_%dthreads_ms", threads)]] <- round(1000 * ours$seconds, 1)
  row$error_kavsmooth <- error(lapply(seq_len(nrow(h)), function(b) fit$values[, , b]))
  if (have_kernsmooth) {
    ks2 <- elapsed(function() lapply(seq_len(nrow(h)), function(b)
      KernSmooth::bkde2D(x, bandwidth = h[b, ], gridsize = gridsize,
                         range.x = list(rng[, 1], rng[, 2]))$fhat))
    row$bkde2D_ms <- round(1000 * ks2$seconds, 1)
    row$error_bkde2D <- error(ks2$value)
    fit$bkde2D <- ks2$value
  }
  if (have_ks) {
    kk <- elapsed(function() lapply(seq_len(nrow(h)), function(b)
      ks::kde(x, H = diag(h[b, ]^2), gridsize = gridsize, xmin = rng[1, ], xmax = rng[2, ],
              binned = TRUE, compute.cont = FALSE)$estimate))
    row$ks_ms <- round(1000 * kk$seconds, 1)
    row$error_ks <- error(kk$value)
  }
  list(fit = fit, row = row)
}

# Old Faithful: eruption length (min) and waiting time (min), 272 eruptions.
faithful_x <- as.matrix(datasets::faithful)
faithful_h <- rbind(c(0.15, 2.5), c(0.25, 4), c(0.4, 6.5))
old_faithful <- compare("faithful", faithful_x, faithful_h, c(151L, 151L))
print(old_faithful$fit)

# A million points from a three-component normal mixture.
set.seed(2026)
n <- 1e6
component <- sample.int(3, n, replace = TRUE, prob = c(0.5, 0.3, 0.2))
centres <- rbind(c(0, 0), c(3, 2), c(-2, 3))
spread <- rbind(c(1, 0.6), c(0.5, 1), c(0.8, 0.4))
synthetic_x <- cbind(rnorm(n, centres[component, 1], spread[component, 1]),
                     rnorm(n, centres[component, 2], spread[component, 2]))
colnames(synthetic_x) <- c("u", "v")
synthetic_h <- rbind(c(0.05, 0.05), c(0.1, 0.1), c(0.2, 0.2))
synthetic <- compare("synthetic", synthetic_x, synthetic_h, c(401L, 401L))

# The figure: our contours beside bkde2D's for the three faithful bandwidths.
png_file <- file.path(out_dir, "faithful-contours.png")
grDevices::png(png_file, width = 1200, height = 600, res = 110)
graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
fit <- old_faithful$fit
colours <- c("#1b9e77", "#d95f02", "#7570b3")
levels <- pretty(c(0, max(fit$values)), 8)[-1]
panel <- function(values, title) {
  graphics::plot(faithful_x, pch = 16, cex = 0.5, col = "grey55", main = title,
                 xlim = c(1, 6), ylim = c(35, 105),
                 xlab = "eruption length (min)", ylab = "waiting time (min)")
  for (b in seq_along(values))
    graphics::contour(fit$grid[[1]], fit$grid[[2]], values[[b]], add = TRUE, levels = levels,
                      col = colours[b], drawlabels = FALSE, lwd = 1.2)
  graphics::legend("bottomright", bty = "n", lwd = 1.2, col = colours,
                   legend = sprintf("h = (%.2f, %.1f)", faithful_h[, 1], faithful_h[, 2]))
}
panel(lapply(1:3, function(b) fit$values[, , b]), "kavsmooth::smooth_density (one call)")
if (!is.null(fit$bkde2D)) panel(fit$bkde2D, "KernSmooth::bkde2D (one call each)")
invisible(grDevices::dev.off())
cat("\nfigure written to", png_file, "\n")

cat("\nMedian times of three runs (after a warm-up) for three bandwidths (kavsmooth: one call; peers: one call per",
    "bandwidth) and each estimate's largest error against the exact estimate, relative to its maximum:\n")
table <- rbind(old_faithful$row, synthetic$row)
print(table, row.names = FALSE)
cat("(kavsmooth meets its default tol = 1e-6 by construction; bkde2D and ks::kde bin linearly,",
    "which errs by about (spacing / h)^2 / 8 of the peak, and cut the kernel at 3.4 and 3.7",
    "bandwidths.)\n")
