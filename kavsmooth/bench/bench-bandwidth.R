# Bandwidth selectors against stats, KernSmooth and ks: speed (side by side in one run, the
# library at 1 and 2 threads; the peers are single-threaded; the fast ones alternate with ours,
# the slow ones run once right after ours at each thread count)
# and agreement on n = 1e5 data.
# Run through tools/run-bench.R (KAVRINO_BENCH=bandwidth Rscript tools/run-bench.R .lib kavsmooth)
# KAVRINO_BENCH_REPS sets the repetitions of ours and the fast peers (default 3); the slow
# peers run once per thread count. KAVRINO_BENCH_PARTS = "speed", "accuracy" or both (default).
suppressMessages({
  library(kavsmooth)
  library(KernSmooth)
  library(ks)
})
if (!exists("bench_median")) source(system.file("testing", "bench.R", package = "kavrino"))
reps <- as.integer(Sys.getenv("KAVRINO_BENCH_REPS", "3"))
parts <- strsplit(Sys.getenv("KAVRINO_BENCH_PARTS", "speed,accuracy"), ",")[[1]]

set.seed(42)
shapes <- list(
  unimodal = function(n) stats::rnorm(n),
  bimodal = function(n) stats::rnorm(n) + 3 * (stats::runif(n) < 0.4),
  skewed = function(n) stats::rexp(n),
  heavy = function(n) stats::rt(n, df = 3))
multi <- function(shape, n, d) {
  x <- matrix(vapply(seq_len(d), function(j) shapes[[shape]](n), numeric(n)), n, d)
  x[, 2] <- x[, 2] + 0.5 * x[, 1]
  x
}
h_of <- function(fit) if (is.null(fit$h)) fit$H else fit$h[1, ]

if ("speed" %in% parts) {
  x1 <- shapes$bimodal(1e6)
  xr <- stats::runif(1e6)
  yr <- sin(2 * pi * xr) + stats::rnorm(1e6, sd = 0.3)
  x2 <- multi("bimodal", 1e5, 2)
  x2big <- multi("bimodal", 1e6, 2)
  # Fast peers run alternately with ours, so that both see the same load on a shared machine.
  paired <- function(ours, peer) {
    ours()
    peer()
    times <- replicate(reps, c(bench_median(ours, 1, 0), bench_median(peer, 1, 0)))
    apply(times, 1, stats::median)
  }
  # Slow peers run once, right after ours, at each thread count (they are single-threaded;
  # running them next to ours keeps the ratio honest when the load changes).
  paired_slow <- function(ours, peer) c(bench_median(ours, reps), bench_median(peer, 1, 0))
  rows <- list()
  for (threads in 1:2) with_threads(threads, function() {
    add <- function(case, ours, peer, name, goal)
      rows[[length(rows) + 1L]] <<- bench_row(case, threads, ours, peer, name, goal)
    t <- paired(function() smooth_bandwidth(x1, method = "plugin"),
                function() KernSmooth::dpik(x1))
    add("1-D n=1e6 plugin", t[1], t[2], "KernSmooth::dpik", ">= 1")
    t <- paired(function() smooth_bandwidth(x1, method = "plugin"),
                function() stats::bw.SJ(x1, method = "dpi"))
    add("1-D n=1e6 plugin", t[1], t[2], "bw.SJ(dpi)", "")
    t <- paired_slow(function() smooth_bandwidth(xr, yr, method = "plugin"),
                     function() KernSmooth::dpill(xr, yr))
    add("regression n=1e6 direct plug-in", t[1], t[2], "KernSmooth::dpill", ">= 10")
    t <- paired(function() smooth_bandwidth(x2, method = "plugin"), function() ks::Hpi.diag(x2))
    add("2-D n=1e5 plugin diag", t[1], t[2], "ks::Hpi.diag", ">= 10")
    t <- paired_slow(function() smooth_bandwidth(x2, method = "scv"),
                     function() ks::Hscv.diag(x2))
    add("2-D n=1e5 SCV diag", t[1], t[2], "ks::Hscv.diag", ">= 50")
    t <- paired_slow(function() smooth_bandwidth(x2, method = "ucv"),
                     function() ks::Hlscv.diag(x2))
    add("2-D n=1e5 UCV diag", t[1], t[2], "ks::Hlscv.diag", ">= 100")
    cand <- outer(exp(seq(log(0.02), log(0.3), length.out = 1000)), c(1, 1.2))
    t <- bench_median(function() smooth_bandwidth(x2big, method = "ucv", candidates = cand),
                      reps, 0)
    add("2-D n=1e6 UCV search + 1000 candidate scores", t, NA, "(goal: < 1 s at 2 threads)",
        "< 1 s")
  })
  print_bench_table("bandwidth selectors: time", rows)
}

