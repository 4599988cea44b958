// Checking a module file without running it: for fuzzing and tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zk_loader {

// Every check of a load and the linking into scratch memory, under the
// loader's current settings; nothing of the module runs and nothing stays
// registered. 0 when the file would load, else the load's error.
int check_module_bytes(const uint8_t *data, size_t size);

} // namespace zk_loader
