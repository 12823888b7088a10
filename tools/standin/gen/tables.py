"""Emits the C++ side of the stand-in game-code library from the linked
modules: the guest-address header the translated code is written against,
and the tables that qeltgame_tables returns."""
import hashlib
import os
import re
import struct

import layout
from elfinfo import R_AARCH64_GLOB_DAT, R_AARCH64_ABS64

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def c_ident(module, name):
    return f"{module}_{name}"


def functions(mod, elf):
    """(guest offset, C function) of every translated function, ascending."""
    out = {}
    for s in elf.functions():
        if s.name.startswith("standin_ctor_"):
            fn = f"lifted_{mod}_ctor"
        elif s.name.startswith("standin_nvnproc_"):
            fn = f"lifted_{mod}_{s.name}"
        else:
            fn = f"lifted_{mod}_{s.name}"
        out[s.value] = fn
    for stub, slot, sym in elf.plt_stubs():
        out[stub] = f"lifted_{mod}_plt_{sym}"
    return [(k, out[k]) for k in sorted(out)]


def emit_layout(elfs):
    L = ["// Generated from the linked stand-in modules: the guest addresses that",
         "// the translated code refers to. <module>_<symbol> is a symbol's address;",
         "// <module>_plt_<import> and <module>_slot_<import> a PLT stub and its",
         "// jump slot; <module>_got_<import> a GLOB_DAT slot.",
         "#pragma once", "", "#include <stdint.h>", "", "namespace standin_layout {", ""]
    for m in layout.MODULES:
        mod, base, elf = m["name"], m["base"], elfs[m["name"]]
        L.append(f"// {mod}")
        L.append(f"constexpr uint64_t {mod}_base = {base:#x};")
        seen = set()
        for s in elf.symtab:
            if not s.name or s.shndx == 0 or not IDENT.match(s.name) or s.type in (3, 4):
                continue
            if s.name in seen:
                continue
            seen.add(s.name)
            L.append(f"constexpr uint64_t {c_ident(mod, s.name)} = {base + s.value:#x};")
        for stub, slot, sym in elf.plt_stubs():
            L.append(f"constexpr uint64_t {mod}_plt_{sym} = {base + stub:#x};")
            L.append(f"constexpr uint64_t {mod}_slot_{sym} = {base + slot:#x};")
        for r in elf.rela:
            if r["type"] == R_AARCH64_GLOB_DAT:
                L.append(f"constexpr uint64_t {mod}_got_{elf.sym_name(r['sym'])} = {base + r['off']:#x};")
        L.append("")
    L.append(f"constexpr uint64_t nvn_ret = {layout.NVN_RET:#x};")
    L += ["", "}  // namespace standin_layout", ""]
    return "\n".join(L)


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def nso_image_size(path):
    with open(path, "rb") as f:
        h = f.read(0x100)
    data_mem, data_size = struct.unpack_from("<II", h, 0x34)
    (bss,) = struct.unpack_from("<I", h, 0x3C)
    return (data_mem + data_size + bss + 0xFFF) & ~0xFFF


def emit_tables(elfs, exefs, faults):
    """faults: the set of table faults of a negative variant (see variants.py)."""
    L = ["// Generated: the tables of the stand-in game-code library.",
         "#include \"cpu/cpu.h\"", "#include \"rt/defaults.h\"", "",
         "#include \"lifted/lifted.h\"", ""]
    decls = set()
    body = []
    mods = []
    for m in layout.MODULES:
        mod, base, elf = m["name"], m["base"], elfs[m["name"]]
        fns = functions(mod, elf)
        addrs = [base + off for off, _ in fns]
        names = [fn for _, fn in fns]
        if "repeated_address" in faults and mod == "main":
            addrs.insert(1, addrs[0])
            names.insert(1, names[0])
        for n in names:
            decls.add(n)
        body.append(f"static const u64 {mod}_addrs[] = {{")
        body += [f"    {a:#x}," for a in addrs]
        body.append("};")
        body.append(f"static const GuestFn {mod}_fns[] = {{")
        body += [f"    {n}," for n in names]
        body.append("};")
        body.append(f"static const u64 {mod}_count = {len(addrs)};")
        size = nso_image_size(os.path.join(exefs, mod)) if os.path.exists(os.path.join(exefs, mod)) else 0
        if "wrong_size" in faults and mod == "main":
            size += 0x1000
        mods.append(f"    {{\"{mod}\", {base:#x}, {size:#x}, {mod}_addrs, {mod}_fns, &{mod}_count}},")
    # The generated translations of the list-shaped functions.
    gen = []
    for m in layout.MODULES:
        mod, elf = m["name"], elfs[m["name"]]
        if any(s.name.startswith("standin_ctor_") for s in elf.symtab):
            gen.append(f"void lifted_{mod}_ctor(Cpu* c) {{ lifted_ctor(c, standin_layout::{mod}___ctor_count); }}")
        # An NVN procedure of the sdk answers its 1-based place in the sorted list.
        for fsym in elf.functions():
            if fsym.name.startswith("standin_nvnproc_"):
                k = int(fsym.name[len("standin_nvnproc_"):])
                gen.append(f"void lifted_{mod}_{fsym.name}(Cpu* c) {{ c->x[0] = {k + 1}; }}")
        for stub, slot, sym in elf.plt_stubs():
            gen.append(f"void lifted_{mod}_plt_{sym}(Cpu* c) {{ lifted_plt(c, standin_layout::{mod}_slot_{sym}); }}")
    L += [f"void {n}(Cpu* c);" for n in sorted(decls)]
    L.append("")
    L += gen
    L.append("")
    L += body
    L.append("")
    nmods = len(layout.MODULES)
    mod_rows = list(mods)
    if "nmodules_9" in faults:
        while len(mod_rows) < 9:
            mod_rows.append(mods[-1])
        nmods = 9
    if "nmodules_0" in faults:
        nmods = 0
    L.append("static const RtGameModule modules[] = {")
    L += mod_rows
    L.append("};")
    L.append("static const RtFileHash exefs_hashes[] = {")
    for f in layout.EXEFS_FILES:
        p = os.path.join(exefs, f)
        digest = file_sha256(p) if os.path.exists(p) else "0" * 64
        L.append(f"    {{\"{f}\", \"{digest}\"}},")
    L.append("};")
    npatch = 17 if "npatch_sets_17" in faults else 0
    if npatch:
        L.append("static const RtPatchSet patch_sets[] = {")
        L += [f"    {{\"standin{i}\", \"QELT_STANDIN_PATCH{i}\", 0}}," for i in range(npatch)]
        L.append("};")
    else:
        L.append("static const RtPatchSet* const patch_sets = nullptr;")
    ident = "\"0123456789abcdef\"" if "wrong_id" in faults else "QELT_BUILD_ID"
    L += [
        "",
        "static const RtGame game = {",
        "    RT_GAME_ABI,",
        f"    {ident},",
        "    modules,",
        f"    {nmods},",
        "    exefs_hashes,",
        f"    {len(layout.EXEFS_FILES)},",
        "    patch_sets,",
        f"    {npatch},",
        "    0,",
        f"    {layout.GAME_VERSION},",
        "    &standin_fnprof,",
        "    standin_patch_on,",
        "    nullptr,",
        "    0,",
        "    nullptr,",
        "    0,",
        "};",
        "",
    ]
    export = "qeltgame_tables_absent" if "no_tables_symbol" in faults else "qeltgame_tables"
    L.append(f"extern \"C\" __attribute__((visibility(\"default\"))) const RtGame* {export}(void) {{ return &game; }}")
    return "\n".join(L) + "\n"
