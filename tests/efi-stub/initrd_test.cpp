#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "efi_call.h"
#include "efi_initrd.h"
#include "efi_memory.h"
#include "efi_options.h"
#include "efi_sim.h"
#include "sim_fixture.h"

namespace {

using efi_sim::u16;

constexpr uint64_t DEVICE = 0x7000;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 7 + (i >> 12));
    return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Initrd : sim_fixture {
    uint64_t image = 0;
    uint64_t record = 0;
    uint64_t pools_before = 0, pages_before = 0, tables_before = 0;

    void SetUp() override {
        sim_fixture::SetUp();
        fw.add_region(fw.arena(), 0x10000, EFI_CONVENTIONAL_MEMORY);
    }
    // A loaded image with these options, on a device with the file system.
    void options(const std::u16string &text, bool file_system = true) {
        image = fw.make_loaded_image(text);
        reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(image))->device_handle =
            DEVICE;
        if (file_system) fw.install_file_system(DEVICE);
    }
    void mark() {
        pools_before = fw.pools_outstanding();
        pages_before = fw.loader_data_pages();
        tables_before = fw.table_count();
    }
    efi_status load() {
        mark();
        record = 0;
        return efi_load_initial_ramdisk(image, ~0ull, ~0ull, &record);
    }
    std::vector<uint8_t> published() {
        EXPECT_NE(record, 0u);
        if (!record) return {};
        auto *r = reinterpret_cast<const uint64_t *>(uintptr_t(record));
        EXPECT_EQ(fw.find_table(ZARKU_EFI_INITRD_MEDIA_GUID), record);
        auto *p = reinterpret_cast<const uint8_t *>(uintptr_t(r[0]));
        return std::vector<uint8_t>(p, p + r[1]);
    }
    // Nothing held, nothing published, no file left open.
    void expect_balanced() {
        EXPECT_EQ(fw.pools_outstanding(), pools_before);
        EXPECT_EQ(fw.loader_data_pages(), pages_before);
        EXPECT_EQ(fw.files_open, 0);
        EXPECT_EQ(fw.table_count(), tables_before);
        EXPECT_EQ(record, 0u);
    }
};

// ---- the "initrd=" files ----

TEST_F(Initrd, FileNamesFromTheLoadOptions) {
    auto a = pattern(5000, 1), b = pattern(3000, 2), foo = pattern(10, 3);
    std::u16string long_name(300, u'n');
    struct row {
        const char *what;
        std::u16string options;
        std::vector<std::u16string> opened;
        std::vector<uint8_t> bytes; // empty: no RAM disk
    } rows[] = {
        {"two files, '/' turned into '\\'", u"quiet initrd=\\boot\\a.img initrd=/boot/b.img",
         {u"boot\\a.img", u"boot\\b.img"}, concat(a, b)},
        {"option inside a word", u"xinitrd=foo", {u"foo"}, foo},
        {"option as the last units", u"quiet initrd=", {}, {}},
        {"no option", u"quiet splash", {}, {}},
        {"name cut at 255 units, the rest searched again",
         u"initrd=" + long_name + u" initrd=foo",
         {std::u16string(255, u'n'), u"foo"}, foo},
        {"line feed ends the name", u"initrd=foo\ninitrd=foo",
         {u"foo", u"foo"}, concat(foo, foo)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        fw.opened.clear();
        fw.files.clear();
        fw.files[u"boot\\a.img"].bytes = a;
        fw.files[u"boot\\b.img"].bytes = b;
        fw.files[u"foo"].bytes = foo;
        fw.files[std::u16string(255, u'n')].bytes = {};
        fw.console.clear();
        options(r.options);
        ASSERT_EQ(load(), EFI_SUCCESS);
        EXPECT_EQ(fw.opened, r.opened);
        if (r.bytes.empty()) {
            expect_balanced();
            EXPECT_EQ(fw.console_lines(), "");
        } else {
            EXPECT_EQ(published(), r.bytes);
            EXPECT_NE(fw.console_lines().find("Loaded initrd from command line option\n"),
                      std::string::npos);
        }
        EXPECT_EQ(fw.files_open, 0);
    }
}

// A second file in the slack of the first page needs no new pages; a larger
// one moves everything to one fresh allocation.
TEST_F(Initrd, BufferGrowsOnlyWhenTheFilesNeedIt) {
    auto a = pattern(100, 1), b = pattern(200, 2), c = pattern(8000, 3);
    fw.files[u"a"].bytes = a;
    fw.files[u"b"].bytes = b;
    fw.files[u"c"].bytes = c;

    options(u"initrd=a initrd=b");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 1);
    EXPECT_EQ(published(), concat(a, b));

    fw.calls.clear();
    fw.freed_pages.clear();
    options(u"initrd=a initrd=c");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 2);
    ASSERT_EQ(fw.freed_pages.size(), 1u);
    EXPECT_EQ(fw.freed_pages[0].second, 1u);
    EXPECT_EQ(published(), concat(a, c));
    EXPECT_EQ(fw.loader_data_pages() - pages_before, 2u);
}

