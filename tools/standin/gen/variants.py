"""The negative variants of the stand-in game: each is the good game folder
with exactly one fault, for the table-driven tests of the loader and the boot.

Every variant's files are consistent with its own qeltgame.so (hashes and
sizes are taken from the variant's exefs folder) unless the fault is exactly
that inconsistency. Keys of a variant:
  doc      what is wrong
  check    the text standin_check reports for it
  nso      {module: fn(elf) -> extra standin_elf2nso options}: module rebuilt
  faults   faults baked into the generated tables (tables.py)
  macro    compile definition of the translated code
  npdm     main.npdm options
  post     fn(out_dir): a file fault applied after the tables were made
"""
import os
import shutil
import struct
import subprocess
import sys

import layout
import tables
from elfinfo import Elf, R_AARCH64_GLOB_DAT


def hexb(b):
    return b.hex()


def rela_patch(elf, index, off=None, info=None):
    """Options rewriting RELA entry `index` of .rela.dyn in the image."""
    sec = elf.sections[".rela.dyn"]
    at = sec["addr"] + 24 * index
    r = elf.rela[index]
    new = struct.pack("<QQq", r["off"] if off is None else off, (r["sym"] << 32 | r["type"]) if info is None else info,
                      r["addend"])
    return ["--patch", f"{at:#x}:{hexb(new)}"]


def first_relative(elf):
    for i, r in enumerate(elf.rela):
        if r["type"] == 1027:
            return i
    raise ValueError("no RELATIVE entry")


def glob_dat_of(elf, name):
    for i, r in enumerate(elf.rela):
        if r["type"] == R_AARCH64_GLOB_DAT and elf.sym_name(r["sym"]) == name:
            return i
    raise ValueError(f"no GLOB_DAT for {name}")


def dynstr_patch(elf, old, new):
    sec = elf.sections[".dynstr"]
    blob = elf.data[sec["offset"]:sec["offset"] + sec["size"]]
    i = blob.index(old + b"\0")
    return ["--patch", f"{sec['addr'] + i:#x}:{hexb(new)}"]


