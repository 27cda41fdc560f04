# The main job: bin the Old Faithful eruptions onto a periodic grid and summarise the grid.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) normalizePath(args[[1]]) else ".lib"
library(kavrino, lib.loc = lib)

data <- as.matrix(datasets::faithful)
Mr <- c(64L, 64L)
# Map each axis onto [0, 2*pi) with a quarter period of padding against wrap-around.
to_angles <- function(x) {
  r <- range(x)
  pad <- diff(r) / 4
  2 * pi * (x - r[1] + pad) / (diff(r) + 2 * pad)
}
knot <- apply(data, 2, to_angles)
grid <- nufft_binning(knot, matrix(1, nrow(knot), 1), Mr)
counts <- Re(grid[, , 1])

cat("kavrino", kavrino_info()$version, "on", get_num_threads(), "threads\n")
cat(sprintf("binned %d eruptions (%s) onto a %d x %d periodic grid\n", nrow(data),
            paste(colnames(data), collapse = ", "), Mr[1], Mr[2]))
cat(sprintf("total mass %.0f; occupied nodes %d of %d; fullest node holds %d points\n",
            sum(counts), sum(counts > 0), length(counts), max(counts)))
# A coarse picture of the grid: counts summed over 8 x 8 blocks.
blocks <- apply(array(counts, c(8, 8, 8, 8)), c(2, 4), sum)
dimnames(blocks) <- list(eruptions = paste0("e", 1:8), waiting = paste0("w", 1:8))
print(blocks)
