// Layout of module files beyond plain ELF: the symbol-version records and
// the appended signature. Shared by the module finaliser and the loader.
#pragma once

#include <stdint.h>

// One record of the import table (section ".zk_imports": every service the
// module calls) and of the export table (".zk_exports"). The checksum is
// CRC32 of the symbol's canonical prototype text in the symbol manifest.
struct zk_symbol_version {
    uint32_t crc;
    uint32_t flags;  // 0
    char name[56];   // NUL-terminated
};
static_assert(sizeof(zk_symbol_version) == 64);

#define ZK_IMPORTS_SECTION ".zk_imports"
#define ZK_EXPORTS_SECTION ".zk_exports"
#define ZK_EXPORT_NAMES_SECTION "zk_export_names"
#define ZK_PARAMS_SECTION "zk_params"
#define ZK_MODINFO_SECTION ".modinfo"
// The per-module record symbol the loader binds for each module.
#define ZK_THIS_MODULE_SYMBOL "zk_this_module"

// Appended signature: file = content, signature block (PKCS#7 DER),
// trailer, marker.
struct zk_signature_trailer {
    uint8_t algo;        // 0
    uint8_t hash;        // 0
    uint8_t id_type;     // 2: PKCS#7
    uint8_t signer_len;  // 0
    uint8_t key_id_len;  // 0
    uint8_t pad[3];
    uint8_t sig_len_be[4];  // big-endian length of the signature block
};
static_assert(sizeof(zk_signature_trailer) == 12);

#define ZK_SIGNATURE_MARKER "~Module signature appended~\n"
#define ZK_SIGNATURE_MARKER_LEN 28
#define ZK_SIGNATURE_ID_PKCS7 2