TEST_F(Initrd, SoftLimitFirstThenHardLimit) {
    fw.files[u"a"].bytes = pattern(10, 1);
    options(u"initrd=a");
    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(efi_load_initial_ramdisk(image, 0x3fffffff, ~0ull, &record), EFI_SUCCESS);
    ASSERT_EQ(fw.allocate_pages_limits.size(), 1u) << "the forced failure records no limit";
    EXPECT_EQ(fw.allocate_pages_limits[0], ~0ull);

    // Any other failure under the soft limit is final.
    fw.allocate_pages_limits.clear();
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    record = 0;
    mark();
    EXPECT_EQ(efi_load_initial_ramdisk(image, 0x3fffffff, ~0ull, &record), EFI_NOT_FOUND);
    EXPECT_TRUE(fw.allocate_pages_limits.empty());
    expect_balanced();
}

TEST_F(Initrd, ReadsInChunksUnlessNochunk) {
    auto big = pattern(0x280000, 5);
    fw.files[u"big"].bytes = big;
    options(u"initrd=big");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.read_requests, (std::vector<uint64_t>{0x100000, 0x100000, 0x80000}));
    EXPECT_EQ(published(), big);

    fw.read_requests.clear();
    stub_flag_nochunk = 1;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.read_requests, (std::vector<uint64_t>{0x280000}));
    EXPECT_EQ(published(), big);
}

