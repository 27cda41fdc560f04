# Axis permutation and sub-array extraction of a 256^3 double array against R's own copy
options(width = 200)
# (x + 0), base::aperm, `[` and a C++ copy program (the memory-bandwidth floor).
# ratio = peer time / kavrino time.
reps <- 5
n <- 256L
x <- array(runif(n^3), c(n, n, n))
inner <- x[2:(n - 1), 2:(n - 1), 2:(n - 1)]
copy_exe <- compile_bench_program(file.path(bench_dir, "copy_bandwidth.cpp"))
cpp_copy <- function(elements, threads) {
  out <- system2(copy_exe, c(elements, threads, reps), stdout = TRUE)
  as.numeric(strsplit(out, " ")[[1]][1:2]) / 1000
}

rows <- list()
for (threads in 1:2) {
  with_threads(threads, function() {
    copy_full <- bench_median(function() x + 0, reps)
    cpp_full <- cpp_copy(n^3, threads)
    for (perm in list(c(3L, 1L, 2L), c(2L, 1L, 3L))) {
      case <- sprintf("aperm 256^3 perm (%s)", paste(perm, collapse = ","))
      t <- bench_median(function() aperm_nd(x, perm), reps)
      rows[[length(rows) + 1]] <<- bench_row(case, threads, t, copy_full, "x + 0", "ratio >= 0.67")
      if (threads == 1) {
        rows[[length(rows) + 1]] <<- bench_row(case, threads, t,
          bench_median(function() aperm(x, perm), 3), "base::aperm", "ratio >= 3")
      }
      rows[[length(rows) + 1]] <<- bench_row(case, threads, t, cpp_full[1], "C++ copy, fresh")
      rows[[length(rows) + 1]] <<- bench_row(case, threads, t, cpp_full[2], "C++ copy, mapped")
    }
    case <- "extract_subarray inner 254^3 of 256^3"
    t <- bench_median(function() extract_subarray(x, c(2, 2, 2), c(n - 1, n - 1, n - 1)), reps)
    rows[[length(rows) + 1]] <<- bench_row(case, threads, t,
      bench_median(function() inner + 0, reps), "output + 0", "ratio >= 0.77")
    rows[[length(rows) + 1]] <<- bench_row(case, threads, t,
      bench_median(function() x[2:(n - 1), 2:(n - 1), 2:(n - 1)], 3), "x[a:b, a:b, a:b]",
      "ratio >= 5")
    cpp_inner <- cpp_copy(length(inner), threads)
    rows[[length(rows) + 1]] <<- bench_row(case, threads, t, cpp_inner[1], "C++ copy, fresh")
    rows[[length(rows) + 1]] <<- bench_row(case, threads, t, cpp_inner[2], "C++ copy, mapped")
  })
}
print_bench_table("reshape (ratio = peer / kavrino)", rows)
