#!/usr/bin/env python3
"""Generates the list-shaped parts of the stand-in modules.

  gen_guest.py ctors MODULE COUNT OUT.S
      COUNT constructor functions and the init_array that lists them.
  gen_guest.py nvn OUT.S NAMES...
      The sdk's NVN procedure list: the name pool (names without their "nvn"
      prefix), the u32 offsets into it sorted by name, and the u64 procedure
      addresses in the same order, each procedure a function of its own that
      answers its 1-based place in that order.
  gen_guest.py imports OUT.S LIST...
      main's imports of the SDK functions the runtime replaces or watches: one
      call of each name from a block that never runs, so that each gets a PLT
      stub and a JUMP_SLOT relocation for the loader to bind. The references
      are weak: a name that no module defines is not a fault of the game.
  gen_guest.py ldscript MODULE OUT.ld [--text-fixed SECTION=OFF ...]
          [--rodata-at OFF] [--data-at OFF] [--fixed SECTION=OFF ...]
      The module's linker script: three PT_LOAD segments (RX, R, RW).
"""
import argparse
import re
import sys


def read_names(paths):
    names = []
    for p in paths:
        with open(p) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    names.append(line)
    return names


def gen_ctors(module, count, out):
    lines = [f"// Generated: the {count} constructors of {module}.", ""]
    lines += ["    .text", "    .p2align 2"]
    for i in range(count):
        lines += [
            f"    .type standin_ctor_{i}, %function",
            f"standin_ctor_{i}:",
            "    adrp    x8, __ctor_count",
            "    ldr     w9, [x8, :lo12:__ctor_count]",
            "    add     w9, w9, #1",
            "    str     w9, [x8, :lo12:__ctor_count]",
            "    ret",
            f"    .size standin_ctor_{i}, . - standin_ctor_{i}",
        ]
    lines += ["", "    .section .init_array, \"aw\", %init_array", "    .p2align 3"]
    lines += [f"    .quad   standin_ctor_{i}" for i in range(count)]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def gen_nvn(out, names):
    if len(set(names)) != len(names):
        sys.exit("gen_guest: duplicate NVN names")
    for n in names:
        if not n.startswith("nvn"):
            sys.exit(f"gen_guest: {n} does not begin with nvn")
    # Sorted by the name without its prefix, in byte order: the runtime's
    # binary search compares with strcmp.
    order = sorted(names, key=lambda n: n[3:].encode())
    lines = [f"// Generated: the sdk's {len(order)} NVN procedures.", ""]
    lines += ["    .text", "    .p2align 2"]
    for i, n in enumerate(order):
        lines += [
            f"    .type standin_nvnproc_{i}, %function",
            f"standin_nvnproc_{i}:       // {n}",
            f"    mov     x0, #{i + 1}",
            "    ret",
            f"    .size standin_nvnproc_{i}, . - standin_nvnproc_{i}",
        ]
    lines += ["", "    .section .nvn.names, \"a\", %progbits", "__nvn_pool:"]
    for i, n in enumerate(order):
        lines.append(f".Lname{i}: .asciz \"{n[3:]}\"")
    lines += ["    .globl __nvn_pool_end", "    .hidden __nvn_pool_end", "__nvn_pool_end:"]
    lines += ["", "    .section .nvn.offsets, \"a\", %progbits", "    .p2align 2"]
    lines += [f"    .word   .Lname{i} - __nvn_pool" for i in range(len(order))]
    lines += ["", "    .section .nvn.pointers, \"aw\", %progbits", "    .p2align 3"]
    lines += [f"    .quad   standin_nvnproc_{i}" for i in range(len(order))]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def gen_imports(out, names):
    seen, order = set(), []
    for n in names:
        if not MANGLED.match(n):
            sys.exit(f"gen_guest: {n!r} is not a symbol name")
        if n not in seen:
            seen.add(n)
            order.append(n)
    # Its own object file: a weak reference here leaves a definition in
    # another object of the module (nnMain) as it is.
    lines = [f"// Generated: main's {len(order)} imports of replaced or watched SDK functions.", ""]
    lines += [f"    .weak {n}" for n in order]
    # No function symbol: the block is not translated code and never runs.
    lines += ["", "    .section .text.imports, \"ax\", %progbits", "    .p2align 2", "__standin_imports:"]
    lines += [f"    bl      {n}" for n in order]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


