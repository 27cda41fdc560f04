# How exactly the selectors compute their criteria, and how much memory they may spend on it.
# DESIGN.md ("Accuracy") derives these values and how they fit together.

# Half-width of the type-1 transform's spreading, the one accuracy setting of every transform
# the selectors make; bw_transform_error bounds each coefficient's error relative to sum |w|
# per axis.
bw_transform_msp <- 7L
bw_transform_error <- exp(-pi * bw_transform_msp / 1.5)

# Margin in standard deviations where a Gaussian is cut (periodic images, highest frequency),
# matched to the transform: exp(-5.5^2 / 2) = 2.7e-7.
bw_decay_sd <- 5.5

# Points on one axis beyond which they are merged onto a fine grid before the transform.
bw_prebin_points <- 50000L

# Grid spacing of regression cross-validation's kernel sums, as fractions 1 / k of the
# smallest bandwidth, in 1, 2 and 3 dimensions, and the grid's margin on each side of the
# data in largest bandwidths: images of the kernel weigh less than exp(-(2 * 3)^2 / 2) = 2e-8.
bw_loo_spacing <- c(24, 8, 5)
bw_loo_margin_sd <- 3

# Largest number of frequency cells one transform call may cover (its memory: 16 bytes a
# cell, and as much again per thread), beyond which the caller must narrow the search.
bw_max_cells <- function() package_option("bandwidth_max_cells", 2^24)

# Largest power spectrum in cells (8 bytes each).
bw_max_power_cells <- function() package_option("bandwidth_max_power", 2^25)