if ("accuracy" %in% parts) {
  n <- 1e5
  # Our fit with the criterion also at the peer's bandwidth; a degenerate peer bandwidth
  # (far below any searched) has no affordable exact criterion and is reported as NA.
  scored <- function(x, method, peer) {
    tryCatch(smooth_bandwidth(x, method = method, candidates = peer), error = function(e) {
      fit <- smooth_bandwidth(x, method = method)
      fit$scores <- NA_real_
      fit
    })
  }
  acc <- list()
  crit <- list()
  add <- function(shape, d, method, ours, peer, name) {
    rel <- max(abs(as.vector(ours) - as.vector(peer)) / abs(as.vector(peer)))
    acc[[length(acc) + 1L]] <<- data.frame(
      data = shape, d = d, method = method,
      ours = paste(signif(as.vector(ours), 5), collapse = " "),
      peer = name, peer_value = paste(signif(as.vector(peer), 5), collapse = " "),
      rel_diff = signif(rel, 3), stringsAsFactors = FALSE)
  }
  for (shape in names(shapes)) {
    x <- shapes[[shape]](n)
    add(shape, 1, "plugin", h_of(smooth_bandwidth(x, method = "plugin")),
        stats::bw.SJ(x, method = "dpi"), "bw.SJ(dpi)")
    add(shape, 1, "plugin", h_of(smooth_bandwidth(x, method = "plugin")),
        KernSmooth::dpik(x, gridsize = 10001L), "dpik(gridsize=10001)")
    add(shape, 1, "plugin", h_of(smooth_bandwidth(x, method = "plugin")),
        stats::bw.SJ(x, nb = 1e5, method = "dpi"), "bw.SJ(dpi, nb=1e5)")
    add(shape, 1, "ste", h_of(smooth_bandwidth(x, method = "ste")), stats::bw.SJ(x), "bw.SJ")
    add(shape, 1, "ste", h_of(smooth_bandwidth(x, method = "ste")), stats::bw.SJ(x, nb = 1e5),
        "bw.SJ(nb=1e5)")
    # Cross-validation: besides the bandwidths, the exact criterion at ours and at the peer's
    # (lower is better; the criterion is exact to ~1e-9, see the tests).
    cv_row <- function(method, peer, name) {
      fit <- scored(x, method, peer)
      add(shape, 1, method, h_of(fit), peer, name)
      crit[[length(crit) + 1L]] <<- data.frame(data = shape, d = 1, method = method,
        peer = name, criterion_ours = fit$value, criterion_at_peer = fit$scores)
    }
    cv_row("ucv", suppressWarnings(stats::bw.ucv(x, nb = 1e5)), "bw.ucv(nb=1e5)")
    cv_row("scv", suppressWarnings(ks::hscv(x)), "ks::hscv")
    x2 <- multi(shape, n, 2)
    add(shape, 2, "plugin diag", h_of(smooth_bandwidth(x2, method = "plugin"))^2,
        diag(ks::Hpi.diag(x2)), "ks::Hpi.diag")
    add(shape, 2, "plugin full", h_of(smooth_bandwidth(x2, method = "plugin", full = TRUE)),
        ks::Hpi(x2), "ks::Hpi")
    for (method in c("scv", "ucv")) {
      peer <- if (method == "scv") ks::Hscv.diag(x2) else suppressWarnings(ks::Hlscv.diag(x2))
      name <- if (method == "scv") "ks::Hscv.diag" else "ks::Hlscv.diag"
      fit <- scored(x2, method, matrix(sqrt(diag(peer)), 1L))
      add(shape, 2, paste(method, "diag"), h_of(fit)^2, diag(peer), name)
      crit[[length(crit) + 1L]] <- data.frame(data = shape, d = 2, method = method,
        peer = name, criterion_ours = fit$value, criterion_at_peer = fit$scores)
    }
    xr <- stats::runif(n)
    yr <- switch(shape, unimodal = sin(2 * pi * xr), bimodal = (xr > 0.5) * xr^2,
                 skewed = exp(2 * xr), heavy = sin(6 * xr)) + 0.3 * shapes[[shape]](n)
    add(shape, 1, "regression plugin", h_of(smooth_bandwidth(xr, yr, method = "plugin")),
        KernSmooth::dpill(xr, yr), "KernSmooth::dpill")
  }
  # The diagonal plug-in of ks selects the second-stage pilot from its order-6 estimates by
  # position in the list of distinct multi-indices; with that choice our pipeline gives ks's
  # matrix (the difference above is that choice, not the functionals).
  x2 <- multi("bimodal", n, 2)
  w <- rep(1 / n, n)
  pre <- kavsmooth:::bw_standardise(x2, w, sphere = FALSE)
  S <- stats::var(pre$x)
  ctx <- kavsmooth:::bw_spectrum_cache(pre$x, w)
  g6 <- kavsmooth:::bw_samse_pilot(S, n, 6L)
  psi6 <- kavsmooth:::bw_psi_table(ctx, 2L, 6L, g6)
  idx6 <- kavsmooth:::bw_multi_indices(2L, 6L)
  tuples <- as.matrix(expand.grid(rep(list(1:2), 6)))
  p6 <- apply(tuples, 1, function(t) psi6(tabulate(t, 2L)))
  by_position <- function(r) p6[which(apply(idx6, 1, function(q) all(q == r)))]
  g4 <- kavsmooth:::bw_samse_pilot(S, n, 4L, by_position)
  psi4 <- kavsmooth:::bw_psi_table(ctx, 2L, 4L, g4)
  amise <- kavsmooth:::bw_amise_multi(psi4, 2L, n)
  fit <- kavsmooth:::bw_optimise_matrix(amise, diag(diag(S)) * n^(-1 / 3), full = FALSE)
  add("bimodal", 2, "plugin diag, ks pilot indexing", diag(pre$back(fit$H)),
      diag(ks::Hpi.diag(x2)), "ks::Hpi.diag")
  tab <- do.call(rbind, acc)
  cat("\n== bandwidth selectors: agreement on n = 1e5 ==\n")
  print(tab, row.names = FALSE, right = FALSE)
  cat("\n== cross-validation: exact criterion at our bandwidth and at the peer's ==\n")
  print(do.call(rbind, crit), row.names = FALSE, right = FALSE)
}
