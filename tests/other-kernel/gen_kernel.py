#!/usr/bin/env python3
"""Writes the generated part of the other kernel: many functions with big
switch statements, pointer tables into text, rodata, data and bss, and what
the kernel needs to check them at run time.

  gen_kernel.py --out DIR --units N

DIR receives gen_decls.h, gen_fn_<k>.cpp (k < N), gen_data.cpp and
gen_check.S. The results of the calls are computed here, by the same 64-bit
arithmetic, and stored as the expected values.
"""
import argparse
import os
import random

MASK = (1 << 64) - 1
FUNCTIONS = 3000  # gfn_<i>, 16 switch cases each
LEAVES = 512
OPS = 1024
STRINGS = 2048
DATA_PTRS = 2048
BSS_PTRS = 1024
WORD_ARRAYS = 32  # const u64 dwords_<k>[WORDS]
VAR_ARRAYS = 16  # writable u64 dvar_<k>[WORDS]
WORDS = 2048
BSS_BUFFERS = 16
BSS_BUFFER_SIZE = 512 * 1024
ABSOLUTES = 64  # absolute symbols in low memory, read PC-relative
CASES = 16
SEED_MUL = 0x9E3779B97F4A7C15
FOLD_MUL = 0x100000001B3

rng = random.Random(0x5A4B)


def u64():
    return rng.getrandbits(64)


def c(v):
    return f"0x{v:x}ull"


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def seed(i, k):
    # Same formula as kernel.cpp: the low four bits select case k.
    return ((((i + 1) * SEED_MUL) & MASK) ^ (k << 32)) & ~0xF | k


def fold(acc, v):
    return ((acc ^ v) * FOLD_MUL) & MASK


dwords = [[u64() for _ in range(WORDS)] for _ in range(WORD_ARRAYS)]
dvars = [[u64() for _ in range(WORDS)] for _ in range(VAR_ARRAYS)]
strings = []
for i in range(STRINGS):
    n = rng.randrange(8, 48)
    letters = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz-") for _ in range(n))
    strings.append(f"msg{i}:{letters}")


# Leaves: no calls, one shape each.
leaves = []
for i in range(LEAVES):
    leaves.append((u64() | 1, u64(), rng.randrange(1, 63)))


def leaf_eval(i, x):
    a, m, r = leaves[i]
    return ((((x ^ a) * m) & MASK) + (x >> r)) & MASK


# ops_table[j] = {name, fn, data, tag}
ops = []
for j in range(OPS):
    ops.append(dict(name=rng.randrange(STRINGS), leaf=rng.randrange(LEAVES),
                    arr=rng.randrange(VAR_ARRAYS), off=rng.randrange(WORDS), tag=u64()))
data_ptrs = [(rng.randrange(WORD_ARRAYS), rng.randrange(WORDS)) for _ in range(DATA_PTRS)]
bss_ptrs = [(rng.randrange(BSS_BUFFERS), rng.randrange(BSS_BUFFER_SIZE)) for _ in range(BSS_PTRS)]
str_ptrs = list(range(STRINGS))

KINDS = ["mul", "rot", "word", "leaf_table", "leaf_call", "str", "ops", "data_ptr", "dvar",
         "sub", "shift", "square", "not"]


def make_case():
    kind = rng.choice(KINDS)
    d = dict(kind=kind, a=u64(), b=u64(), r=rng.randrange(1, 63))
    if kind == "word":
        d.update(arr=rng.randrange(WORD_ARRAYS), s=rng.randrange(0, 20))
    elif kind == "dvar":
        d.update(arr=rng.randrange(VAR_ARRAYS), s=rng.randrange(0, 20))
    elif kind in ("leaf_table", "leaf_call"):
        d.update(j=rng.randrange(LEAVES))
    elif kind == "str":
        d.update(j=rng.randrange(STRINGS))
    elif kind == "ops":
        d.update(j=rng.randrange(OPS))
    elif kind == "data_ptr":
        d.update(j=rng.randrange(DATA_PTRS))
    return d


