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
#include "platform/platform_mem.h"
#include "probes/probe_check.h"
#include "probes/probes.h"

namespace {

int checks, failures, n_objects;
Cpu cpu;

template <class... A>
uint64_t call(GuestFn fn, A... a)
{
    const uint64_t args[] = {(uint64_t)a..., 0};
    for (int i = 0; i < 8; i++)
        cpu.x[i] = i < (int)sizeof...(A) ? args[i] : 0;
    fn(&cpu);
    return cpu.x[0];
}
bool callb(GuestFn fn, auto... a) { return (uint8_t)call(fn, a...) != 0; }
void fv(int i, float f)
{
    cpu.v[i] = 0;
    memcpy(&cpu.v[i], &f, 4);
}

void check(bool ok, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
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
    uint8_t b[N];
    operator void*() { return b; }
    template <class T>
    T* as() { return (T*)b; }
};
Obj<12288> dev;
Obj<64> devb, poolb;
Obj<256> pool, gpool, vpool, bad;
Obj<64> bufb;
Obj<48> buf, gbuf;
Obj<128> texb, tex1, tex2, tex3;
Obj<16> view, sview, sview2;
Obj<32> tp, sp;
Obj<96> sampb;
Obj<48> samp;

uint8_t* pmem;
uint8_t* gmem;

void make_pool(void* storage, uint64_t size, uint32_t flags)
{
    call(nvnp_nvnMemoryPoolBuilderSetDefaults, (void*)poolb);
    call(nvnp_nvnMemoryPoolBuilderSetDevice, (void*)poolb, (void*)dev);
    call(nvnp_nvnMemoryPoolBuilderSetStorage, (void*)poolb, storage, size);
    call(nvnp_nvnMemoryPoolBuilderSetFlags, (void*)poolb, flags);
}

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

void probe_device_and_pools(void)
{
    call(nvnp_nvnDeviceBuilderSetDefaults, (void*)devb);
    check(callb(nvnp_nvnDeviceInitialize, (void*)dev, (void*)devb), "DeviceInitialize");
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
    check(nvn_pool_find((uint64_t)pmem + 256, 512) == pr && !nvn_pool_find((uint64_t)pmem + 0x3fff8, 16), "pool index");
    n_objects += 6;
    make_pool(nullptr, 0x10000, 0x4);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "a pool without storage is refused");
    make_pool(gmem, 0x20000, 0x300);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "PHYSICAL | VIRTUAL is refused");
    make_pool(gmem, 0x1800, 0x101);
    check(!callb(nvnp_nvnMemoryPoolInitialize, (void*)bad, (void*)poolb), "a physical pool of 0x1800 bytes is refused");
    n_objects += 3;
    make_pool(gmem, 0x20000, 0x121);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)gpool, (void*)poolb), "physical pool");
    const pool_t* gr = gpool.as<pool_t>();
    check(nvn_in_gpu_window((uint64_t)gr->mem) && gr->game_mem == gmem && gr->span == 0x20000,
          "physical pool placed in the GPU window");
    check(call(nvnp_nvnMemoryPoolMap, (void*)gpool) == 0, "a CPU_NO_ACCESS pool has no CPU view");
    check(call(nvnp_nvnMemoryPoolGetBufferAddress, (void*)gpool) == (uint64_t)gr->mem, "GPU address of the physical pool");
    make_pool(nullptr, 0x40000, 0x201);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)vpool, (void*)poolb), "virtual pool");
    nvn_mapping_t map[2] = {{(void*)gpool, 0, 0x10000, 0x10000, 0, 0}, {nullptr, 0, 0x10000, 0x10000, 0, 0}};
    check(callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 1, map), "map 64 KiB into the virtual pool");
    check(callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 2, map), "map then unmap");
    nvn_mapping_t bad_map[3] = {{(void*)gpool, 0, 0x100, 0x10000, 0, 0},
                                {(void*)gpool, 0, 0x30000, 0x20000, 0, 0},
                                {(void*)pool, 0, 0, 0x10000, 0, 0}};
    for (int i = 0; i < 3; i++)
        check(!callb(nvnp_nvnMemoryPoolMapVirtual, (void*)vpool, 1, &bad_map[i]), "invalid mapping request %d accepted", i);
    n_objects += 9;
    uint64_t gva = (uint64_t)vpool.as<pool_t>()->mem;
    call(nvnp_nvnMemoryPoolFinalize, (void*)vpool);
    check(vpool.as<pool_t>()->magic == 0 && !nvn_in_gpu_window((uint64_t)vpool.as<pool_t>()->mem), "virtual pool finalized");
    make_pool(nullptr, 0x40000, 0x201);
    check(callb(nvnp_nvnMemoryPoolInitialize, (void*)vpool, (void*)poolb) && (uint64_t)vpool.as<pool_t>()->mem == gva,
          "the freed window range is reused");
    call(nvnp_nvnMemoryPoolFinalize, (void*)vpool);
    n_objects += 2;
}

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
    call(nvnp_nvnBufferBuilderSetStorage, (void*)bufb, (void*)pool, 0x3ff00, 512);
    check(!callb(nvnp_nvnBufferInitialize, (void*)buf, (void*)bufb), "a buffer past the end of its pool is refused");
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

