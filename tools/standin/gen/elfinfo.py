"""Reads what the stand-in's generator needs from a linked module (ELF64)."""
import struct

R_AARCH64_ABS64 = 257
R_AARCH64_GLOB_DAT = 1025
R_AARCH64_JUMP_SLOT = 1026
R_AARCH64_RELATIVE = 1027

DT_TAGS = {2: "PLTRELSZ", 4: "HASH", 5: "STRTAB", 6: "SYMTAB", 7: "RELA", 8: "RELASZ",
           12: "INIT", 23: "JMPREL", 25: "INIT_ARRAY", 27: "INIT_ARRAYSZ", 35: "RELRSZ",
           36: "RELR", 0x6FFFFEF5: "GNU_HASH"}


class Sym:
    def __init__(self, name, value, size, bind, typ, shndx, vis):
        self.name, self.value, self.size = name, value, size
        self.bind, self.type, self.shndx, self.vis = bind, typ, shndx, vis


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF":
            raise ValueError(f"{path}: not ELF")
        (self.phoff, self.shoff) = struct.unpack_from("<QQ", d, 0x20)
        (self.phnum,) = struct.unpack_from("<H", d, 0x38)
        (self.shnum, self.shstrndx) = struct.unpack_from("<HH", d, 0x3C)
        self.loads = []
        for i in range(self.phnum):
            t, fl, off, va, pa, fs, ms, al = struct.unpack_from("<IIQQQQQQ", d, self.phoff + 56 * i)
            if t == 1:
                self.loads.append(dict(offset=off, vaddr=va, filesz=fs, memsz=ms))
        self.sections = {}
        shs = [struct.unpack_from("<IIQQQQIIQQ", d, self.shoff + 64 * i) for i in range(self.shnum)]
        stroff = shs[self.shstrndx][4]
        self._shs = shs
        for s in shs:
            name = self._cstr(stroff + s[0])
            self.sections[name] = dict(addr=s[3], offset=s[4], size=s[5], link=s[6], entsize=s[9])
        self.symtab = self._syms(".symtab", ".strtab")
        self.dynsym = self._syms(".dynsym", ".dynstr")
        self.dynamic = {}
        dyn = self.sections[".dynamic"]
        for i in range(dyn["size"] // 16):
            tag, val = struct.unpack_from("<QQ", d, dyn["offset"] + 16 * i)
            if tag == 0:
                break
            self.dynamic[tag] = val
        self.rela = self._rela(".rela.dyn")
        self.jmprel = self._rela(".rela.plt")

    def _cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def _syms(self, sec, strsec):
        if sec not in self.sections:
            return []
        s, st = self.sections[sec], self.sections[strsec]
        out = []
        for i in range(s["size"] // 24):
            n, info, other, shndx, val, size = struct.unpack_from("<IBBHQQ", self.data, s["offset"] + 24 * i)
            out.append(Sym(self._cstr(st["offset"] + n), val, size, info >> 4, info & 15, shndx, other & 3))
        return out

    def _rela(self, sec):
        if sec not in self.sections:
            return []
        s = self.sections[sec]
        out = []
        for i in range(s["size"] // 24):
            off, info, addend = struct.unpack_from("<QQq", self.data, s["offset"] + 24 * i)
            out.append(dict(off=off, type=info & 0xFFFFFFFF, sym=info >> 32, addend=addend,
                            file_off=s["offset"] + 24 * i))
        return out

    def sym_name(self, index):
        return self.dynsym[index].name

    def word(self, vaddr):
        """The u32 at an image offset (any loaded segment)."""
        for l in self.loads:
            if l["vaddr"] <= vaddr < l["vaddr"] + l["filesz"]:
                return struct.unpack_from("<I", self.data, l["offset"] + vaddr - l["vaddr"])[0]
        raise ValueError(f"{vaddr:#x} is not in a loaded segment")

    def image_offset_of_file(self, file_off):
        """The image offset of a file offset inside a loaded segment."""
        for l in self.loads:
            if l["offset"] <= file_off < l["offset"] + l["filesz"]:
                return l["vaddr"] + file_off - l["offset"]
        raise ValueError(f"file offset {file_off:#x} is not loaded")

    def functions(self):
        """Function symbols of the full symbol table, by address."""
        seen = {}
        for s in self.symtab:
            if s.type == 2 and s.name and s.shndx != 0:
                seen.setdefault(s.value, s)
        return [seen[k] for k in sorted(seen)]

    def symbol(self, name):
        for s in self.symtab:
            if s.name == name and s.shndx != 0:
                return s
        raise KeyError(name)

    def plt_stubs(self):
        """(stub offset, slot offset, symbol name) of every PLT entry."""
        if ".plt" not in self.sections:
            return []
        plt = self.sections[".plt"]
        slots = {r["off"]: self.sym_name(r["sym"]) for r in self.jmprel}
        out = []
        for a in range(plt["addr"], plt["addr"] + plt["size"] - 12, 4):
            w0, w1, w3 = self.word(a), self.word(a + 4), self.word(a + 12)
            if (w0 & 0x9F00001F) == 0x90000010 and (w1 & 0xFFC003FF) == 0xF9400211 and w3 == 0xD61F0220:
                imm = ((w0 >> 29) & 3) | (((w0 >> 5) & 0x7FFFF) << 2)
                if imm & (1 << 20):
                    imm -= 1 << 21
                page = (a & ~0xFFF) + (imm << 12)
                slot = page + ((w1 >> 10) & 0xFFF) * 8
                if slot in slots:
                    out.append((a, slot, slots[slot]))
        return out
