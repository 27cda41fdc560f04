#pragma once
#include <R_ext/Rdynload.h>

namespace kavrino::frame {

// Registers the routine table for .Call only and turns off lookup of unregistered symbols.
void register_routines(DllInfo* dll);

}  // namespace kavrino::frame
