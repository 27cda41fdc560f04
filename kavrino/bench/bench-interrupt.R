# How long each routine keeps running after SIGINT: every case of interrupt-cases.R runs in a
# child R process that is interrupted one second into the call.
#   Rscript bench/bench-interrupt.R [library path] [case names...]
args <- commandArgs(TRUE)
lib <- if (length(args)) args[1] else ".lib"
source(system.file("testing", "interrupt.R", package = "kavrino"))
source(file.path(bench_dir, "interrupt-cases.R"))
cases <- if (length(args) > 1) interrupt_cases[args[-1]] else interrupt_cases
rows <- lapply(names(cases), function(name) {
  r <- interrupt_child(cases[[name]][1], cases[[name]][2], after = 1, timeout = 120,
                       lib = normalizePath(lib))
  data.frame(routine = name, outcome = r$outcome, delay_s = round(r$delay, 3),
             healthy = r$healthy)
})
cat(sprintf("threads: %s, load average: %s\n", Sys.getenv("OMP_NUM_THREADS", "default"),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
print(do.call(rbind, rows), row.names = FALSE)
