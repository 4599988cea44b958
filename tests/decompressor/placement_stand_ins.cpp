// What the decompressor's placement takes from the UEFI stub: its option,
// which nothing switches off on this path.
extern "C" bool soft_reserve_enabled() {
    return true;
}
