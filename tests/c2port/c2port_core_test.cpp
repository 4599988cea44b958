// The C2 port core linked into the test: registration, the class device and
// its attribute files, end to end against the simulated C2 target.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "c2_test_board.h"
#include "zk_host/control.h"
#include "zk_host/module.h"

namespace {

using zk_sim::c2_target;
using kind = c2_target::kind;
using frame = c2_target::frame;

// Keeps just the bytes the core wrote to the data register, dropping address writes and status
// reads, so a test can check a command sequence alone.
std::vector<uint8_t> data_writes(const std::vector<frame> &frames) {
    std::vector<uint8_t> out;
    for (const frame &f : frames)
        if (f.what == kind::data_write) out.push_back(f.value);
    return out;
}

// Boards sit behind unique_ptr because a registered device points into its board's ops table: when
// the vector grows, the pointers move and the boards do not. References returned by board() stay
// valid for the same reason.
struct c2port_core : ::testing::Test {
    long kmalloc_base = 0;
    std::vector<std::unique_ptr<c2_test_board>> boards;

    void SetUp() override {
        zk_host_reset();
        // The baseline is taken before the module loads, so TearDown also catches memory the
        // module itself keeps after its cleanup.
        kmalloc_base = zk_kmalloc_live();
        ASSERT_EQ(init_module(), 0);
    }
    void TearDown() override {
        // Ports go before the module and before their boards, since a device still refers to its
        // board's ops table. A test that unregisters a port itself must set port to nullptr, or
        // the port would be unregistered a second time here.
        for (auto &b : boards)
            if (b->port) c2port_device_unregister(b->port);
        for (auto &b : boards)
            EXPECT_EQ(b->target.errors(), std::vector<std::string>{});
        cleanup_module();
        EXPECT_EQ(zk_class_find("c2port"), nullptr);
        EXPECT_EQ(zk_kmalloc_live(), kmalloc_base);
    }

    c2_test_board &board(c2_target::config cfg = {}, u16 block_size = 512, u16 blocks = 16) {
        // The simulated flash gets the size the ops table declares, 512 x 16 = 8192 bytes by
        // default, so a flash_size given in cfg is overwritten.
        cfg.flash_size = static_cast<uint32_t>(block_size) * blocks;
        boards.push_back(std::make_unique<c2_test_board>(cfg, block_size, blocks));
        return *boards.back();
    }
    c2port_device *add(c2_test_board &b, const char *name = "test") {
        b.port = c2port_device_register(const_cast<char *>(name), &b.ops);
        if (IS_ERR(b.port)) {
            // The error pointer goes back to the caller while port becomes null, so TearDown does
            // not try to unregister it.
            c2port_device *err = b.port;
            b.port = nullptr;
            return err;
        }
        return b.port;
    }
    // A registered board with the lines handed over and flash programming on.
    c2_test_board &ready(c2_target::config cfg = {}, u16 block_size = 512, u16 blocks = 16) {
        c2_test_board &b = board(cfg, block_size, blocks);
        EXPECT_FALSE(IS_ERR(add(b)));
        EXPECT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
        EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "1"), 1);
        // Drops the events and frames of the setup, so a test starts from an empty trace.
        b.clear();
        return b;
    }
    std::string read(c2_test_board &b, const char *attr, ssize_t *result = nullptr) {
        std::string text;
        ssize_t r = zk_attr_read(b.port->dev, attr, &text);
        if (result) *result = r;
        return text;
    }
    ssize_t flash_read(c2_test_board &b, std::vector<char> *buf, loff_t off, size_t count) {
        buf->assign(count, 0);
        return zk_bin_attr_read(b.port->dev, "flash_data", buf->data(), off, count);
    }
    ssize_t flash_write(c2_test_board &b, const std::vector<uint8_t> &data, loff_t off) {
        return zk_bin_attr_write(b.port->dev, "flash_data",
                                 reinterpret_cast<const char *>(data.data()), off, data.size());
    }
};

// ---- module and registration ----

TEST_F(c2port_core, load_prints_the_banner_and_creates_the_class) {
    EXPECT_TRUE(zk_log_contains("Silicon Labs C2 port support v. 0.51.0"));
    ASSERT_NE(zk_class_find("c2port"), nullptr);
    c2_test_board &b = board();
    ASSERT_FALSE(IS_ERR(add(b)));
    EXPECT_EQ(zk_device_find("c2port", "c2port0"), b.port->dev);
    EXPECT_EQ(zk_device_attrs(b.port->dev),
              (std::vector<std::string>{"name", "flash_blocks_num", "flash_block_size",
                                        "flash_size", "access", "reset", "dev_id", "rev_id",
                                        "flash_access", "flash_erase", "flash_data"}));
    std::string text;
    // reset can only be written and dev_id can only be read; the opposite direction gives -EACCES.
    EXPECT_EQ(zk_attr_read(b.port->dev, "reset", &text), -EACCES);
    EXPECT_EQ(zk_attr_write(b.port->dev, "dev_id", "1"), -EACCES);
}

