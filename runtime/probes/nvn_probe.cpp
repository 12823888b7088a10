// "--probe-nvn": the NVN layer with no game running and no GPU. Selects the
// null back end, calls the NVN entry points through a Cpu record exactly as
// translated game code calls them, checks what they write into the game-side
// object storage, checks the entry-point table, and proves in child
// processes that unimplemented entry points stop the process.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"
#include "probes/nvn_probe_names.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

// checks and failures are raised through check() by every probe in this process, and probe_nvn
// turns them into the exit code. n_objects is advanced by hand in the probes and only feeds the
// summary line, so it proves nothing by itself.
int checks, failures, n_objects;
// One register record serves all calls. Whatever call() and fv() do not overwrite stays in place
// between calls; record_all relies on that for x[30].
Cpu cpu;

// Calls an entry point the way translated code does: arguments in x[0] to x[7], result in x[0].
// Each argument is cast to 64 bits, so a negative int is sign-extended. Only eight arguments fit
// and further ones would be dropped; the longest calls here use exactly eight. Obj arguments are
// written with a (void*) cast at the call sites, because a bare Obj would be deduced by value and
// would not convert to an integer.
template <class... A>
uint64_t call(GuestFn fn, A... a)
{
    // The extra 0 keeps the array from having zero length when no arguments are passed.
    const uint64_t args[] = {(uint64_t)a..., 0};
    // Unused argument registers are cleared so that a value left by an earlier call cannot pass
    // for an argument. With two arguments, x[0] and x[1] are set and x[2] to x[7] become 0.
    for (int i = 0; i < 8; i++)
        cpu.x[i] = i < (int)sizeof...(A) ? args[i] : 0;
    fn(&cpu);
    return cpu.x[0];
}
// Tests only the low byte of x[0], which is where a bool result lives. A result of 0x100 therefore
// counts as false.
bool callb(GuestFn fn, auto... a) { return (uint8_t)call(fn, a...) != 0; }
// Places a float argument in v[i] and must run before the call that reads it, since call() fills
// only the integer registers. The value stays there for later calls, so a probe sets the register
// again whenever the next call needs another number.
void fv(int i, float f)
{
    // The whole register is cleared first because the copy below writes only the low four bytes,
    // as the raw bit pattern of the float.
    cpu.v[i] = 0;
    memcpy(&cpu.v[i], &f, 4);
}

// The attribute lets the compiler match the arguments from the third on against the format string
// in the second.
void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Counts one check and hands the message on. A failed check does not stop the probe, so code after
// it must cope with the failure itself, for instance by returning or by repeating a bound before a
// memcmp.
void check(bool ok, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    probe_check(&checks, &failures, ok, fmt, ap);
    va_end(ap);
}

// Game-side object storage, each of the size the game reserves for it.
template <size_t N>
struct alignas(16) Obj {
    // Raw bytes, 16-byte aligned. The instances here have static storage, so they start as zeroes
    // and keep their contents from one probe to the next. as<T>() views the same bytes as the
    // record the NVN layer keeps in them.
    uint8_t b[N];
    operator void*() { return b; }
    template <class T>
    T* as() { return (T*)b; }
};
Obj<12288> dev;
Obj<64> devb, poolb;
// pool is CPU-visible, gpool physical and vpool virtual. bad is the target for initializations
// that must be refused, so those cases cannot disturb a live pool.
Obj<256> pool, gpool, vpool, bad;
Obj<64> bufb;
Obj<48> buf, gbuf;
// texb is the shared builder. tex1 and tex2 stay live after probe_textures because the recorded
// commands refer to them; tex3 is finalized there.
Obj<128> texb, tex1, tex2, tex3;
Obj<16> view, sview, sview2;
Obj<32> tp, sp;
Obj<96> sampb;
Obj<48> samp;

// The 0x40000 bytes behind pool, shared by offset between the probes. Events, counters and copy
// targets stay below 0x1000, tex1 starts at 0x1000, tex2 at 0x10000 and tex3 at 0x20000. The
// descriptor pools sit at 0x30000 and 0x31000, and command memory starts at 0x32000. A new case
// must pick an offset that no live object uses.
uint8_t* pmem;
// The 0x20000 bytes the game side hands over for gpool. The pool is addressed through the GPU
// window, not through this pointer.
uint8_t* gmem;

// Fills only the shared builder poolb; the caller then initializes the pool it wants from it.
// Defaults come first and all the other settings are applied again, so nothing carries over from
// the previous case.
void make_pool(void* storage, uint64_t size, uint32_t flags)
{
    call(nvnp_nvnMemoryPoolBuilderSetDefaults, (void*)poolb);
    call(nvnp_nvnMemoryPoolBuilderSetDevice, (void*)poolb, (void*)dev);
    call(nvnp_nvnMemoryPoolBuilderSetStorage, (void*)poolb, storage, size);
    call(nvnp_nvnMemoryPoolBuilderSetFlags, (void*)poolb, flags);
}

// Describes a texture in texb, stored in pool at offset off. The caller can query the layout or
// initialize a texture from it. Every call sets all of the fields again, so the cases do not
// depend on their order.
void set_tex(int format, int w, int h, int levels, uint64_t off)
{
    call(nvnp_nvnTextureBuilderSetDevice, (void*)texb, (void*)dev);
    call(nvnp_nvnTextureBuilderSetDefaults, (void*)texb);
    call(nvnp_nvnTextureBuilderSetTarget, (void*)texb, 1);
    call(nvnp_nvnTextureBuilderSetSize2D, (void*)texb, w, h);
    call(nvnp_nvnTextureBuilderSetLevels, (void*)texb, levels);
    call(nvnp_nvnTextureBuilderSetFormat, (void*)texb, format);
    call(nvnp_nvnTextureBuilderSetStorage, (void*)texb, (void*)pool, off);
}

// Has to run first: it creates dev, pool, gpool and the storage behind them, which the later
// probes use without testing them again. Accepted and refused pool descriptions alternate, and
// vpool is finalized before the end.
void probe_device_and_pools(void)
{
    call(nvnp_nvnDeviceBuilderSetDefaults, (void*)devb);
    check(callb(nvnp_nvnDeviceInitialize, (void*)dev, (void*)devb), "DeviceInitialize");
    // The query writes its result through a pointer, with selector 0 for the major and 1 for the
    // minor number. The major must match exactly, while the minor may be higher than 16.
    int major = 0, minor = 0;
    call(nvnp_nvnDeviceGetInteger, (void*)dev, 0, &major);
    call(nvnp_nvnDeviceGetInteger, (void*)dev, 1, &minor);
    check(major == 231 && minor >= 16, "device ABI %d.%d", major, minor);
    pmem = (uint8_t*)plat_mem_alloc(0x40000);
    gmem = (uint8_t*)plat_mem_alloc(0x20000);
    if (!pmem || !gmem)
        rt_fatal("probe-nvn: out of memory for the guest storage");
    make_pool(pmem, 0x40000, 0x24);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)pool, (void*)poolb), "CPU-visible pool");
    const pool_t* pr = pool.as<pool_t>();
    check(memcmp(pool.b, "POOL", 4) == 0 && pr->mem == pmem && pr->size == 0x40000, "pool fields");
    check(call(nvnp_nvnMemoryPoolGetFlags, (void*)pool) == 0x24, "pool flags");
    check(call(nvnp_nvnMemoryPoolMap, (void*)pool) == (uint64_t)pmem &&
              call(nvnp_nvnMemoryPoolGetBufferAddress, (void*)pool) == (uint64_t)pmem,
          "pool map and address are the guest storage");
    check(call(nvnp_nvnMemoryPoolGetSize, (void*)pool) == 0x40000, "pool size");
    // The lookup takes a start and a length, and the whole range must fit in one pool. 256 + 512
    // lies inside, while 0x3fff8 + 16 = 0x40008 runs 8 bytes past the 0x40000 end and must find
    // nothing.
    check(nvn_pool_find((uint64_t)pmem + 256, 512) == pr && !nvn_pool_find((uint64_t)pmem + 0x3fff8, 16), "pool index");
    n_objects += 6;
    make_pool(nullptr, 0x10000, 0x4);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "a pool without storage is refused");
    // 0x300 joins bit 0x100, set for the physical pool below, with bit 0x200, set for the virtual
    // one. A pool cannot be both.
    make_pool(gmem, 0x20000, 0x300);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "PHYSICAL | VIRTUAL is refused");
    make_pool(gmem, 0x1800, 0x101);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "a physical pool of 0x1800 bytes is refused");
    n_objects += 3;
    make_pool(gmem, 0x20000, 0x121);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)gpool, (void*)poolb), "physical pool");
    // The pool record holds two addresses: mem is the address in the GPU window, which the pool
    // reports as its buffer address, and game_mem is the storage the game supplied. For pool, by
    // contrast, mem is the supplied storage itself.
    const pool_t* gr = gpool.as<pool_t>();
    check(nvn_in_gpu_window((uint64_t)gr->mem) && gr->game_mem == gmem && gr->span == 0x20000,
          "physical pool placed in the GPU window");
    check(call(nvnp_nvnMemoryPoolMap, (void*)gpool) == 0, "a CPU_NO_ACCESS pool has no CPU view");
    check(call(nvnp_nvnMemoryPoolGetBufferAddress, (void*)gpool) == (uint64_t)gr->mem, "GPU address of the physical pool");
    // A null storage pointer is accepted here, unlike in the refused case above, because a virtual
    // pool has no memory of its own until ranges are mapped into it.
    make_pool(nullptr, 0x40000, 0x201);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)vpool, (void*)poolb), "virtual pool");
    // The first request maps 0x10000 bytes of gpool and the second names no pool, which unmaps the
    // same range. Passing a count of 1 uses only the first; a count of 2 runs both in order, so
    // vpool ends up with nothing mapped.
    nvn_mapping_t map[2] = {{(void*)gpool, 0, 0x10000, 0x10000, 0, 0}, {nullptr, 0, 0x10000, 0x10000, 0, 0}};
    check(callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 1, map), "map 64 KiB into the virtual pool");
    check(callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 2, map), "map then unmap");
    // Each request differs from the accepted one in the point under test. The first has 0x100
    // where 0x10000 was accepted. The second asks for 0x20000 bytes at 0x30000, and 0x50000 is
    // beyond the 0x40000 bytes of vpool. The third names pool, which was not created as a physical
    // pool.
    nvn_mapping_t bad_map[3] = {{(void*)gpool, 0, 0x100, 0x10000, 0, 0},
                                {(void*)gpool, 0, 0x30000, 0x20000, 0, 0},
                                {(void*)pool, 0, 0, 0x10000, 0, 0}};
    for (int i = 0; i < 3; i++)
        check(!callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 1, &bad_map[i]), "invalid mapping request %d accepted", i);
    n_objects += 9;
    // The address is saved before the finalize call, which takes mem out of the window. A second
    // pool of the same size and flags must then get this very address, which shows that the range
    // went back to the allocator.
    uint64_t gva = (uint64_t)vpool.as<pool_t>()->mem;
    call(nvnp_nvnMemoryPoolFinalize, (void*)vpool);
    check(vpool.as<pool_t>()->magic == 0 && !nvn_in_gpu_window((uint64_t)vpool.as<pool_t>()->mem), "virtual pool finalized");
    make_pool(nullptr, 0x40000, 0x201);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)vpool, (void*)poolb) && (uint64_t)vpool.as<pool_t>()->mem == gva,
          "the freed window range is reused");
    call(nvnp_nvnMemoryPoolFinalize, (void*)vpool);
    n_objects += 2;
}

