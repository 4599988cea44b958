// PCI option ROM capture and the bus-master stop against simulated PCI
// functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_exit_boot.h"
#include "efi_options.h"
#include "efi_pci_dma.h"
#include "efi_pci_roms.h"
#include "sim_fixture.h"

namespace {

// A decoded copy of one chain record. For types other than PCI ROM only type and length are filled
// and the rest stays zero.
struct rom_view {
    uint32_t type, length;
    uint16_t vendor, device_id;
    uint32_t zero;
    uint64_t rom_length, segment, bus, device, function;
    std::vector<uint8_t> rom;
};

// Follows the boot data list from the block's head until next is 0 and returns the records in list
// order. It copies the contents, so the result does not depend on the pools afterwards.
std::vector<rom_view> chain(const boot_block &b) {
    std::vector<rom_view> out;
    for (uint64_t at = b.header.boot_data_head; at;) {
        auto *e = reinterpret_cast<const boot_data_entry *>(uintptr_t(at));
        rom_view v{};
        v.type = e->type;
        v.length = e->length;
        if (e->type == BOOT_DATA_PCI_ROM) {
            const uint8_t *d = e->data;
            // The fields are read at fixed offsets with memcpy, which checks the byte layout
            // itself and needs no alignment.
            memcpy(&v.vendor, d, 2);
            memcpy(&v.device_id, d + 2, 2);
            memcpy(&v.zero, d + 4, 4);
            memcpy(&v.rom_length, d + 8, 8);
            memcpy(&v.segment, d + 0x10, 8);
            memcpy(&v.bus, d + 0x18, 8);
            memcpy(&v.device, d + 0x20, 8);
            memcpy(&v.function, d + 0x28, 8);
            // The image starts right after the 0x30 bytes of metadata, and its size comes from the
            // record's own rom_length.
            v.rom.assign(d + 0x30, d + 0x30 + v.rom_length);
        }
        out.push_back(v);
        at = e->next;
    }
    return out;
}

std::vector<uint8_t> rom_bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7 + (i >> 12));
    return v;
}

struct PciRoms : sim_block_fixture {
    std::string text() { return fw.console_lines(); }
    // Adds a function on bus 2 whose device number is the low five bits of the handle, so 0x301
    // becomes device 1 and a record can be traced back to its handle.
    efi_sim::sim_pci_function &device(uint64_t handle, size_t rom_size, uint8_t seed = 1) {
        auto &f = fw.add_pci_function(handle, 2, handle & 0x1f, 1, 0x0200);
        f.segment = 0;
        f.rom = rom_bytes(rom_size, seed);
        // Called after the image is set, since it passes the current rom contents on to the
        // simulated function.
        f.sync_rom();
        return f;
    }
    // Every pool left is a record the chain holds.
    void expect_pools_are_records() { EXPECT_EQ(fw.pools_outstanding(), chain(block).size()); }
};