TEST_F(c2port_core, class_creation_failure_fails_the_load) {
    // SetUp has already loaded the module, so it is unloaded for a fresh attempt. The successful
    // load at the end gives TearDown a module to clean up.
    cleanup_module();
    zk_log_clear();
    zk_fault_inject("class_create", 1);
    EXPECT_LT(init_module(), 0);
    EXPECT_TRUE(zk_log_contains("c2port: failed to allocate class"));
    EXPECT_EQ(zk_class_find("c2port"), nullptr);
    ASSERT_EQ(init_module(), 0);
}

TEST_F(c2port_core, incomplete_tables_are_refused) {
    // Rounds 0 to 4 take one callback away, and round 5 passes no table at all.
    for (int missing = 0; missing < 6; missing++) {
        SCOPED_TRACE(missing);
        c2_test_board &b = board();
        // Callbacks could not find their board from this copy. That does not matter here, because
        // the table must be refused before a callback runs, which the empty event list checks.
        c2port_ops ops = b.ops;
        if (missing == 0) ops.access = nullptr;
        if (missing == 1) ops.c2d_dir = nullptr;
        if (missing == 2) ops.c2d_get = nullptr;
        if (missing == 3) ops.c2d_set = nullptr;
        if (missing == 4) ops.c2ck_set = nullptr;
        c2port_device *r =
            c2port_device_register(const_cast<char *>("x"), missing == 5 ? nullptr : &ops);
        EXPECT_EQ(PTR_ERR(r), -EINVAL);
        EXPECT_EQ(zk_device_find("c2port", "c2port0"), nullptr);
        EXPECT_EQ(zk_kmalloc_live(), kmalloc_base);
        EXPECT_TRUE(b.events.empty());
    }
}

TEST_F(c2port_core, numbers_are_the_lowest_free_and_removal_takes_the_right_device) {
    c2_test_board &a = board(), &b = board(), &c = board();
    ASSERT_FALSE(IS_ERR(add(a, "a")));
    ASSERT_FALSE(IS_ERR(add(b, "b")));
    EXPECT_EQ(a.port->id, 0);
    EXPECT_EQ(b.port->id, 1);
    // Every port has device number 0; removing b must not remove a's device.
    c2port_device_unregister(b.port);
    b.port = nullptr;
    EXPECT_EQ(zk_device_find("c2port", "c2port1"), nullptr);
    ASSERT_NE(zk_device_find("c2port", "c2port0"), nullptr);
    EXPECT_EQ(read(a, "name"), "a\n");

    c2port_device_unregister(a.port);
    a.port = nullptr;
    EXPECT_EQ(zk_device_find("c2port", "c2port0"), nullptr);
    // With both earlier ports gone, the third board gets number 0 again and not 2.
    ASSERT_FALSE(IS_ERR(add(c, "c")));
    EXPECT_EQ(c.port->id, 0);
    EXPECT_NE(zk_device_find("c2port", "c2port0"), nullptr);
    // A null device has to pass through unregister without effect.
    c2port_device_unregister(nullptr);
}

TEST_F(c2port_core, registration_messages_name_and_board_told_access_off) {
    // 512 blocks of 512 bytes make 262144, which does not fit in 16 bits although both factors do.
    c2_test_board &b = board({}, 512, 512);
    const char *long_name = "a-name-of-forty-bytes-for-the-c2-port-xy";
    ASSERT_EQ(strlen(long_name), 40u);
    ASSERT_FALSE(IS_ERR(add(b, long_name)));
    // The device keeps the first 31 characters of the name, while the message about adding it
    // prints the caller's full 40.
    EXPECT_EQ(read(b, "name"), std::string(long_name, 31) + "\n");
    EXPECT_TRUE(zk_log_contains(std::string("C2 port ") + long_name + " added"));
    EXPECT_TRUE(zk_log_contains(std::string(long_name) +
                                " flash has 512 blocks x 512 bytes (262144 bytes total)"));
    EXPECT_EQ(b.trace(), "A0");
    EXPECT_EQ(b.port->access, 0u);
    EXPECT_EQ(b.port->flash_access, 0u);
    b.clear();
    zk_log_clear();
    c2port_device_unregister(b.port);
    b.port = nullptr;
    EXPECT_TRUE(zk_log_contains(std::string("C2 port ") + std::string(long_name, 31) + " removed"));
    EXPECT_TRUE(b.events.empty()); // no access callback on the way out
}

