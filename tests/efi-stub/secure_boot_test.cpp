/*
 * Runs the stub's Secure Boot query and its memory wipe request against simulated firmware
 * variables. The tests store variables, call the stub, then compare the returned mode, the console
 * text and the recorded SetVariable calls. The stub finds its firmware through the global
 * efi_system_table, which the fixture points at fw before each test. A test that brings a firmware
 * of its own has to redirect that global and put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "efi_call.h"
#include "efi_secure_boot.h"
#include "efi_sim.h"
#include "sim_fixture.h"

namespace {

// Holds raw bytes rather than a number, so that a row can store a variable of the wrong length,
// such as {1, 0}.
struct var {
    std::vector<uint8_t> bytes;
    // The default lacks EFI_VARIABLE_NON_VOLATILE. The MokSBStateRT rows depend on that: a
    // volatile 1 gives mode 2, while the same byte stored as non-volatile is ignored and gives 3.
    uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

using SecureBoot = sim_fixture;

TEST_F(SecureBoot, ModeFromTheVariables) {
    const std::string enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
    const std::string unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
    struct row {
        const char *what;
        // An empty optional leaves the variable out of the firmware altogether, which is a
        // different case from a stored 0.
        std::optional<var> secure_boot, setup_mode, mok;
        // In these rows 1 comes with the "could not determine" error, 3 with the "enabled" line,
        // and 2 prints nothing.
        uint8_t mode;
        std::string message;
    } rows[] = {
        {"no SecureBoot variable", {}, {}, {}, 2, ""},
        {"SecureBoot 0", var{{0}}, var{{0}}, {}, 2, ""},
        {"setup mode beats SecureBoot", var{{1}}, var{{1}}, {}, 2, ""},
        {"enabled", var{{1}}, var{{0}}, {}, 3, enabled},
        {"enabled, no SetupMode", var{{1}}, {}, {}, 3, enabled},
        {"MokSBStateRT 1 volatile", var{{1}}, var{{0}}, var{{1}}, 2, ""},
        {"MokSBStateRT 1 non-volatile", var{{1}}, var{{0}},
         var{{1}, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS}, 3, enabled},
        {"MokSBStateRT 0", var{{1}}, var{{0}}, var{{0}}, 3, enabled},
        {"MokSBStateRT of two bytes fails to read", var{{1}}, var{{0}}, var{{1, 1}}, 3, enabled},
        {"SecureBoot of two bytes", var{{1, 0}}, var{{0}}, {}, 1, unknown},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A new firmware for each row keeps variables and console text of earlier rows from
        // leaking into this one.
        efi_sim::firmware local;
        efi_system_table = local.system_table();
        if (r.secure_boot)
            local.set_variable_value(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID,
                                     r.secure_boot->attributes, r.secure_boot->bytes);
        if (r.setup_mode)
            local.set_variable_value(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID,
                                     r.setup_mode->attributes, r.setup_mode->bytes);
        if (r.mok)
            local.set_variable_value(u"MokSBStateRT", SHIM_LOCK_GUID, r.mok->attributes,
                                     r.mok->bytes);
        EXPECT_EQ(efi_secure_boot_state(), r.mode);
        // The whole console is compared, so an empty message proves that the stub stayed silent.
        EXPECT_EQ(local.console_lines(), r.message);
    }
    // The last row's firmware is gone by now, so the global must name the fixture's again.
    efi_system_table = fw.system_table();
}

// A failed SetupMode read counts as not in setup mode; any SecureBoot failure
// other than "not found" is unknown.
TEST_F(SecureBoot, ReadFailures) {
    // SetupMode 1 stored in two bytes: the read fails and leaves 0.
    fw.set_variable_value(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    fw.set_variable_value(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {1, 1});
    // Had SetupMode been read as 1, the mode would be 2, as in the "setup mode beats SecureBoot"
    // row.
    EXPECT_EQ(efi_secure_boot_state(), 3) << "SetupMode unreadable";

    fw.fail("GetVariable", EFI_DEVICE_ERROR);
    EXPECT_EQ(efi_secure_boot_state(), 1);
}

TEST_F(SecureBoot, MemoryOverwriteRequest) {
    const std::u16string name = u"MemoryOverwriteRequestControl";
    // Absent: nothing written.
    efi_request_memory_wipe();
    EXPECT_TRUE(fw.set_variable_calls.empty());

    // Present with any value: set to the single byte 1, non-volatile.
    for (std::vector<uint8_t> before : {std::vector<uint8_t>{0}, std::vector<uint8_t>{1},
                                        std::vector<uint8_t>{0x20, 0x30}}) {
        // Calls add up over the iterations, and the count of one below is meant for this value
        // alone.
        fw.set_variable_calls.clear();
        fw.set_variable_value(name, MEMORY_ONLY_RESET_CONTROL_GUID, 7, before);
        efi_request_memory_wipe();
        ASSERT_EQ(fw.set_variable_calls.size(), 1u);
        auto &call = fw.set_variable_calls[0];
        EXPECT_EQ(call.name, name);
        EXPECT_TRUE(call.vendor == MEMORY_ONLY_RESET_CONTROL_GUID);
        // 7 is non-volatile (1), boot service (2) and runtime access (4).
        EXPECT_EQ(call.attributes, 7u);
        EXPECT_EQ(call.bytes, std::vector<uint8_t>{1});
        // Looks at the stored variable as well as the call: the two-byte value must have shrunk to
        // one byte.
        EXPECT_EQ((fw.variables[{name, efi_sim::guid_key(MEMORY_ONLY_RESET_CONTROL_GUID)}].bytes),
                  std::vector<uint8_t>{1});
    }

    // A failed write is not reported.
    fw.fail("SetVariable", EFI_DEVICE_ERROR);
    // The variable still exists from the loop, so the write is really attempted; with it absent,
    // the console would be empty for another reason.
    efi_request_memory_wipe();
    EXPECT_EQ(fw.console_lines(), "");
}

} // namespace