// Sizes at the limit and past it, and a ROM pointer of 0.
TEST_F(PciRoms, SizesAndImages) {
    struct row {
        const char *name;
        uint64_t size;
        bool null_image;
        bool kept;
    } rows[] = {
        {"16 MiB", 0x1000000, false, true}, {"16 MiB + 1", 0x1000001, false, false},
        {"0 bytes", 0, false, false},       {"no image", 0x800, true, false},
        {"small", 0x200, false, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh firmware and block for each row, so the chain starts empty and pool counts
        // belong to this row.
        sim_row row;
        efi_sim::firmware &f = row.fw;
        boot_block &b = row.block;
        auto &fn = f.add_pci_function(0x300, 3, 4, 5, 0x0200);
        fn.set_config16(0, 0x8086);
        fn.set_config16(2, 0x100e);
        fn.segment = 1;
        // For the row past the limit only 16 MiB of bytes exist while rom_size claims one more,
        // which is enough because the size alone must reject it.
        fn.rom = rom_bytes(r.size > 0x1000000 ? 0x1000000 : r.size, 9);
        fn.rom_size = r.size;
        fn.rom_null = r.null_image;
        fn.sync_rom();
        efi_capture_pci_roms(&b);
        auto records = chain(b);
        ASSERT_EQ(records.size(), r.kept ? 1u : 0u);
        // A rejected ROM must leave neither a record nor a pool.
        EXPECT_EQ(f.pools_outstanding(), records.size());
        if (!r.kept) continue;
        const rom_view &v = records[0];
        EXPECT_EQ(v.type, BOOT_DATA_PCI_ROM);
        // The length covers the metadata and the image but not the record header: 0x200 bytes of
        // ROM give 0x230.
        EXPECT_EQ(v.length, r.size + 0x30);
        EXPECT_EQ(v.vendor, 0x8086);
        EXPECT_EQ(v.device_id, 0x100e);
        EXPECT_EQ(v.zero, 0u);
        EXPECT_EQ(v.rom_length, r.size);
        EXPECT_EQ(v.segment, 1u);
        EXPECT_EQ(v.bus, 3u);
        EXPECT_EQ(v.device, 4u);
        EXPECT_EQ(v.function, 5u);
        EXPECT_TRUE(v.rom == fn.rom);
        // The pool adds the 0x10-byte header to that, so the same ROM takes 0x240 bytes.
        EXPECT_EQ(f.pool_size(b.header.boot_data_head), r.size + 0x40);
    }
}

// A loader's records stay in front; new ones follow in handle order.
TEST_F(PciRoms, AppendsAfterLoaderRecords) {
    // The loader's two records live in these vectors, not in pools, so they do not count towards
    // pools_outstanding.
    std::vector<uint8_t> first(sizeof(boot_data_entry) + 4), second(sizeof(boot_data_entry));
    auto *a = reinterpret_cast<boot_data_entry *>(first.data());
    auto *b = reinterpret_cast<boot_data_entry *>(second.data());
    a->type = 7;
    a->length = 4;
    a->next = uint64_t(uintptr_t(b));
    b->type = 1;
    b->next = 0;
    block.header.boot_data_head = uint64_t(uintptr_t(a));
    device(0x301, 0x100, 1);
    // A device without a ROM between two with one: it must be skipped without breaking the chain.
    device(0x302, 0, 2);
    device(0x303, 0x80, 3);
    efi_capture_pci_roms(&block);
    auto records = chain(block);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].type, 7u);
    EXPECT_EQ(records[1].type, 1u);
    EXPECT_EQ(records[2].rom_length, 0x100u);
    EXPECT_EQ(records[3].rom_length, 0x80u);
    // Shows that handle 0x301 comes first among the new records.
    EXPECT_EQ(records[2].device, 0x301u & 0x1f);
    EXPECT_EQ(fw.pools_outstanding(), 2u);
}