TEST_F(c2port_core, registration_failures_leave_nothing_behind) {
    struct fault_case {
        const char *service;
        long error; // 0: any negative error
    };
    for (const fault_case &c : {fault_case{"kmalloc", -ENOMEM}, fault_case{"idr_alloc", 0},
                                fault_case{"device_create", 0}}) {
        SCOPED_TRACE(c.service);
        c2_test_board &b = board();
        zk_fault_inject(c.service, 1);
        c2port_device *r = add(b);
        // Cleared before the retry on the same board, which has to succeed as if the failed
        // attempt had not happened.
        zk_fault_clear();
        ASSERT_TRUE(IS_ERR(r));
        if (c.error) {
            EXPECT_EQ(PTR_ERR(r), c.error);
        } else {
            EXPECT_LT(PTR_ERR(r), 0);
        }
        EXPECT_EQ(zk_kmalloc_live(), kmalloc_base);
        EXPECT_TRUE(b.events.empty());
        ASSERT_FALSE(IS_ERR(add(b)));
        EXPECT_EQ(b.port->id, 0); // the number was given back
        c2port_device_unregister(b.port);
        b.port = nullptr;
    }
}

// ---- attribute files that do not touch the lines ----

TEST_F(c2port_core, flag_and_size_reads_do_not_touch_the_lines) {
    c2_test_board &b = board({}, 256, 32);
    ASSERT_FALSE(IS_ERR(add(b, "port")));
    // Registration itself leaves an access event, which must go before the list can be expected to
    // stay empty.
    b.clear();
    EXPECT_EQ(read(b, "name"), "port\n");
    EXPECT_EQ(read(b, "flash_blocks_num"), "32\n");
    EXPECT_EQ(read(b, "flash_block_size"), "256\n");
    EXPECT_EQ(read(b, "flash_size"), "8192\n");
    EXPECT_EQ(read(b, "access"), "0\n");
    EXPECT_EQ(read(b, "flash_access"), "0\n");
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(zk_bin_attr_size(b.port->dev, "flash_data"), 8192u);
}

TEST_F(c2port_core, access_switches_the_lines_in_order) {
    c2_test_board &b = board();
    ASSERT_FALSE(IS_ERR(add(b)));
    b.clear();
    EXPECT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
    // The clock line is set high before access is turned on, and the data line is released last,
    // so the handover adds no low clock phase.
    EXPECT_EQ(b.trace(), "C1 A1 R1");
    EXPECT_EQ(read(b, "access"), "1\n");
    b.clear();
    // The result counts the bytes consumed, newline included, so "0\n" gives 2.
    EXPECT_EQ(zk_attr_write(b.port->dev, "access", "0\n"), 2);
    EXPECT_EQ(b.trace(), "A0");
    EXPECT_EQ(read(b, "access"), "0\n");
    b.clear();
    EXPECT_EQ(zk_attr_write(b.port->dev, "access", "yes"), -EINVAL);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(read(b, "access"), "0\n");
    // A nonzero number turns access on and reads back as 1, not as the number written.
    EXPECT_EQ(zk_attr_write(b.port->dev, "access", "7"), 1);
    EXPECT_EQ(read(b, "access"), "1\n");
}

// ---- identifiers and the frames on the lines ----

TEST_F(c2port_core, identifiers_need_access) {
    // Access is off after registration, so both identifiers and the reset are refused with -EBUSY
    // before a line is touched.
    c2_test_board &b = board();
    ASSERT_FALSE(IS_ERR(add(b)));
    b.clear();
    ssize_t r;
    read(b, "dev_id", &r);
    EXPECT_EQ(r, -EBUSY);
    read(b, "rev_id", &r);
    EXPECT_EQ(r, -EBUSY);
    EXPECT_EQ(zk_attr_write(b.port->dev, "reset", "1"), -EBUSY);
    EXPECT_TRUE(b.events.empty());
}

