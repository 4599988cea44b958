/*
 * Checks how the stub measures data through the TCG2 protocol and how it republishes the
 * firmware's event log as a configuration table. The Tpm fixture installs a scripted protocol on
 * the simulated firmware: a test gives it logs, last entries and statuses, runs the stub, then
 * reads back the hash calls, the console and the published bytes. Malformed input is made by
 * building a valid log first and then overwriting single fields at known offsets. Tests with a
 * local firmware redirect efi_system_table and restore it at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi_call.h"
#include "efi_initrd.h"
#include "efi_sim.h"
#include "efi_tpm.h"
#include "sim_fixture.h"

namespace {

using efi_sim::put_le;
using efi_sim::tcg_log;

// Algorithm identifier and digest size. With these two, an event holding n data bytes takes 12 +
// (2 + 20) + (2 + 32) + 4 + n = 72 + n bytes, a sum that the expected sizes below rely on.
const std::vector<std::pair<uint16_t, uint16_t>> SHA1_SHA256 = {{0x0004, 20}, {0x000b, 32}};

// The address holds only while the vector lives and does not grow, so take it after the last
// insert.
uint64_t at(const std::vector<uint8_t> &v, size_t offset = 0) {
    return uint64_t(uintptr_t(v.data() + offset));
}

struct Tpm : sim_fixture {
    efi_sim::tcg2_script *tcg2 = nullptr;
    void SetUp() override {
        sim_fixture::SetUp();
        tcg2 = &fw.install_tcg2();
    }
    // The published table: size, final-events bytes, format, log; empty if none.
    std::vector<uint8_t> published() {
        uint64_t t = fw.find_table(TPM_EVENT_LOG_TABLE_GUID);
        if (!t) return {};
        // The length comes from the pool allocation and not from the record's own size field, so a
        // record allocated too large or too small shows up in the tests.
        size_t n = fw.pool_size(t);
        auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(t));
        return std::vector<uint8_t>(p, p + n);
    }
    // Format 1 is the TCG 1.2 log and 2 the crypto-agile one. The last entry is given as an offset
    // into the log, as log.last() is; LogShapes passes ~0 to have the firmware report a last entry
    // of 0.
    void offer(int format, const std::vector<uint8_t> &log, uint64_t last_entry) {
        tcg2->log[format] = log;
        tcg2->last_entry[format] = last_entry;
    }
};

uint32_t u32(const std::vector<uint8_t> &v, size_t at) {
    uint32_t x;
    // Copied because the offsets used, such as 18, need not be aligned. The caller must make sure
    // that four bytes exist there.
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

// ---- measurement ----

TEST_F(Tpm, LoadOptionsEventByteForByte) {
    uint8_t data[6] = {'a', 0, 'b', 0, 0, 0};
    // The last argument selects the event: 1 is the load options, 0 the initrd event used in the
    // tests below.
    ASSERT_EQ(efi_measure_tagged_data(uint64_t(uintptr_t(data)), sizeof data, 1), EFI_SUCCESS);
    ASSERT_EQ(tcg2->hash_calls.size(), 1u);
    auto &call = tcg2->hash_calls[0];
    EXPECT_EQ(call.flags, 0u);
    // The stub must pass on the caller's address, so the data is hashed in place.
    EXPECT_EQ(call.data, uint64_t(uintptr_t(data)));
    EXPECT_EQ(call.length, sizeof data);
    std::vector<uint8_t> want = {
        52,   0,    0,    0,    // Size
        14,   0,    0,    0,    // HeaderSize
        1,    0,                // HeaderVersion
        9,    0,    0,    0,    // PCRIndex
        6,    0,    0,    0,    // EV_EVENT_TAG
        0xed, 0x22, 0x3b, 0x8f, // taggedEventID
        26,   0,    0,    0,    // taggedEventDataSize
    };
    const char text[] = "LOADED_IMAGE::LoadOptions";
    // sizeof counts the terminating NUL, which makes 26 bytes, the taggedEventDataSize above. Size
    // is then 4 + 14 + 4 + 4 + 26 = 52.
    want.insert(want.end(), text, text + sizeof text);
    EXPECT_EQ(call.event, want);
    EXPECT_EQ(fw.pools_outstanding(), 0u) << "the event is freed after the call";
    EXPECT_EQ(fw.console_lines(), "");
}

TEST_F(Tpm, MeasurementFailuresWarnAndFree) {
    struct row {
        const char *what;
        // Receives both the firmware and the protocol script, since one row breaks a boot service
        // and the other the protocol call.
        std::function<void(efi_sim::firmware &, efi_sim::tcg2_script &)> arrange;
        efi_status result;
        std::string message;
    } rows[] = {
        {"event pool fails", [](auto &f, auto &) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES); },
         EFI_OUT_OF_RESOURCES,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\n"},
        {"extend fails", [](auto &, auto &t) { t.hash_status = EFI_DEVICE_ERROR; },
         EFI_DEVICE_ERROR,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        auto &t = local.install_tcg2();
        r.arrange(local, t);
        uint8_t data[4] = {};
        EXPECT_EQ(efi_measure_tagged_data(uint64_t(uintptr_t(data)), 4, 0), r.result);
        EXPECT_EQ(local.console_lines(), r.message);
        // The second row is the telling one: the event was allocated before the extend failed and
        // must still be freed.
        EXPECT_EQ(local.pools_outstanding(), 0u);
    }
    // The local firmwares are destroyed, so the global goes back to the fixture's.
    efi_system_table = fw.system_table();
}

// Does not use the Tpm fixture, because its SetUp would install the protocol whose absence is
// tested.
TEST(TpmAbsent, BothStepsDoNothingVisible) {
    efi_sim::firmware fw;
    stub_env::reset();
    efi_system_table = fw.system_table();
    uint8_t data[4] = {};
    // A missing protocol is reported to the caller but not printed, unlike the failures above,
    // which warn.
    EXPECT_EQ(efi_measure_tagged_data(uint64_t(uintptr_t(data)), 4, 0), EFI_UNSUPPORTED);
    efi_publish_tpm_log();
    EXPECT_EQ(fw.table_count(), 0u);
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.pools_outstanding(), 0u);
}

// The RAM disk is measured when it came through LoadFile2, never when it was
// read from "initrd=" files.
TEST_F(Tpm, InitrdMeasuredOnlyFromLoadFile2) {
    fw.add_region(fw.arena(), 0x100, EFI_CONVENTIONAL_MEMORY);
    uint64_t image = fw.make_loaded_image(u"initrd=a");
    // Must be the handle that the file system is installed on in the next line, so that "initrd=a"
    // is looked up on the image's own device.
    reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(image))->device_handle = 0x7000;
    fw.install_file_system(0x7000);
    fw.files[u"a"].bytes = std::vector<uint8_t>(100, 1);
    uint64_t record = 0;
    ASSERT_EQ(efi_load_initial_ramdisk(image, ~0ull, ~0ull, &record), EFI_SUCCESS);
    EXPECT_TRUE(tcg2->hash_calls.empty());

    // The command line still says "initrd=a", so both sources now exist. The length of 5000 rather
    // than 100 below shows that LoadFile2 wins.
    auto &lf2 = fw.install_initrd_load_file2();
    lf2.bytes = std::vector<uint8_t>(5000, 2);
    fw.console.clear();
    ASSERT_EQ(efi_load_initial_ramdisk(image, ~0ull, ~0ull, &record), EFI_SUCCESS);
    ASSERT_EQ(tcg2->hash_calls.size(), 1u);
    auto *r = reinterpret_cast<const uint64_t *>(uintptr_t(record));
    // The first word of the record is the RAM disk's address: what is measured is the very copy
    // that gets published.
    EXPECT_EQ(tcg2->hash_calls[0].data, r[0]);
    EXPECT_EQ(tcg2->hash_calls[0].length, 5000u);
    // Offset 18 is the taggedEventID, after the 4-byte Size and the 14-byte header. It differs
    // from the load options event in its last byte only, 0xEC instead of 0xED.
    EXPECT_EQ(u32(tcg2->hash_calls[0].event, 18), 0x8F3B22ECu);
    EXPECT_EQ(tcg2->hash_calls[0].event.size(), 39u);
    EXPECT_NE(fw.console_lines().find("EFI stub: Measured initrd data into PCR 9\n"), std::string::npos);

    // A failed measurement is a warning; the RAM disk is still published.
    tcg2->hash_status = EFI_DEVICE_ERROR;
    // Removes the success line of the earlier load, which would otherwise make the search for
    // "Measured" below find it.
    fw.console.clear();
    // Cleared so that a nonzero value afterwards can only come from this load.
    record = 0;
    ASSERT_EQ(efi_load_initial_ramdisk(image, ~0ull, ~0ull, &record), EFI_SUCCESS);
    EXPECT_NE(record, 0u);
    EXPECT_EQ(fw.console_lines().find("Measured"), std::string::npos);
    EXPECT_NE(fw.console_lines().find("WARNING: Failed to measure data for event 0"), std::string::npos);
}

// ---- event sizes ----

TEST(Tcg2EventSize, MalformedFirstEventsAndEvents) {
    // The offsets follow two layouts. The first event has the TCG 1.2 form: PCR at 0, type at 4, a
    // 20-byte digest at 8, size at 28, data at 32, so 32 + 14 hits the last digit of the
    // signature. Later events have PCR at 0, type at 4, digest count at 8, the first algorithm at
    // 12, and their data size after both digests at 68.
    struct row {
        const char *what;
        std::function<void(tcg_log &)> arrange;
        int want; // -1: the well-formed size
    } rows[] = {
        {"well formed", [](tcg_log &) {}, -1},
        {"first event not PCR 0", [](tcg_log &l) { put_le(l.bytes, 0, 1, 4); }, 0},
        {"first event not EV_NO_ACTION", [](tcg_log &l) { put_le(l.bytes, 4, 4, 4); }, 0},
        {"first event digest not zero", [](tcg_log &l) { l.bytes[8 + 19] = 1; }, 0},
        {"signature", [](tcg_log &l) { l.bytes[32 + 14] = '4'; }, 0},
        {"no algorithms", [](tcg_log &l) { put_le(l.bytes, l.algorithm_count_at, 0, 4); }, 0},
        {"digest count differs",
         [](tcg_log &l) { put_le(l.bytes, l.last() + 8, 1, 4); }, 0},
        {"unknown algorithm", [](tcg_log &l) { put_le(l.bytes, l.last() + 12, 0x0012, 2); }, 0},
        {"EV_PREBOOT_CERT with size 0",
         [](tcg_log &l) {
             put_le(l.bytes, l.last() + 4, 0, 4);
             put_le(l.bytes, l.last() + 12 + 2 + 20 + 2 + 32, 0, 4);
         },
         0},
        // A first event too short for its algorithm list: the list would
        // be read past it.
        {"algorithm list beyond the first event",
         [](tcg_log &l) { put_le(l.bytes, l.spec_event_size_at, 28 + 4, 4); }, 0},
        // A size past INT32_MAX cannot be an int.
        {"event size past INT32_MAX",
         [](tcg_log &l) { put_le(l.bytes, l.last() + 12 + 2 + 20 + 2 + 32, 0x7ffffff0, 4); }, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        tcg_log log(SHA1_SHA256);
        log.add(9, 6, std::vector<uint8_t>(7, 0x55));
        // Runs after the event is added, so that log.last() names that event in the rows' lambdas.
        r.arrange(log);
        // The well-formed size is 72 + 7 = 79. In the INT32_MAX row, 0x7ffffff0 + 72 gives
        // 0x80000038, which no longer fits an int, so 0 is wanted.
        int want = r.want < 0 ? 12 + 2 + 20 + 2 + 32 + 4 + 7 : r.want;
        // The first event is passed too, because the digest sizes needed to step over an event are
        // listed there.
        EXPECT_EQ(tcg2_event_size(at(log.bytes, log.last()), at(log.bytes)), want);
    }
}

// ---- the published log ----

TEST_F(Tpm, CryptoAgileLogWithFinalEvents) {
    tcg_log log(SHA1_SHA256);
    log.add(0, 8, {1, 2, 3});
    log.add(9, 6, std::vector<uint8_t>(30, 4));
    offer(2, log.bytes, log.last());

    // The table's header is a version and a count of 8 bytes each. The count at offset 8 is filled
    // in next, and the events follow at 16.
    std::vector<uint8_t> final_events(16);
    put_le(final_events, 8, 2, 8);
    for (int i = 0; i < 2; i++) {
        auto e = log.event(7, 0x80000001, std::vector<uint8_t>(5 + i, 9));
        final_events.insert(final_events.end(), e.begin(), e.end());
    }
    // Installed only once the vector has stopped growing, since an insert could move the bytes
    // away from the address given.
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, at(final_events));

    efi_publish_tpm_log();
    auto t = published();
    // The record is a 4-byte log size, a 4-byte final-events size, one format byte, the log from
    // offset 9, and 3 zero bytes at the end: 12 more than the log.
    ASSERT_EQ(t.size(), log.bytes.size() + 12);
    EXPECT_EQ(u32(t, 0), log.bytes.size());
    // The 16-byte header is not counted: the two events take 77 + 78 = 155 bytes.
    EXPECT_EQ(u32(t, 4), final_events.size() - 16);
    EXPECT_EQ(t[8], 2);
    EXPECT_TRUE(std::equal(log.bytes.begin(), log.bytes.end(), t.begin() + 9));
    EXPECT_EQ(t[t.size() - 3] | t[t.size() - 2] | t[t.size() - 1], 0);
    // The crypto-agile log was available, so format 1 must not be asked for.
    EXPECT_EQ(tcg2->formats_asked, std::vector<uint32_t>{2});
    EXPECT_EQ(fw.console_lines(), "");
}

// A final-events count the events cannot back: stop at the first event that
// sizes to 0 instead of adding 0 up to 2^31 - 1 times.
TEST_F(Tpm, FinalEventsStopAtTheFirstBadEvent) {
    tcg_log log(SHA1_SHA256);
    log.add(9, 6, {1});
    offer(2, log.bytes, log.last());
    for (int good : {0, 2}) {
        SCOPED_TRACE(good);
        std::vector<uint8_t> final_events(16);
        put_le(final_events, 8, 0x7fffffff, 8);
        for (int i = 0; i < good; i++) {
            auto e = log.event(7, 1, {1, 2});
            final_events.insert(final_events.end(), e.begin(), e.end());
        }
        // An all-zero event has a digest count of 0, which does not match the two algorithms of
        // the log.
        final_events.resize(final_events.size() + 64, 0); // sizes to 0
        fw.install_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, at(final_events));
        efi_publish_tpm_log();
        auto t = published();
        ASSERT_FALSE(t.empty());
        // Only the good events count: 0 bytes, or 2 * 74 = 148.
        EXPECT_EQ(u32(t, 4), uint32_t(good * (12 + 2 + 20 + 2 + 32 + 4 + 2)));
        // A null table removes the entry before final_events goes out of scope, so no stale
        // address stays installed.
        fw.install_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0);
    }
}

TEST_F(Tpm, LogShapes) {
    // TCG 1.2 only: format 1, through the last event's data, no final bytes.
    auto first = efi_sim::tcg12_event(0, 8, {1, 2});
    auto last = efi_sim::tcg12_event(4, 5, std::vector<uint8_t>(40, 3));
    auto log12 = first;
    log12.insert(log12.end(), last.begin(), last.end());
    // The events take 34 and 72 bytes, so the last one starts at offset 34. The published log must
    // run to 106, which needs the last event's size added to its offset.
    offer(1, log12, first.size());
    // Makes the stub fall back from format 2 to format 1, the order checked in formats_asked.
    tcg2->log_status[2] = EFI_UNSUPPORTED;
    efi_publish_tpm_log();
    auto t = published();
    ASSERT_EQ(t.size(), log12.size() + 12);
    EXPECT_EQ(u32(t, 0), log12.size());
    EXPECT_EQ(u32(t, 4), 0u);
    EXPECT_EQ(t[8], 1);
    EXPECT_EQ(tcg2->formats_asked, (std::vector<uint32_t>{2, 1}));

    // A last entry of 0: an empty log of 12 bytes.
    tcg_log log(SHA1_SHA256);
    offer(2, log.bytes, ~0ull);
    tcg2->log_status[2] = EFI_SUCCESS;
    efi_publish_tpm_log();
    t = published();
    // Both sizes are 0, yet the record still carries its format byte, 2, at offset 8.
    EXPECT_EQ(t, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));

    // A last entry that sizes to 0 ends the log at its start.
    log.add(9, 6, {1});
    log.add(9, 6, {2});
    // Sets the digest count to 1 where the log declares two algorithms, so the last event cannot
    // be sized.
    put_le(log.bytes, log.last() + 8, 1, 4);
    offer(2, log.bytes, log.last());
    efi_publish_tpm_log();
    // The size equals the last event's offset: the first event and the {1} event are kept, the
    // damaged one is left out.
    EXPECT_EQ(u32(published(), 0), log.last());
}

// Sizes that wrap: a last entry below the log's start, or an EventSize near
// 2^32, would give a small record and a huge copy.
TEST_F(Tpm, LogSizesThatWrapPublishNothing) {
    // As an offset, ~0 - 4095 is -4096, which puts the last entry 4096 bytes before the log. In
    // the other row the 32-byte event header plus 0xfffffff8 is 0x100000018, which 32 bits would
    // cut to 0x18.
    struct row {
        const char *what;
        int format;
        std::function<void(efi_sim::tcg2_script &)> arrange;
    } rows[] = {
        {"last entry below the log", 2,
         [](auto &t) { t.last_entry[2] = ~0ull - 4095; }},
        {"TCG 1.2 EventSize near 2^32", 1,
         [](auto &t) { put_le(t.log[1], t.last_entry[1] + 28, 0xfffffff8, 4); }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        auto &t = local.install_tcg2();
        if (r.format == 2) {
            tcg_log log(SHA1_SHA256);
            log.add(9, 6, {1});
            t.log[2] = log.bytes;
            t.last_entry[2] = log.last();
        } else {
            t.log_status[2] = EFI_UNSUPPORTED;
            t.log[1] = efi_sim::tcg12_event(0, 8, {1});
            // The log has a single event, so the last entry is the first one, at offset 0. Unlike
            // ~0, this does not mean an empty log.
            t.last_entry[1] = 0;
        }
        r.arrange(t);
        efi_publish_tpm_log();
        EXPECT_EQ(local.table_count(), 0u);
        EXPECT_EQ(local.pools_outstanding(), 0u);
        // The sizes must be refused before the record is allocated, not cleaned up afterwards.
        EXPECT_EQ(std::count(local.calls.begin(), local.calls.end(), "AllocatePool"), 0);
    }
    efi_system_table = fw.system_table();
}

TEST_F(Tpm, PublicationFailures) {
    tcg_log log(SHA1_SHA256);
    log.add(9, 6, {1});
    offer(2, log.bytes, log.last());

    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    efi_publish_tpm_log();
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Unable to allocate memory for event log\n");
    EXPECT_TRUE(published().empty());

    fw.console.clear();
    fw.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    efi_publish_tpm_log();
    // A failed install is silent, unlike the failed allocation above; the only duty left is to
    // free the record.
    EXPECT_EQ(fw.console_lines(), "");
    EXPECT_EQ(fw.pools_outstanding(), 0u) << "the record is freed";

    // Neither format: nothing.
    tcg2->log_status[1] = tcg2->log_status[2] = EFI_UNSUPPORTED;
    efi_publish_tpm_log();
    // Still 0 after three attempts, so neither of the failed publications above left a table
    // behind.
    EXPECT_EQ(fw.table_count(), 0u);
}

} // namespace
