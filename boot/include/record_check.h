// Checks a field of a fixed-layout record against the offset its format gives.
#pragma once

#include <stddef.h>

#define ZK_CHECK_OFFSET(type, field, off)                                                          \
    static_assert(offsetof(type, field) == (off), #type "." #field)