TEST_F(c2port_core, identifier_reads_put_exact_frames_on_the_lines) {
    struct id_case {
        uint8_t device_id, revision_id;
        unsigned wait_low;
    };
    // A wait_low of 19 is the longest that still works: 19 low samples and the high one use up the
    // 20 strobes the core allows.
    for (const id_case &c :
         {id_case{0x01, 0x80, 0}, id_case{0xa5, 0x5a, 3}, id_case{0xff, 0x00, 19}}) {
        // The cast makes the trace print a number instead of a character.
        SCOPED_TRACE(int(c.device_id));
        c2_target::config cfg;
        cfg.device_id = c.device_id;
        cfg.revision_id = c.revision_id;
        cfg.wait_low = c.wait_low;
        c2_test_board &b = board(cfg);
        ASSERT_FALSE(IS_ERR(add(b)));
        ASSERT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
        b.clear();
        EXPECT_EQ(read(b, "dev_id"), std::to_string(c.device_id) + "\n");
        EXPECT_EQ(b.trace(), c2_lines::address_write(0x00) + " " +
                                 c2_lines::data_read(c.device_id, c.wait_low));
        // An interrupt taken while the clock is low could stretch that phase until the target
        // takes it for a reset, so clock edges must come with interrupts off.
        for (const auto &e : b.events)
            if (e.what[0] == 'C') {
                EXPECT_TRUE(e.irqs_off) << "clock edge with interrupts on";
            }
        b.clear();
        EXPECT_EQ(read(b, "rev_id"), std::to_string(c.revision_id) + "\n");
        EXPECT_EQ(b.target.frames(),
                  (std::vector<frame>{{kind::address_write, 0x01, 0},
                                      {kind::data_read, c.revision_id, c.wait_low}}));
        c2port_device_unregister(b.port);
        b.port = nullptr;
    }
}

TEST_F(c2port_core, address_write_of_fpdat_sends_its_bits_low_first) {
    c2_test_board &b = ready();
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_erase", "1"), 1);
    // The transaction opens with the address write of 0xb4: INS 1,1 then 0,0,1,0,1,1,0,1.
    std::string expect = "C0 C1 R0 D1 C0 C1 D1 C0 C1 D0 C0 C1 D0 C0 C1 D1 C0 C1 D0 C0 C1 D1 C0 "
                         "C1 D1 C0 C1 D0 C0 C1 D1 C0 C1 R1 C0 C1";
    EXPECT_EQ(b.trace().substr(0, expect.size()), expect);
    // Ties c2_lines to a string written out by hand, since other tests take their expected traces
    // from those functions.
    EXPECT_EQ(c2_lines::address_write(0xb4), expect);
}

// Whole flash transactions, every frame kind in them (address reads come from
// the status polls), bit for bit against the line description of each frame.
TEST_F(c2port_core, flash_transactions_put_exact_frames_on_the_lines) {
    // Rebuilds the expected trace from the target's own frame log. A line event that belongs to no
    // logged frame makes the two strings differ; whether the frames are the right ones for the
    // operation is left to other tests.
    auto expected_lines = [](const std::vector<frame> &frames) {
        std::string s;
        for (const frame &f : frames) {
            std::string lines;
            switch (f.what) {
            case kind::address_write: lines = c2_lines::address_write(f.value); break;
            case kind::address_read: lines = c2_lines::address_read(f.value); break;
            case kind::data_read: lines = c2_lines::data_read(f.value, f.wait_low); break;
            case kind::data_write: lines = c2_lines::data_write(f.value, f.wait_low); break;
            case kind::reset: ADD_FAILURE() << "reset inside a transaction"; break;
            }
            s += (s.empty() ? "" : " ") + lines;
        }
        return s;
    };
    c2_target::config cfg;
    // Values of 2 make the wait and both status polls repeat, so the traces also contain samples
    // and status reads that say not yet.
    cfg.wait_low = 2;
    cfg.in_busy_reads = 2;
    cfg.out_ready_reads = 2;
    c2_test_board &b = board(cfg);
    ASSERT_FALSE(IS_ERR(add(b)));
    ASSERT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);

    struct step {
        const char *label;
        // The lambdas run later, in table order, and share b and buf. The erase has to come before
        // the write, because programming only clears bits.
        std::function<ssize_t()> run;
        ssize_t result;
    };
    std::vector<char> buf;
    const step steps[] = {
        {"flash_access", [&] { return zk_attr_write(b.port->dev, "flash_access", "1"); }, 1},
        {"erase", [&] { return zk_attr_write(b.port->dev, "flash_erase", "1"); }, 1},
        {"write",
         [&] {
             return flash_write(b, {0x5a, 0x00, 0xff}, 0x0102);
         },
         3},
        {"read", [&] { return flash_read(b, &buf, 0x0102, 3); }, 3},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.label);
        b.clear();
        EXPECT_EQ(s.run(), s.result);
        std::set<kind> kinds;
        for (const frame &f : b.target.frames())
            kinds.insert(f.what);
        EXPECT_EQ(b.trace(), expected_lines(b.target.frames()));
        // Enabling sends one address write and two data writes and reads nothing, so it cannot
        // show all four frame kinds.
        if (std::string(s.label) != "flash_access") {
            EXPECT_EQ(kinds, (std::set<kind>{kind::address_write, kind::address_read,
                                             kind::data_read, kind::data_write}));
        }
    }
    EXPECT_EQ(buf, (std::vector<char>{0x5a, 0x00, char(0xff)}));
}

