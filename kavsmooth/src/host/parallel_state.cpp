// kavsmooth's own copy of the parallel-loop state (thread teams, stop flag, fork detection),
// built from kavrino's shared implementation.
#include "common/parallel.inl"
