#' kavrino: fast kernel smoothing computations on regular grids
#'
#' Native routines for kernel smoothing on regular grids: gridding of scattered
#' points (binning, Gaussian type-1 non-uniform FFT), FFTs, spectral
#' convolution, multilinear interpolation and array reshaping. Loops run in
#' parallel with OpenMP; see [set_num_threads()].
#'
#' @keywords internal
#' @useDynLib kavrino, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