TEST_F(c2port_core, a_wait_that_never_ends_gives_eio_after_twenty_strobes) {
    c2_test_board &b = board({}, 512, 16);
    ASSERT_FALSE(IS_ERR(add(b, "stuck")));
    ASSERT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
    b.target.fail.wait_stuck = true;
    b.clear();
    ssize_t r;
    read(b, "dev_id", &r);
    EXPECT_EQ(r, -EIO);
    EXPECT_TRUE(zk_log_contains("cannot read from stuck"));
    std::string expect = c2_lines::address_write(0x00) + " C0 C1 R0 " + c2_lines::send(0) + " " +
                         c2_lines::send(0) + " " + c2_lines::send(0) + " " + c2_lines::send(0) +
                         " R1";
    for (int i = 0; i < 20; i++)
        expect += " C0 C1 G0";
    EXPECT_EQ(b.trace(), expect); // and no STOP strobe
    // The next frame starts with its own START on the line left without STOP.
    b.target.fail.wait_stuck = false;
    // The target is still inside the unfinished frame, and the reset takes it out before the id is
    // read. 15 is the model's default id, 0x0f.
    EXPECT_EQ(zk_attr_write(b.port->dev, "reset", "1"), 1);
    EXPECT_EQ(read(b, "dev_id"), "15\n");
}

TEST_F(c2port_core, reset_pulses_the_clock_and_ends_flash_access) {
    c2_test_board &b = ready();
    ASSERT_EQ(read(b, "flash_access"), "1\n");
    u64 t0 = zk_clock_ns();
    // The text does not matter: whatever is written triggers the reset, and all 8 bytes count as
    // consumed.
    EXPECT_EQ(zk_attr_write(b.port->dev, "reset", "anything"), 8);
    EXPECT_GE(zk_clock_ns() - t0, 26'000u);
    // In the trace a reset looks just like a strobe. The length of the low phase makes the
    // difference, so the elapsed time and the target's reset count are checked as well.
    EXPECT_EQ(b.trace(), "C0 C1");
    EXPECT_TRUE(b.events[0].irqs_off && b.events[1].irqs_off);
    EXPECT_EQ(b.target.resets(), 1u);
    // The flag falls with the reset, so flash access has to be enabled again before the next flash
    // operation, while line access stays on.
    EXPECT_EQ(read(b, "flash_access"), "0\n");
    EXPECT_EQ(read(b, "access"), "1\n");
}

// ---- flash programming ----

TEST_F(c2port_core, flash_access_enables_the_programming_interface) {
    c2_test_board &b = board();
    ASSERT_FALSE(IS_ERR(add(b, "fp")));
    // Without line access the request is refused up front: nothing is sent, and the flag stays 0.
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "1"), -EBUSY);
    EXPECT_TRUE(zk_log_contains("cannot enable fp flash programming"));
    EXPECT_EQ(read(b, "flash_access"), "0\n");
    ASSERT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "on"), -EINVAL);
    b.clear();
    u64 t0 = zk_clock_ns();
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "1"), 1);
    // The target needs 25 ms after the second key byte before it takes commands, and the model
    // ignores one that comes sooner. The core has to spend that time before the write returns.
    EXPECT_GE(zk_clock_ns() - t0, 25'000'000u);
    EXPECT_TRUE(b.target.flash_enabled());
    EXPECT_EQ(b.target.frames(), (std::vector<frame>{{kind::address_write, 0x02, 0},
                                                     {kind::data_write, 0x02, 0},
                                                     {kind::data_write, 0x01, 0}}));
    EXPECT_EQ(read(b, "flash_access"), "1\n");
    b.clear();
    // Turning flash access off just clears the flag; no frame goes out to tell the target.
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "0"), 1);
    EXPECT_TRUE(b.events.empty());
    EXPECT_EQ(read(b, "flash_access"), "0\n");
    // Without the flag every flash operation is refused, silently.
    zk_log_clear();
    std::vector<char> buf;
    EXPECT_EQ(flash_read(b, &buf, 0, 16), -EBUSY);
    EXPECT_EQ(flash_write(b, {1, 2}, 0), -EBUSY);
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_erase", "1"), -EBUSY);
    EXPECT_TRUE(b.events.empty());
    EXPECT_TRUE(zk_log_records().empty());
}

