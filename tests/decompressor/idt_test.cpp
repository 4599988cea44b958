#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "boot_env.h"
#include "boot_idt.h"
#include "sev.h"

extern "C" {
uint64_t run_through_stub(void (*stub)(void), const uint64_t in[15], uint64_t out[15], uint64_t error_code,
                          int flags);
void record_rsp_handler(exception_frame *frame, uint64_t error_code);
extern uint64_t handler_rsp;
extern const uint8_t stub_resume_address[];
}

namespace {

uint64_t gate_handler(const idt_gate &g) {
    return g.offset_low | uint64_t(g.offset_middle) << 16 | uint64_t(g.offset_high) << 32;
}

class boot_idt_tables : public boot_env {
  protected:
    void SetUp() override {
        boot_env::SetUp();
        std::memset(boot_idt, 0, sizeof boot_idt);
        boot_idt_descriptor = {BOOT_IDT_LIMIT, 0};
    }

    // Every gate not listed is all zero.
    void expect_only(std::vector<std::pair<unsigned, uint64_t>> gates) {
        for (unsigned v = 0; v < BOOT_IDT_GATES; v++) {
            const idt_gate &g = boot_idt[v];
            bool listed = false;
            for (auto [vector, handler] : gates) {
                if (vector != v) continue;
                listed = true;
                EXPECT_EQ(gate_handler(g), handler) << "vector " << v;
                EXPECT_EQ(g.selector, 0x10) << "vector " << v;
                EXPECT_EQ(g.type_attributes, 0x8f) << "vector " << v;
                EXPECT_EQ(g.ist, 0);
                EXPECT_EQ(g.reserved, 0u);
            }
            if (!listed) {
                static const idt_gate zero{};
                EXPECT_EQ(std::memcmp(&g, &zero, sizeof g), 0) << "vector " << v;
            }
        }
    }

    void expect_loaded(uint16_t limit, uint64_t base) {
        const std::vector<uint8_t> &d = fake_cpu::last_idt_descriptor();
        ASSERT_EQ(d.size(), 10u);
        uint16_t l;
        uint64_t b;
        std::memcpy(&l, d.data(), 2);
        std::memcpy(&b, d.data() + 2, 8);
        EXPECT_EQ(l, limit);
        EXPECT_EQ(b, base);
    }
};

TEST_F(boot_idt_tables, gate_bytes_split_the_handler_address) {
    idt_set_gate(14, reinterpret_cast<void (*)(void)>(0x1122334455667788));
    const uint8_t expected[16] = {0x88, 0x77, 0x10, 0x00, 0x00, 0x8f, 0x66, 0x55,
                                  0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(&boot_idt[14], expected, 16), 0);
    expect_only({{14, 0x1122334455667788}});
}

TEST_F(boot_idt_tables, stage1_holds_only_the_vc_gate) {
    idt_install_stage1();
    expect_only({{29, uint64_t(vc_entry_stage1)}});
    expect_loaded(0x1ff, uint64_t(boot_idt));
}

TEST_F(boot_idt_tables, stage2_gates_by_sev_es_status) {
    struct row {
        uint64_t status;
        uint64_t vc_handler;
    };
    const row rows[] = {
        {0, 0},
        {SEV_STATUS_SEV, 0},
        {SEV_STATUS_SEV | SEV_STATUS_ES, uint64_t(vc_entry_stage2)},
        {SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP, uint64_t(vc_entry_stage2)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        std::memset(boot_idt, 0, sizeof boot_idt);
        idt_install_stage1(); // the moved copy still holds stage 1's gate 29
        sev_status = r.status;
        idt_install_stage2();
        expect_only({{2, uint64_t(nmi_entry)}, {14, uint64_t(pf_entry)}, {29, r.vc_handler}});
        expect_loaded(0x1ff, uint64_t(boot_idt));
    }
}

TEST_F(boot_idt_tables, teardown_loads_an_empty_table_after_the_ghcb_shutdown) {
    idt_install_stage2();
    idt_teardown();
    EXPECT_EQ(test_image::idt_teardown_calls(), 1u);
    expect_loaded(0, 0);
    EXPECT_EQ(boot_idt_descriptor.limit, 0);
    EXPECT_EQ(boot_idt_descriptor.base, 0u);
}

// The entry stubs, run for real: the frame they build, the handler's view of
// it, and the registers the interrupted code gets back.
class entry_stubs : public ::testing::Test {
  protected:
    uint64_t in[15], out[15];
    void SetUp() override {
        test_image::reset();
        for (int i = 0; i < 15; i++) in[i] = 0x0101010101010101ull * (i + 1) ^ 0xa5a5a5a5a5a5a5a5ull;
        std::memset(out, 0, sizeof out);
    }
};

TEST_F(entry_stubs, nmi_resumes_with_every_register_intact) {
    EXPECT_EQ(run_through_stub(nmi_entry, in, out, 0, 0), 0u);
    for (int i = 0; i < 15; i++) EXPECT_EQ(out[i], in[i]) << "register slot " << i;
}

exception_frame seen;
void copy_frame(exception_frame *frame, uint64_t error_code) {
    seen = *frame;
    seen.error_code = error_code == frame->error_code ? error_code : ~error_code;
}
void write_rax(exception_frame *frame, uint64_t) {
    frame->rax = 0x5eed;
}
void skip_two_bytes(exception_frame *frame, uint64_t) {
    frame->rip += 2;
}

TEST_F(entry_stubs, handler_sees_the_registers_error_code_and_interrupt_frame) {
    test_image::set_vc_handler(1, copy_frame);
    EXPECT_EQ(run_through_stub(vc_entry_stage1, in, out, 0x72, 1), 0u);
    const uint64_t *saved = reinterpret_cast<const uint64_t *>(&seen);
    for (int i = 0; i < 15; i++) EXPECT_EQ(saved[i], in[i]) << "frame slot " << i;
    EXPECT_EQ(seen.error_code, 0x72u);
    EXPECT_EQ(seen.rip, uint64_t(stub_resume_address));
    EXPECT_EQ(seen.cs & 3, 3u) << "returned to user privilege";
    for (int i = 0; i < 15; i++) EXPECT_EQ(out[i], in[i]) << "register slot " << i;
}

TEST_F(entry_stubs, handler_changes_take_effect) {
    struct row {
        const char *name;
        void (*handler)(exception_frame *, uint64_t);
        uint64_t rax;
    };
    // Resuming at "xor eax, eax": rip + 2 skips it, so rax survives.
    const row rows[] = {
        {"unchanged frame", nullptr, 0},
        {"rip + 2", skip_two_bytes, in[10]},
        {"rax written", write_rax, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_image::set_vc_handler(2, r.handler);
        EXPECT_EQ(run_through_stub(vc_entry_stage2, in, out, 0, 3), 0u);
        EXPECT_EQ(out[10], r.rax);
        for (int i = 0; i < 15; i++)
            if (i != 10) {
                EXPECT_EQ(out[i], in[i]) << "register slot " << i;
            }
    }
    // Without the skip, a written rax is what the code sees.
    test_image::set_vc_handler(2, write_rax);
    run_through_stub(vc_entry_stage2, in, out, 0, 1);
    EXPECT_EQ(out[10], 0x5eedu);
}

TEST_F(entry_stubs, handler_is_called_on_an_aligned_stack) {
    test_image::set_vc_handler(1, record_rsp_handler);
    handler_rsp = 1;
    run_through_stub(vc_entry_stage1, in, out, 0, 1);
    EXPECT_EQ((handler_rsp + 8) % 16, 0u) << "rsp at the call is a multiple of 16";
}

} // namespace