// Covers buffers in both kinds of memory. A buffer in pool has one value for its CPU and GPU
// address, pmem + 256; a buffer in gpool has a window address and no CPU view.
void probe_buffers(void)
{
    call(nvnp_nvnBufferBuilderSetDevice, (void*)bufb, (void*)dev);
    call(nvnp_nvnBufferBuilderSetDefaults, (void*)bufb);
    call(nvnp_nvnBufferBuilderSetStorage, (void*)bufb, (void*)pool, 256, 512);
    check(callb(nvnp_nvnBufferInitialize, (void*)buf, (void*)bufb), "BufferInitialize");
    check(call(nvnp_nvnBufferGetAddress, (void*)buf) == (uint64_t)pmem + 256 &&
              call(nvnp_nvnBufferMap, (void*)buf) == (uint64_t)pmem + 256,
          "buffer address and map are the pool storage plus the buffer's offset");
    check(call(nvnp_nvnBufferGetSize, (void*)buf) == 512 && call(nvnp_nvnBufferGetMemoryOffset, (void*)buf) == 256 &&
              call(nvnp_nvnBufferGetMemoryPool, (void*)buf) == (uint64_t)(void*)pool,
          "buffer size, offset and pool");
    call(nvnp_nvnBufferFlushMappedRange, (void*)buf, 0, 512);
    // 0x3ff00 + 512 = 0x40100, which is 256 bytes past the end of the pool.
    call(nvnp_nvnBufferBuilderSetStorage, (void*)bufb, (void*)pool, 0x3ff00, 512);
    check(!callb(nvnp_nvnBufferInitialize, (void*)buf, (void*)bufb), "a buffer past the end of its pool is refused");
    // The refused attempt used the same object, so the buffer is initialized again with the valid
    // range. The finalize check then works on a live object whose first word it must clear.
    call(nvnp_nvnBufferBuilderSetStorage, (void*)bufb, (void*)pool, 256, 512);
    call(nvnp_nvnBufferInitialize, (void*)buf, (void*)bufb);
    call(nvnp_nvnBufferFinalize, (void*)buf);
    check(*buf.as<uint32_t>() == 0, "BufferFinalize clears the object");
    call(nvnp_nvnBufferBuilderSetStorage, (void*)bufb, (void*)gpool, 4096, 1024);
    check(callb(nvnp_nvnBufferInitialize, (void*)gbuf, (void*)bufb), "buffer in a GPU-window pool");
    check(call(nvnp_nvnBufferMap, (void*)gbuf) == 0 &&
              call(nvnp_nvnBufferGetAddress, (void*)gbuf) == (uint64_t)gpool.as<pool_t>()->mem + 4096,
          "a GPU-window buffer has no CPU view and a window address");
    n_objects += 7;
}

// Needs pool and pmem. Layout sizes are checked first through the builder alone, then textures are
// created, looked up, compared and viewed. It leaves tex1, tex2 and view behind for record_all.
void probe_textures(void)
{
    struct Golden {
        int format, w, h, levels;
        unsigned long long size;
    };
    // Each row asks for a full mip chain. A width of 40 gives 40, 20, 10, 5, 2 and 1, so six
    // levels; a height of 516 gives ten. The last column is the storage size the layout code must
    // reproduce, so a change in tiling or alignment rules shows up here.
    const Golden layout_goldens[4] = {{37, 40, 9, 6, 0x1800}, {37, 40, 128, 8, 0x9400}, {72, 160, 160, 8, 0xe000},
                                      {72, 160, 516, 10, 0x36400}};
    for (const Golden& g : layout_goldens) {
        set_tex(g.format, g.w, g.h, g.levels, 0);
        unsigned long long got = call(nvnp_nvnTextureBuilderGetStorageSize, (void*)texb);
        check(got == g.size, "storage size of %#x %dx%d: %llu, expected %llu", g.format, g.w, g.h, got, g.size);
        check(call(nvnp_nvnTextureBuilderGetStorageAlignment, (void*)texb) == 512, "storage alignment");
        n_objects += 2;
    }
    set_tex(37, 40, 128, 8, 0x1000);
    check(callb(nvnp_nvnTextureInitialize, (void*)tex1, (void*)texb), "TextureInitialize");
    // Points into tex1 itself, so the checks read the record as TextureInitialize left it. The
    // serial must be nonzero, because serial_of uses 0 for a missing texture.
    const tex_t* t1 = tex1.as<tex_t>();
    check(memcmp(tex1.b, "TEX\0", 4) == 0 && t1->serial && t1->mem == pmem + 0x1000 && t1->L.size == 0x9400,
          "texture fields");
    check(call(nvnp_nvnTextureGetWidth, (void*)tex1) == 40 && call(nvnp_nvnTextureGetHeight, (void*)tex1) == 128 &&
              call(nvnp_nvnTextureGetDepth, (void*)tex1) == 1 && call(nvnp_nvnTextureGetStorageSize, (void*)tex1) == 0x9400,
          "texture queries");
    check(call(nvnp_nvnTextureGetStorageClass, (void*)tex1) == call(nvnp_nvnTextureBuilderGetStorageClass, (void*)texb),
          "storage class");
    // The lookup by storage address hands back a copy of the record. Equal serials show that it is
    // this texture and not another one that once used the same address.
    tex_t copy;
    check(nvn_tex_live_at(pmem + 0x1000, &copy) && copy.serial == t1->serial, "the live texture table resolves the storage");
    set_tex(72, 160, 160, 8, 0x10000);
    check(callb(nvnp_nvnTextureInitialize, (void*)tex2, (void*)texb), "BC3 texture");
    check(call(nvnp_nvnTextureGetStorageSize, (void*)tex2) == 0xe000, "BC3 160x160 storage size");
    check(callb(nvnp_nvnTextureCompare, (void*)tex1, (void*)tex1) && !callb(nvnp_nvnTextureCompare, (void*)tex1, (void*)tex2),
          "TextureCompare");
    set_tex(37, 4, 4, 1, 0x20000);
    // The size comes from the layout code, so it is tested against the 4096 bytes of pkg before
    // any comparison uses it as a length.
    unsigned long long size = call(nvnp_nvnTextureBuilderGetStorageSize, (void*)texb);
    check(size >= 1 && size <= 4096, "packaged texture size %llu", size);
    static uint8_t pkg[4096];
    // Multiplying by the odd number 7 runs through all 256 byte values before repeating: 3, 10, 17
    // and so on. A copy from a wrong offset or a destination left untouched would therefore not
    // match.
    for (int i = 0; i < 4096; i++)
        pkg[i] = (uint8_t)(7 * i + 3);
    call(nvnp_nvnTextureBuilderSetPackagedTextureData, (void*)texb, pkg);
    check(call(nvnp_nvnTextureBuilderGetPackagedTextureData, (void*)texb) == (uint64_t)pkg, "packaged data pointer");
    check(callb(nvnp_nvnTextureInitialize, (void*)tex3, (void*)texb), "packaged texture");
    // The bound is tested again within the condition because a failed check above does not stop
    // the function, and memcmp must not read past pkg.
    check(size <= 4096 && memcmp(pmem + 0x20000, pkg, size) == 0, "packaged data copied into the pool storage");
    call(nvnp_nvnTextureViewSetDefaults, (void*)view);
    call(nvnp_nvnTextureViewSetLevels, (void*)view, 1, 3);
    call(nvnp_nvnTextureViewSetLayers, (void*)view, 2, 4);
    // Starting from -1 shows whether the getter really wrote both values.
    int mn = -1, cnt = -1;
    check(callb(nvnp_nvnTextureViewGetLayers, (void*)view, &mn, &cnt) && mn == 2 && cnt == 4, "view layers");
    // The layers go back to the first one, so the offset below comes from the level alone.
    call(nvnp_nvnTextureViewSetLayers, (void*)view, 0, 1);
    // Level 1 starts where level 0 ends. A row of 40 texels at 4 bytes is 160 bytes, padded to 192
    // in the tiled layout, and 192 * 128 rows = 24576 = 0x6000.
    check(call(nvnp_nvnTextureGetViewOffset, (void*)tex1, (void*)view) == 0x6000,
          "offset of level 1 of the RGBA8 40x128 texture");
    check(call(nvnp_nvnTextureGetViewOffset, (void*)tex1, nullptr) == 0, "no view, no offset");
    // The getter reports two things: its return value says whether a mode was set, and the pointer
    // receives the mode. On a default view it must return false and still write 0 over the -1.
    int mode = -1;
    call(nvnp_nvnTextureViewSetDefaults, (void*)sview);
    check(!callb(nvnp_nvnTextureViewGetDepthStencilMode, (void*)sview, &mode) && mode == 0,
          "default view depth-stencil mode");
    check(!callb(nvnp_nvnTextureViewCompare, (void*)sview, (void*)view), "views with other levels compare unequal");
    call(nvnp_nvnTextureViewSetDefaults, (void*)sview2);
    call(nvnp_nvnTextureViewSetDepthStencilMode, (void*)sview, 1);
    check(callb(nvnp_nvnTextureViewGetDepthStencilMode, (void*)sview, &mode) && mode == 1, "view depth-stencil mode STENCIL");
    check(!callb(nvnp_nvnTextureViewCompare, (void*)sview, (void*)sview2), "a STENCIL view differs from a default one");
    call(nvnp_nvnTextureViewSetDepthStencilMode, (void*)sview2, 1);
    check(callb(nvnp_nvnTextureViewCompare, (void*)sview, (void*)sview2), "two STENCIL views compare equal");
    // The mask looks at bits 0, 5, 6 and 7 of the first byte: bits 5 and 6 must be set, bits 0 and
    // 7 clear. Bits 1 to 4 are left out of the comparison.
    check((sview.b[0] & 0xe1) == 0x60, "STENCIL view bits");
    check(callb(nvnp_nvnTexturePoolInitialize, (void*)tp, (void*)pool, 0x30000, 16), "texture pool");
    call(nvnp_nvnTexturePoolRegisterTexture, (void*)tp, 3, (void*)tex1, nullptr);
    // Finalizing must also drop the entry from the live texture table, otherwise a lookup at this
    // address would still return a dead texture.
    call(nvnp_nvnTextureFinalize, (void*)tex3);
    check(*tex3.as<uint32_t>() == 0 && !nvn_tex_live_at(pmem + 0x20000, &copy), "TextureFinalize");
    n_objects += 15;
}

