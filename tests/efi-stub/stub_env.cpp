/*
 * Replaces the parts of the image that the stub calls but the host tests do not run: unpacking,
 * the SEV queries, halting and the jump to the kernel. Tests script the answers in one shared
 * state reached through env(), and the doubles record their calls in the same place. Halting and
 * jumping throw, which hands control from deep inside the stub back to the test.
 */
#include "stub_env.h"

#include <cstring>

#include "console.h"
#include "cpu_features.h"
#include "efi_call.h"
#include "efi_cmdline.h"
#include "efi_log.h"
#include "efi_machine.h"
#include "efi_options.h"
#include "efi_placement.h"
#include "efi_sim.h"
#include "fake_cpu.h"
#include "sev.h"
#include "unpack.h"

extern "C" {
// Not const here, so that tests may set the build's values.
image_layout_constants_record image_layout_constants;
extern uint8_t load_option_warned_descriptor;
extern uint8_t load_option_warned_optional_data;
}

namespace stub_env {

namespace {
state the_state;
}

state &env() {
    return the_state;
}

void set_layout(uint64_t kernel_memory_size, uint64_t kernel_text_size,
                uint32_t decompressed_length) {
    image_layout_constants.kernel_memory_size = kernel_memory_size;
    image_layout_constants.kernel_text_size = kernel_text_size;
    image_layout_constants.decompressed_length = decompressed_length;
}

// Leaves efi_log_level, efi_firmware_64bit and the layout alone, so a value that a test sets after
// reset() survives when efi_clear_uninitialised_data runs this again.
void reset_stub_globals() {
    // Because this is zeroed, a test must set the system table after reset(), not before it.
    efi_system_table = 0;
    efi_loaded_image = 0;
    efi_dxe_services = 0;
    efi_memory_attribute = 0;
    memmap_override_found = nullptr;
    stub_flag_nokaslr = stub_flag_noinitrd = stub_flag_no5lvl = 0;
    stub_flag_nochunk = stub_flag_nosoftreserve = stub_flag_stop_pci_dma = 0;
    graphics_request = {};
    load_option_warned_descriptor = load_option_warned_optional_data = 0;
    cpu_features = {};
    cpu_features_loaded = 0;
    boot_block_ptr = nullptr;
}

void reset() {
    the_state = state{};
    reset_stub_globals();
    efi_log_level = 7;
    efi_firmware_64bit = 1;
    set_layout(0x3030000, 0x1000000, 0x3ad8608);
    fake_cpu::reset();
}

} // namespace stub_env

using stub_env::env;

extern "C" {

uint64_t unpack_kernel_payload(uint64_t output, uint64_t virt, void (*error)(const char *)) {
    // Recorded before the error callback runs, so the call is seen even if the callback throws. If
    // it returns, the scripted result is still handed back.
    env().unpack_calls.push_back({output, virt});
    if (!env().unpack_error.empty()) error(env().unpack_error.c_str());
    return env().unpack_result;
}

uint64_t read_sev_status() {
    return env().sev_status;
}
uint64_t snp_unsupported_features(uint64_t) {
    return env().snp_unsupported;
}
void sev_setup(boot_block *block) {
    env().sev_setup_calls.push_back(block);
    auto *fw = efi_sim::firmware::current;
    // Gives one entry for each in sev_setup_calls, at the same index; false also when no simulated
    // firmware is current.
    env().sev_setup_after_exit.push_back(fw && fw->boot_services_exited);
}

void efi_clear_uninitialised_data() {
    // The counter lives in the_state, which the clearing below does not touch.
    env().clear_calls++;
    stub_env::reset_stub_globals();
    port_io_table_init();
}

void efi_halt_forever() {
    throw efi_sim::halted{};
}

void efi_jump_to_kernel(uint64_t entry, boot_block *block) {
    throw efi_sim::kernel_entered{entry, block};
}
}
