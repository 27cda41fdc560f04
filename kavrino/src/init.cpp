// The routine table and R_init_kavrino, which R calls once when it loads the library: the
// table is registered for .Call only, and lookup of unregistered symbols is turned off.
// Adding a routine is one row here (and its worker's declaration in the subsystem's workers.h).
#include <R_ext/Rdynload.h>

#include "fft/workers.h"
#include "frame/entry.h"
#include "frame/host.h"
#include "frame/workers.h"
#include "gridding/workers.h"
#include "interp/workers.h"
#include "reshape/workers.h"

static const R_CallMethodDef routine_table[] = {
    KAVRINO_ROUTINE(rcpp_fft_axis),
    KAVRINO_ROUTINE(rcpp_fft_nd),
    KAVRINO_ROUTINE(rcpp_fft_nd_real),
    KAVRINO_ROUTINE(rcpp_interp_nd),
    KAVRINO_ROUTINE(rcpp_interp_nd_complex),
    KAVRINO_ROUTINE(rcpp_aperm),
    KAVRINO_ROUTINE(rcpp_aperm_complex),
    KAVRINO_ROUTINE(rcpp_get_num_threads),
    KAVRINO_ROUTINE(rcpp_set_num_threads),
    KAVRINO_ROUTINE(rcpp_interp_batch_nd),
    KAVRINO_ROUTINE(rcpp_fft3d_batch),
    KAVRINO_ROUTINE(rcpp_fft2d_batch),
    KAVRINO_ROUTINE(rcpp_broadcast_multiply),
    KAVRINO_ROUTINE(rcpp_broadcast_multiply_nd),
    KAVRINO_ROUTINE(rcpp_extract_subarray),
    KAVRINO_ROUTINE(rcpp_conv_nd_full),
    KAVRINO_ROUTINE(rcpp_gaussian_kernel_grid),
    KAVRINO_ROUTINE(rcpp_nufft_type1),
    KAVRINO_ROUTINE(rcpp_nufft_type1_complex),
    KAVRINO_ROUTINE(rcpp_scale_knots),
    KAVRINO_ROUTINE(rcpp_nufft_binning),
    KAVRINO_ROUTINE(rcpp_nufft_binning_complex),
    KAVRINO_ROUTINE(rcpp_info),
    {nullptr, nullptr, 0}};

extern "C" void R_init_kavrino(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  kavrino::frame::install_host_probes();
}