// Sets each sampler property on the builder, initializes a sampler from it and reads the values
// back from the sampler's own record, which shows that they were carried over from the builder.
void probe_samplers(void)
{
    call(nvnp_nvnSamplerBuilderSetDevice, (void*)sampb, (void*)dev);
    call(nvnp_nvnSamplerBuilderSetDefaults, (void*)sampb);
    // 99 is none of the expected defaults, so a getter that leaves an output alone is noticed.
    int mn = 99, mg = 99, s = 99, t = 99, r = 99;
    call(nvnp_nvnSamplerBuilderGetMinMagFilter, (void*)sampb, &mn, &mg);
    call(nvnp_nvnSamplerBuilderGetWrapMode, (void*)sampb, &s, &t, &r);
    check(mn == 4 && mg == 1 && s == 1 && t == 1 && r == 1, "sampler defaults are the GL ones");
    call(nvnp_nvnSamplerBuilderSetMinMagFilter, (void*)sampb, 5, 0);
    call(nvnp_nvnSamplerBuilderSetWrapMode, (void*)sampb, 0, 2, 1);
    // The LOD range goes through v[0] and v[1]. The bias and the anisotropy calls each take their
    // number from v[0], so it has to be reloaded before each of them.
    fv(0, 0.5f), fv(1, 7.0f);
    call(nvnp_nvnSamplerBuilderSetLodClamp, (void*)sampb);
    fv(0, -1.5f);
    call(nvnp_nvnSamplerBuilderSetLodBias, (void*)sampb);
    fv(0, 4.0f);
    call(nvnp_nvnSamplerBuilderSetMaxAnisotropy, (void*)sampb);
    static const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    call(nvnp_nvnSamplerBuilderSetBorderColor, (void*)sampb, border);
    call(nvnp_nvnSamplerBuilderSetReductionFilter, (void*)sampb, 1);
    check(callb(nvnp_nvnSamplerInitialize, (void*)samp, (void*)sampb), "SamplerInitialize");
    const samp_t* sr = samp.as<samp_t>();
    check(memcmp(samp.b, "SMP\0", 4) == 0 && sr->p.minf == 5 && sr->p.magf == 0 && sr->p.ws == 0 && sr->p.wt == 2 &&
              sr->p.wr == 1,
          "sampler filters and wrap modes");
    check(sr->p.lod_min == 0.5f && sr->p.lod_max == 7.0f && sr->p.lod_bias == -1.5f && sr->p.aniso == 4.0f &&
              memcmp(sr->p.border, border, 16) == 0,
          "sampler LOD, anisotropy and border");
    check(call(nvnp_nvnSamplerGetReductionFilter, (void*)samp) == 1 &&
              call(nvnp_nvnSamplerBuilderGetReductionFilter, (void*)sampb) == 1,
          "reduction filter");
    check(callb(nvnp_nvnSamplerPoolInitialize, (void*)sp, (void*)pool, 0x31000, 8), "sampler pool");
    call(nvnp_nvnSamplerPoolRegisterSampler, (void*)sp, 2, (void*)samp);
    call(nvnp_nvnSamplerFinalize, (void*)samp);
    check(*samp.as<uint32_t>() == 0, "SamplerFinalize");
    call(nvnp_nvnSamplerInitialize, (void*)samp, (void*)sampb);
    n_objects += 6;
}

// ---- syncs, events and the queue ------------------------------------------------------
Obj<64> syncs, sync_future, evb_, ev, ev2, evE, evF, queueb;
Obj<8192> queue;
Obj<384> win;
Obj<160> cmd, cmd2, cmdA, cmdB;
Obj<192> prog;
Obj<32> tp2, sp2;
// Three 4096-byte control memory blocks, allocated in record_all and handed round the later
// probes. Giving a block to a command buffer again retires the handles recorded in it, so two
// recordings that must be live together need different blocks.
uint8_t* ctlmem1;
uint8_t* ctlmem2;
uint8_t* ctlmem3;
int n_ops, n_effects;

// Checks fences and events from the CPU side, then creates the queue. syncs, ev and queue stay
// live, because probe_null_effects submits through them and record_all records commands on ev.
void probe_sync_events(void)
{
    check(callb(nvnp_nvnSyncInitialize, (void*)syncs, (void*)dev), "SyncInitialize");
    check(call(nvnp_nvnSyncWait, (void*)syncs, 1000) == 2, "a sync never fenced times out at once");
    call(nvnp_nvnSyncInitialize, (void*)sync_future, (void*)dev);
    // The record is edited directly to stand for a fence 100 submissions ahead. Nothing submits
    // meanwhile, so the wait must give up and return 2, the same result as for a sync that was not
    // fenced.
    sync_future.as<sync_t>()->fenced = 1;
    sync_future.as<sync_t>()->fence = nvn_fence_last() + 100;
    check(call(nvnp_nvnSyncWait, (void*)sync_future, 1000000) == 2,
          "a fence value that was never submitted is never reached");
    call(nvnp_nvnSyncFinalize, (void*)sync_future);
    check(*sync_future.as<uint32_t>() == 0, "SyncFinalize");
    call(nvnp_nvnEventBuilderSetDefaults, (void*)evb_);
    // Offset 0 puts the event's value in the first word of pmem, which is why later probes read
    // and reset the event through that address.
    call(nvnp_nvnEventBuilderSetStorage, (void*)evb_, (void*)pool, 0);
    check(callb(nvnp_nvnEventInitialize, (void*)ev, (void*)evb_), "EventInitialize");
    check(ev.as<ev_t>()->val == (volatile uint32_t*)pmem, "the event value lives in pool storage");
    check(call(nvnp_nvnEventGetValue, (void*)ev) == 0, "a new event reads 0");
    // The second argument selects the operation: 0 stores and 1 adds. Storing 7 and adding 3 gives
    // 10, and the store of 0 afterwards brings the event back to its starting value.
    call(nvnp_nvnEventSignal, (void*)ev, 0, 7);
    check(call(nvnp_nvnEventGetValue, (void*)ev) == 7 && *(uint32_t*)pmem == 7, "EventSignal WRITE");
    call(nvnp_nvnEventSignal, (void*)ev, 1, 3);
    check(call(nvnp_nvnEventGetValue, (void*)ev) == 10, "EventSignal ADD");
    call(nvnp_nvnEventSignal, (void*)ev, 0, 0);
    // The event value is read and written through a CPU pointer, and gpool offers no CPU view, so
    // the initialization must fail.
    call(nvnp_nvnEventBuilderSetStorage, (void*)evb_, (void*)gpool, 0);
    check(!callb(nvnp_nvnEventInitialize, (void*)ev2, (void*)evb_), "an event in a GPU-window pool is refused");
    call(nvnp_nvnEventFinalize, (void*)ev2);
    call(nvnp_nvnQueueBuilderSetDevice, (void*)queueb, (void*)dev);
    call(nvnp_nvnQueueBuilderSetDefaults, (void*)queueb);
    check(call(nvnp_nvnQueueBuilderGetQueueMemorySize, (void*)queueb) == 0x54000, "queue memory size");
    check(callb(nvnp_nvnQueueInitialize, (void*)queue, (void*)queueb), "QueueInitialize");
    // A snapshot of all 384 bytes is needed because the call returns nothing to test; the
    // comparison shows that it wrote nothing to the object.
    uint8_t before[384];
    memcpy(before, win.b, sizeof before);
    call(nvnp_nvnWindowFinalize, (void*)win);
    check(memcmp(before, win.b, sizeof before) == 0, "WindowFinalize is a no-op");
    n_objects += 11;
}

