// What the library asks R about the process it runs in: whether it is a forked child, and
// whether the user wants the running call to stop. R's thread only.
#pragma once

namespace kavrino::frame {

// Hands the probes to the parallel-loop helpers; called once when the library is loaded.
void install_host_probes();

// Raises, on R's thread and after every C++ frame of the call has unwound, what stopped the
// call: the error R reported while it was polled (a time limit set by setTimeLimit) or R's
// interrupt. Does not return.
[[noreturn]] void raise_stop();

}  // namespace kavrino::frame
