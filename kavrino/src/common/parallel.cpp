// The parallel-loop helpers' state and out-of-line parts (see common/parallel.inl).
#include "common/parallel.inl"