// ---- command recording and op parsing ------------------------------------------------
uint32_t expect[128];
// Number of kinds stored in expect, the ordered list that op() fills and parse_all compares with
// the stream. It is not reset, so record_all has to run just once per process.
int nexpect;

// Brings a command buffer to the recording state. Both kinds of memory are added before recording
// begins. cmd_off is an offset into pool for 0x4000 bytes of command memory, and ctl must be a
// block of 4096 bytes.
void begin(void* b, uint8_t* ctl, uint64_t cmd_off)
{
    check(callb(nvnp_nvnCommandBufferInitialize, b, (void*)dev), "CommandBufferInitialize");
    call(nvnp_nvnCommandBufferAddCommandMemory, b, (void*)pool, cmd_off, 0x4000);
    call(nvnp_nvnCommandBufferAddControlMemory, b, ctl, 4096);
    call(nvnp_nvnCommandBufferBeginRecording, b);
}

// These inputs are shared by record_all, which passes them in, and the payload checks. Most
// neighbouring numbers differ, so a swapped field does not go unnoticed.
const float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
const uint8_t ub_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const NVNcopyRegion region_a = {1, 2, 3, 4, 5, 1}, region_b = {6, 7, 8, 9, 10, 1};
const int32_t thresholds[4] = {1, 2, 3, 4};
const uint64_t def_handles[3] = {0x300005, 0x400006, 0x500007};

uint8_t* alloc_ctl(void)
{
    uint8_t* p = (uint8_t*)plat_mem_alloc(4096);
    if (!p)
        rt_fatal("probe-nvn: out of memory for the guest storage");
    return p;
}

// Makes one call on cmd and notes the op kind it must leave in the stream. ~0u marks a call that
// must record nothing: if it did add an op, the order check in parse_all would fail at that place.
void op(GuestFn fn, uint32_t kind, auto... a)
{
    call(fn, (void*)cmd, a...);
    if (kind != ~0u && nexpect < 128)
        expect[nexpect++] = kind;
}

// Records one long stream and returns its handle. 51 calls here note a kind and cover 47 different
// ones, since BIND_STATE, BIND_TEX, CLEAR_BUF and COPY_T2T occur twice. Any change to an argument
// must be matched in check_payload, and the order of the repeated BIND_STATE and BIND_TEX calls
// matters there too.
uint64_t record_all(void)
{
    ctlmem1 = alloc_ctl(), ctlmem2 = alloc_ctl(), ctlmem3 = alloc_ctl();
    begin(cmd, ctlmem1, 0x32000);
    call(nvnp_nvnTexturePoolInitialize, (void*)tp2, (void*)pool, 0x30000, 16);
    call(nvnp_nvnSamplerPoolInitialize, (void*)sp2, (void*)pool, 0x31000, 8);
    call(nvnp_nvnProgramInitialize, (void*)prog, (void*)dev);
    // probe_textures changed this view, so it is set up afresh with base level 1 and three levels,
    // which the COPY_B2T check looks for.
    call(nvnp_nvnTextureViewSetDefaults, (void*)view);
    call(nvnp_nvnTextureViewSetLevels, (void*)view, 1, 3);
    // x[30] is the link register, so it holds the caller's return address. call() leaves it alone,
    // and the dispatch op must carry this value as its caller.
    cpu.x[30] = 0x7000001234;
    static const uint8_t blend[8] = {1, 2, 3, 4, 5, 6, 7, 8}, poly[4] = {9, 10, 11, 12};
    static const uint32_t attribs[2] = {0x11223344, 0x55667788};
    static const uint32_t streams[4] = {16, 0, 32, 1};
    static const uint64_t vbufs[4] = {0x1000, 0x100, 0x2000, 0x200};
    static const float vps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const void* colors[1] = {(void*)tex1};
    op(nvnp_nvnCommandBufferSignalEvent, OP_SIGNAL_EVENT, (void*)ev, 1, 2, 0, 0x55);
    op(nvnp_nvnCommandBufferWaitEvent, OP_WAIT_EVENT, (void*)ev, 1, 0x55);
    op(nvnp_nvnCommandBufferReportCounter, OP_REPORT_COUNTER, 1, 0xaabb00);
    op(nvnp_nvnCommandBufferResetCounter, OP_RESET_COUNTER, 1);
    op(nvnp_nvnCommandBufferCopyBufferToBuffer, OP_COPY_B2B, 0x1000, 0x2000, 0x40, 0);
    op(nvnp_nvnCommandBufferUpdateUniformBuffer, OP_UPDATE_UB, 0x3000, 0x100, 16, 8, ub_data);
    op(nvnp_nvnCommandBufferSetRenderTargets, OP_SET_RT, 1, colors, nullptr, (void*)tex2, nullptr);
    op(nvnp_nvnCommandBufferClearColor, OP_CLEAR_COLOR, 2, rgba, 15);
    // The depth value travels in v[0] and takes no integer register, so the integer arguments
    // following the command buffer are the depth mask, the stencil value and the stencil mask.
    fv(0, 0.25f);
    op(nvnp_nvnCommandBufferClearDepthStencil, OP_CLEAR_DS, 1, 5, 255);
    op(nvnp_nvnCommandBufferSetViewports, OP_VIEWPORTS, 1, 2, vps);
    op(nvnp_nvnCommandBufferSetScissor, OP_SCISSOR, 1, 2, 3, 4);
    fv(0, 0.125f), fv(1, 0.875f);
    op(nvnp_nvnCommandBufferSetDepthRange, OP_DEPTH_RANGE);
    op(nvnp_nvnCommandBufferBindProgram, OP_BIND_PROGRAM, (void*)prog, 3);
    op(nvnp_nvnCommandBufferBindBlendState, OP_BIND_STATE, blend);
    op(nvnp_nvnCommandBufferBindPolygonState, OP_BIND_STATE, poly);
    op(nvnp_nvnCommandBufferBindVertexAttribState, OP_BIND_VATTR, 2, attribs);
    op(nvnp_nvnCommandBufferBindVertexStreamState, OP_BIND_VSTREAM, 2, streams);
    op(nvnp_nvnCommandBufferBindVertexBuffers, OP_BIND_VBUF, 1, 2, vbufs);
    op(nvnp_nvnCommandBufferBindUniformBuffer, OP_BIND_UBO, 1, 3, 0x6000, 0x80);
    op(nvnp_nvnCommandBufferBindStorageBuffer, OP_BIND_SSBO, 5, 1, 0x7000, 0x90);
    op(nvnp_nvnCommandBufferBindTexture, OP_BIND_TEX, 1, 2, 0x300005);
    op(nvnp_nvnCommandBufferBindTexturesDeferred, OP_BIND_TEX, 0, 0, 3, def_handles);
    op(nvnp_nvnCommandBufferBindSeparateSampler, OP_BIND_SAMP, 1, 4, 0x100000);
    op(nvnp_nvnCommandBufferBindImage, OP_BIND_IMG, 5, 1, 7);
    op(nvnp_nvnCommandBufferSetStencilRef, OP_STENCIL, 1, 9);
    fv(0, 1.5f), fv(1, 2.5f), fv(2, 3.5f);
    op(nvnp_nvnCommandBufferSetPolygonOffsetClamp, OP_POLY_OFFSET);
    op(nvnp_nvnCommandBufferDrawArrays, OP_DRAW, 4, 0, 6);
    // Uses all eight argument registers. The base vertex -3 is sign-extended by call() and must
    // come back as -3 from the op.
    op(nvnp_nvnCommandBufferDrawElementsInstanced, OP_DRAW_IDX, 4, 1, 12, 0x8000, -3, 2, 5);
    op(nvnp_nvnCommandBufferDispatchCompute, OP_DISPATCH, 8, 4, 2);
    op(nvnp_nvnCommandBufferBarrier, OP_BARRIER, 3);
    op(nvnp_nvnCommandBufferSetTexturePool, OP_SET_TEX_POOL, (void*)tp2);
    op(nvnp_nvnCommandBufferSetSamplerPool, OP_SET_SAMP_POOL, (void*)sp2);
    op(nvnp_nvnCommandBufferCopyBufferToTexture, OP_COPY_B2T, 0x9000, (void*)tex1, (void*)view, &region_a, 0);
    op(nvnp_nvnCommandBufferSetCopyRowStride, OP_COPY_STRIDE, 256);
    op(nvnp_nvnCommandBufferSetBlendColor, OP_BLEND_COLOR, rgba);
    // v[0] still holds the 1.5 used for the polygon offset, so it must be loaded again before this
    // call.
    fv(0, 0.25f);
    op(nvnp_nvnCommandBufferSetAlphaRef, OP_ALPHA_REF);
    op(nvnp_nvnCommandBufferCopyTextureToBuffer, OP_COPY_T2B, (void*)tex1, nullptr, &region_a, 0xa000, 0);
    op(nvnp_nvnCommandBufferCopyTextureToTexture, OP_COPY_T2T, (void*)tex1, nullptr, &region_a, (void*)tex2, nullptr,
       &region_b, 0);
    op(nvnp_nvnCommandBufferClearTexture, OP_CLEAR_TEX, (void*)tex2, nullptr, &region_b, rgba, 15);
    op(nvnp_nvnCommandBufferSetDepthClamp, OP_DEPTH_CLAMP, 1);
    op(nvnp_nvnCommandBufferSetRenderEnable, OP_RENDER_ENABLE, 0);
    op(nvnp_nvnCommandBufferSetRasterizerDiscard, OP_RASTER_DISCARD, 1);
    op(nvnp_nvnCommandBufferSetRenderEnableConditional, OP_RENDER_COND, 1, 0xb000);
    op(nvnp_nvnCommandBufferSetPrimitiveRestart, OP_PRIM_RESTART, 1, 0xffff);
    op(nvnp_nvnCommandBufferDrawElementsIndirect, OP_DRAW_IDX_IND, 4, 2, 0x8000, 0xc000);
    op(nvnp_nvnCommandBufferDispatchComputeIndirect, OP_DISPATCH_IND, 0xc100);
    op(nvnp_nvnCommandBufferClearBuffer, OP_CLEAR_BUF, 0xc200, 0x40, 0xdeadbeef);
    // A reported value has no op kind of its own: it is recorded as a four-byte buffer clear that
    // stores 0x1234 at 0xc300.
    op(nvnp_nvnCommandBufferReportValue, OP_CLEAR_BUF, 0x1234, 0xc300);
    op(nvnp_nvnCommandBufferDrawMeshTasks, OP_DRAW_MESH, 3, 5);
    op(nvnp_nvnCommandBufferPushGraphicsConstants, OP_PUSH_CONST, 4, 16, 8, ub_data);
    op(nvnp_nvnCommandBufferSetColorReductionEnable, ~0u, 1);
    op(nvnp_nvnCommandBufferSetColorReductionThresholds, ~0u, 0, thresholds);
    // Recorded as a texture copy with flags equal to 1 and with regions that cover both textures
    // in full.
    op(nvnp_nvnCommandBufferDownsample, OP_COPY_T2T, (void*)tex1, (void*)tex2);
    check(callb(nvnp_nvnCommandBufferIsRecording, (void*)cmd), "IsRecording while recording");
    uint64_t handle = call(nvnp_nvnCommandBufferEndRecording, (void*)cmd);
    check(!callb(nvnp_nvnCommandBufferIsRecording, (void*)cmd), "IsRecording after EndRecording");
    return handle;
}