TEST_F(c2port_core, failed_enable_sequence_leaves_the_flag_set) {
    c2_test_board &b = board();
    ASSERT_FALSE(IS_ERR(add(b, "fp")));
    ASSERT_EQ(zk_attr_write(b.port->dev, "access", "1"), 1);
    b.target.fail.wait_stuck = true;
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_access", "1"), -EIO);
    EXPECT_TRUE(zk_log_contains("cannot enable fp flash programming"));
    // Unlike a refusal for missing line access, a sequence that fails on the lines leaves the flag
    // at 1, so a flag of 1 does not prove that the target is enabled. The reset below clears the
    // flag and takes the target out of the broken frame.
    EXPECT_EQ(read(b, "flash_access"), "1\n");
    b.target.fail.wait_stuck = false;
    EXPECT_EQ(zk_attr_write(b.port->dev, "reset", "1"), 1);
}

TEST_F(c2port_core, erase_arms_and_clears_the_flash) {
    c2_test_board &b = ready();
    // An untouched flash already reads 0xff, so some zeros are needed for the erase to change
    // anything.
    std::fill(b.target.flash.begin(), b.target.flash.begin() + 100, 0x00);
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_erase", "1"), 1);
    // The command 0x03 comes first, and the three arming bytes follow once the target has accepted
    // it.
    EXPECT_EQ(data_writes(b.target.frames()), (std::vector<uint8_t>{0x03, 0xde, 0xad, 0xa5}));
    EXPECT_TRUE(std::all_of(b.target.flash.begin(), b.target.flash.end(),
                            [](uint8_t v) { return v == 0xff; }));
}

TEST_F(c2port_core, erase_refused_by_the_target_sends_no_arming_bytes) {
    c2_test_board &b = ready();
    // A status other than 0x0d ends the erase with -EBUSY after the command byte, so the arming
    // bytes stay unsent and the flash keeps its 0x12.
    b.target.fail.command_status[0x03] = 0x00;
    b.target.flash[0] = 0x12;
    EXPECT_EQ(zk_attr_write(b.port->dev, "flash_erase", "1"), -EBUSY);
    EXPECT_TRUE(zk_log_contains("cannot erase test flash"));
    EXPECT_EQ(data_writes(b.target.frames()), (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(b.target.flash[0], 0x12);
}

TEST_F(c2port_core, reads_go_in_chunks_of_128_and_stop_at_the_end) {
    struct read_case {
        loff_t off;
        size_t count;
        ssize_t n;
    };
    c2_test_board &b = ready(); // 8 KiB
    // i * 7 alone repeats every 256 bytes, and the i >> 8 term adds one more per 256-byte page:
    // byte 0 is 0 and byte 256 is 1. A read with a wrong high address byte therefore gives wrong
    // data.
    for (size_t i = 0; i < b.target.flash.size(); i++)
        b.target.flash[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // The cases sit on the limits: 4096 bytes are cut to 128, offset 8190 has 2 bytes left, 8192
    // is the end and gives 0, and 8064 + 128 ends exactly there.
    for (const read_case &c :
         {read_case{0, 4096, 128}, read_case{8190, 100, 2}, read_case{8192, 10, 0},
          read_case{100, 0, 0}, read_case{1000, 5, 5}, read_case{8064, 128, 128}}) {
        SCOPED_TRACE(testing::Message() << c.off << "+" << c.count);
        b.clear();
        std::vector<char> buf;
        ASSERT_EQ(flash_read(b, &buf, c.off, c.count), c.n);
        for (ssize_t i = 0; i < c.n; i++)
            EXPECT_EQ(static_cast<uint8_t>(buf[i]), b.target.flash[c.off + i]);
        // With nothing to read the core must stay off the lines, since a count of 0 would mean 256
        // bytes to the target.
        if (c.n == 0) {
            EXPECT_TRUE(b.events.empty());
        } else {
            EXPECT_EQ(
                data_writes(b.target.frames()),
                (std::vector<uint8_t>{0x06, static_cast<uint8_t>(c.off >> 8),
                                      static_cast<uint8_t>(c.off), static_cast<uint8_t>(c.n)}));
        }
    }
    // The whole flash through 128-byte calls.
    std::vector<uint8_t> all;
    // Reads as a file reader would, moving on by what the last call returned until one returns 0.
    // The 8192 bytes take 64 full calls.
    for (loff_t off = 0;;) {
        std::vector<char> buf;
        ssize_t n = flash_read(b, &buf, off, 4096);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        EXPECT_LE(n, 128);
        all.insert(all.end(), buf.begin(), buf.begin() + n);
        off += n;
    }
    EXPECT_EQ(all, b.target.flash);
}

TEST_F(c2port_core, block_operands_carry_the_address_high_byte_first) {
    c2_test_board &b = ready();
    std::vector<char> buf;
    // The two bytes of 0x1234 differ, so sending them in the wrong order would show.
    ASSERT_EQ(flash_read(b, &buf, 0x1234, 16), 16);
    EXPECT_EQ(data_writes(b.target.frames()), (std::vector<uint8_t>{0x06, 0x12, 0x34, 16}));
}

TEST_F(c2port_core, writes_are_clamped_and_programmed) {
    c2_test_board &b = ready();
    std::vector<uint8_t> data(200);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i ^ 0x5a);
    // From 8100 there are 92 bytes to the end, less than both the 200 offered and the 128 that one
    // call can take.
    EXPECT_EQ(flash_write(b, data, 8100), 92);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 92, b.target.flash.begin() + 8100));
    // Command, two address bytes and count make 4 writes, followed by the 92 data bytes.
    EXPECT_EQ(data_writes(b.target.frames()).size(), 4u + 92u);

    // A longer image goes in 128-byte pieces.
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 3);
    std::vector<ssize_t> pieces;
    // Each round offers what is left and moves on by the number accepted, so 300 bytes go out as
    // 128, 128 and 44.
    for (size_t off = 0; off < image.size();) {
        std::vector<uint8_t> rest(image.begin() + off, image.end());
        ssize_t n = flash_write(b, rest, static_cast<loff_t>(off));
        ASSERT_GT(n, 0);
        pieces.push_back(n);
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(pieces, (std::vector<ssize_t>{128, 128, 44}));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), b.target.flash.begin()));
    std::vector<char> back;
    ASSERT_EQ(flash_read(b, &back, 128, 128), 128);
    EXPECT_TRUE(std::equal(image.begin() + 128, image.begin() + 256,
                           reinterpret_cast<uint8_t *>(back.data())));
}

