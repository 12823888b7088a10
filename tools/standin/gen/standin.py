#!/usr/bin/env python3
"""The stand-in game's generator.

  standin.py modules --src DIR --work DIR --exefs DIR --clang CLANG --lld LLD
                     --elf2nso TOOL --names FILE... [--imports FILE...]
      Generates, assembles and links the four modules (WORK/<module>.elf) and
      converts them into NSO files (EXEFS/<module>). Every name of the
      --imports lists becomes an import of main (a JUMP_SLOT with its PLT stub).
  standin.py gfx --src DIR --game DIR --work DIR --glslang TOOL --spirv-val TOOL
                 --astcenc TOOL [--texture NAME=WxH ...]
      Builds the graphics content (gfx.py): the prepared shaders of the game
      folder and WORK/gfx_data.S, the read-only data main carries. --texture
      gives a texture of the scene another size; its quad samples the same
      texels.
  standin.py npdm OUT [--priority N] [--magic TEXT]
  standin.py romfs DIR
  standin.py tables --work DIR --exefs DIR --cpp OUT [--header OUT] [--fault NAME]
  standin.py variant NAME --good DIR --work DIR --elf2nso TOOL --out DIR --cpp OUT
      Makes the game folder of one negative variant (see variants.py) and the
      tables source its qeltgame.so compiles.
  standin.py variants
      Lists the variants, one a line: name, compile definition of the
      translated code (or -), what standin_check reports, what is wrong.
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gen_guest  # noqa: E402
import layout  # noqa: E402
import tables  # noqa: E402
from elfinfo import Elf  # noqa: E402


def run(cmd):
    r = subprocess.run(cmd)
    if r.returncode != 0:
        sys.exit(f"standin: failed: {' '.join(cmd)}")


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def nso_args(m, extra=None):
    return ["--compress", m["compress"]] + (extra or [])


def cmd_modules(a):
    os.makedirs(a.work, exist_ok=True)
    os.makedirs(a.exefs, exist_ok=True)
    cflags = ["--target=aarch64-linux-gnu", "-c", f"-I{a.src}"]
    for m in layout.MODULES:
        mod = m["name"]
        objs = []
        srcs = [os.path.join(a.src, f"{mod}.S")]
        ctors = os.path.join(a.work, f"{mod}_ctors.S")
        gen_guest.gen_ctors(mod, m["ctors"] - m.get("own_ctors", 0), ctors)
        srcs.append(ctors)
        if mod == "sdk":
            nvn = os.path.join(a.work, "sdk_nvn.S")
            names = gen_guest.read_names(a.names)
            if len(names) != layout.SDK_NVN_ENTRIES:
                sys.exit(f"standin: {len(names)} sdk NVN names, the version row needs {layout.SDK_NVN_ENTRIES}")
            gen_guest.gen_nvn(nvn, names)
            srcs.append(nvn)
        if mod == "main":
            imports = os.path.join(a.work, "main_imports.S")
            gen_guest.gen_imports(imports, gen_guest.read_names(a.imports or []))
            srcs.append(imports)
            if a.gfx:
                srcs.append(a.gfx)
        for s in srcs:
            o = os.path.join(a.work, os.path.basename(s) + ".o")
            run([a.clang] + cflags + [s, "-o", o])
            objs.append(o)
        ld = os.path.join(a.work, f"{mod}.ld")
        gen_guest.gen_ldscript(mod, ld, list(m.get("text_fixed", {}).items()), m.get("rodata_at", 0),
                               list(m.get("rodata_fixed", {}).items()), m.get("data_at", 0),
                               list(m.get("data_fixed", {}).items()))
        elf = os.path.join(a.work, f"{mod}.elf")
        lflags = ["-shared", "-T", ld, f"--hash-style={m['hash']}", "--init=_init", "-z", "max-page-size=4096"]
        if m["relr"]:
            lflags.append("--pack-dyn-relocs=relr")
        run([a.lld] + lflags + ["-o", elf] + objs)
        run([a.elf2nso, elf, os.path.join(a.exefs, mod)] + nso_args(m))


def texture_size(text):
    name, _, size = text.partition("=")
    w, _, h = size.partition("x")
    if not name or not w.isdigit() or not h.isdigit() or int(w) < 1 or int(h) < 1:
        raise argparse.ArgumentTypeError(f"{text}: not NAME=WIDTHxHEIGHT")
    return name, (int(w), int(h))


def cmd_gfx(a):
    import gfx
    gfx.build(a.src, a.game, a.work, a.glslang, a.spirv_val, a.astcenc, dict(a.texture))


def npdm_bytes(priority=layout.NPDM_PRIORITY, magic=b"META"):
    """The META header of main.npdm (128 bytes)."""
    h = bytearray(0x80)
    h[0:4] = magic
    h[0x0C] = 0x05                      # 64-bit, 64-bit address space
    h[0x0E] = priority
    h[0x0F] = layout.NPDM_CORE
    h[0x1C:0x20] = layout.NPDM_STACK.to_bytes(4, "little")
    h[0x20:0x27] = b"standin"
    return bytes(h)


def cmd_npdm(a):
    with open(a.out, "wb") as f:
        f.write(npdm_bytes(a.priority, a.magic.encode()))


def romfs_files():
    """(relative path, bytes) of the stand-in's game data."""
    files = []
    for i in range(64):
        body = (f"standin data file {i}\n" * (i + 1)).encode()
        files.append((f"data/file{i:02d}.bin", body))
    files.append(("data/sub/nested.txt", b"a file in a sub-folder\n"))
    # Above 8 MiB: a deterministic pattern, not all one byte value.
    big = bytes((i * 2654435761 >> 13) & 0xFF for i in range(65536)) * 137
    files.append(("movie/large.bin", big))
    files.append(("readme.txt", b"The stand-in game's data.\n"))
    return files