// A null texture gives 0, which cannot equal the serial of a live texture, so the payload checks
// fail on a missing texture instead of reading through a null pointer.
uint64_t serial_of(const tex_t* t) { return t ? t->serial : 0; }
// True when the op points to a host copy of the game's texture: another address with the same
// serial. The op then does not read the game's object, which the game may reuse after recording.
bool pinned(const tex_t* t, Obj<128>& game) { return t && (const void*)t != (void*)game && t->serial == game.as<tex_t>()->serial; }

// Checks one op against the call that made it; second is 1 for the second op of its kind.
void check_payload(const op_hdr* h, bool second)
{
    // The payload follows directly after the header.
    const void* pl = h + 1;
    const uint64_t pm = (uint64_t)pmem;
    switch (h->op) {
    case OP_SIGNAL_EVENT: {
        auto p = (const p_signal_event*)pl;
        // ev sits at offset 0 of pool, so the op must carry pmem as the address of the value. mode
        // is the first number passed after the event and value the last.
        check((uint64_t)p->val == pm && p->mode == 1 && p->value == 0x55, "SIGNAL_EVENT payload");
        break;
    }
    case OP_WAIT_EVENT: {
        auto p = (const p_wait_event*)pl;
        check((uint64_t)p->val == pm && p->mode == 1 && p->value == 0x55, "WAIT_EVENT payload");
        break;
    }
    case OP_REPORT_COUNTER: {
        auto p = (const p_report_counter*)pl;
        check(p->type == 1 && p->addr == 0xaabb00, "REPORT_COUNTER payload");
        break;
    }
    case OP_RESET_COUNTER:
        check(((const p_reset_counter*)pl)->type == 1, "RESET_COUNTER payload");
        break;
    case OP_COPY_B2B: {
        auto p = (const p_copy_b2b*)pl;
        check(p->src == 0x1000 && p->dst == 0x2000 && p->size == 0x40, "COPY_B2B payload");
        break;
    }
    case OP_UPDATE_UB: {
        auto p = (const p_update_ub*)pl;
        // The destination is the buffer address plus the offset, 0x3000 + 16 = 0x3010. The op size
        // of 32 is checked as well, because the walk uses it to find the next op.
        check(p->dst == 0x3010 && p->size == 8 && memcmp(p->data, ub_data, 8) == 0 && h->size == 32, "UPDATE_UB payload");
        break;
    }
    case OP_SET_RT: {
        auto p = (const p_set_rt*)pl;
        // The textures must be pinned copies, and the view flags must be clear since no views were
        // passed.
        check(p->n == 1 && pinned(p->color[0], tex1) && pinned(p->depth, tex2) && !p->has_cview[0] && !p->has_dview,
              "SET_RT payload: textures are pinned host copies");
        break;
    }
    case OP_CLEAR_COLOR: {
        auto p = (const p_clear_color*)pl;
        check(p->index == 2 && p->mask == 15 && p->rgba[0] == 0.1f && p->rgba[3] == 0.4f, "CLEAR_COLOR payload");
        break;
    }
    case OP_CLEAR_DS: {
        auto p = (const p_clear_ds*)pl;
        check(p->depth == 0.25f && p->depth_mask == 1 && p->stencil == 5 && p->stencil_mask == 255, "CLEAR_DS payload");
        break;
    }
    case OP_VIEWPORTS: {
        auto p = (const p_viewports*)pl;
        check(p->first == 1 && p->n == 2 && p->v[0][0] == 1.0f && p->v[0][3] == 4.0f && p->v[1][0] == 5.0f &&
                  p->v[1][3] == 8.0f,
              "VIEWPORTS payload");
        break;
    }
    case OP_SCISSOR: {
        auto p = (const p_scissor*)pl;
        check(p->x == 1 && p->y == 2 && p->w == 3 && p->h == 4, "SCISSOR payload");
        break;
    }
    case OP_DEPTH_RANGE: {
        auto p = (const p_depth_range*)pl;
        check(p->n == 0.125f && p->f == 0.875f, "DEPTH_RANGE payload");
        break;
    }
    case OP_BIND_PROGRAM: {
        auto p = (const p_bind_program*)pl;
        check(p->prog == (void*)prog && p->stages == 3, "BIND_PROGRAM payload");
        break;
    }
    case OP_BIND_STATE: {
        auto p = (const p_bind_state*)pl;
        // Both state calls share one op kind and are told apart by order: kind 0 with the eight
        // blend bytes came first, kind 4 with the four polygon bytes second.
        if (!second)
            check(p->kind == 0 && p->bytes[0] == 1 && p->bytes[7] == 8, "BIND_STATE blend payload");
        else
            check(p->kind == 4 && p->bytes[0] == 9 && p->bytes[3] == 12, "BIND_STATE polygon payload");
        break;
    }
    case OP_BIND_VATTR: {
        auto p = (const p_bind_vattr*)pl;
        check(p->first == 0 && p->n == 2 && p->a[0] == 0x11223344 && p->a[1] == 0x55667788, "BIND_VATTR payload");
        break;
    }
    case OP_BIND_VSTREAM: {
        auto p = (const p_bind_vstream*)pl;
        // The flat array {16, 0, 32, 1} is read as pairs of stride and divisor, giving {16, 0} and
        // {32, 1}.
        check(p->n == 2 && p->s[0].stride == 16 && p->s[1].stride == 32 && p->s[1].divisor == 1, "BIND_VSTREAM payload");
        break;
    }
    case OP_BIND_VBUF: {
        auto p = (const p_bind_vbuf*)pl;
        check(p->first == 1 && p->n == 2 && p->b[0].address == 0x1000 && p->b[1].size == 0x200, "BIND_VBUF payload");
        break;
    }
    case OP_BIND_UBO: {
        auto p = (const p_bind_buf*)pl;
        check(p->stage == 1 && p->index == 3 && p->addr == 0x6000 && p->size == 0x80, "BIND_UBO payload");
        break;
    }
    case OP_BIND_SSBO: {
        auto p = (const p_bind_buf*)pl;
        check(p->stage == 5 && p->index == 1 && p->addr == 0x7000 && p->size == 0x90, "BIND_SSBO payload");
        break;
    }
    case OP_BIND_TEX: {
        auto p = (const p_bind_handles*)pl;
        // The immediate call stores one handle and leaves src at 0. The deferred call stores the
        // three handles as they were while recording and also keeps the address of the game's
        // array in src.
        if (!second)
            check(p->stage == 1 && p->first == 2 && p->n == 1 && p->h[0] == 0x300005 && p->src == 0,
                  "BIND_TEX immediate payload");
        else
            check(p->stage == 0 && p->first == 0 && p->n == 3 && p->h[2] == 0x500007 && p->src != 0,
                  "BIND_TEX deferred payload keeps the game's array pointer");
        break;
    }
    case OP_BIND_SAMP: {
        auto p = (const p_bind_handles*)pl;
        check(p->first == 4 && p->n == 1 && p->h[0] == 0x100000, "BIND_SAMP payload");
        break;
    }
    case OP_BIND_IMG: {
        auto p = (const p_bind_handles*)pl;
        check(p->stage == 5 && p->first == 1 && p->n == 1 && p->h[0] == 7, "BIND_IMG payload");
        break;
    }
    case OP_STENCIL: {
        auto p = (const p_stencil*)pl;
        check(p->face == 1 && p->ref == 9 && p->which == 2, "STENCIL payload");
        break;
    }
    case OP_POLY_OFFSET: {
        auto p = (const p_poly_offset*)pl;
        check(p->factor == 1.5f && p->units == 2.5f && p->clamp == 3.5f, "POLY_OFFSET payload");
        break;
    }
    case OP_DRAW: {
        auto p = (const p_draw*)pl;
        // DrawArrays has no instance argument, so the op must hold one instance.
        check(p->prim == 4 && p->first == 0 && p->count == 6 && p->instances == 1, "DRAW payload");
        break;
    }
    case OP_DRAW_IDX: {
        auto p = (const p_draw_idx*)pl;
        check(p->itype == 1 && p->count == 12 && p->base_vertex == -3 && p->base_instance == 2 && p->instances == 5 &&
                  p->ibuf == 0x8000,
              "DRAW_IDX payload");
        break;
    }
    case OP_DISPATCH: {
        auto p = (const p_dispatch*)pl;
        // caller is the value record_all left in x[30].
        check(p->x == 8 && p->y == 4 && p->z == 2 && p->caller == 0x7000001234, "DISPATCH payload");
        break;
    }
    case OP_BARRIER:
        check(((const p_barrier*)pl)->bits == 3, "BARRIER payload");
        break;
    case OP_SET_TEX_POOL:
    case OP_SET_SAMP_POOL:
        check(((const p_set_pool*)pl)->pool != nullptr, "SET_*_POOL payload");
        break;
    case OP_COPY_B2T: {
        auto p = (const p_copy_b2t*)pl;
        check(p->src == 0x9000 && serial_of(p->tex) == tex1.as<tex_t>()->serial && p->has_view && p->view.set_levels &&
                  p->view.base_level == 1 && p->r.xoffset == 1 && p->r.width == 4 && p->r.height == 5,
              "COPY_B2T payload");
        break;
    }
    case OP_COPY_STRIDE:
        check(((const p_copy_stride*)pl)->stride == 256, "COPY_STRIDE payload");
        break;
    case OP_BLEND_COLOR:
        check(((const p_blend_color*)pl)->rgba[2] == 0.3f, "BLEND_COLOR payload");
        break;
    case OP_ALPHA_REF:
        check(((const p_alpha_ref*)pl)->ref == 0.25f, "ALPHA_REF payload");
        break;
    case OP_COPY_T2B: {
        // Both directions of buffer and texture copy use the same payload type. Here src holds the
        // buffer address 0xa000, although the buffer is the destination of the copy.
        auto p = (const p_copy_b2t*)pl;
        check(p->src == 0xa000 && serial_of(p->tex) == tex1.as<tex_t>()->serial && !p->has_view && p->r.width == 4,
              "COPY_T2B payload");
        break;
    }
    case OP_COPY_T2T: {
        auto p = (const p_copy_t2t*)pl;
        bool s1 = serial_of(p->src) == tex1.as<tex_t>()->serial, s2 = serial_of(p->dst) == tex2.as<tex_t>()->serial;
        // flags tells the two calls apart, so their order does not matter here. The plain copy
        // keeps the widths of its regions, 4 and 9; the downsample must have the full sizes of
        // tex1 and tex2, 40x128 and 160x160.
        if (p->flags != 1)
            check(s1 && s2 && p->sr.width == 4 && p->dr.width == 9, "COPY_T2T payload");
        else
            check(s1 && s2 && !p->has_sv && !p->has_dv && p->sr.width == 40 && p->sr.height == 128 && p->sr.depth == 1 &&
                      p->dr.width == 160 && p->dr.height == 160,
                  "Downsample payload");
        break;
    }
    case OP_CLEAR_TEX: {
        auto p = (const p_clear_tex*)pl;
        check(serial_of(p->tex) == tex2.as<tex_t>()->serial && p->is_uint == 0 && p->r.xoffset == 6 && p->mask == 15 &&
                  p->c.f[1] == 0.2f,
              "CLEAR_TEX payload");
        break;
    }
    case OP_DEPTH_CLAMP:
        check(((const p_flag*)pl)->value == 1, "DEPTH_CLAMP payload");
        break;
    case OP_RENDER_ENABLE:
        check(((const p_flag*)pl)->value == 0, "RENDER_ENABLE payload");
        break;
    case OP_RASTER_DISCARD:
        check(((const p_flag*)pl)->value == 1, "RASTER_DISCARD payload");
        break;
    case OP_RENDER_COND: {
        auto p = (const p_render_cond*)pl;
        check(p->mode == 1 && p->addr == 0xb000, "RENDER_COND payload");
        break;
    }
    case OP_PRIM_RESTART: {
        auto p = (const p_prim_restart*)pl;
        check(p->enable == 1 && p->index == 0xffff, "PRIM_RESTART payload");
        break;
    }
    case OP_DRAW_IDX_IND: {
        auto p = (const p_draw_idx_ind*)pl;
        check(p->prim == 4 && p->itype == 2 && p->ibuf == 0x8000 && p->ind == 0xc000, "DRAW_IDX_IND payload");
        break;
    }
    case OP_DISPATCH_IND:
        check(((const p_dispatch_ind*)pl)->ind == 0xc100, "DISPATCH_IND payload");
        break;
    case OP_CLEAR_BUF: {
        auto p = (const p_clear_buf*)pl;
        // Accepts either of the two calls that produce this kind, in whichever order they come.
        // The reported value must have a size of 4.
        check((p->addr == 0xc200 && p->size == 0x40 && p->value == 0xdeadbeef) ||
                  (p->addr == 0xc300 && p->size == 4 && p->value == 0x1234),
              "CLEAR_BUF payload (ClearBuffer, ReportValue)");
        break;
    }
    case OP_DRAW_MESH: {
        auto p = (const p_draw_mesh*)pl;
        check(p->first == 3 && p->count == 5, "DRAW_MESH payload {%d, %d}", p->first, p->count);
        break;
    }
    case OP_PUSH_CONST: {
        auto p = (const p_push_const*)pl;
        check(p->stage == 4 && p->offset == 16 && p->size == 8 && p->data[0] == 1 && p->data[7] == 8,
              "PUSH_CONST payload {stage %d, offset %#x, size %d}", p->stage, p->offset, p->size);
        break;
    }
    // A kind that is newly added to record_all needs a case of its own above, or the probe fails.
    default:
        // Only the kinds above are expected; a kind without a check must not pass.
        check(false, "unexpected op %s", nvn_op_name(h->op));
        break;
    }
}