def case_src(d):
    a, b, r = c(d["a"]), c(d["b"]), d["r"]
    k = d["kind"]
    if k == "mul":
        return f"x * {a} + {b}"
    if k == "rot":
        return f"(x ^ {a}) + ((x << {r}) | (x >> {64 - r}))"
    if k == "word":
        return f"dwords_{d['arr']}[(x >> {d['s']}) & {WORDS - 1}] + {b}"
    if k == "dvar":
        return f"dvar_{d['arr']}[(x >> {d['s']}) & {WORDS - 1}] ^ {a}"
    if k == "leaf_table":
        return f"leaf_table[{d['j']}](x ^ {a})"
    if k == "leaf_call":
        return f"leaf_{d['j']}(x + {b}) * 3"
    if k == "str":
        n = len(strings[d["j"]])
        return f"x + (uint8_t)str_table[{d['j']}][x % {n}]"
    if k == "ops":
        return f"ops_table[{d['j']}].fn(x) + ops_table[{d['j']}].tag"
    if k == "data_ptr":
        return f"*data_ptr_table[{d['j']}] - x"
    if k == "sub":
        return f"x - {a}"
    if k == "shift":
        return f"(x >> {r}) ^ {a}"
    if k == "square":
        return f"x * x + {b}"
    if k == "not":
        return f"~x + {b}"
    raise ValueError(k)


def case_eval(d, x):
    a, b, r = d["a"], d["b"], d["r"]
    k = d["kind"]
    if k == "mul":
        return (x * a + b) & MASK
    if k == "rot":
        return ((x ^ a) + rotl(x, r)) & MASK
    if k == "word":
        return (dwords[d["arr"]][(x >> d["s"]) & (WORDS - 1)] + b) & MASK
    if k == "dvar":
        return dvars[d["arr"]][(x >> d["s"]) & (WORDS - 1)] ^ a
    if k == "leaf_table":
        return leaf_eval(d["j"], x ^ a)
    if k == "leaf_call":
        return (leaf_eval(d["j"], (x + b) & MASK) * 3) & MASK
    if k == "str":
        s = strings[d["j"]].encode()
        return (x + s[x % len(s)]) & MASK
    if k == "ops":
        o = ops[d["j"]]
        return (leaf_eval(o["leaf"], x) + o["tag"]) & MASK
    if k == "data_ptr":
        arr, off = data_ptrs[d["j"]]
        return (dwords[arr][off] - x) & MASK
    if k == "sub":
        return (x - a) & MASK
    if k == "shift":
        return (x >> r) ^ a
    if k == "square":
        return (x * x + b) & MASK
    if k == "not":
        return ((~x & MASK) + b) & MASK
    raise ValueError(k)


functions = [[make_case() for _ in range(CASES)] for _ in range(FUNCTIONS)]


def function_expect(i):
    acc = 0xCBF29CE484222325
    for k in range(CASES):
        acc = fold(acc, case_eval(functions[i][k], seed(i, k)))
    return acc


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def decls():
    out = ["// Generated by gen_kernel.py.", "#pragma once", "#include <stdint.h>", "",
           f"#define GEN_FUNCTIONS {FUNCTIONS}", f"#define GEN_CASES {CASES}",
           f"#define GEN_OPS {OPS}", f"#define GEN_BSS_BUFFERS {BSS_BUFFERS}",
           f"#define GEN_BSS_BUFFER_SIZE {BSS_BUFFER_SIZE}",
           f"#define GEN_ABSOLUTES {ABSOLUTES}",
           f"#define GEN_SEED_MUL {c(SEED_MUL)}", f"#define GEN_FOLD_MUL {c(FOLD_MUL)}",
           "", "struct gen_ops {", "    const char *name;", "    uint64_t (*fn)(uint64_t);",
           "    uint64_t *data;", "    uint64_t tag;", "};", "",
           "struct gen_region {", "    uint8_t *start;", "    uint64_t size;", "};", "",
           'extern "C" {']
    out += [f"extern const uint64_t dwords_{k}[{WORDS}];" for k in range(WORD_ARRAYS)]
    out += [f"extern uint64_t dvar_{k}[{WORDS}];" for k in range(VAR_ARRAYS)]
    out += [f"extern uint8_t bss_buf_{k}[{BSS_BUFFER_SIZE}];" for k in range(BSS_BUFFERS)]
    out += [f"extern const char str_{i}[];" for i in range(STRINGS)]
    out += [f"uint64_t leaf_{i}(uint64_t x);" for i in range(LEAVES)]
    out += [f"uint64_t gfn_{i}(uint64_t x);" for i in range(FUNCTIONS)]
    out += [f"uint64_t abs_read_{i}();" for i in range(ABSOLUTES)]
    out += [
        f"extern uint64_t (*const leaf_table[{LEAVES}])(uint64_t);",
        f"extern uint64_t (*const gfn_table[{FUNCTIONS}])(uint64_t);",
        f"extern uint64_t (*const abs_read_table[{ABSOLUTES}])();",
        f"extern const uint64_t abs_address_table[{ABSOLUTES}];",
        f"extern const char *str_table[{STRINGS}];",
        f"extern gen_ops ops_table[{OPS}];",
        f"extern const uint64_t *const data_ptr_table[{DATA_PTRS}];",
        f"extern uint8_t *const bss_ptr_table[{BSS_PTRS}];",
        f"extern gen_region bss_regions[{BSS_BUFFERS}];",
        f"extern const uint64_t gfn_expect[{FUNCTIONS}];",
        f"extern const uint64_t ops_expect[{OPS}];",
        "extern const uint64_t gen_checksum;",
        "}", ""]
    return "\n".join(out)


