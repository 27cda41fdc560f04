# The exported wrappers refuse values that the routines would convert silently (NA as TRUE,
# 1.9 as 1, 1e10 as NA) or turn into zeros or NaN, with a message naming the argument.

test_that("every wrapper refuses bad flags, counts, axes, extents and knots by name", {
  x <- matrix(1:6 + 0i, 2, 3)
  batch <- array(0i, c(2, 2, 3))
  knot <- matrix(c(0.1, 0.5, 1, 2, 3, 4), 3, 2)
  y <- matrix(1, 3, 1)
  k <- complex(4)
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  whole <- "must be a single whole number from"
  expect_error_table(
    # threads
    error_case(set_num_threads(1e10),
               "n must be a single whole number from 1 to 2147483647, not 1e+10"),
    error_case(set_num_threads(NA), "n must be a single whole number from 1 to 2147483647, not NA"),
    error_case(set_num_threads("a"),
               "n must be a single whole number from 1 to 2147483647, not \"a\""),
    error_case(set_num_threads(0), "n must be a single whole number from 1 to 2147483647, not 0"),
    error_case(set_num_threads(2.5), "not 2.5"),
    error_case(set_num_threads(c(1, 2)), "not a double vector of length 2"),
    error_case(set_num_threads(NULL), "not NULL"),
    # flags
    error_case(fft_axis(x, 0, inverse = NA), "inverse must be TRUE or FALSE, not NA"),
    error_case(fft_nd(x, inverse = NA), "inverse must be TRUE or FALSE, not NA"),
    error_case(fft_nd_real(Re(x), inverse = 1), "inverse must be TRUE or FALSE, not 1"),
    error_case(fft2d_batch(batch, inverse = "TRUE"),
               "inverse must be TRUE or FALSE, not \"TRUE\""),
    error_case(fft3d_batch(array(0i, c(2, 2, 2, 1)), inverse = c(TRUE, FALSE)),
               "inverse must be TRUE or FALSE, not a logical vector of length 2"),
    error_case(conv_nd_full(k, k, 4L, real_only = NA), "real_only must be TRUE or FALSE, not NA"),
    # axes
    error_case(fft_axis(x, 1.9),
               "axis must be a single whole number from 0 to 1 (axes count from 0), not 1.9"),
    error_case(fft_axis(x, 2), "axis must be a single whole number from 0 to 1"),
    error_case(fft_axis(x, -1), "not -1"),
    error_case(fft_axis(x, NA), "not NA"),
    error_case(fft_axis(x, "0"), "not \"0\""),
    error_case(fft_axis(complex(0), 0, dims = integer(0)),
               "axis must be a single whole number but the array has no axes, not 0"),
    # extents and counts
    error_case(fft_axis(x, 0, dims = c(2.5, 3)), "dims must hold whole numbers: dims[1] = 2.5"),
    error_case(fft_axis(x, 0, dims = c(2, 3e10)), "dims[2] = 3e+10 is too large: at most 2147483647"),
    error_case(fft_axis(x, 0, dims = c(2, NA)), "dims[2] is NA"),
    error_case(fft_nd(x, dims = c(-2, -3)), "dims[1] = -2 is negative; extents must be non-negative"),
    error_case(fft_nd(x, dims = "6"), "dims must be a vector of whole numbers, not \"6\""),
    error_case(fft_nd_real(1:6, dims = c(2, 3.5)), "dims must hold whole numbers: dims[2] = 3.5"),
    error_case(fft2d_batch(batch, nrow = 2.5), paste("nrow", whole, "0 to 2147483647, not 2.5")),
    error_case(fft2d_batch(batch, ncol = NA), paste("ncol", whole, "0 to 2147483647, not NA")),
    error_case(fft2d_batch(batch, n_batch = -1), "n_batch must be"),
    error_case(fft3d_batch(array(0i, c(2, 2, 2, 1)), ndepth = 1e10), "ndepth must be"),
    error_case(broadcast_multiply(k, k, n_grid = 4.5), "n_grid must be"),
    error_case(broadcast_multiply(k, k, n_kdf = NA), "n_kdf must be"),
    error_case(broadcast_multiply(k, k, n_yft = -1), "n_yft must be"),
    error_case(broadcast_multiply_nd(k, k, grid_dims = c(2, 2.5)),
               "grid_dims must hold whole numbers: grid_dims[2] = 2.5"),
    error_case(broadcast_multiply_nd(k, k, grid_dims = c(2, NA)), "grid_dims[2] is NA"),
    error_case(conv_nd_full(k, k, 4.5), "dims must hold whole numbers: dims[1] = 4.5"),
    error_case(conv_nd_full(k, k, 4, crop = matrix(c(1.5, 3))),
               "crop must hold whole numbers: crop[1, 1] = 1.5"),
    error_case(conv_nd_full(k, k, 4, n_kdf = NA), "n_kdf must be"),
    error_case(interp_batch_nd(list(c(0, 1)), c(0, 10), 0.5, dims = c(2.5, 1)),
               "dims must hold whole numbers: dims[1] = 2.5"),
    error_case(interp_batch_nd(list(c(0, 1)), c(0, 10), 0.5, dims = c(2, NA)), "dims[2] is NA"),
    error_case(aperm_nd(1:6, c(2.5, 1), dims = c(2, 3)), "perm must hold whole numbers: perm[1] = 2.5"),
    error_case(aperm_nd_complex(1:6 + 0i, c(2, 1), dims = c(2, 3.5)),
               "dims must hold whole numbers: dims[2] = 3.5"),
    error_case(extract_subarray(as.double(1:6), c(1.5, 1), c(2, 3), dims = c(2, 3)),
               "starts must hold whole numbers: starts[1] = 1.5"),
    error_case(extract_subarray(as.double(1:6), c(1, 1), c(2, 3e10), dims = c(2, 3)),
               "ends[2] = 3e+10 is too large"),
    # gridding
    error_case(nufft_binning(knot, y, c(8.5, 8)), "Mr must hold whole numbers: Mr[1] = 8.5"),
    error_case(nufft_binning_complex(knot, y + 0i, c(8, 3e10)), "Mr[2] = 3e+10 is too large"),
    error_case(nufft_binning(rbind(knot, c(1, Inf)), rbind(y, 1), c(8, 8)),
               "knot must be finite: knot[4, 2] is not"),
    error_case(nufft_type1(knot, y, c(8, 8), 0),
               "Msp must be a single whole number from 1 to 2147483647, not 0"),
    error_case(nufft_type1(knot, y, c(8, 8), -1), "Msp must be a single whole number from 1"),
    error_case(nufft_type1(knot, y, c(8, 8), NA), "not NA"),
    error_case(nufft_type1(knot, y, c(8, 8), 6.5), "not 6.5"),
    error_case(nufft_type1_complex(knot, y + 0i, c(8, 8), 1e10), "not 1e+10"),
    error_case(nufft_type1(knot, y, c(8, 8.7), 6), "L must hold whole numbers: L[2] = 8.7"),
    error_case(nufft_type1(rbind(knot, c(NaN, 1)), rbind(y, 1), c(8, 8), 6),
               "knot must be finite: knot[4, 1] is not"),
    error_case(nufft_type1_complex(rbind(knot, c(1, -Inf)), rbind(y, 1) + 0i, c(8, 8), 6),
               "knot must be finite: knot[4, 2] is not"))
  expect_identical(get_num_threads(), old)  # refused counts leave the setting alone
})