TEST_F(c2port_core, empty_write_sends_nothing_and_leaves_the_target_idle) {
    c2_test_board &b = ready();
    std::vector<uint8_t> before = b.target.flash;
    EXPECT_EQ(flash_write(b, {}, 16), 0);
    EXPECT_TRUE(b.events.empty());
    std::vector<char> buf;
    // This read would fail if the empty write had left the target waiting for operands or data.
    ASSERT_EQ(flash_read(b, &buf, 0, 32), 32);
    EXPECT_EQ(b.target.flash, before);
}

TEST_F(c2port_core, target_failures_end_the_operation) {
    enum what { stuck_wait, stuck_in_busy, stuck_out_ready, bad_operands, bad_command };
    struct fail_case {
        what w;
        ssize_t error;
    };
    // A poll or wait that runs out gives -EIO, and a refusing status from the target gives -EBUSY,
    // the same for reads and writes.
    for (bool writing : {false, true}) {
        for (const fail_case &c :
             {fail_case{stuck_wait, -EIO}, fail_case{stuck_in_busy, -EIO},
              fail_case{stuck_out_ready, -EIO}, fail_case{bad_operands, -EBUSY},
              fail_case{bad_command, -EBUSY}}) {
            SCOPED_TRACE(testing::Message() << (writing ? "write " : "read ") << c.w);
            // ready() has to finish before a fault is set, because enabling flash access uses the
            // same lines and would fail too.
            c2_test_board &b = ready();
            auto &f = b.target.fail;
            if (c.w == stuck_wait) f.wait_stuck = true;
            if (c.w == stuck_in_busy) f.in_busy_stuck = true;
            if (c.w == stuck_out_ready) f.out_ready_stuck = true;
            if (c.w == bad_operands) f.operand_status = 0x02;
            // The status is injected for the command in use, 0x07 for a block write and 0x06 for a
            // block read.
            if (c.w == bad_command) f.command_status[writing ? 0x07 : 0x06] = 0x00;
            zk_log_clear();
            std::vector<char> buf;
            ssize_t r = writing ? flash_write(b, {1, 2, 3}, 64) : flash_read(b, &buf, 64, 3);
            EXPECT_EQ(r, c.error);
            EXPECT_TRUE(
                zk_log_contains(writing ? "cannot write test flash" : "cannot read test flash"));
            // Unregistering comes before pop_back, which destroys the board whose ops table the
            // device refers to.
            c2port_device_unregister(b.port);
            b.port = nullptr;
            boards.pop_back(); // a half-done transaction may leave the model complaining
        }
    }
}

