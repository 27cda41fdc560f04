// The host probes through which the engine's loops notice forks and user interrupts.
#include "frame/host.inl"
