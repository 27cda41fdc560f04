#' kavsmooth: kernel smoothing on regular grids, to a stated accuracy
#'
#' kavsmooth estimates densities and regression functions by kernel smoothing
#' on regular grids, in one to three dimensions and for many bandwidths in
#' one call, each within an error bound you set. The grid work (FFTs,
#' convolutions, interpolation) runs on the native routines of the kavrino
#' package; the per-point work runs in kavsmooth's own native engine.
#'
#' @section Start here:
#' * [smooth_density()] estimates the density of a vector, matrix or data
#'   frame, and [smooth_regression()] the local polynomial regression of `y`
#'   on `x`. Both return an object with [print()][print.kavrino_smooth()],
#'   [plot()][plot.kavrino_smooth()], [predict()][predict.kavrino_smooth()]
#'   and [as.data.frame()][as.data.frame.kavrino_smooth()] methods:
#'   ```
#'   fit <- smooth_density(faithful)
#'   plot(fit)
#'   ```
#' * [smooth_bandwidth()] chooses bandwidths from the data.
#' * `vignette("kavsmooth")` walks through densities in one to three
#'   dimensions, regression, the choice of bandwidths, accuracy, threads and
#'   memory.
#'
#' @section Threads and options:
#' Parallel loops, kavrino's and kavsmooth's alike, use [get_num_threads()]
#' threads; change the count with [set_num_threads()].
#' * `options(kavsmooth.max_bytes = )` caps the memory one smoothing call may
#'   plan for: a number of bytes, `Inf`, or a size such as `"4GB"` or
#'   `"512 MiB"`. By default three quarters of what the process may use (the
#'   smallest of the machine's memory, its cgroup limit and `ulimit -v`).
#' * `options(kavsmooth.progress = FALSE)` turns off the progress bars that
#'   long calls show in interactive sessions.
#'
#' Scripts written for earlier releases may set the same options under the
#' prefix `kavrino.`; they are still honoured.
#'
#' @useDynLib kavsmooth, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

#' @importFrom kavrino get_num_threads
#' @export
kavrino::get_num_threads

#' @importFrom kavrino set_num_threads
#' @export
kavrino::set_num_threads
