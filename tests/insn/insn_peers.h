// The boot decoder compared with Capstone and Zydis, field by field.
//
// Each field is compared with whichever reference exposes it; where both do
// and they disagree with each other, or one of them refuses the bytes, the
// case is logged and not judged. Differences that the decoder's own rules
// force are tallied by class and opcode; any other difference is a failure.
#pragma once

#include <capstone/capstone.h>
#include <Zydis/Zydis.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class insn_peers {
  public:
    explicit insn_peers(int bits);
    ~insn_peers();
    insn_peers(const insn_peers &) = delete;
    insn_peers &operator=(const insn_peers &) = delete;

    // Compares the instruction at p (n bytes readable). Returns the step to
    // the next instruction at the references' boundaries (1 when neither
    // decodes).
    int compare(const uint8_t *p, size_t n);

    // Differences outside the forced classes, each with the bytes.
    std::vector<std::string> failures;
    // Forced classes ("class opcode") and not judged cases ("why").
    std::map<std::string, uint64_t> classes;
    std::map<std::string, uint64_t> unjudged;
    std::map<std::string, uint64_t> kinds; // failures by field and opcode
    uint64_t compared = 0;

    // Summary lines: counts by class and opcode, most frequent first.
    std::string summary(size_t per_kind = 12) const;

  private:
    int bits_;
    csh cs_ = 0;
    ZydisDecoder zydis_;
};
