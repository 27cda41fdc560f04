# How exactly the selectors compute their criteria, and how much memory they may spend on it.
# DESIGN-bandwidth.md ("Accuracy") derives these values from one another.

# Accuracy of the criteria. The selectors need a bandwidth to about 1e-4 relative. The errors
# below are a fixed perturbation of the power spectrum, so they change a criterion smoothly
# with the bandwidth and move its minimiser or root by their relative size times a modest
# factor: 1e-6 relative is ample (against a transform accurate to 1e-10, the selected
# bandwidths move by at most 2e-6 relative on 1e5 to 1e6 points in 1 to 3 D).
#
# Accuracy setting of the transform: with it each coefficient came out within 1.2e-7 of
# sum |w| per axis (measured against direct sums; the weight the transform's Gaussian drops
# puts it below 4.3e-7), so the power |S|^2 (sum w = 1) is off by at most 2 d times that.
bw_transform_msp <- 7L

bw_transform_error <- exp(-pi * bw_transform_msp / 1.5)

# Kernel decay margin in standard deviations, matched to the transform: exp(-5.5^2 / 2) is
# 2.7e-7, the weight of the periodic images and of the frequencies cut off.
bw_decay_sd <- 5.5

# Points on one axis beyond which they are merged onto a fine grid before the transform.
bw_prebin_points <- 50000L

bw_loo_spacing <- c(24, 8, 5)

# Largest number of frequency cells one transform call may cover (its memory: 16 bytes a
# cell, and as much again per thread), beyond which the caller must narrow the search.
bw_max_cells <- function() package_option("bandwidth_max_cells", 2^24)

# Largest power spectrum in cells (8 bytes each).
bw_max_power_cells <- function() package_option("bandwidth_max_power", 2^25)