// Walks the recorded stream from header to header, comparing kinds with expect and payloads with
// the calls. It stops at the first bad header or wrong kind, because from there on neither the
// position nor the order can be relied on.
void parse_all(uint64_t handle)
{
    check(handle && nvn_handle_live(handle), "the recording handle is live");
    if (!handle)
        return;
    // The handle is itself the address of the first op header.
    const uint8_t* at = (const uint8_t*)handle;
    check(((const op_hdr*)at)->op == OP_BEGIN, "a recording starts with OP_BEGIN");
    // Counts how often each kind was met. A nonzero count tells check_payload that this is a
    // repeat, and a zero at the end shows a kind that was not recorded. The count stops at 255 so
    // that it cannot wrap back to 0.
    uint8_t seen[OP_COUNT] = {};
    int next = 0;
    uint64_t total = 0;
    for (;;) {
        const op_hdr* h = (const op_hdr*)at;
        // A size of at least 8 makes the walk move forward, a multiple of 8 keeps the next header
        // aligned, and the limit on op keeps the index into seen within its bounds.
        bool hdr_ok = h->size >= 8 && !(h->size & 7) && h->op < OP_COUNT;
        check(hdr_ok, "op header op %u size %u", h->op, h->size);
        if (!hdr_ok)
            return;
        // Added before the test for OP_END, so the total includes the first and the last op and
        // can be compared with the byte count the layer keeps for the handle.
        total += h->size;
        if (h->op == OP_END)
            break;
        if (h->op != OP_BEGIN) {
            // A finished recording must be one flat stream. The walk moves only by size and would
            // not follow a jump or a call.
            check(h->op != OP_JUMP && h->op != OP_CALL, "a handle holds no OP_JUMP or OP_CALL");
            if (next >= nexpect || h->op != expect[next]) {
                check(false, "op %d is %s, expected %s", next, nvn_op_name(h->op),
                      next < nexpect ? nvn_op_name(expect[next]) : "(end)");
                return;
            }
            check_payload(h, seen[h->op] > 0);
            if (seen[h->op] < 255)
                seen[h->op]++;
            next++;
        }
        at += h->size;
    }
    check(next == nexpect, "%d of %d ops parsed", next, nexpect);
    check(nvn_handle_bytes(handle) == total, "the copy holds %llu bytes, the walk %llu",
          (unsigned long long)nvn_handle_bytes(handle), (unsigned long long)total);
    int missing = 0;
    // Kinds below 4 and OP_QUEUE are left out of the count. A new op kind outside these fails here
    // until record_all makes a call that records it.
    for (uint32_t k = 4; k < OP_COUNT; k++)
        if (k != OP_QUEUE && !seen[k]) {
            printf("  op kind not recorded: %s\n", nvn_op_name(k));
            missing++;
        }
    check(missing == 0, "%d op kinds were not recorded", missing);
    n_ops = 47;
}

uint64_t handle_main;

// Checks the long recording first, then embeds it in a second command buffer between two barriers.
// The two recordings use different control memory, so one can be retired while the other must stay
// live.
void probe_commands(void)
{
    uint64_t handle = handle_main = record_all();
    parse_all(handle);
    begin(cmd2, ctlmem2, 0x34000);
    call(nvnp_nvnCommandBufferBarrier, (void*)cmd2, 1);
    call(nvnp_nvnCommandBufferCallCommands, (void*)cmd2, 1, &handle);
    call(nvnp_nvnCommandBufferBarrier, (void*)cmd2, 2);
    uint64_t handle2 = call(nvnp_nvnCommandBufferEndRecording, (void*)cmd2);
    int all = 0, barriers = 0, not_begin = 0, jumps = 0;
    // A plain walk that only counts; the payloads were already checked in parse_all.
    for (const uint8_t* at = (const uint8_t*)handle2;;) {
        const op_hdr* h = nvn_op_check(at, "probe-nvn");
        if (h->op == OP_END)
            break;
        all++;
        barriers += h->op == OP_BARRIER;
        not_begin += h->op != OP_BEGIN;
        jumps += h->op == OP_JUMP || h->op == OP_CALL;
        at += h->size;
    }
    // With 51 expected ops, not_begin must be 51 + 2 = 53, and all must be 54, which leaves room
    // for a single OP_BEGIN: the one of the embedded stream is dropped. The three barriers are the
    // two recorded here and the one inside the called stream.
    check(jumps == 0 && barriers == 3 && not_begin == nexpect + 2 && all - 3 == nexpect,
          "CallCommands inlined: %d ops (expected %d), %d barriers", not_begin, nexpect + 2, barriers);
    // Confirms the order at the front: the barrier recorded before the call follows OP_BEGIN
    // directly, ahead of the embedded ops.
    const op_hdr* first = (const op_hdr*)handle2;
    const op_hdr* second = (const op_hdr*)(handle2 + first->size);
    check(first->op == OP_BEGIN && second->op == OP_BARRIER, "the first op before the call stays first");
    // Hands ctlmem2 over a second time. handle2 was recorded in it and must go dead, while handle
    // lives in ctlmem1 and must survive.
    call(nvnp_nvnCommandBufferAddControlMemory, (void*)cmd2, ctlmem2, 4096);
    check(!nvn_handle_live(handle2) && nvn_handle_live(handle),
          "reusing control memory retires only the handles recorded in it");
    call(nvnp_nvnCommandBufferFinalize, (void*)cmd2);
    n_objects += 5;
}

