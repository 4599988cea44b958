// The setup's processor check: can this CPU run a 64-bit kernel, and if not,
// what is missing, in plain words.
#include "setup.h"

#include "cpu.h"

namespace {

// Decides whether this CPU can run the 64-bit kernel and prints why when it cannot.
// setup_validate_cpu calls setup_check_cpu, which clears the shared record, gathers level and
// feature words from EFLAGS, an x87 probe and CPUID, and compares them with the required masks. If
// only word 0 falls short, vendor-specific MSR writes may uncover the features and the comparison
// is repeated. The result, `missing`, is static, so the pointer handed out shows whatever the
// latest comparison left.
constexpr uint32_t FEATURE_WORDS = 22;
constexpr uint32_t REQUIRED_LEVEL = 64;

// Indexed like the record's flags: word 0 is CPUID leaf 1 EDX, word 1 is leaf 0x80000001 EDX.
// 0x20000000 is bit 29, long mode; words not listed require nothing.
const uint32_t required_features[FEATURE_WORDS] = {0x07008161, 0x20000000};

struct feature_name {
    uint8_t word;
    uint8_t bit;
    char name[6];
};

// Keep new entries in word, then bit order. The last entry matches the final position of the
// report's walk (word 21, bit 31), which keeps the walk inside the table.
const feature_name feature_name_table[] = {
    {0, 0, "fpu"},   {0, 5, "msr"},   {0, 6, "pae"},  {0, 8, "cx8"},
    {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"},
    {1, 29, "lm"},   {3, 20, "nopl"}, {21, 31, ""},
};

uint32_t missing[FEATURE_WORDS];
bool flags_read;

// The vendor string has no terminator: exactly 12 bytes are compared.
bool vendor_is(const char *name) {
    const char *v = reinterpret_cast<const char *>(setup_cpu_info.vendor);
    for (int i = 0; i < 12; i++)
        if (v[i] != name[i]) return false;
    return true;
}

void read_flags_now() {
    setup_cpu_info_record &c = setup_cpu_info;
    uint16_t status, control;
    uint64_t cr0 = cpu_read_cr0();
    // With EM or TS set, the x87 probe would trap.
    if (cr0 & 0x0c) cpu_write_cr0(cr0 & ~uint64_t(0x0c));
    setup_x87_probe(&status, &control);
    // A freshly initialized x87 has status 0 and control word 0x37f, and 0x37f & 0x103f is 0x3f.
    if (status == 0 && (control & 0x103f) == 0x3f) c.flags[0] |= 1;

    if (!setup_eflags_flips(EFLAGS_ID)) return;
    cpuid_result r = cpu_cpuid(0, 0);
    uint32_t max_basic = r.eax;
    // EBX, EDX, ECX is the order that spells the vendor string in memory.
    c.vendor[0] = r.ebx;
    c.vendor[1] = r.edx;
    c.vendor[2] = r.ecx;
    if (max_basic >= 1 && max_basic <= 0xffff) {
        r = cpu_cpuid(1, 0);
        c.flags[4] = r.ecx;
        c.flags[0] = r.edx;
        c.family = c.level = (r.eax >> 8) & 0xf;
        c.model = (r.eax >> 4) & 0xf;
        // The extended model becomes the high digit: EAX 0x306a9 gives 0xa + 0x30 = 0x3a.
        if (c.family >= 6) c.model += (r.eax >> 12) & 0xf0;
    }
    if (max_basic > 6) c.flags[16] = cpu_cpuid(7, 0).ecx;
    uint32_t max_ext = cpu_cpuid(0x80000000, 0).eax;
    // A CPU without extended leaves may answer with unrelated data, so the maximum must itself lie
    // in the extended range.
    if (max_ext >= 0x80000001 && max_ext <= 0x8000ffff) {
        r = cpu_cpuid(0x80000001, 0);
        c.flags[6] = r.ecx;
        c.flags[1] = r.edx;
    }
    if (max_ext >= 0x8000001f && (cpu_cpuid(0x8000001f, 0).ebx & 0x80000000)) c.flags[8] |= 1u << 5;
}

// "i386", "i486", "i686" (15 counts as 6), or "x86-64".
const char *level_name(uint32_t level, char *buffer) {
    if (level == 64) return "x86-64";
    if (level == 15) level = 6;
    setup_sprintf(buffer, "i%d86", int(level));
    return buffer;
}

} // namespace

setup_cpu_info_record setup_cpu_info;

// Lets the next check query the CPU again; setup_check_cpu zeroes the flags, and a read that is
// skipped would leave them zero.
void setup_cpu_reset(void) {
    flags_read = false;
}

void setup_read_cpu_flags(void) {
    if (flags_read) return;
    flags_read = true;
    read_flags_now();
}

// Bit i of the result is set when word i lacks something, so 1 means word 0 alone.
uint32_t setup_missing_features(void) {
    uint32_t err = 0;
    for (uint32_t i = 0; i < FEATURE_WORDS; i++) {
        missing[i] = required_features[i] & ~setup_cpu_info.flags[i];
        if (missing[i]) err |= 1u << i;
    }
    return err;
}

int setup_check_cpu(uint32_t *level_out, uint32_t *required_level_out,
                    const uint32_t **missing_out) {
    setup_cpu_info_record &c = setup_cpu_info;
    for (uint32_t &w : c.flags)
        w = 0;
    c.level = 3;
    if (setup_eflags_flips(EFLAGS_AC)) c.level = 4;
    setup_read_cpu_flags();
    uint32_t err = setup_missing_features();
    // Must follow the flag read, which sets the level to the CPUID family.
    if (c.flags[1] & (1u << 29)) c.level = 64;

    if (err == 1) {
        uint32_t m = missing[0];
        // Taken only if nothing beyond SSE and SSE2 (bits 25 and 26) is missing.
        if (!(m & ~uint32_t(0x06000000)) && vendor_is("AuthenticAMD")) {
            // Firmware may hide SSE and SSE2 behind this switch. Reading
            // the flags again sets the level to the family: the long-mode
            // level found above stays.
            cpu_wrmsr(0xc0010015, cpu_rdmsr(0xc0010015) & ~uint64_t(1u << 15));
            uint32_t level = c.level;
            read_flags_now();
            c.level = level;
            err = setup_missing_features();
        } else if (!(m & ~uint32_t(0x100)) && vendor_is("CentaurHauls") && c.model >= 6) {
            cpu_wrmsr(0x1107, cpu_rdmsr(0x1107) | 0x82);
            c.flags[0] |= 1u << 8;
            err = setup_missing_features();
        } else if (vendor_is("GenuineTMx86")) {
            uint64_t saved = cpu_rdmsr(0x80860004);
            // Word 0 is read while the mask's low half is all ones; then the old mask returns.
            cpu_wrmsr(0x80860004, (saved & 0xffffffff00000000) | 0xffffffff);
            c.flags[0] = cpu_cpuid(1, 0).edx;
            cpu_wrmsr(0x80860004, saved);
            err = setup_missing_features();
        }
    }
    if (missing_out) *missing_out = err ? missing : nullptr;
    if (level_out) *level_out = c.level;
    if (required_level_out) *required_level_out = REQUIRED_LEVEL;
    return (c.level < REQUIRED_LEVEL || err) ? -1 : 0;
}

extern "C" int setup_validate_cpu(void) {
    uint32_t level, required;
    const uint32_t *miss;
    setup_check_cpu(&level, &required, &miss);
    // Fits the longest name: the family is four bits, so at worst "i1486" and its terminator.
    char name[6];
    if (level < required) {
        setup_printf("This kernel requires an %s CPU, ", level_name(required, name));
        setup_printf("but only detected an %s CPU.\n", level_name(level, name));
        return -1;
    }
    if (miss) {
        setup_puts("This kernel requires the following features not present on the CPU:\n");
        const feature_name *entry = feature_name_table;
        for (uint32_t i = 0; i < FEATURE_WORDS; i++) {
            for (uint32_t j = 0; j < 32; j++) {
                // The table is sorted: walk it in step with (i, j).
                while (entry->word < i || (entry->word == i && entry->bit < j))
                    entry++;
                // Checked after the walk, so the entry keeps pace with present features too. A
                // missing bit without a name prints as word:bit.
                if (!(miss[i] & (1u << j))) continue;
                if (entry->word == i && entry->bit == j && entry->name[0])
                    setup_printf("%s ", entry->name);
                else
                    setup_printf("%d:%d ", int(i), int(j));
            }
        }
        setup_putchar('\n');
        return -1;
    }
    return 0;
}
