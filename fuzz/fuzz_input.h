// Values taken one after another from a fuzz input; past its end they read
// as zero, so a short input still drives every step.
#pragma once

#include <algorithm>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

struct fuzz_input {
    const uint8_t *p;
    size_t left;
    template <typename T> T get() {
        T v{};
        size_t n = std::min(sizeof v, left);
        memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};
