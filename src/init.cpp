// R calls R_init_kavrino once when it loads the library.
#include "frame/register.h"

extern "C" void R_init_kavrino(DllInfo* dll) { kavrino::frame::register_routines(dll); }