// Each failing read leaves the device out with its message; the rest go on.
TEST_F(PciRoms, ReadFailures) {
    struct row {
        const char *name;
        uint32_t read_offset; // ~0: none
        bool location_fails;
        // A failed location leaves the device out without a message, unlike the two config reads.
        const char *message;
    } rows[] = {
        {"vendor", 0, false, "EFI stub: ERROR: Failed to read rom->vendor\n"},
        {"device id", 2, false, "EFI stub: ERROR: Failed to read rom->devid\n"},
        {"location", ~0u, true, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_row row;
        efi_sim::firmware &f = row.fw;
        boot_block &b = row.block;
        auto &bad = f.add_pci_function(0x400, 1, 0, 0, 0x0200);
        bad.rom = rom_bytes(0x100, 1);
        bad.sync_rom();
        if (r.read_offset != ~0u) bad.read_status[r.read_offset] = EFI_DEVICE_ERROR;
        if (r.location_fails) bad.location_status = EFI_DEVICE_ERROR;
        // The healthy function comes after the bad one, so its record proves that the loop went
        // on.
        auto &good = f.add_pci_function(0x401, 1, 1, 0, 0x0200);
        good.rom = rom_bytes(0x40, 2);
        good.sync_rom();
        efi_capture_pci_roms(&b);
        auto records = chain(b);
        ASSERT_EQ(records.size(), 1u);
        // Device 1 is the healthy function; the failing one is device 0.
        EXPECT_EQ(records[0].device, 1u);
        EXPECT_EQ(f.console_lines(), r.message);
        EXPECT_EQ(f.pools_outstanding(), 1u);
    }
}

TEST_F(PciRoms, AllocationFailures) {
    device(0x301, 0x100);
    // The first allocation is the handle buffer. Without it no device is visited and the chain
    // stays empty.
    fw.fail("AllocatePool", EFI_OUT_OF_RESOURCES);
    efi_capture_pci_roms(&block);
    EXPECT_EQ(text(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n");
    EXPECT_EQ(block.header.boot_data_head, 0u);
    // Cleared so that the next text() holds only the second run's message.
    fw.console.clear();
    device(0x302, 0x40);
    // The handle buffer is allocated; the first record is not.
    fw.fail_later("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    efi_capture_pci_roms(&block);
    EXPECT_EQ(text(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\n");
    auto records = chain(block);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rom_length, 0x40u);
    expect_pools_are_records();
}

TEST_F(PciRoms, NoHandlesAndFilledFewer) {
    efi_capture_pci_roms(&block);
    EXPECT_EQ(block.header.boot_data_head, 0u);
    EXPECT_EQ(fw.pools_outstanding(), 0u);
    device(0x301, 0x100);
    device(0x302, 0x100);
    // The filling call returns one handle fewer than the probe counted, so only one of the two
    // devices yields a record.
    fw.locate_handle_fill_drops = 1;
    efi_capture_pci_roms(&block);
    EXPECT_EQ(chain(block).size(), 1u);
    expect_pools_are_records();
}

// ---- bus-master stop ----

constexpr uint16_t VGA = 0x0300, BRIDGE = 0x0604, NIC = 0x0200, OTHER_DISPLAY = 0x0380;

TEST(BridgeDmaStop, Machines) {
    // The function at index i gets handle 0x500 + i, and both expectation lists use the same
    // index.
    struct function_spec {
        uint64_t bus;
        uint16_t class_code;
        // The starting command register. Bus mastering is the bit with value 4, so stopping a
        // bridge turns 7 into 3, 6 into 2 and 4 into 0.
        uint16_t command;
    };
    struct row {
        const char *name;
        std::vector<function_spec> functions;
        // Functions on bus 0 and VGA controllers stay connected. Others behind a bridge are
        // detached, including a second bridge and a display controller of another class.
        std::vector<uint64_t> disconnected; // handle indexes
        // Only bridges change, on whichever bus they sit; endpoints keep their command value even
        // when they are detached.
        std::vector<uint16_t> commands_after;
    } rows[] = {
        {"bus 0 only", {{0, NIC, 7}, {0, BRIDGE, 7}}, {}, {7, 3}},
        {"VGA behind a bridge", {{0, BRIDGE, 7}, {1, VGA, 7}}, {}, {3, 7}},
        {"other display behind a bridge", {{0, BRIDGE, 7}, {1, OTHER_DISPLAY, 7}}, {1}, {3, 7}},
        {"bridge already stopped", {{0, BRIDGE, 3}, {1, NIC, 7}}, {1}, {3, 7}},
        {"bridges on both buses", {{0, BRIDGE, 6}, {1, BRIDGE, 4}, {2, NIC, 7}}, {1, 2}, {2, 0, 7}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        std::vector<efi_sim::sim_pci_function *> fns;
        uint64_t handle = 0x500;
        for (auto &spec : r.functions)
            fns.push_back(
                &fw.add_pci_function(handle++, spec.bus, 1, 0, spec.class_code, spec.command));
        efi_stop_bridge_dma();
        std::vector<uint64_t> want;
        for (uint64_t i : r.disconnected)
            want.push_back(0x500 + i);
        // Compares order as well as content: detaching follows handle order.
        EXPECT_EQ(fw.disconnected, want);
        for (size_t i = 0; i < fns.size(); i++) {
            EXPECT_EQ(fns[i]->config16(4), r.commands_after[i]) << i;
            // Only bridges that had it set are written.
            bool written = r.functions[i].class_code == BRIDGE && (r.functions[i].command & 4);
            // A bridge that starts at 3 has nothing to clear, so it must see no write at all.
            EXPECT_EQ(fns[i]->writes.size(), written ? 1u : 0u) << i;
        }
        EXPECT_EQ(fw.console_lines(), "");
        EXPECT_EQ(fw.pools_outstanding(), 0u);
        // Every detach comes before the first bridge write.
        size_t last_disconnect = 0, first_write = fw.calls.size();
        // The starting values, 0 and the end of the list, let machines without a detach or a write
        // pass the comparison.
        for (size_t i = 0; i < fw.calls.size(); i++) {
            if (fw.calls[i] == "DisconnectController") last_disconnect = i;
            // The second condition keeps the first write; later ones do not move the mark.
            if (fw.calls[i] == "PciIo.Pci.Write" && first_write == fw.calls.size()) first_write = i;
        }
        EXPECT_LE(last_disconnect, first_write);
    }
}

// Failing calls: only the write and the locate steps speak.
TEST(BridgeDmaStop, Failures) {
    struct row {
        const char *name;
        const char *failing;
        efi_status status;
        // How many calls of that name fail. Two writes cover both bridges, so the message appears
        // twice and shows that the loop goes on after a failure. Nine is more than the three
        // functions present.
        unsigned count;
        const char *message;
        // True when both bridges lose the bus-master bit.
        bool bridge_stopped;
    } rows[] = {
        {"no PCI I/O", "LocateHandle", EFI_NOT_FOUND, 1, "", false},
        {"probe fails", "LocateHandle", EFI_DEVICE_ERROR, 1,
         "EFI stub: ERROR: Failed to locate PCI I/O handles'\n", false},
        {"allocation fails", "AllocatePool", EFI_OUT_OF_RESOURCES, 1,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", false},
        {"write fails", "PciIo.Pci.Write", EFI_DEVICE_ERROR, 2,
         "EFI stub: ERROR: Failed to disable PCI busmastering\n"
         "EFI stub: ERROR: Failed to disable PCI busmastering\n",
         false},
        {"location fails", "PciIo.GetLocation", EFI_DEVICE_ERROR, 9, "", true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        auto &b1 = fw.add_pci_function(0x600, 0, 1, 0, BRIDGE, 7);
        auto &b2 = fw.add_pci_function(0x601, 1, 1, 0, BRIDGE, 7);
        fw.add_pci_function(0x602, 2, 1, 0, NIC, 7);
        // Queued after the functions are added and just before the stop, so the failures hit its
        // calls.
        fw.fail(r.failing, r.status, r.count);
        efi_stop_bridge_dma();
        EXPECT_EQ(fw.console_lines(), r.message);
        // A false result shows only that at least one of the two bridges kept its bit.
        EXPECT_EQ(b1.config16(4) == 3 && b2.config16(4) == 3, r.bridge_stopped);
        // Without a location the stub cannot tell what sits behind a bridge, so it detaches
        // nothing, yet the bridges are still stopped.
        if (std::string(r.failing) == "PciIo.GetLocation") {
            EXPECT_TRUE(fw.disconnected.empty());
        }
        EXPECT_EQ(fw.pools_outstanding(), 0u);
    }
}

TEST(BridgeDmaStop, FillingCallFails) {
    sim_row row;
    efi_sim::firmware &fw = row.fw;
    auto &b = fw.add_pci_function(0x600, 0, 1, 0, BRIDGE, 7);
    fw.fail("LocateHandle", EFI_BUFFER_TOO_SMALL); // the probe, size left 0
    efi_stop_bridge_dma();
    // One handle exists, so zero bytes cannot hold the list. The stub gives the same message as
    // for a failed probe, leaves the bridge at 7 and keeps no pool.
    EXPECT_EQ(fw.console_lines(), "EFI stub: ERROR: Failed to locate PCI I/O handles'\n");
    EXPECT_EQ(b.config16(4), 7);
    EXPECT_EQ(fw.pools_outstanding(), 0u);
}

// A filling call that returns fewer handles than the probe counted: only
// those are visited, no stale pool bytes are taken for a handle.
TEST(BridgeDmaStop, CountFromTheFillingCall) {
    sim_row row;
    efi_sim::firmware &fw = row.fw;
    auto &first = fw.add_pci_function(0x600, 0, 1, 0, BRIDGE, 7);
    auto &second = fw.add_pci_function(0x601, 0, 2, 0, BRIDGE, 7);
    // Drops the last handle from the filled list, so the second bridge is never visited and keeps
    // its command of 7.
    fw.locate_handle_fill_drops = 1;
    efi_stop_bridge_dma();
    EXPECT_EQ(first.config16(4), 3);
    EXPECT_EQ(second.config16(4), 7);
    EXPECT_EQ(fw.call_count("HandleProtocol"), 2u); // one handle, once per pass
}

// Leaving boot services stops the bridges first, and only on request.
TEST(BridgeDmaStop, FirstStepOfLeavingBootServices) {
    for (bool requested : {false, true}) {
        SCOPED_TRACE(requested);
        sim_row row;
        efi_sim::firmware &fw = row.fw;
        // Gives the firmware some memory to describe, since leaving boot services needs a memory
        // map.
        fw.add_region(0x0, 0xa0, EFI_CONVENTIONAL_MEMORY);
        auto &bridge = fw.add_pci_function(0x600, 0, 1, 0, BRIDGE, 7);
        fw.add_pci_function(0x601, 1, 0, 0, NIC, 7);
        stub_flag_stop_pci_dma = requested;
        // An assertion rather than an expectation, because the checks below only make sense after
        // a completed exit.
        ASSERT_EQ(exit_boot(efi_sim::IMAGE_HANDLE, &row.block), EFI_SUCCESS);
        EXPECT_EQ(bridge.config16(4), requested ? 3 : 7);
        // The network function on bus 1 is the one to detach; the bridge sits on bus 0.
        EXPECT_EQ(fw.disconnected.size(), requested ? 1u : 0u);
        // No boot service may be called once ExitBootServices has succeeded.
        EXPECT_TRUE(fw.calls_after_exit.empty());
        // Before the final map is read.
        auto write = std::find(fw.calls.begin(), fw.calls.end(), "PciIo.Pci.Write");
        auto exit = std::find(fw.calls.begin(), fw.calls.end(), "ExitBootServices");
        EXPECT_EQ(write != fw.calls.end(), requested);
        // The published map's table must be installed between the bridge write and the exit. The
        // first condition skips the search when no write exists, since its range would then start
        // past the exit.
        EXPECT_TRUE(write == fw.calls.end() ||
                    std::find(write, exit, "InstallConfigurationTable") != exit);
    }
}

} // namespace
