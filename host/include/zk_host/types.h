// Basic types, error numbers and helpers shared by every host header.
//
// These headers are what a module sees of its host. They compile both
// freestanding (module files) and hosted (the host library, unit tests),
// with one layout in both.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
// Same underlying types as the C library's, so both may be seen together.
typedef long ssize_t;
typedef long loff_t;
typedef unsigned long dev_t;
typedef unsigned int gfp_t;

#define ZK_API extern "C" __attribute__((visibility("default")))
// Marks per-processor pointers (documentation only).
#define __percpu

// Error numbers returned negated by host services and modules.
#define EPERM 1
#define ENOENT 2
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define ENOEXEC 8
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define EFBIG 27
#define ENOSPC 28
#define ERANGE 34
#define ENOSYS 38
#define EBADMSG 74
#define EOPNOTSUPP 95
#define EADDRNOTAVAIL 99
#define ENOKEY 126
#define EKEYREJECTED 129

#define MAX_ERRNO 4095

template <typename T = void> inline T *ERR_PTR(long error) {
    return reinterpret_cast<T *>(static_cast<intptr_t>(error));
}
inline long PTR_ERR(const void *p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }
inline bool IS_ERR(const void *p) {
    return reinterpret_cast<uintptr_t>(p) >= static_cast<uintptr_t>(-MAX_ERRNO);
}
inline bool IS_ERR_OR_NULL(const void *p) { return !p || IS_ERR(p); }

#define container_of(ptr, type, member)                                                          \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

template <typename T> constexpr T zk_min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T zk_max(T a, T b) { return a > b ? a : b; }

// Bit operations on an unsigned long word, atomic like the host's own.
inline void set_bit(unsigned nr, volatile unsigned long *addr) {
    __atomic_fetch_or(addr + nr / 64, 1UL << (nr % 64), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned nr, volatile unsigned long *addr) {
    __atomic_fetch_and(addr + nr / 64, ~(1UL << (nr % 64)), __ATOMIC_SEQ_CST);
}
inline bool test_bit(unsigned nr, const volatile unsigned long *addr) {
    return (__atomic_load_n(addr + nr / 64, __ATOMIC_SEQ_CST) >> (nr % 64)) & 1;
}
inline bool test_and_set_bit(unsigned nr, volatile unsigned long *addr) {
    unsigned long m = 1UL << (nr % 64);
    return __atomic_fetch_or(addr + nr / 64, m, __ATOMIC_SEQ_CST) & m;
}
inline bool test_and_clear_bit(unsigned nr, volatile unsigned long *addr) {
    unsigned long m = 1UL << (nr % 64);
    return __atomic_fetch_and(addr + nr / 64, ~m, __ATOMIC_SEQ_CST) & m;
}
