#' kavrino: native routines for kernel smoothing on regular grids
#'
#' kavrino is the native toolkit behind grid-based kernel smoothing: the
#' array kernels that take scattered data to grids, transform and convolve
#' them, and read values back off them, in parallel. The statistics (density
#' estimates, local polynomial regression, bandwidth selection) live in the
#' kavsmooth package, which builds on these routines.
#'
#' @section Routines:
#' * gridding: [scale_knots()], [nufft_binning()], [gaussian_kernel_grid()],
#'   [nufft_type1()];
#' * Fourier transforms and convolution: [fft_axis()], [fft_nd()],
#'   [fft2d_batch()], [broadcast_multiply()], [conv_nd_full()];
#' * interpolation: [interp_nd()], [interp_batch_nd()];
#' * reshaping: [aperm_nd()], [extract_subarray()].
#'
#' Arrays are column-major R vectors with a `dim` attribute; the routines
#' never modify their arguments, and bad input gives an R error with a clear
#' message.
#'
#' @section Threads:
#' Parallel loops use [get_num_threads()] threads; change the count with
#' [set_num_threads()]. [kavrino_info()] reports the build.
#'
#' @section Headers:
#' Packages that add native code of their own may reuse kavrino's parallel
#' loop helpers (thread teams, interrupts between blocks, allocation failures
#' carried out of parallel regions) with `LinkingTo: kavrino`; see
#' `system.file("include", package = "kavrino")`.
#'
#' @useDynLib kavrino, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