// ---- null back-end effects and queue ordering -------------------------------------------
void probe_null_effects(void)
{
    static const uint8_t d1[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                   0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
    static const uint8_t d2[8] = {0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7};
    const uint64_t pm = (uint64_t)pmem, gbase = (uint64_t)gpool.as<pool_t>()->mem;
    // Known fill patterns make a write visible. 0xaa must survive recording and be replaced by the
    // counter on submission, while 0x5c must survive both.
    memset(pmem + 0x200, 0xaa, 16);
    memset(pmem + 0x500, 0x5c, 16);
    uint8_t keep[16];
    memcpy(keep, pmem + 0x500, 16);
    *(uint32_t*)pmem = 0;
    begin(cmd, ctlmem3, 0x36000);
    void* b = (void*)cmd;
    call(nvnp_nvnCommandBufferResetCounter, b, 1);
    // The event goes to 0x11, then to 0x11 + 5 = 0x16, and the second recording stores 0x99. Only
    // a stream that is run to its end, in order, leaves 0x99.
    call(nvnp_nvnCommandBufferSignalEvent, b, (void*)ev, 0, 0, 0, 0x11);
    call(nvnp_nvnCommandBufferSignalEvent, b, (void*)ev, 1, 2, 0, 5);
    // The update writes 16 bytes at 0x300 + 4 = 0x304, and the next op copies them to 0x400. The
    // copy gets the right data only if the update has run before it.
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, b, pm + 0x300, 0x40, 4, 16, d1);
    call(nvnp_nvnCommandBufferCopyBufferToBuffer, b, pm + 0x304, pm + 0x400, 16, 0);
    call(nvnp_nvnCommandBufferReportCounter, b, 0, pm + 0x100);
    call(nvnp_nvnCommandBufferReportCounter, b, 1, pm + 0x200);
    // gbase is a window address without CPU memory behind it for the probe. The ops on it must be
    // passed over, so the copy back out must leave the bytes at 0x500 as they were.
    call(nvnp_nvnCommandBufferCopyBufferToBuffer, b, pm + 0x304, gbase + 0x10, 16, 0);
    call(nvnp_nvnCommandBufferCopyBufferToBuffer, b, gbase + 0x10, pm + 0x500, 16, 0);
    call(nvnp_nvnCommandBufferReportCounter, b, 0, gbase + 0x20);
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, b, gbase, 0x40, 8, 8, d2);
    call(nvnp_nvnCommandBufferDrawArrays, b, 4, 0, 3);
    call(nvnp_nvnCommandBufferBarrier, b, 1);
    uint64_t ha = call(nvnp_nvnCommandBufferEndRecording, b);
    begin(cmd2, ctlmem2, 0x38000);
    // Overwrites the first 8 of the 16 bytes the first recording copied to 0x400. The end state is
    // d2 followed by the second half of d1; with the two recordings swapped, d1 would fill all 16
    // bytes.
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, (void*)cmd2, pm + 0x400, 0x40, 0, 8, d2);
    call(nvnp_nvnCommandBufferSignalEvent, (void*)cmd2, (void*)ev, 0, 0, 0, 0x99);
    uint64_t hb = call(nvnp_nvnCommandBufferEndRecording, (void*)cmd2);
    static const uint8_t zero16[16] = {};
    // Nothing has been submitted yet, so all targets must still hold their old contents. Work done
    // at record time would show here.
    check(*(uint32_t*)pmem == 0 && memcmp(pmem + 0x304, zero16, 16) == 0 && memcmp(pmem + 0x400, zero16, 16) == 0 &&
              pmem[0x200] == 0xaa,
          "recording has no side effects");
    // The time before and after the submit brackets the counters written in between, and the two
    // counts are the starting point for the check on fences.
    uint64_t t0 = rt_ticks(), submissions = nvn_submit_count(), fence0 = nvn_fence_last();
    const uint64_t hs[2] = {ha, hb};
    // Two handles in one call count as one submission, so the submit count and the last fence both
    // rise by 1, not by 2.
    call(nvnp_nvnQueueSubmitCommands, (void*)queue, 2, hs);
    uint64_t t1 = rt_ticks();
    call(nvnp_nvnQueueFenceSync, (void*)queue, (void*)syncs, 0, 0);
    unsigned long long r = call(nvnp_nvnSyncWait, (void*)syncs, 1000000000ull);
    // 2 is the timeout result seen in probe_sync_events, so a smaller value means that the fence
    // was reached.
    check(r < 2, "SyncWait after the submit: %llu", r);
    check(nvn_submit_count() == submissions + 1 && nvn_fence_last() == fence0 + 1 &&
              gfx_backend()->fence_done() == nvn_fence_last(),
          "one submit advances the fence once (%llu -> %llu)", (unsigned long long)fence0,
          (unsigned long long)nvn_fence_last());
    uint32_t evv = (uint32_t)call(nvnp_nvnEventGetValue, (void*)ev);
    check(evv == 0x99, "event value %#x after the stream, expected 0x99", evv);
    // The bytes just before and just after the 16 written, at 0x303 and 0x314, must still be 0.
    check(memcmp(pmem + 0x304, d1, 16) == 0 && pmem[0x303] == 0 && pmem[0x314] == 0, "uniform update");
    check(memcmp(pmem + 0x400, d2, 8) == 0 && memcmp(pmem + 0x408, d1 + 8, 8) == 0 && pmem[0x410] == 0,
          "buffer copy and later update in stream order");
    NVNcounterData c0, c1;
    memcpy(&c0, pmem + 0x100, 16);
    memcpy(&c1, pmem + 0x200, 16);
    // One tick of slack is allowed at each end. The 1 is added to the timestamp instead of being
    // taken from t0, so the unsigned numbers cannot wrap below zero.
    check(c0.counter == 0 && c0.timestamp + 1 >= t0 && c0.timestamp <= t1 + 1,
          "timestamp counter {%llu, %llu} outside [%llu, %llu]", (unsigned long long)c0.counter,
          (unsigned long long)c0.timestamp, (unsigned long long)t0, (unsigned long long)t1);
    check(c1.counter == 0 && c1.timestamp + 1 >= t0 && c1.timestamp <= t1 + 1, "samples-passed counter {%llu, %llu}",
          (unsigned long long)c1.counter, (unsigned long long)c1.timestamp);
    check(memcmp(pmem + 0x500, keep, 16) == 0, "a copy out of the GPU window left the target alone");
    n_effects = 6;
    call(nvnp_nvnCommandBufferFinalize, (void*)cmd2);
    call(nvnp_nvnCommandBufferFinalize, (void*)cmd);
    n_objects += 2;
}

// Submits one handle through the queue ordering layer. It returns 0 when the layer declines and
// the handle goes straight to the back end, and 1 when the layer takes it over. q only identifies
// a queue, so the callers pass the addresses of two command buffers to stand for two queues.
int order_submit(void* q, uint64_t handle)
{
    GfxBackend* b = gfx_backend();
    nvn_submit_prepare(&handle, 1);
    void* fe = nullptr;
    if (!nvn_qorder_submit(q, &handle, 1, &fe)) {
        b->submit(&handle, 1);
        return 0;
    }
    // With fe set, the back end reserves a held slot, which is then attached to fe so that the
    // ordering layer can release it later. Without fe the back end receives an empty submission,
    // because the ordering layer already has the handle.
    if (fe) {
        void* slot = nullptr;
        b->submit_held(&slot);
        nvn_qorder_attach(fe, slot);
    } else {
        b->submit(nullptr, 0);
    }
    return 1;
}