// Each failing step: its message, its status (or none for "no RAM disk"),
// and nothing left held or open.
TEST_F(Initrd, FileStepFailuresCleanUp) {
    struct row {
        const char *what;
        std::function<void(efi_sim::firmware &)> arrange;
        bool file_system;
        efi_status result;
        std::string message;
    } rows[] = {
        {"no file system on the device", [](efi_sim::firmware &) {}, false, EFI_SUCCESS,
         "ERROR: Failed to handle fs_proto\n"},
        {"volume does not open",
         [](efi_sim::firmware &f) { f.fail("OpenVolume", EFI_DEVICE_ERROR); }, true,
         EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
        {"second file missing", [](efi_sim::firmware &f) { f.files.erase(u"b"); }, true,
         EFI_NOT_FOUND, "ERROR: Failed to open file: b\n"},
        {"file info fails",
         [](efi_sim::firmware &f) { f.files[u"b"].info_status = EFI_DEVICE_ERROR; }, true,
         EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
        {"no pages", [](efi_sim::firmware &f) { f.fail("AllocatePages", EFI_NOT_FOUND, 2); }, true,
         EFI_NOT_FOUND, "ERROR: Failed to allocate memory for files\n"},
        {"read fails",
         [](efi_sim::firmware &f) { f.files[u"b"].read_statuses = {EFI_DEVICE_ERROR}; }, true,
         EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
        {"read fails as unsupported: no RAM disk",
         [](efi_sim::firmware &f) { f.files[u"b"].read_statuses = {EFI_UNSUPPORTED}; }, true,
         EFI_SUCCESS, "ERROR: Failed to read file\n"},
        {"record pool fails",
         [](efi_sim::firmware &f) { f.fail("AllocatePool", EFI_OUT_OF_RESOURCES); }, true,
         EFI_OUT_OF_RESOURCES, ""},
        {"table install fails",
         [](efi_sim::firmware &f) { f.fail("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); },
         true, EFI_OUT_OF_RESOURCES, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        efi_sim::firmware local;
        local.add_region(local.arena(), 0x1000, EFI_CONVENTIONAL_MEMORY);
        efi_system_table = local.system_table();
        local.files[u"a"].bytes = pattern(5000, 1);
        local.files[u"b"].bytes = pattern(5000, 2);
        r.arrange(local);
        uint64_t li = local.make_loaded_image(u"initrd=a initrd=b");
        reinterpret_cast<efi_loaded_image_layout<uint64_t> *>(uintptr_t(li))->device_handle =
            DEVICE;
        if (r.file_system) local.install_file_system(DEVICE);
        size_t pools = local.pools_outstanding();
        uint64_t out = 0;
        EXPECT_EQ(efi_load_initial_ramdisk(li, ~0ull, ~0ull, &out), r.result);
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(local.pools_outstanding(), pools);
        EXPECT_EQ(local.loader_data_pages(), 0u);
        EXPECT_EQ(local.files_open, 0);
        EXPECT_EQ(local.find_table(ZARKU_EFI_INITRD_MEDIA_GUID), 0u);
        std::string text = local.console_lines();
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
        bool second = text.find("ERROR: Failed to load initrd: 0x") != std::string::npos;
        EXPECT_EQ(second, r.result != EFI_SUCCESS) << text;
    }
    efi_system_table = fw.system_table();
}

// A Read that hands back more than asked, or nothing, ends the load: the
// first would write past the buffer, the second would never end.
TEST_F(Initrd, ReadCountsBeyondTheRequestOrZeroFail) {
    for (uint64_t count : {uint64_t(0), uint64_t(4097), uint64_t(~0ull)}) {
        SCOPED_TRACE(count);
        fw.files[u"a"].bytes = pattern(4096, 1);
        fw.files[u"a"].read_counts = {count};
        fw.console.clear();
        options(u"initrd=a");
        EXPECT_EQ(load(), EFI_DEVICE_ERROR);
        EXPECT_NE(fw.console_lines().find("ERROR: Failed to read file\n"), std::string::npos);
        expect_balanced();
    }
    // Short counts are progress.
    fw.files[u"a"].read_counts = {1000, 3000, 96};
    options(u"initrd=a");
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.read_requests.back(), 96u);
    EXPECT_EQ(published(), pattern(4096, 1));
}

// A file size that wraps the total, or its page rounding, is refused before
// any allocation or read.
TEST_F(Initrd, FileSizesThatWrapAreRefused) {
    for (uint64_t second : {~0ull, ~0ull - 4000, ~0ull - 99 - 4094}) {
        SCOPED_TRACE(second);
        fw.files[u"a"].bytes = pattern(100, 1);
        fw.files[u"b"].reported_size = second;
        fw.console.clear();
        fw.calls.clear();
        options(u"initrd=a initrd=b");
        EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
        EXPECT_NE(fw.console_lines().find("ERROR: Failed to allocate memory for files\n"),
                  std::string::npos);
        EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 1);
        EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "File.Read"), 1);
        expect_balanced();
    }
}

TEST_F(Initrd, FilesOnlyUnder64BitFirmwareWithAnImage) {
    fw.files[u"a"].bytes = pattern(10, 1);
    options(u"initrd=a");
    EXPECT_EQ(efi_load_initial_ramdisk(0, ~0ull, ~0ull, &record), EFI_SUCCESS);
    EXPECT_EQ(record, 0u);
    EXPECT_TRUE(fw.opened.empty());

    stub_flag_noinitrd = 1;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_TRUE(fw.opened.empty());
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "LocateDevicePath"), 1)
        << "noinitrd asks the firmware nothing";
}