TEST_F(c2port_core, polls_give_up_after_their_limits) {
    struct poll_case {
        unsigned in_busy_reads, out_ready_reads;
        ssize_t result;
    };
    // InBusy is read up to 20 times, OutReady up to 10000 times. The
    // target counts its OutReady delay from the command, so the two reads of
    // the InBusy poll before it come off that count.
    for (const poll_case &c : {poll_case{19, 1, 1}, poll_case{20, 1, -EIO}, poll_case{1, 10001, 1},
                               poll_case{1, 10002, -EIO}}) {
        SCOPED_TRACE(testing::Message() << c.in_busy_reads << " " << c.out_ready_reads);
        c2_target::config cfg;
        cfg.in_busy_reads = c.in_busy_reads;
        cfg.out_ready_reads = c.out_ready_reads;
        // The erase itself adds no further reads, so the result depends on the two delays under
        // test.
        cfg.erase_reads = 0;
        c2_test_board &b = ready(cfg);
        EXPECT_EQ(zk_attr_write(b.port->dev, "flash_erase", "1"), c.result);
        if (c.result > 0) {
            EXPECT_EQ(data_writes(b.target.frames()),
                      (std::vector<uint8_t>{0x03, 0xde, 0xad, 0xa5}));
        }
        c2port_device_unregister(b.port);
        b.port = nullptr;
        boards.pop_back();
    }
}

TEST_F(c2port_core, every_port_is_bounded_by_its_own_flash) {
    // The order of registration matters: if the ports shared one limit set by the latest
    // registration, the small port's 1 KiB would cut off the large port's read at 4096.
    c2_test_board &large = ready({}, 512, 16); // 8 KiB, registered first
    c2_test_board &small = ready({}, 256, 4);  // 1 KiB
    EXPECT_EQ(zk_bin_attr_size(small.port->dev, "flash_data"), 8192u);
    std::vector<char> buf;
    EXPECT_EQ(flash_read(large, &buf, 4096, 128), 128); // not cut to the smaller port
    // From 1000 the small port has 1024 - 1000 = 24 bytes left.
    EXPECT_EQ(flash_read(small, &buf, 1000, 100), 24);
    EXPECT_EQ(flash_read(small, &buf, 1024, 100), 0);
    zk_log_clear();
    // At the end of the flash a read returns 0, like the end of a file, while a write there fails
    // with -EINVAL and a log message.
    EXPECT_EQ(flash_write(small, {1, 2, 3}, 1024), -EINVAL);
    EXPECT_TRUE(zk_log_contains("cannot write test flash"));
    EXPECT_EQ(flash_write(small, std::vector<uint8_t>(100, 0), 1000), 24);
}

TEST_F(c2port_core, flash_beyond_64k_is_not_reached_by_wrapped_addresses) {
    c2_test_board &b = ready({}, 512, 256); // 128 KiB: block addresses are 16 bits
    EXPECT_EQ(read(b, "flash_size"), "131072\n");
    std::vector<char> buf;
    // 65536 - 65530 = 6 bytes can still be reached with 16 address bits, although the flash goes
    // on to 131072.
    EXPECT_EQ(flash_read(b, &buf, 65530, 128), 6);
    EXPECT_EQ(flash_read(b, &buf, 65536, 16), 0);
    // Sent as 16 bits this would program address 0.
    EXPECT_EQ(flash_write(b, {0x00}, 65536), -EINVAL);
    // Both the wrapped address 0 and the requested byte at 65536 must still be erased.
    EXPECT_EQ(b.target.flash[0], 0xff);
    EXPECT_EQ(b.target.flash[65536], 0xff);
}

TEST_F(c2port_core, turning_access_off_keeps_flash_access) {
    c2_test_board &b = ready();
    // The two flags are separate: flash_access stays 1, but a flash operation needs line access as
    // well, so the read below is refused all the same.
    EXPECT_EQ(zk_attr_write(b.port->dev, "access", "0"), 1);
    EXPECT_EQ(read(b, "flash_access"), "1\n");
    std::vector<char> buf;
    EXPECT_EQ(flash_read(b, &buf, 0, 4), -EBUSY);
    ssize_t r;
    read(b, "dev_id", &r);
    EXPECT_EQ(r, -EBUSY);
}

} // namespace