test_that("whole numbers given as doubles and the documented edge values still pass", {
  old <- get_num_threads()
  on.exit(set_num_threads(old))
  set_num_threads(2)
  expect_identical(get_num_threads(), 2L)
  x <- matrix(1:6 + 0i, 2, 3)
  expect_identical(fft_axis(x, 1), fft_axis(x, 1L))
  expect_identical(fft_nd(x, dims = c(2, 3)), fft_nd(x))
  knot <- matrix(c(0.1, 0.5, 1), 3, 1)
  y <- matrix(1, 3, 1)
  expect_identical(nufft_type1(knot, y, 8, 6), nufft_type1(knot, y, 8L, 6L))
  expect_identical(nufft_binning(knot, y, 8), nufft_binning(knot, y, 8L))
  # huge finite coordinates whose sum overflows are still finite
  expect_false(anyNA(nufft_type1(matrix(c(1e308, 1e308, 1)), y, 8, 6)))
  # Knot scaling keeps its documented NaN propagation: a NaN after the first row stays in its
  # own entry.
  scaled <- scale_knots(rbind(knot, NaN), 4, 1)
  expect_identical(is.nan(scaled[, 1]), c(FALSE, FALSE, FALSE, TRUE))
  # Empty grids infer no spectra rather than dividing by zero.
  expect_identical(dim(broadcast_multiply_nd(complex(0), complex(0), c(2, 0))), c(0L, 0L, 0L))
})
