# Multilinear interpolation: 1-D against stats::approx, 3-D thread scaling, and the batched
options(width = 200)
# routine against its own thread scaling and against one interp_nd call per member.
# ratio = peer time / kavrino time.
reps <- 5
set.seed(1)
rows <- list()

nodes <- sort(c(0, runif(999), 1))
y <- sin(6 * nodes)
q1 <- runif(1e6, -0.1, 1.1)
approx_time <- bench_median(function() stats::approx(nodes, y, q1, rule = 2), reps)
for (threads in 1:2) {
  t <- with_threads(threads, function() bench_median(function() interp_nd(list(nodes), y, q1), reps))
  rows[[length(rows) + 1]] <- bench_row("interp_nd 1-D, 1001 nodes, 1e6 queries", threads, t,
                                        approx_time, "approx(rule = 2)",
                                        if (threads == 1) "ratio >= 3" else "")
}

g3 <- rep(list(seq(0, 1, length.out = 128)), 3)
v3 <- runif(128^3)
q3 <- matrix(runif(3e6), ncol = 3)
t3 <- sapply(1:2, function(threads) with_threads(threads, function()
  bench_median(function() interp_nd(g3, v3, q3), reps)))
rows[[length(rows) + 1]] <- bench_row("interp_nd 3-D 128^3, 1e6 queries", 2, t3[2], t3[1],
                                      "kavrino, 1 thread", "ratio >= 1.8")

g2 <- rep(list(seq(0, 1, length.out = 256)), 2)
fields <- array(runif(256 * 256 * 100), c(256, 256, 100))
q2 <- matrix(runif(2e5), ncol = 2)
tb <- sapply(1:2, function(threads) with_threads(threads, function()
  bench_median(function() interp_batch_nd(g2, fields, q2), reps)))
rows[[length(rows) + 1]] <- bench_row("interp_batch_nd 256^2 x 100 members, 1e5 queries", 2,
                                      tb[2], tb[1], "kavrino, 1 thread", "ratio >= 1.8")
members <- lapply(seq_len(100), function(b) fields[, , b])
for (threads in 1:2) {
  loop <- with_threads(threads, function() bench_median(function()
    for (b in seq_len(100)) interp_nd(g2, members[[b]], q2), 3))
  rows[[length(rows) + 1]] <- bench_row("interp_batch_nd 256^2 x 100 members, 1e5 queries",
                                        threads, tb[threads], loop, "100 x interp_nd",
                                        "ratio > 1")
}
# What the machine allows right now: an ideal parallel loop's 2-thread speed-up.
control <- as.numeric(strsplit(system2(compile_bench_program(
  file.path(bench_dir, "parallel_control.cpp")), stdout = TRUE), " ")[[1]])
rows[[length(rows) + 1]] <- bench_row("control: ideal parallel loop (C++)", 2, control[2] / 1000,
                                      control[1] / 1000, "same loop, 1 thread", "machine limit")
print_bench_table("interpolation (ratio = peer / kavrino)", rows)