def cmd_romfs(a):
    for rel, body in romfs_files():
        p = os.path.join(a.dir, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        if os.path.exists(p) and os.path.getsize(p) == len(body):
            with open(p, "rb") as f:
                if f.read() == body:
                    continue
        with open(p, "wb") as f:
            f.write(body)


def load_elfs(work):
    return {m["name"]: Elf(os.path.join(work, f"{m['name']}.elf")) for m in layout.MODULES}


def cmd_tables(a):
    elfs = load_elfs(a.work)
    write_if_changed(a.cpp, tables.emit_tables(elfs, a.exefs, set(a.fault or [])))
    if a.header:
        write_if_changed(a.header, tables.emit_layout(elfs))


def cmd_variant(a):
    import variants
    variants.make(a.name, a.good, a.work, a.elf2nso, a.out, a.cpp)


def cmd_variants(a):
    import variants
    for name, v in variants.VARIANTS.items():
        print(f"{name}\t{v.get('macro', '-')}\t{v['check']}\t{v['doc']}")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("modules")
    p.add_argument("--src", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--exefs", required=True)
    p.add_argument("--clang", required=True)
    p.add_argument("--lld", required=True)
    p.add_argument("--elf2nso", required=True)
    p.add_argument("--names", nargs="+", required=True)
    p.add_argument("--imports", nargs="*", default=[])
    p.add_argument("--gfx", help="the graphics data of main (gfx_data.S)")
    p = sub.add_parser("gfx")
    for o in ("--src", "--game", "--work", "--glslang", "--spirv-val", "--astcenc"):
        p.add_argument(o, required=True)
    p.add_argument("--texture", type=texture_size, action="append", default=[])
    p = sub.add_parser("npdm")
    p.add_argument("out")
    p.add_argument("--priority", type=int, default=layout.NPDM_PRIORITY)
    p.add_argument("--magic", default="META")
    p = sub.add_parser("romfs")
    p.add_argument("dir")
    p = sub.add_parser("tables")
    p.add_argument("--work", required=True)
    p.add_argument("--exefs", required=True)
    p.add_argument("--cpp", required=True)
    p.add_argument("--header")
    p.add_argument("--fault", action="append")
    p = sub.add_parser("variant")
    p.add_argument("name")
    p.add_argument("--good", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--elf2nso", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cpp", required=True)
    sub.add_parser("variants")
    a = ap.parse_args()
    {"modules": cmd_modules, "gfx": cmd_gfx, "npdm": cmd_npdm, "romfs": cmd_romfs, "tables": cmd_tables,
     "variant": cmd_variant, "variants": cmd_variants}[a.cmd](a)


if __name__ == "__main__":
    main()
