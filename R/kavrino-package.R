#' kavrino: kernel smoothing on regular grids
#'
#' kavrino estimates densities and regression functions by kernel smoothing
#' on regular grids, in one to three dimensions and for many bandwidths in
#' one call. The heavy work (gridding the data, FFTs, convolutions) runs in
#' native code, in parallel.
#'
#' @section Start here:
#' * [smooth_density()] estimates the density of a vector, matrix or data
#'   frame, and [smooth_regression()] the Nadaraya-Watson regression of `y`
#'   on `x`. Both return an object with [print()][print.kavrino_smooth()],
#'   [plot()][plot.kavrino_smooth()], [predict()][predict.kavrino_smooth()]
#'   and [as.data.frame()][as.data.frame.kavrino_smooth()] methods:
#'   ```
#'   fit <- smooth_density(faithful)
#'   plot(fit)
#'   ```
#' * `vignette("kavrino")` walks through densities in one to three
#'   dimensions, regression, the choice of bandwidths, accuracy, threads and
#'   memory.
#'
#' @section Native routines:
#' The routines behind the smoothers are exported for building other
#' grid-based methods:
#' * gridding: [scale_knots()], [nufft_binning()], [gaussian_kernel_grid()],
#'   [nufft_type1()];
#' * Fourier transforms and convolution: [fft_axis()], [fft_nd()],
#'   [fft2d_batch()], [broadcast_multiply()], [conv_nd_full()];
#' * interpolation: [interp_nd()], [interp_batch_nd()];
#' * reshaping: [aperm_nd()], [extract_subarray()].
#'
#' @section Threads and options:
#' Parallel loops use [get_num_threads()] threads; change the count with
#' [set_num_threads()]. [kavrino_info()] reports the build.
#' * `options(kavrino.max_bytes = )` caps the memory one smoothing call may
#'   plan for: a number of bytes, `Inf`, or a size such as `"4GB"` or
#'   `"512 MiB"`. By default three quarters of what the process may use (the
#'   smallest of the machine's memory, its cgroup limit and `ulimit -v`).
#' * `options(kavrino.progress = FALSE)` turns off the progress bars that long
#'   calls show in interactive sessions.
#'
#' @useDynLib kavrino, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