void probe_textures(void)
{
    struct Golden {
        int format, w, h, levels;
        unsigned long long size;
    };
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
    const tex_t* t1 = tex1.as<tex_t>();
    check(memcmp(tex1.b, "TEX\0", 4) == 0 && t1->serial && t1->mem == pmem + 0x1000 && t1->L.size == 0x9400,
          "texture fields");
    check(call(nvnp_nvnTextureGetWidth, (void*)tex1) == 40 && call(nvnp_nvnTextureGetHeight, (void*)tex1) == 128 &&
              call(nvnp_nvnTextureGetDepth, (void*)tex1) == 1 && call(nvnp_nvnTextureGetStorageSize, (void*)tex1) == 0x9400,
          "texture queries");
    check(call(nvnp_nvnTextureGetStorageClass, (void*)tex1) == call(nvnp_nvnTextureBuilderGetStorageClass, (void*)texb),
          "storage class");
    tex_t copy;
    check(nvn_tex_live_at(pmem + 0x1000, &copy) && copy.serial == t1->serial, "the live texture table resolves the storage");
    set_tex(72, 160, 160, 8, 0x10000);
    check(callb(nvnp_nvnTextureInitialize, (void*)tex2, (void*)texb), "BC3 texture");
    check(call(nvnp_nvnTextureGetStorageSize, (void*)tex2) == 0xe000, "BC3 160x160 storage size");
    check(callb(nvnp_nvnTextureCompare, (void*)tex1, (void*)tex1) && !callb(nvnp_nvnTextureCompare, (void*)tex1, (void*)tex2),
          "TextureCompare");
    set_tex(37, 4, 4, 1, 0x20000);
    unsigned long long size = call(nvnp_nvnTextureBuilderGetStorageSize, (void*)texb);
    check(size >= 1 && size <= 4096, "packaged texture size %llu", size);
    static uint8_t pkg[4096];
    for (int i = 0; i < 4096; i++)
        pkg[i] = (uint8_t)(7 * i + 3);
    call(nvnp_nvnTextureBuilderSetPackagedTextureData, (void*)texb, pkg);
    check(call(nvnp_nvnTextureBuilderGetPackagedTextureData, (void*)texb) == (uint64_t)pkg, "packaged data pointer");
    check(callb(nvnp_nvnTextureInitialize, (void*)tex3, (void*)texb), "packaged texture");
    check(size <= 4096 && memcmp(pmem + 0x20000, pkg, size) == 0, "packaged data copied into the pool storage");
    call(nvnp_nvnTextureViewSetDefaults, (void*)view);
    call(nvnp_nvnTextureViewSetLevels, (void*)view, 1, 3);
    call(nvnp_nvnTextureViewSetLayers, (void*)view, 2, 4);
    int mn = -1, cnt = -1;
    check(callb(nvnp_nvnTextureViewGetLayers, (void*)view, &mn, &cnt) && mn == 2 && cnt == 4, "view layers");
    call(nvnp_nvnTextureViewSetLayers, (void*)view, 0, 1);
    check(call(nvnp_nvnTextureGetViewOffset, (void*)tex1, (void*)view) == 0x6000,
          "offset of level 1 of the RGBA8 40x128 texture");
    check(call(nvnp_nvnTextureGetViewOffset, (void*)tex1, nullptr) == 0, "no view, no offset");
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
    check((sview.b[0] & 0xe1) == 0x60, "STENCIL view bits");
    check(callb(nvnp_nvnTexturePoolInitialize, (void*)tp, (void*)pool, 0x30000, 16), "texture pool");
    call(nvnp_nvnTexturePoolRegisterTexture, (void*)tp, 3, (void*)tex1, nullptr);
    call(nvnp_nvnTextureFinalize, (void*)tex3);
    check(*tex3.as<uint32_t>() == 0 && !nvn_tex_live_at(pmem + 0x20000, &copy), "TextureFinalize");
    n_objects += 15;
}

