// The host probes that tell the parallel-loop helpers about forks and interrupts.
#include "frame/host.inl"
