#include <cstring>

#include "fake_cpu.h"
#include "setup_test_env.h"

namespace {

struct stack_case {
    uint32_t sp;
    bool same_segment;
    uint8_t load_flags;
    uint16_t heap_end;
    uint32_t top;
};

TEST(setup_stack, top_for_each_loader_layout) {
    const stack_case cases[] = {
        {0xfff0, true, 0x81, 0xfe00, 0xfff0}, // QEMU, isolinux
        {0x9000, true, 0x81, 0x8e00, 0x9000}, // a loader in the 0x9000 segment
        {0x9002, true, 0x81, 0x8e00, 0x9000}, // rounded down to a dword
        {0x0000, true, 0x81, 0xfe00, 0xfffc}, // the top of the segment
        {0x0002, true, 0x01, 0x0000, 0xfffc},
        {0x7c00, false, 0x81, 0x8e00, 0x9200}, // behind the loader's heap end
        {0x7c00, false, 0x81, 0xfe00, 0xfffc}, // past 64 KiB
        {0x7c00, false, 0x81, 0xfc00, 0xfffc}, // exactly 0x10000
        {0x7c00, false, 0x81, 0xfbfe, 0xfffc}, // 0xfffe rounds to 0xfffc
        {0x7c00, false, 0x01, 0x8e00, (sim::HEAP_START + 0x400) & ~3u}, // behind the data
    };
    for (const stack_case &c : cases) {
        sim::reset();
        sim::header().load_flags = c.load_flags;
        sim::header().setup_heap_end = c.heap_end;
        EXPECT_EQ(setup_stack_top(c.sp, c.same_segment), c.top)
            << "sp " << std::hex << c.sp << " same " << c.same_segment << " flags " << +c.load_flags
            << " heap_end " << c.heap_end;
    }
}

struct heap_case {
    uint8_t load_flags;
    uint16_t heap_end_field;
    uint32_t sp;
    uint32_t heap_end;
    bool warned;
};

TEST(setup_heap, end_from_the_header_and_the_stack) {
    const heap_case cases[] = {
        {0x81, 0xfe00, 0xfff0, 0xfbf0, false}, // 0xfe00 + 0x200 is 0x10000, not 0
        {0x81, 0x8e00, 0x9000, 0x8c00, false}, // the stack's 1 KiB is spared
        {0x81, 0x7000, 0xfff0, 0x7200, false},
        {0x81, 0x0100, 0x9000, sim::HEAP_START, false}, // below the heap start: empty
        {0x81, 0xfe00, 0x0300, sim::HEAP_START, false}, // a stack below the data
        {0x01, 0xfe00, 0xfff0, sim::HEAP_START, true},
    };
    for (const heap_case &c : cases) {
        sim::reset();
        sim::the().sp = c.sp;
        sim::header().load_flags = c.load_flags;
        sim::header().setup_heap_end = c.heap_end_field;
        sim::stopped s = sim::run(setup_main);
        EXPECT_EQ(s.why, "jump");
        EXPECT_EQ(heap_end, c.heap_end) << std::hex << c.heap_end_field << " sp " << c.sp;
        bool warned = sim::the().screen_text.find(
                          "WARNING: Ancient bootloader, some functionality may be limited!\r\n") !=
                      std::string::npos;
        EXPECT_EQ(warned, c.warned);
    }
}

struct old_cmdline_case {
    uint32_t cmdline;
    uint16_t magic;
    uint16_t offset;
    uint32_t address;
};

TEST(setup_old_protocol, command_line_segment) {
    const old_cmdline_case cases[] = {
        {0, 0xa33f, 0x7000, 0x17000}, // in the setup segment
        {0, 0xa33f, 0x8000, 0x98000}, // at setup_copy_size: segment 0x9000
        {0, 0xa33f, 0xf000, 0x9f000},       {0, 0xa33e, 0x7000, 0}, // no magic
        {0x20000, 0xa33f, 0x7000, 0x20000},                         // a new-style address wins
    };
    for (const old_cmdline_case &c : cases) {
        sim::reset();
        uint16_t words[2] = {c.magic, c.offset};
        std::memcpy(setup_at(0x20), words, 4);
        sim::header().cmdline_address_low = c.cmdline;
        sim::run(setup_main);
        EXPECT_EQ(setup_block().header.cmdline_address_low, c.address) << std::hex << c.offset;
    }
}

class setup_main_run : public setup_env {};

TEST_F(setup_main_run, steps_in_order_and_exit) {
    m.e820 = {{0, 0x9fc00, 1}, {0x100000, 0x1ff00000, 1}};
    command_line("debug edd=on");
    sim::stopped s = sim::run(setup_main);
    ASSERT_EQ(s.why, "jump");
    EXPECT_EQ(s.entry, 0x100000u);
    EXPECT_EQ(s.block, (uint32_t(sim::SETUP_SEGMENT) << 4) + sim::DATA_OFFSET);
    EXPECT_FALSE(m.interrupts);

    // The first call of each step, in the order of the steps.
    auto first = [this](uint8_t n, uint16_t ax, uint16_t mask = 0xffff) -> long {
        for (size_t i = 0; i < m.log.size(); i++)
            if (m.log[i].n == n && (m.log[i].ax & mask) == ax) return long(i);
        return -1;
    };
    long ec00 = first(0x15, 0xec00), e820 = first(0x15, 0xe820), e801 = first(0x15, 0xe801),
         ext = first(0x15, 0x8800, 0xff00), kbd = first(0x16, 0x0200, 0xff00),
         rate = first(0x16, 0x0305), e980 = first(0x15, 0xe980), edd = first(0x13, 0x4100, 0xff00),
         video = first(0x10, 0x1200);
    for (long at : {ec00, e820, e801, ext, kbd, rate, e980, edd, video})
        EXPECT_GE(at, 0);
    EXPECT_LT(ec00, e820);
    EXPECT_LT(e820, e801);
    EXPECT_LT(e801, ext);
    EXPECT_LT(ext, kbd);
    EXPECT_LT(kbd, rate);
    EXPECT_LT(rate, e980);
    EXPECT_LT(e980, edd);
    EXPECT_LT(edd, video);
    EXPECT_EQ(m.log[size_t(ec00)].ebx, 2u);
    EXPECT_EQ(m.log[size_t(e980)].edx, 0x47534943u);

    // The copied header, the BIOS fields and the switch itself.
    EXPECT_EQ(std::memcmp(block().header.header_magic, "HdrS", 4), 0);
    EXPECT_EQ(block().keyboard_status, 0x20);
    EXPECT_EQ(block().memory_map_count, 2);
    EXPECT_NE(m.screen_text.find("early console in setup code\r\n"), std::string::npos);
    ASSERT_GE(fake_cpu::last_gdt_descriptor().size(), 6u);
    EXPECT_EQ(fake_cpu::last_gdt_descriptor()[0], 0x27);
    EXPECT_EQ(fake_cpu::last_gdt_descriptor()[1], 0);
    std::vector<uint8_t> idt = fake_cpu::last_idt_descriptor();
    ASSERT_GE(idt.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(idt.begin(), idt.begin() + 6), std::vector<uint8_t>(6, 0));
    std::vector<fake_cpu::port_access> want = {
        {true, 8, 0x70, 0x80},
        {true, 8, 0x80, 0},
        {true, 8, 0x80, 0}, // the A20 test, which finds
                            // the line on
        {true, 8, 0xf0, 0},
        {true, 8, 0x80, 0},
        {true, 8, 0xf1, 0},
        {true, 8, 0x80, 0},
        {true, 8, 0xa1, 0xff},
        {true, 8, 0x80, 0},
        {true, 8, 0x21, 0xfb},
        {true, 8, 0x80, 0},
    };
    std::vector<fake_cpu::port_access> seen;
    for (const auto &a : fake_cpu::port_log())
        if (a.write && (a.port == 0x70 || a.port == 0x80 || a.port == 0xf0 || a.port == 0xf1 ||
                        a.port == 0xa1 || a.port == 0x21))
            seen.push_back(a);
    ASSERT_GE(seen.size(), want.size());
    std::vector<fake_cpu::port_access> tail(seen.end() - long(want.size()), seen.end());
    EXPECT_EQ(tail, want);
}

TEST_F(setup_main_run, realmode_hook_replaces_only_the_interrupt_masking) {
    sim::header().realmode_hook = 0x90000040;
    sim::stopped s = sim::run(setup_main);
    EXPECT_EQ(s.why, "jump");
    EXPECT_EQ(m.hook_calls, 1u);
    for (const auto &a : fake_cpu::port_log())
        EXPECT_FALSE(a.write && a.port == 0x70) << "NMI masked despite the hook";
    EXPECT_FALSE(m.interrupts) << "interrupts stay off for the switch";
}

TEST_F(setup_main_run, unsuitable_processor_halts_with_the_reason) {
    fake_cpu::set_cpuid(0x80000001, {0, 0, 0, 0});
    sim::stopped s = sim::run(setup_main);
    EXPECT_EQ(s.why, "halt");
    EXPECT_NE(m.screen_text.find("This kernel requires an x86-64 CPU, but only detected an i686 "
                                 "CPU.\r\nUnable to boot - please use a kernel appropriate for "
                                 "your CPU.\r\n"),
              std::string::npos)
        << m.screen_text;
}

TEST_F(setup_main_run, debug_message_without_a_reachable_command_line) {
    for (uint32_t address : {0u, 0x100000u}) {
        sim::reset();
        sim::header().cmdline_address_low = address;
        sim::run(setup_main);
        EXPECT_NE(sim::the().screen_text.find("early console in setup code"), std::string::npos)
            << std::hex << address;
    }
}

} // namespace