def words_src(values, per_line=4):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(c(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def fn_unit(unit, units):
    out = ["// Generated by gen_kernel.py.", '#include "gen_decls.h"', ""]
    for i in range(unit, FUNCTIONS, units):
        out.append(f'extern "C" uint64_t gfn_{i}(uint64_t x) {{')
        out.append(f"    switch (x & {CASES - 1}) {{")
        for k, d in enumerate(functions[i]):
            if k == CASES - 1:
                out.append(f"    default: return {case_src(d)};")
            else:
                out.append(f"    case {k}: return {case_src(d)};")
        out.append("    }")
        out.append("}")
    for i in range(unit, LEAVES, units):
        a, m, r = leaves[i]
        out.append(f'extern "C" uint64_t leaf_{i}(uint64_t x) {{ '
                   f"return (x ^ {c(a)}) * {c(m)} + (x >> {r}); }}")
    for i in range(unit, ABSOLUTES, units):
        out.append(f'extern "C" const volatile uint32_t low_word_{i};')
        out.append(f'extern "C" uint64_t abs_read_{i}() {{ return low_word_{i}; }}')
    out.append("")
    return "\n".join(out)


def str_literal(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def data_unit():
    out = ["// Generated by gen_kernel.py.", '#include "gen_decls.h"', ""]
    for k in range(WORD_ARRAYS):
        out.append(f'const uint64_t dwords_{k}[{WORDS}] = {{')
        out.append(words_src(dwords[k]))
        out.append("};")
    for k in range(VAR_ARRAYS):
        out.append(f'uint64_t dvar_{k}[{WORDS}] = {{')
        out.append(words_src(dvars[k]))
        out.append("};")
    for k in range(BSS_BUFFERS):
        out.append(f"uint8_t bss_buf_{k}[{BSS_BUFFER_SIZE}];")
    for i, s in enumerate(strings):
        out.append(f'const char str_{i}[] = {str_literal(s)};')
    out.append(f'uint64_t (*const leaf_table[{LEAVES}])(uint64_t) = {{')
    out += [f"    leaf_{i}," for i in range(LEAVES)]
    out.append("};")
    out.append(f'uint64_t (*const gfn_table[{FUNCTIONS}])(uint64_t) = {{')
    out += [f"    gfn_{i}," for i in range(FUNCTIONS)]
    out.append("};")
    out.append(f'uint64_t (*const abs_read_table[{ABSOLUTES}])() = {{')
    out += [f"    abs_read_{i}," for i in range(ABSOLUTES)]
    out.append("};")
    out.append(f'const uint64_t abs_address_table[{ABSOLUTES}] = {{')
    out += [f"    {c(absolute_address(i))}," for i in range(ABSOLUTES)]
    out.append("};")
    out.append(f'const char *str_table[{STRINGS}] = {{')
    out += [f"    str_{j}," for j in str_ptrs]
    out.append("};")
    out.append(f'gen_ops ops_table[{OPS}] = {{')
    for o in ops:
        out.append(f"    {{str_{o['name']}, leaf_{o['leaf']}, &dvar_{o['arr']}[{o['off']}], "
                   f"{c(o['tag'])}}},")
    out.append("};")
    out.append(f'const uint64_t *const data_ptr_table[{DATA_PTRS}] = {{')
    out += [f"    &dwords_{a}[{o}]," for a, o in data_ptrs]
    out.append("};")
    out.append(f'uint8_t *const bss_ptr_table[{BSS_PTRS}] = {{')
    out += [f"    bss_buf_{a} + {o}," for a, o in bss_ptrs]
    out.append("};")
    out.append(f'gen_region bss_regions[{BSS_BUFFERS}] = {{')
    out += [f"    {{bss_buf_{k}, sizeof bss_buf_{k}}}," for k in range(BSS_BUFFERS)]
    out.append("};")
    expects = [function_expect(i) for i in range(FUNCTIONS)]
    out.append(f'const uint64_t gfn_expect[{FUNCTIONS}] = {{')
    out.append(words_src(expects))
    out.append("};")
    out.append(f'const uint64_t ops_expect[{OPS}] = {{')
    out.append(words_src([leaf_eval(o["leaf"], j) for j, o in enumerate(ops)]))
    out.append("};")
    total = 0xCBF29CE484222325
    for v in expects:
        total = fold(total, v)
    out.append(f'const uint64_t gen_checksum = {c(total)};')
    out.append("")
    return "\n".join(out)


def absolute_address(i):
    # Unused real-mode vectors: in the kernel's identity map, and nothing
    # writes them while it runs.
    return 0x200 + 4 * i


def check_unit():
    """Each checked pointer column, with the expected targets stored as
    offsets from the word that holds them: these need no relocation."""
    out = ["/* Generated by gen_kernel.py. */"]
    for i in range(ABSOLUTES):
        out.append(f"\t.globl low_word_{i}")
        out.append(f"\t.set low_word_{i}, {absolute_address(i):#x}")
    columns = [
        ("leaf_table", 0, 8, [f"leaf_{i}" for i in range(LEAVES)]),
        ("gfn_table", 0, 8, [f"gfn_{i}" for i in range(FUNCTIONS)]),
        ("abs_read_table", 0, 8, [f"abs_read_{i}" for i in range(ABSOLUTES)]),
        ("str_table", 0, 8, [f"str_{j}" for j in str_ptrs]),
        ("ops_table", 0, 32, [f"str_{o['name']}" for o in ops]),
        ("ops_table", 8, 32, [f"leaf_{o['leaf']}" for o in ops]),
        ("ops_table", 16, 32, [f"dvar_{o['arr']} + {8 * o['off']}" for o in ops]),
        ("data_ptr_table", 0, 8, [f"dwords_{a} + {8 * o}" for a, o in data_ptrs]),
        ("bss_ptr_table", 0, 8, [f"bss_buf_{a} + {o}" for a, o in bss_ptrs]),
        ("bss_regions", 0, 16, [f"bss_buf_{k}" for k in range(BSS_BUFFERS)]),
    ]
    out.append('\t.section .rodata.check, "a"')
    out.append("\t.balign 4")
    for n, (_, _, _, targets) in enumerate(columns):
        out.append(f"check_targets_{n}:")
        for t in targets:
            out.append(f"\t.long {t} - .")
    out.append("\t.balign 4")
    out.append("\t.globl check_columns, check_column_count")
    out.append("check_columns:")
    for n, (table, offset, stride, targets) in enumerate(columns):
        out.append(f"\t.long {table} + {offset} - ., check_targets_{n} - ., "
                   f"{len(targets)}, {stride}")
    out.append("check_column_count:")
    out.append(f"\t.long {len(columns)}")
    out.append('\t.section .note.GNU-stack, "", @progbits')
    out.append("")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--units", type=int, default=8)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    write(os.path.join(a.out, "gen_decls.h"), decls())
    for u in range(a.units):
        write(os.path.join(a.out, f"gen_fn_{u}.cpp"), fn_unit(u, a.units))
    write(os.path.join(a.out, "gen_data.cpp"), data_unit())
    write(os.path.join(a.out, "gen_check.S"), check_unit())


if __name__ == "__main__":
    main()
