// The routine table of kavsmooth's engine and R_init_kavsmooth: registered for .Call only,
// with lookup of unregistered symbols turned off.
#include <R_ext/Rdynload.h>

#include "frame/entry.h"
#include "frame/host.h"
#include "grid/workers.h"
#include "scan/workers.h"

#define KAVSMOOTH_ROUTINE(worker) KAVRINO_ROUTINE_OF("kavsmooth", worker)

static const R_CallMethodDef routine_table[] = {
    KAVSMOOTH_ROUTINE(rcpp_scan_columns),
    KAVSMOOTH_ROUTINE(rcpp_bin_powers),
    KAVSMOOTH_ROUTINE(rcpp_direct_gaussian),
    {nullptr, nullptr, 0}};

extern "C" void R_init_kavsmooth(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  kavrino::frame::install_host_probes();
}
