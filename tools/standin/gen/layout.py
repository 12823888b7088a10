"""The stand-in game's module layout: one place for every fixed number."""

# The sdk's audio library constructor: one of its own init_array entries
# (own_ctors, listed before the generated ones), at a fixed offset.
AUDIO_CTOR = 0x1F7F00

# Load order, guest bases (64 KiB aligned), init_array sizes, link styles and
# the segments stored as LZ4 blocks. The sdk's name pool, offsets and
# pointers sit where the runtime's version row for game version 1000 says.
MODULES = [
    dict(name="main", base=0x7000000000, ctors=40, hash="sysv", relr=False, compress="td",
         text_fixed={".text.nnmain": 0x11F000}),
    dict(name="subsdk0", base=0x7000200000, ctors=2, hash="gnu", relr=True, compress="trd"),
    dict(name="subsdk1", base=0x7000300000, ctors=20, hash="sysv", relr=True, compress="r"),
    dict(name="sdk", base=0x7000400000, ctors=91, own_ctors=1, hash="gnu", relr=False, compress="trd",
         text_fixed={".text.nnaudio": AUDIO_CTOR},
         rodata_at=0xB9B000, rodata_fixed={".nvn.names": 0xB9B20A, ".nvn.offsets": 0xBA056C},
         data_at=0xE00000, data_fixed={".nvn.pointers": 0xE056E0}),
]

GAME_VERSION = 1000
NVN_RET = 0x11F098          # return address of nnMain's first NVN bootstrap call
SDK_NVN_ENTRIES = 726
EXEFS_FILES = ["main.npdm"] + [m["name"] for m in MODULES]

# main.npdm: what the kernel builds the guest main thread with.
NPDM_PRIORITY = 44
NPDM_CORE = 0
NPDM_STACK = 0x100000


def module(name):
    for m in MODULES:
        if m["name"] == name:
            return m
    raise KeyError(name)
