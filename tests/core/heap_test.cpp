/*
 * Runs scripted sequences of boot_malloc and boot_free and checks the heap's globals after each
 * step. The allocator only moves a position forward and counts live blocks; the space is reused
 * once that count is back to zero. Each case places the heap inside boot_heap, and all positions
 * are given relative to its start.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "image_layout.h"

namespace {

constexpr int64_t NONE = -1; // the request gives null

struct heap_step {
    enum kind { ALLOC, FREE } op;
    int32_t size;  // requested bytes (ALLOC)
    int64_t at;    // expected block, as an offset from boot_heap_start (ALLOC)
    int32_t live;  // boot_heap_live afterwards
    uint64_t next; // boot_heap_next - boot_heap_start afterwards
};

heap_step alloc(int32_t size, int64_t at, int32_t live, uint64_t next) {
    return {heap_step::ALLOC, size, at, live, next};
}
// The size and expected block are unused for a release, so both are filled with 0.
heap_step release(int32_t live, uint64_t next) {
    return {heap_step::FREE, 0, 0, live, next};
}

struct heap_case {
    const char *name;
    uint64_t start_offset; // where boot_heap_start lies in boot_heap
    uint64_t capacity;     // boot_heap_end - boot_heap_start; 0 sets no bound
    std::vector<heap_step> steps;
};

class heap : public boot_env {};

// Blocks are aligned to 8 bytes, and a block must end below the heap's end. With 56 of 64 bytes
// used, a request for 8 would end at 64 and is refused; the position still advances to 64, but the
// live count does not.
TEST_F(heap, bump_allocation_and_release) {
    const heap_case cases[] = {
        {"blocks of 3 and 5 bytes lie 8 apart", 0, 64, {alloc(3, 0, 1, 3), alloc(5, 8, 2, 13)}},
        {"size 0 gives the rounded position and counts",
         0,
         64,
         {alloc(0, 0, 1, 0), alloc(0, 0, 2, 0), alloc(1, 0, 3, 1), alloc(0, 8, 4, 8)}},
        {"a block may end just below the end", 0, 64, {alloc(63, 0, 1, 63)}},
        {"a block ending at the end is refused",
         0,
         64,
         {alloc(56, 0, 1, 56), alloc(8, NONE, 1, 64), alloc(1, NONE, 1, 65)}},
        {"after a failure even 1 byte fails until all are back",
         0,
         64,
         {alloc(16, 0, 1, 16), alloc(16, 16, 2, 32), alloc(40, NONE, 2, 72), alloc(1, NONE, 2, 73),
          release(1, 73), alloc(1, NONE, 1, 81), release(0, 0), alloc(1, 0, 1, 1)}},
        {"releasing the last block starts again at the start",
         0,
         64,
         {alloc(20, 0, 1, 20), alloc(4, 24, 2, 28), release(1, 28), alloc(4, 32, 2, 36),
          release(1, 36), release(0, 0), alloc(4, 0, 1, 4)}},
        {"a negative size changes nothing",
         0,
         64,
         {alloc(8, 0, 1, 8), alloc(-1, NONE, 1, 8), alloc(INT32_MIN, NONE, 1, 8),
          alloc(1, 8, 2, 9)}},
        {"an end of 0 sets no bound", 0, 0, {alloc(0x20000, 0, 1, 0x20000)}},
        {"an unaligned start is rounded up", 3, 64, {alloc(1, 5, 1, 6), alloc(1, 13, 2, 14)}},
    };
    for (const heap_case &c : cases) {
        SCOPED_TRACE(c.name);
        uintptr_t start = reinterpret_cast<uintptr_t>(boot_heap) + c.start_offset;
        boot_heap_start = start;
        boot_heap_end = c.capacity ? start + c.capacity : 0;
        // Zero means that nothing was allocated yet; the first request has to take its position
        // from boot_heap_start.
        boot_heap_next = 0;
        boot_heap_live = 0;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const heap_step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.op == heap_step::ALLOC) {
                void *p = boot_malloc(s.size);
                if (s.at == NONE)
                    EXPECT_EQ(p, nullptr);
                else
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), start + uint64_t(s.at));
            } else {
                // Null will do for every release, as the expected results depend on the number of
                // releases and not on which block is returned.
                boot_free(nullptr);
            }
            EXPECT_EQ(boot_heap_live, s.live);
            // For a start offset of 3, the first block is rounded up to offset 8 of boot_heap,
            // which is 5 from the start; one byte then leaves the position at 6.
            EXPECT_EQ(boot_heap_next - start, s.next);
        }
    }
}

} // namespace