def dynamic_value_patch(elf, tag, value):
    sec = elf.sections[".dynamic"]
    for i in range(sec["size"] // 16):
        t, _ = struct.unpack_from("<QQ", elf.data, sec["offset"] + 16 * i)
        if t == tag:
            return ["--patch", f"{sec['addr'] + 16 * i + 8:#x}:{hexb(struct.pack('<Q', value))}"]
    raise ValueError(f"no dynamic tag {tag}")


def mod0_patch(elf):
    mod0 = elf.word(4)
    return ["--patch", f"{mod0:#x}:{hexb(b'MOD1')}"]


def unaligned_data(elf):
    return ["--header", f"0x34:{hexb(struct.pack('<I', elf.loads[2]['vaddr'] + 8))}"]


def flip_last_byte(path):
    with open(path, "r+b") as f:
        f.seek(-1, 2)
        b = f.read(1)
        f.seek(-1, 2)
        f.write(bytes([b[0] ^ 0xFF]))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


VARIANTS = {
    "wrong_id": dict(doc="RtGame.id is not the runtime's build identity (qeltgame.id is)",
                     check="RtGame.id is not the build identity", faults=["wrong_id"]),
    "id_file_15_bytes": dict(doc="qeltgame.id holds only the first 15 digits",
                             check="qeltgame.id is not the build identity",
                             post=lambda d, good_id: write(os.path.join(d, "qeltgame.id"), good_id[:15])),
    "id_file_mismatch": dict(doc="qeltgame.id names another runtime build",
                             check="qeltgame.id is not the build identity",
                             post=lambda d, good_id: write(os.path.join(d, "qeltgame.id"), b"fedcba9876543210\n")),
    "nmodules_0": dict(doc="RtGame.nmodules is 0", check="nmodules 0", faults=["nmodules_0"]),
    "nmodules_9": dict(doc="RtGame.nmodules is 9", check="nmodules 9", faults=["nmodules_9"]),
    "npatch_sets_17": dict(doc="RtGame.npatch_sets is 17", check="npatch_sets 17", faults=["npatch_sets_17"]),
    "no_tables_symbol": dict(doc="qeltgame.so does not export qeltgame_tables", check="has no tables",
                             faults=["no_tables_symbol"]),
    "flipped_nso_byte": dict(doc="the last byte of exefs/subsdk0 differs from the hashed file",
                             check="subsdk0 has another SHA-256",
                             post=lambda d, good_id: flip_last_byte(os.path.join(d, "exefs", "subsdk0"))),
    "wrong_size": dict(doc="RtGame's size of main is 4 KiB more than the NSO image", check="main image is",
                       faults=["wrong_size"]),
    "bad_nso_magic": dict(doc="exefs/sdk begins with NSO1", check="no NSO0 magic",
                          nso={"sdk": lambda e: ["--header", "0:" + hexb(b"NSO1")]}),
    "unaligned_data": dict(doc="main's data segment starts 8 bytes past a page", check="not page aligned",
                           nso={"main": unaligned_data}),
    "corrupt_lz4": dict(doc="main's compressed data segment decodes to one byte less than its size",
                        check="LZ4 data decodes to", nso={"main": lambda e: ["--short-lz4", "2"]}),
    "bad_mod0": dict(doc="subsdk1's MOD0 magic reads MOD1", check="no MOD0 header", nso={"subsdk1": mod0_patch}),
    "reloc_outside_data": dict(doc="main's first RELA entry writes into the text (+0x100)",
                               check="outside the data segment",
                               nso={"main": lambda e: rela_patch(e, first_relative(e), off=0x100)}),
    "unknown_reloc_type": dict(doc="main's first RELA entry has type 1024 (R_AARCH64_COPY)",
                               check="relocation of type 1024",
                               nso={"main": lambda e: rela_patch(e, first_relative(e), info=1024)}),
    "tlsdesc": dict(doc="main's first RELA entry is a TLSDESC naming symbol 1", check="relocation of type 1031",
                    nso={"main": lambda e: rela_patch(e, first_relative(e), info=(1 << 32) | 1031)}),
    "missing_nnmain": dict(doc="main's nnMain is renamed nnMaiX", check="main does not define a translated nnMain",
                           nso={"main": lambda e: dynstr_patch(e, b"nnMain", b"nnMaiX")}),
    "no_nnmain_reference": dict(doc="sdk's GLOB_DAT of nnMain is retyped JUMP_SLOT (no reference to check)",
                                check="no GLOB_DAT or ABS64 reference to nnMain",
                                nso={"sdk": lambda e: rela_patch(
                                    e, glob_dat_of(e, "nnMain"),
                                    info=(e.rela[glob_dat_of(e, "nnMain")]["sym"] << 32) | 1026)}),
    "init_entries_39": dict(doc="main's DT_INIT_ARRAYSZ counts 39 entries", check="main has 39 init_array entries",
                            nso={"main": lambda e: dynamic_value_patch(e, 27, 39 * 8)}),
    "ctor_flag_1": dict(doc="every DT_INIT leaves its constructor flag at 1", check="constructor flag at 1",
                        macro="STANDIN_FAULT_CTOR_FLAG_1"),
    "missing_module": dict(doc="exefs/subsdk1 is missing", check="cannot read",
                           post=lambda d, good_id: os.remove(os.path.join(d, "exefs", "subsdk1"))),
    "nvn_wrong_return": dict(doc="nnMain's first NVN call returns to main+0x11f09c", check="first NVN call returns to",
                             macro="STANDIN_FAULT_NVN_RETURN"),
    "repeated_address": dict(doc="main's first function address is listed twice", check="not strictly ascending",
                             faults=["repeated_address"]),
    "npdm_priority_45": dict(doc="main.npdm asks for main-thread priority 45", check="asks for priority 45",
                             npdm=dict(priority=45)),
    "npdm_bad_magic": dict(doc="main.npdm begins with MET0", check="main.npdm has no META header",
                           npdm=dict(magic=b"MET0")),
}


def make(name, good, work, elf2nso, out, cpp):
    if name not in VARIANTS:
        sys.exit(f"standin: no variant named {name}")
    v = VARIANTS[name]
    exefs = os.path.join(out, "exefs")
    if os.path.isdir(exefs):
        shutil.rmtree(exefs)
    shutil.copytree(os.path.join(good, "exefs"), exefs)
    romfs = os.path.join(out, "romfs")
    if not os.path.lexists(romfs):
        os.symlink(os.path.join(os.path.abspath(good), "romfs"), romfs)
    elfs = {m["name"]: Elf(os.path.join(work, f"{m['name']}.elf")) for m in layout.MODULES}
    for mod, opts in v.get("nso", {}).items():
        m = layout.module(mod)
        cmd = [elf2nso, os.path.join(work, f"{mod}.elf"), os.path.join(exefs, mod), "--compress", m["compress"]]
        if subprocess.run(cmd + opts(elfs[mod])).returncode != 0:
            sys.exit(f"standin: variant {name}: standin_elf2nso failed")
    if "npdm" in v:
        import standin
        write(os.path.join(exefs, "main.npdm"), standin.npdm_bytes(**v["npdm"]))
    text = tables.emit_tables(elfs, exefs, set(v.get("faults", [])))
    with open(cpp, "w") as f:
        f.write(text)
    with open(os.path.join(good, "qeltgame.id"), "rb") as f:
        good_id = f.read()
    write(os.path.join(out, "qeltgame.id"), good_id)
    if "post" in v:
        v["post"](out, good_id)