MANGLED = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def parse_fixed(items):
    out = []
    for it in items or []:
        name, off = it.split("=")
        out.append((name, int(off, 0)))
    return out


def gen_ldscript(module, out, text_fixed, rodata_at, rodata_fixed, data_at, data_fixed):
    L = []
    L.append(f"/* Generated: the image layout of the stand-in module {module}. */")
    L.append("PHDRS {")
    L.append("  text PT_LOAD FLAGS(5);")
    L.append("  rodata PT_LOAD FLAGS(4);")
    L.append("  data PT_LOAD FLAGS(6);")
    L.append("  dynamic PT_DYNAMIC FLAGS(6);")
    L.append("}")
    L.append("SECTIONS {")
    L.append("  . = 0;")
    L.append("  .text : { KEEP(*(.text.crt0)) *(.text) *(.text.[!n]*) } :text")
    L.append("  .plt : { *(.plt) *(.iplt) } :text")
    for sec, off in text_fixed:
        L.append(f"  {sec} {off:#x} : {{ KEEP(*({sec})) }} :text")
    L.append(f"  . = {rodata_at:#x};" if rodata_at else "  . = ALIGN(0x1000);")
    L.append("  .rodata : { *(.rodata.module) *(.rodata .rodata.*) } :rodata")
    for sec, off in rodata_fixed:
        L.append(f"  {sec} {off:#x} : {{ KEEP(*({sec})) }} :rodata")
    for sec in (".hash", ".gnu.hash", ".dynsym", ".dynstr", ".rela.dyn", ".rela.plt", ".relr.dyn"):
        L.append(f"  {sec} : {{ *({sec}) }} :rodata")
    L.append(f"  . = {data_at:#x};" if data_at else "  . = ALIGN(0x1000);")
    L.append("  .dynamic : { *(.dynamic) } :data :dynamic")
    L.append("  .got : { *(.got) } :data")
    L.append("  .got.plt : { *(.got.plt) } :data")
    L.append("  .init_array : { HIDDEN(__init_array_start = .); KEEP(*(.init_array)); "
             "HIDDEN(__init_array_end = .); } :data")
    L.append("  .data : { *(.data .data.*) } :data")
    for sec, off in data_fixed:
        L.append(f"  {sec} {off:#x} : {{ KEEP(*({sec})) }} :data")
    L.append("  .bss : { HIDDEN(__bss_start = .); *(.bss .bss.*) *(COMMON); "
             ". = ALIGN(8); HIDDEN(__bss_end = .); } :data")
    L.append("  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) *(.note.*) }")
    L.append("}")
    with open(out, "w") as f:
        f.write("\n".join(L) + "\n")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("ctors")
    c.add_argument("module")
    c.add_argument("count", type=int)
    c.add_argument("out")
    n = sub.add_parser("nvn")
    n.add_argument("out")
    n.add_argument("names", nargs="+")
    i = sub.add_parser("imports")
    i.add_argument("out")
    i.add_argument("lists", nargs="*")
    l = sub.add_parser("ldscript")
    l.add_argument("module")
    l.add_argument("out")
    l.add_argument("--text-fixed", action="append")
    l.add_argument("--rodata-at", type=lambda s: int(s, 0), default=0)
    l.add_argument("--rodata-fixed", action="append")
    l.add_argument("--data-at", type=lambda s: int(s, 0), default=0)
    l.add_argument("--data-fixed", action="append")
    a = ap.parse_args()
    if a.cmd == "ctors":
        gen_ctors(a.module, a.count, a.out)
    elif a.cmd == "nvn":
        gen_nvn(a.out, read_names(a.names))
    elif a.cmd == "imports":
        gen_imports(a.out, read_names(a.lists))
    else:
        gen_ldscript(a.module, a.out, parse_fixed(a.text_fixed), a.rodata_at,
                     parse_fixed(a.rodata_fixed), a.data_at, parse_fixed(a.data_fixed))


if __name__ == "__main__":
    main()