TEST_F(Initrd, NullOutPointersAreRefused) {
    uint64_t a = 0;
    const efi_char16 option[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    options(u"initrd=a");
    EXPECT_EQ(efi_load_files_from_options(image, option, 14, ~0ull, ~0ull, nullptr, &a),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_files_from_options(image, option, 14, ~0ull, ~0ull, &a, nullptr),
              EFI_INVALID_PARAMETER);
}

// ---- LoadFile2 ----

struct InitrdLoadFile2 : Initrd {
    efi_sim::load_file2_script *lf2 = nullptr;
    std::vector<uint8_t> disk = pattern(10000, 9);
    void SetUp() override {
        Initrd::SetUp();
        lf2 = &fw.install_initrd_load_file2();
        lf2->bytes = disk;
        fw.files[u"a"].bytes = pattern(10, 1);
        options(u"initrd=a");
    }
};

TEST_F(InitrdLoadFile2, LoadsAndPublishes) {
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(published(), disk);
    EXPECT_TRUE(fw.opened.empty()) << "LoadFile2 wins over the files";
    EXPECT_EQ(lf2->sizes_in, (std::vector<uint64_t>{0, disk.size()}));
    // The driver got the end node, past the part its handle matched.
    ASSERT_EQ(lf2->remaining_paths.size(), 2u);
    auto *end = reinterpret_cast<const uint8_t *>(uintptr_t(lf2->remaining_paths[0]));
    EXPECT_EQ(end[0], 0x7f);
    EXPECT_EQ(end[1], 0xff);
    EXPECT_EQ(fw.console_lines(), "EFI stub: Loaded initrd from ZARKU_EFI_INITRD_MEDIA_GUID device path\n");
}

TEST_F(InitrdLoadFile2, ProbeOtherThanTooSmallIsALoadError) {
    for (efi_status probe : {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_NOT_FOUND}) {
        SCOPED_TRACE(probe);
        lf2->probe_status = probe;
        fw.opened.clear();
        EXPECT_EQ(load(), EFI_LOAD_ERROR);
        EXPECT_TRUE(fw.opened.empty()) << "no fallback to the files";
        expect_balanced();
    }
}

// An empty RAM disk: nothing allocated, published or measured.
TEST_F(InitrdLoadFile2, ZeroByteProbeIsNoRamDisk) {
    lf2->probe_size = 0;
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 0);
    EXPECT_TRUE(fw.opened.empty());
    expect_balanced();
}

TEST_F(InitrdLoadFile2, AllocationNotFoundFallsBackToFiles) {
    fw.fail("AllocatePages", EFI_NOT_FOUND);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(published(), pattern(10, 1));
    EXPECT_EQ(fw.opened, (std::vector<std::u16string>{u"a"}));

    fw.fail("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
}

// A failed fill that rewrote the size: the pages go back by the size that
// was allocated, not the one the driver wrote.
TEST_F(InitrdLoadFile2, FailedFillFreesWhatWasAllocated) {
    for (uint64_t rewritten : {uint64_t(0), uint64_t(1), uint64_t(10000), uint64_t(1) << 30}) {
        SCOPED_TRACE(rewritten);
        lf2->fill_status = EFI_DEVICE_ERROR;
        lf2->fill_size = rewritten;
        fw.freed_pages.clear();
        EXPECT_EQ(load(), EFI_LOAD_ERROR);
        ASSERT_EQ(fw.freed_pages.size(), 1u);
        EXPECT_EQ(fw.freed_pages[0].second, 3u);
        expect_balanced();
    }
}

// A fill reporting more than the pages hold would publish memory past them.
TEST_F(InitrdLoadFile2, FillLargerThanTheAllocationIsRefused) {
    lf2->fill_size = disk.size() + 1;
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    expect_balanced();

    // A smaller one is what the driver loaded.
    lf2->fill_size = 4000;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(published(), pattern(4000, 9));
}

// A probe size within a page of 2^64 would round to 0 pages.
TEST_F(InitrdLoadFile2, ProbeSizesThatWrapThePageCountAreRefused) {
    for (uint64_t size : {~0ull, ~0ull - 4094}) {
        SCOPED_TRACE(size);
        lf2->probe_size = size;
        fw.calls.clear();
        EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(std::count(fw.calls.begin(), fw.calls.end(), "AllocatePages"), 0);
        expect_balanced();
    }
}

TEST_F(InitrdLoadFile2, LocateAndHandleFailures) {
    fw.fail("LocateDevicePath", EFI_DEVICE_ERROR);
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    EXPECT_NE(fw.console_lines().find("ERROR: Failed to load initrd: 0x8000000000000007\n"),
              std::string::npos);
    expect_balanced();

    fw.fail("HandleProtocol", EFI_NOT_FOUND);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw.opened, (std::vector<std::u16string>{u"a"})) << "EFI_NOT_FOUND falls back";
}

TEST(InitrdPages, PageCountsThatWrapAreRefused) {
    efi_sim::firmware fw;
    stub_env::reset();
    efi_system_table = fw.system_table();
    fw.add_region(fw.arena(), 16, EFI_CONVENTIONAL_MEMORY);
    uint64_t address = 0x5a5a;
    EXPECT_EQ(efi_alloc_pages_below(~0ull - 4094, &address, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0x5a5au);
    efi_free_pages_range(~0ull, fw.arena());
    EXPECT_TRUE(fw.calls.empty());
    EXPECT_EQ(efi_alloc_pages_below(~0ull - 4095, &address, ~0ull), EFI_NOT_FOUND)
        << "the largest size that fits is asked for";
}

} // namespace