void probe_samplers(void)
{
    call(nvnp_nvnSamplerBuilderSetDevice, (void*)sampb, (void*)dev);
    call(nvnp_nvnSamplerBuilderSetDefaults, (void*)sampb);
    int mn = 99, mg = 99, s = 99, t = 99, r = 99;
    call(nvnp_nvnSamplerBuilderGetMinMagFilter, (void*)sampb, &mn, &mg);
    call(nvnp_nvnSamplerBuilderGetWrapMode, (void*)sampb, &s, &t, &r);
    check(mn == 4 && mg == 1 && s == 1 && t == 1 && r == 1, "sampler defaults are the GL ones");
    call(nvnp_nvnSamplerBuilderSetMinMagFilter, (void*)sampb, 5, 0);
    call(nvnp_nvnSamplerBuilderSetWrapMode, (void*)sampb, 0, 2, 1);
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

void probe_main(void)
{
    probe_device_and_pools();
    probe_buffers();
    probe_textures();
    probe_samplers();
    // Syncs, events, queues, windows and command recording come with their
    // entry points; until then their groups do not run.
    call(nvnp_nvnDeviceFinalize, (void*)dev);
}

constexpr int k_table_rows = 537;

void probe_proc_table(void)
{
    static uint64_t addr[k_table_rows];
    for (int i = 0; i < k_table_rows; i++) {
        const char* name = nvn_proc_defs[i].hostname + 4;
        addr[i] = nvn_proc_address(name);
        const char* reg = addr[i] ? hostfn_name(addr[i]) : nullptr;
        char want[160];
        snprintf(want, sizeof want, "nvn:%s", name);
        check(addr[i] && reg && strcmp(reg, want) == 0, "proc %s resolves to %s", name, reg ? reg : "nothing");
    }
    int same = 0;
    for (int i = 0; i < k_table_rows; i++)
        for (int j = i + 1; j < k_table_rows; j++)
            same += addr[i] && addr[i] == addr[j];
    check(same == 0, "%d procs share a synthetic address", same);
    // The table is sorted, so the binary search sees every row.
    int sorted = 1;
    for (int i = 1; i < nprocs; i++)
        sorted &= strcmp(procs[i - 1].name, procs[i].name) < 0;
    check(sorted && nprocs == NVN_NPROCS, "the entry-point table is sorted");
    check(nvn_proc_address("nvnNoSuchProc") == 0 && nvn_proc_address("") == 0 && nvn_proc_address(nullptr) == 0,
          "an unknown name returns NULL");
    uint64_t a = call(nvnp_nvnDeviceGetProcAddress, (void*)dev, "nvnBufferGetSize");
    uint64_t b = call(nvnp_nvnDeviceGetProcAddress, (void*)dev, "nvnNoSuchProc");
    check(a == nvn_proc_address("nvnBufferGetSize") && a && b == 0, "nvnDeviceGetProcAddress");
}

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
        int len = f ? (int)strcspn(f, "\r\n") : 15;
        printf("fatal stub %-30s child exit %u: %.*s\n", name, (unsigned)code, len, f ? f : "(no FATAL line)");
    }
}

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

int probe_nvn(void)
{
    const char* child = getenv("QELT_PROBE_NVN_CHILD");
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
           checks, n_objects, 0, k_table_rows, 0, gfx_backend()->name, 2);
    return 0;
}
