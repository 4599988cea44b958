#include "kaslr.h"

// Randomised placement is not built yet: the kernel runs where the head code
// would unpack it, at its link address.
extern "C" void choose_kernel_location(uint64_t, uint64_t, uint64_t *, uint64_t, uint64_t *) {}