// Plays two queues that wait for each other, where running the submissions in plain submit order
// gives the wrong data. It then tries a wait that is already met and one that only a CPU signal
// can meet.
void probe_queue_order(void)
{
    plat_setenv("QELT_QUEUE_WAITS", "1");
    // Clears 0x600 to 0x73f: the events at 0x600 and 0x640 and the four data slots at 0x700,
    // 0x710, 0x720 and 0x730.
    memset(pmem + 0x600, 0, 320);
    static const uint8_t bb[8] = {0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb};
    static const uint8_t cc[8] = {0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc};
    const uint64_t pm = (uint64_t)pmem;
    call(nvnp_nvnEventBuilderSetStorage, (void*)evb_, (void*)pool, 0x600);
    check(callb(nvnp_nvnEventInitialize, (void*)evE, (void*)evb_), "EventInitialize E");
    call(nvnp_nvnEventBuilderSetStorage, (void*)evb_, (void*)pool, 0x640);
    check(callb(nvnp_nvnEventInitialize, (void*)evF, (void*)evb_), "EventInitialize F");
    void* qa = (void*)cmdA;
    void* qb = (void*)cmdB;
    // A waits for E, copies 0x700 to 0x710 and signals F. B fills 0x700, signals E, waits for F
    // and copies 0x710 to 0x720. The right result needs B's first half, then all of A, then B's
    // second half.
    begin(cmdA, ctlmem1, 0x32000);
    call(nvnp_nvnCommandBufferWaitEvent, qa, (void*)evE, 1, 1);
    call(nvnp_nvnCommandBufferCopyBufferToBuffer, qa, pm + 0x700, pm + 0x710, 8, 0);
    call(nvnp_nvnCommandBufferSignalEvent, qa, (void*)evF, 0, 2, 0, 1);
    uint64_t ha = call(nvnp_nvnCommandBufferEndRecording, qa);
    begin(cmdB, ctlmem3, 0x34000);
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, qb, pm + 0x700, 0x40, 0, 8, bb);
    call(nvnp_nvnCommandBufferSignalEvent, qb, (void*)evE, 0, 2, 0, 1);
    call(nvnp_nvnCommandBufferWaitEvent, qb, (void*)evF, 1, 1);
    call(nvnp_nvnCommandBufferCopyBufferToBuffer, qb, pm + 0x710, pm + 0x720, 8, 0);
    uint64_t hb = call(nvnp_nvnCommandBufferEndRecording, qb);
    static const uint8_t zero8[8] = {};
    check(order_submit(qa, ha) == 1, "a submission whose wait is not met is held");
    check(memcmp(pmem + 0x710, zero8, 8) == 0 && memcmp(pmem + 0x700, zero8, 8) == 0,
          "a held submission runs nothing yet");
    check(order_submit(qb, hb) == 1, "the other queue's submission while one is held is held too");
    // B's submission meets A's wait, and A's signal in turn meets B's. Had A copied before B
    // wrote, both slots would read 0 instead of 0xbb.
    check(memcmp(pmem + 0x710, bb, 8) == 0 && memcmp(pmem + 0x720, bb, 8) == 0,
          "A copied after B wrote, B copied after A's copy (%#x %#x; submit order gives 0 0)", pmem[0x710], pmem[0x720]);
    // E still holds 1 from the first round and 0x700 still holds 0xbb, so the same handle can be
    // submitted again and must run at once. Clearing the slot first shows that the copy really
    // took place a second time.
    memset(pmem + 0x710, 0, 16);
    check(order_submit(qa, ha) == 0 && memcmp(pmem + 0x710, bb, 8) == 0, "a wait already met holds nothing");
    begin(cmdA, ctlmem2, 0x36000);
    // E holds 1 and no recording sets it to 5, so only the CPU signal below can release this
    // submission.
    call(nvnp_nvnCommandBufferWaitEvent, qa, (void*)evE, 1, 5);
    call(nvnp_nvnCommandBufferUpdateUniformBuffer, qa, pm + 0x730, 0x40, 0, 8, cc);
    uint64_t hc = call(nvnp_nvnCommandBufferEndRecording, qa);
    check(order_submit(qa, hc) == 1 && pmem[0x730] == 0, "a wait for a CPU signal is held");
    // The release happens within this call: the check that follows reads the result without a
    // further submit or wait.
    call(nvnp_nvnEventSignal, (void*)evE, 0, 5);
    check(memcmp(pmem + 0x730, cc, 8) == 0, "the CPU signal lets it on");
    call(nvnp_nvnCommandBufferFinalize, qa);
    call(nvnp_nvnCommandBufferFinalize, qb);
    call(nvnp_nvnEventFinalize, (void*)evE);
    call(nvnp_nvnEventFinalize, (void*)evF);
    n_objects += 4;
}

// The order matters, since each probe uses objects left live by earlier ones. The queue is
// finalized before the device it was created on.
void probe_main(void)
{
    probe_device_and_pools();
    probe_buffers();
    probe_textures();
    probe_samplers();
    probe_sync_events();
    probe_commands();
    probe_null_effects();
    probe_queue_order();
    call(nvnp_nvnQueueFinalize, (void*)queue);
    call(nvnp_nvnDeviceFinalize, (void*)dev);
}

constexpr int k_table_rows = k_nvn_probe_nnames;
static_assert(NVN_NPROCS >= k_table_rows, "the child path looks its name up in the first rows of the table");

// Each name must resolve to a distinct address registered as "nvn:" and the
// name. The names come from the list kept apart from the table, so a row the
// table misspells fails here.
void check_names(const char* const* names, int n, uint64_t* addr)
{
    // addr must have room for n entries. A name that does not resolve gives 0 and fails its own
    // check, and the search for duplicates below leaves it out.
    for (int i = 0; i < n; i++) {
        const char* name = names[i];
        addr[i] = nvn_proc_address(name);
        const char* reg = addr[i] ? hostfn_name(addr[i]) : nullptr;
        char want[160];
        snprintf(want, sizeof want, "nvn:%s", name);
        check(addr[i] && reg && strcmp(reg, want) == 0, "proc %s resolves to %s", name, reg ? reg : "nothing");
    }
    // Compares each pair once. Three names with one address count as three pairs.
    int same = 0;
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            same += addr[i] && addr[i] == addr[j];
    check(same == 0, "%d procs share a synthetic address", same);
}

void probe_proc_table(void)
{
    static uint64_t addr[k_table_rows];
    check_names(k_nvn_probe_names, k_table_rows, addr);
    // The table is sorted, so the binary search sees every row.
    int sorted = 1;
    // The strict comparison also rejects two rows with the same name, not just rows out of order.
    for (int i = 1; i < nprocs; i++)
        sorted &= strcmp(procs[i - 1].name, procs[i].name) < 0;
    check(sorted && nprocs == NVN_NPROCS, "the entry-point table is sorted");
    check(nvn_proc_address("nvnNoSuchProc") == 0 && nvn_proc_address("") == 0 && nvn_proc_address(nullptr) == 0,
          "an unknown name returns NULL");
    // The same lookup made through the entry point the game uses must agree with the direct one,
    // both for a known and for an unknown name.
    uint64_t a = call(nvnp_nvnDeviceGetProcAddress, (void*)dev, "nvnBufferGetSize");
    uint64_t b = call(nvnp_nvnDeviceGetProcAddress, (void*)dev, "nvnNoSuchProc");
    check(a == nvn_proc_address("nvnBufferGetSize") && a && b == 0, "nvnDeviceGetProcAddress");
}

// An unimplemented entry point ends the process, so each one is called in a copy of this program.
// The name travels in an environment variable, which probe_nvn looks at first. The child must exit
// with 70 and print both the fatal prefix and the name; a call that simply returns gives exit code
// 0 and fails the check.
void probe_children(void)
{
    static const char* const names[2] = {"nvnSyncGetNvRmSyncNVX", "nvnTextureGetNvRmSurfaceNVX"};
    static char out[0x4000];
    for (const char* name : names) {
        memset(out, 0, sizeof out);
        int code = plat_run_self("QELT_PROBE_NVN_CHILD", name, out, sizeof out, 0);
        if (code < 0)
            rt_fatal("probe-nvn: cannot start the %s child", name);
        char want[128];
        snprintf(want, sizeof want, "NVN %s is not implemented", name);
        check(code == 70 && strstr(out, "FATAL: ") && strstr(out, want), "child %s: exit %u, output: %s", name,
              (unsigned)code, out);
        const char* f = strstr(out, "FATAL: ");
        // Prints only the first fatal line, up to its line end. 15 is the length of the
        // replacement text "(no FATAL line)".
        int len = f ? (int)strcspn(f, "\r\n") : 15;
        printf("fatal stub %-30s child exit %u: %.*s\n", name, (unsigned)code, len, f ? f : "(no FATAL line)");
    }
}

// The child side of probe_children: calls one table entry directly, without setting up a back end
// or a device. Getting back from the call is the failure case, which the parent sees as exit code
// 0.
int run_as_child(const char* name)
{
    for (int i = 0; i < k_table_rows; i++)
        if (strcmp(nvn_proc_defs[i].hostname + 4, name) == 0) {
            nvn_proc_defs[i].fn(&cpu);
            printf("child %s: the call returned\n", name);
            return 0;
        }
    rt_fatal("probe-nvn: no proc %s", name);
}

}  // namespace

// Runs the payload check on a single op and returns how many failures it added. The expected
// values include pmem, prog and the serials of tex1 and tex2, so the probes that set these must
// have run first. The op is checked as the first of its kind, and the totals of the process rise
// with it.
int probe_nvn_op_failures(const void* op)
{
    int before = failures;
    check_payload((const op_hdr*)op, false);
    return failures - before;
}

// Runs the name check on a list from the caller and returns the failures it added, which also stay
// in the totals. The entry points must be registered beforehand.
int probe_nvn_name_failures(const char* const* names, int n)
{
    // At least one element is requested, because calloc may return a null pointer for a size of
    // zero, which would look like a lack of memory.
    uint64_t* addr = (uint64_t*)calloc(n > 0 ? (size_t)n : 1, sizeof(uint64_t));
    if (!addr)
        rt_fatal("probe-nvn: out of memory (name addresses)");
    int before = failures;
    check_names(names, n, addr);
    free(addr);
    return failures - before;
}

// Returns 0 when all checks pass and 1 otherwise. As a child it makes one call and leaves before
// any setup. Otherwise the null back end is chosen first and the entry points are registered and
// sealed, all before the first probe runs.
int probe_nvn(void)
{
    const char* child = plat_env("QELT_PROBE_NVN_CHILD");
    if (child && *child)
        return run_as_child(child);
    rt_config()->gpu = "null";
    nvn_procs_register();
    hostfn_seal();
    probe_main();
    probe_proc_table();
    probe_children();
    if (failures) {
        printf("probe-nvn: FAILED (%d of %d checks)\n", failures, checks);
        return 1;
    }
    printf("probe-nvn: passed (%d checks: %d object cases, %d op kinds recorded and parsed, %d procs resolved, "
           "%d side effects on the %s back end, %d fatal stubs in child processes)\n",
           checks, n_objects, n_ops, k_table_rows, n_effects, gfx_backend()->name, 2);
    return 0;
}
