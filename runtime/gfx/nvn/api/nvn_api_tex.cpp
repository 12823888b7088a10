// Texture builders, textures, texture views and texture pools, the live
// texture table by storage address, and samplers with their pools.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_hmap.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/procs/nvn.h"
#include "platform/platform.h"

// Turns builder settings into textures and samplers and hands them to the back end by id. A
// texture builder gathers a descriptor, a storage location and optional packaged data;
// nvnTextureInitialize copies these, computes the layout, checks the storage, assigns a serial and
// enters a copy in the live table. tex_release reverses the last steps, and live_lock guards the
// table between them. Views are sets of optional overrides, applied when an offset is computed or
// a texture is registered. Samplers are simpler: builder and sampler share one parameter block,
// which is copied at initialization and passed on at registration.
NVN_LINKED(nvn_api_tex);

namespace {

// Storage address -> heap copy of the tex_t last initialised there.
PlatMutex live_lock;
// The table owns its heap copies: whatever nvn_hm_put displaces or nvn_hm_del removes is passed to
// free. Keys are pointer values, so callers pass the address of the pointer. Lookups take
// live_lock shared, changes take it exclusively.
nvn_hmap live = {nullptr, nullptr, sizeof(uint8_t*), 0, 0, "live texture"};

void out32(uint64_t p, uint32_t v)
{
    if (p)
        *(uint32_t*)(uintptr_t)p = v;
}

// A setting that exists but is empty counts as off.
int env_set(const char* name)
{
    const char* s = cfg_get(name);
    return s && *s;
}

// Byte distance from the start of the texture to the first level and layer of a view. A null view,
// or one that sets neither, gives 0. With min_layer 3 and a layer size of 0x10000, 0x30000 is
// added to the level offset; the cast keeps that product in 64 bits.
uint64_t layout_view_offset(const nvn_texdesc* d, const nvn_texlayout* L, const view_t* v)
{
    if (!v)
        return 0;
    uint64_t off = 0;
    if (v->set_levels)
        off = nvn_tex_level_offset(d, v->base_level);
    if (v->set_layers)
        off += (uint64_t)v->min_layer * L->layer_size;
    return off;
}

tex_builder_t* tb(const Cpu* c) { return nvn_ptr<tex_builder_t>(c, 0); }
const tex_t* tx(const Cpu* c) { return nvn_ptr<const tex_t>(c, 0); }
view_t* vw(const Cpu* c) { return nvn_ptr<view_t>(c, 0); }

// Registers 1 to 4 must hold selectors from 0 to 5. msg is used as a format string and needs
// exactly one %u for the bad value.
void check_swizzle(const Cpu* c, const char* msg)
{
    for (int i = 1; i <= 4; i++)
        if (nvn_u32(c, i) > 5)
            rt_fatal(msg, nvn_u32(c, i));
}

}  // namespace

// Copies the texture out while the shared lock is held, since another thread may free the entry as
// soon as it is dropped. After the unlock t is just tested for null. On a miss, out is not
// written.
int nvn_tex_live_at(const uint8_t* mem, tex_t* out)
{
    if (!mem)
        return 0;
    plat_mutex_lock_shared(&live_lock);
    const tex_t* t = (const tex_t*)nvn_hm_get(&live, &mem);
    if (t)
        *out = *t;
    plat_mutex_unlock_shared(&live_lock);
    return t != nullptr;
}

// Needs t with its original mem and serial, so callers must run this before they clear or reuse
// the object.
void tex_release(const tex_t* t)
{
    if (t->mem) {
        plat_mutex_lock(&live_lock);
        const tex_t* e = (const tex_t*)nvn_hm_get(&live, &t->mem);
        // Another texture may have been initialised at the same storage since, and its copy then
        // replaced this one. If serial 5 is released after serial 6 took over the address, the
        // entry for 6 must stay.
        if (e && e->serial == t->serial)
            free(nvn_hm_del(&live, &t->mem));
        plat_mutex_unlock(&live_lock);
    }
    // Runs for textures without storage as well, and after live_lock is dropped, so the back end
    // is not called with the table locked.
    gfx_backend()->texture_release(t);
}

uint64_t nvn_tex_view_offset(const tex_t* t, const view_t* v) { return layout_view_offset(&t->d, &t->L, v); }

// ---- texture builder ---------------------------------------------------------------------
NVN_PROC(nvnTextureBuilderSetDefaults)
{
    tex_builder_t* b = tb(c);
    void* dev = b->dev;
    memset(b, 0, sizeof *b);
    b->dev = dev;
    b->d.target = 1;
    b->d.width = b->d.height = b->d.depth = b->d.levels = 1;
    b->d.swizzle_r = 2, b->d.swizzle_g = 3, b->d.swizzle_b = 4, b->d.swizzle_a = 5;
}
NVN_PROC(nvnTextureBuilderSetDevice) { tb(c)->dev = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnTextureBuilderSetFlags) { tb(c)->d.flags = nvn_i32(c, 1); }
NVN_PROC(nvnTextureBuilderSetTarget) { tb(c)->d.target = nvn_i32(c, 1); }
NVN_PROC(nvnTextureBuilderSetWidth) { tb(c)->d.width = nvn_u32(c, 1); }
NVN_PROC(nvnTextureBuilderSetHeight) { tb(c)->d.height = nvn_u32(c, 1); }
NVN_PROC(nvnTextureBuilderSetDepth) { tb(c)->d.depth = nvn_u32(c, 1); }
NVN_PROC(nvnTextureBuilderSetLevels) { tb(c)->d.levels = nvn_u32(c, 1); }
NVN_PROC(nvnTextureBuilderSetFormat) { tb(c)->d.format = nvn_i32(c, 1); }
NVN_PROC(nvnTextureBuilderSetSamples) { tb(c)->d.samples = nvn_i32(c, 1); }
NVN_PROC(nvnTextureBuilderSetStride) { tb(c)->d.stride = nvn_u32(c, 1); }
// Height and depth are reset to 1 so that sizes from an earlier use of the builder do not remain.
NVN_PROC(nvnTextureBuilderSetSize1D)
{
    nvn_texdesc& d = tb(c)->d;
    d.width = nvn_u32(c, 1), d.height = 1, d.depth = 1;
}
NVN_PROC(nvnTextureBuilderSetSize2D)
{
    nvn_texdesc& d = tb(c)->d;
    d.width = nvn_u32(c, 1), d.height = nvn_u32(c, 2), d.depth = 1;
}
NVN_PROC(nvnTextureBuilderSetSize3D)
{
    nvn_texdesc& d = tb(c)->d;
    d.width = nvn_u32(c, 1), d.height = nvn_u32(c, 2), d.depth = nvn_u32(c, 3);
}
NVN_PROC(nvnTextureBuilderSetDepthStencilMode) { tb(c)->stencil = nvn_u32(c, 1) == 1; }
NVN_PROC(nvnTextureBuilderSetSwizzle)
{
    check_swizzle(c, "nvn: invalid texture swizzle %u");
    nvn_texdesc& d = tb(c)->d;
    d.swizzle_r = nvn_u32(c, 1), d.swizzle_g = nvn_u32(c, 2), d.swizzle_b = nvn_u32(c, 3), d.swizzle_a = nvn_u32(c, 4);
}
// Pool and offset are stored unchecked, since the size may still change; nvnTextureInitialize
// tests the range once the descriptor is final.
NVN_PROC(nvnTextureBuilderSetStorage)
{
    tb(c)->pool = nvn_ptr<pool_t>(c, 1);
    tb(c)->off = (int64_t)c->x[2];
}
// Keeps eight bytes of the layout and derives the block height from the first one: a byte of 3
// gives pkg_block_h 4. Zero stands for no packaged layout, which is why a null pointer resets it.
NVN_PROC(nvnTextureBuilderSetPackagedTextureLayout)
{
    tex_builder_t* b = tb(c);
    const uint8_t* layout = nvn_ptr<const uint8_t>(c, 1);
    b->has_layout = layout != nullptr;
    if (layout) {
        memcpy(b->layout, layout, 8);
        b->d.pkg_block_h = (uint8_t)(layout[0] + 1);
    } else {
        b->d.pkg_block_h = 0;
    }
}
// Holds the pointer alone. The bytes are read in nvnTextureInitialize and must stay valid until
// then.
NVN_PROC(nvnTextureBuilderSetPackagedTextureData) { tb(c)->pkg_data = nvn_ptr<const void>(c, 1); }
NVN_PROC(nvnTextureBuilderGetPackagedTextureData) { c->x[0] = (uint64_t)(uintptr_t)tb(c)->pkg_data; }
NVN_PROC(nvnTextureBuilderGetDevice) { c->x[0] = (uint64_t)(uintptr_t)tb(c)->dev; }
NVN_PROC(nvnTextureBuilderGetFlags) { c->x[0] = (uint64_t)(int64_t)tb(c)->d.flags; }
NVN_PROC(nvnTextureBuilderGetTarget) { c->x[0] = (uint64_t)(int64_t)tb(c)->d.target; }
NVN_PROC(nvnTextureBuilderGetWidth) { c->x[0] = tb(c)->d.width; }
NVN_PROC(nvnTextureBuilderGetHeight) { c->x[0] = tb(c)->d.height; }
NVN_PROC(nvnTextureBuilderGetDepth) { c->x[0] = tb(c)->d.depth; }
NVN_PROC(nvnTextureBuilderGetLevels) { c->x[0] = tb(c)->d.levels; }
NVN_PROC(nvnTextureBuilderGetFormat) { c->x[0] = (uint64_t)(int64_t)tb(c)->d.format; }
NVN_PROC(nvnTextureBuilderGetSamples) { c->x[0] = (uint64_t)(int64_t)tb(c)->d.samples; }
NVN_PROC(nvnTextureBuilderGetStride) { c->x[0] = tb(c)->d.stride; }
NVN_PROC(nvnTextureBuilderGetMemoryPool) { c->x[0] = (uint64_t)(uintptr_t)tb(c)->pool; }
NVN_PROC(nvnTextureBuilderGetMemoryOffset) { c->x[0] = (uint64_t)tb(c)->off; }
NVN_PROC(nvnTextureBuilderGetSwizzle)
{
    const nvn_texdesc& d = tb(c)->d;
    out32(c->x[1], d.swizzle_r), out32(c->x[2], d.swizzle_g), out32(c->x[3], d.swizzle_b), out32(c->x[4], d.swizzle_a);
}
NVN_PROC(nvnTextureBuilderGetDepthStencilMode) { c->x[0] = tb(c)->stencil; }
NVN_PROC(nvnTextureBuilderGetStorageClass) { c->x[0] = tb(c)->d.target == 10 ? 0 : 1; }
// The layout is computed anew from the current descriptor on each call, so setters may still
// follow. A zero bpb marks a format the layout code does not know; that is logged, and the size is
// returned as computed.
NVN_PROC(nvnTextureBuilderGetStorageSize)
{
    nvn_texlayout L;
    nvn_tex_layout(&tb(c)->d, &L);
    if (!L.bpb)
        rt_log("nvn: TextureBuilderGetStorageSize: unknown format %#x", (unsigned)tb(c)->d.format);
    c->x[0] = L.size;
}
NVN_PROC(nvnTextureBuilderGetStorageAlignment)
{
    nvn_texlayout L;
    nvn_tex_layout(&tb(c)->d, &L);
    c->x[0] = L.align;
}
// Uses the same arithmetic as nvnTextureGetViewOffset, so a game can place a view before the
// texture exists and get the same offset afterwards.
NVN_PROC(nvnTextureBuilderGetViewOffset)
{
    nvn_texlayout L;
    nvn_tex_layout(&tb(c)->d, &L);
    c->x[0] = layout_view_offset(&tb(c)->d, &L, nvn_ptr<const view_t>(c, 1));
}
NVN_PROC(nvnTextureBuilderGetZCullStorageSize) { c->x[0] = 0; }

// ---- textures ---------------------------------------------------------------------------
NVN_PROC(nvnTextureInitialize)
{
    tex_t* t = nvn_ptr<tex_t>(c, 0);
    const tex_builder_t* b = nvn_ptr<const tex_builder_t>(c, 1);
    // Fresh storage may hold arbitrary bytes, so both the magic and a nonzero serial are required
    // before the old contents are taken for a texture. The release must come before the memset,
    // which erases the mem and serial it needs.
    if (t->magic == NVN_MAGIC_TEX && t->serial) {
        if (rt_trace & RT_TRACE_GFX)
            rt_log("nvn: texture %p initialized again without Finalize (serial %llu released)", (void*)t,
                   (unsigned long long)t->serial);
        tex_release(t);
    }
    memset(t, 0, sizeof *t);
    t->magic = NVN_MAGIC_TEX;
    t->d = b->d;
    t->pool = b->pool;
    t->off = b->off;
    t->has_layout = b->has_layout;
    memcpy(t->layout, b->layout, 8);
    t->stencil = b->stencil;
    // The range check below needs L.size. It compares that with the room left after the offset
    // instead of adding the two, so a huge offset cannot wrap: a pool of 0x1000 bytes with offset
    // 0xC00 has room for 0x400. The offset is tested first so that the subtraction stays valid.
    nvn_tex_layout(&t->d, &t->L);
    // The storage must lie inside its pool: packaged data is copied there, and
    // the back end reads and writes the whole layout at that address.
    if (b->pool && (b->off < 0 || (uint64_t)b->off > b->pool->size || t->L.size > b->pool->size - (uint64_t)b->off))
        rt_fatal("nvn: texture %p storage at offset %lld (%#llx bytes) outside its pool %p of %#llx bytes", (void*)t,
                 (long long)b->off, (unsigned long long)t->L.size, (void*)b->pool, (unsigned long long)b->pool->size);
    // mem stays null without a pool, or with a pool that has no address. Such a texture is valid
    // but never enters the live table.
    t->mem = (b->pool && b->pool->mem) ? b->pool->mem + b->off : nullptr;
    if (b->pkg_data) {
        // The copy below is a plain CPU write, so it needs a real address that does not lie in the
        // GPU window.
        if (!t->mem || nvn_in_gpu_window((uint64_t)(uintptr_t)t->mem))
            rt_fatal("nvn: packaged texture data without CPU-visible storage");
        memcpy(t->mem, b->pkg_data, t->L.size);
        // The memcpy wrote the storage directly, so the range is reported here as written.
        nvn_guest_written((uint64_t)(uintptr_t)t->mem, t->L.size);
    }
    // Must come before the table copy is made, because tex_release recognises its own entry by
    // this serial.
    t->serial = nvn_new_serial();
    if (t->mem) {
        // The table gets its own copy because the game owns the memory behind t and may overwrite
        // it at any time. Allocating before taking the lock keeps the locked section short.
        tex_t* copy = (tex_t*)malloc(sizeof(tex_t));
        if (!copy)
            rt_fatal("nvn: out of memory for the live texture table");
        *copy = *t;
        plat_mutex_lock(&live_lock);
        // If another texture already used this address, its copy comes back from nvn_hm_put and is
        // freed; the newest texture wins. With no earlier entry, free receives null, which is
        // harmless.
        free(nvn_hm_put(&live, &t->mem, copy));
        plat_mutex_unlock(&live_lock);
    }
    const nvn_texdesc& d = t->d;
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: Texture %p %ux%ux%u lv%u fmt=%#x tgt=%d flags=%#x size=%#llx", (void*)t, d.width, d.height,
               d.depth, d.levels, (unsigned)d.format, d.target, (unsigned)d.flags, (unsigned long long)t->L.size);
    // x[30] is the link register, so the log line shows which game code created the texture.
    if (d.format == 50 && d.depth == 3 && d.width >= 1024 && env_set("QELT_TRACE_SHADOW_SIZE"))
        rt_log("nvn: shadow map %ux%ux3 created, lr %#llx", d.width, d.height, (unsigned long long)c->x[30]);
    if ((d.flags & 0x20) && env_set("QELT_SPARSE_TRACE"))
        rt_log("sparse: tex %#llx %ux%ux%u lv%u fmt %#x tgt %d size %#llx layer %#llx tileH %u",
               (unsigned long long)(uintptr_t)t->mem, d.width, d.height, d.depth, d.levels, (unsigned)d.format,
               d.target, (unsigned long long)t->L.size, (unsigned long long)t->L.layer_size, t->L.tileH);
    c->x[0] = 1;
}

// Clearing the magic makes a second finalize do nothing, and it stops a later nvnTextureInitialize
// from releasing the same serial again.
NVN_PROC(nvnTextureFinalize)
{
    tex_t* t = nvn_ptr<tex_t>(c, 0);
    if (t->magic == NVN_MAGIC_TEX && t->serial)
        tex_release(t);
    t->magic = 0;
}

NVN_PROC(nvnTextureGetFlags) { c->x[0] = (uint64_t)(int64_t)tx(c)->d.flags; }
NVN_PROC(nvnTextureGetWidth) { c->x[0] = tx(c)->d.width; }
NVN_PROC(nvnTextureGetHeight) { c->x[0] = tx(c)->d.height; }
NVN_PROC(nvnTextureGetDepth) { c->x[0] = tx(c)->d.depth; }
NVN_PROC(nvnTextureGetTarget) { c->x[0] = (uint64_t)(int64_t)tx(c)->d.target; }
NVN_PROC(nvnTextureGetLevels) { c->x[0] = tx(c)->d.levels; }
NVN_PROC(nvnTextureGetFormat) { c->x[0] = (uint64_t)(int64_t)tx(c)->d.format; }
NVN_PROC(nvnTextureGetSamples) { c->x[0] = (uint64_t)(int64_t)tx(c)->d.samples; }
NVN_PROC(nvnTextureGetStride) { c->x[0] = tx(c)->d.stride; }
NVN_PROC(nvnTextureGetSwizzle)
{
    const nvn_texdesc& d = tx(c)->d;
    out32(c->x[1], d.swizzle_r), out32(c->x[2], d.swizzle_g), out32(c->x[3], d.swizzle_b), out32(c->x[4], d.swizzle_a);
}
NVN_PROC(nvnTextureGetDepthStencilMode) { c->x[0] = tx(c)->stencil; }
NVN_PROC(nvnTextureGetTextureAddress) { c->x[0] = (uint64_t)(uintptr_t)tx(c)->mem; }
NVN_PROC(nvnTextureGetMemoryPool) { c->x[0] = (uint64_t)(uintptr_t)tx(c)->pool; }
NVN_PROC(nvnTextureGetMemoryOffset) { c->x[0] = (uint64_t)tx(c)->off; }
NVN_PROC(nvnTextureGetDebugID) { c->x[0] = tx(c)->serial; }
NVN_PROC(nvnTextureGetStorageClass) { c->x[0] = tx(c)->d.target == 10 ? 0 : 1; }
NVN_PROC(nvnTextureGetRawStorageClass) { c->x[0] = 1; }
NVN_PROC(nvnTextureGetZCullStorageSize) { c->x[0] = 0; }
NVN_PROC(nvnTextureGetStorageSize) { c->x[0] = tx(c)->L.size; }
// Compares the descriptors and the storage address. Serials differ for every initialization, so
// comparing whole objects would never find two textures equal.
NVN_PROC(nvnTextureCompare)
{
    const tex_t* a = nvn_ptr<const tex_t>(c, 0);
    const tex_t* b = nvn_ptr<const tex_t>(c, 1);
    c->x[0] = memcmp(&a->d, &b->d, sizeof(nvn_texdesc)) == 0 && a->mem == b->mem;
}
NVN_PROC(nvnTextureGetViewOffset) { c->x[0] = nvn_tex_view_offset(tx(c), nvn_ptr<const view_t>(c, 1)); }

// ---- texture views ---------------------------------------------------------------------
NVN_PROC(nvnTextureViewSetDefaults) { memset(vw(c), 0, sizeof(view_t)); }
// Base and count are stored in 8 bits, so values above 255 stop here instead of being truncated to
// another level. The flag marks the pair as an override.
NVN_PROC(nvnTextureViewSetLevels)
{
    uint32_t base = nvn_u32(c, 1), n = nvn_u32(c, 2);
    if (base > 255 || n > 255)
        rt_fatal("nvn: texture view levels %d/%d", (int)base, (int)n);
    view_t* v = vw(c);
    v->set_levels = 1, v->base_level = (uint8_t)base, v->nlevels = (uint8_t)n;
}
// Works like the levels, but with 16-bit fields and a limit of 65535.
NVN_PROC(nvnTextureViewSetLayers)
{
    uint32_t first = nvn_u32(c, 1), n = nvn_u32(c, 2);
    if (first > 65535 || n > 65535)
        rt_fatal("nvn: texture view layers %d/%d", (int)first, (int)n);
    view_t* v = vw(c);
    v->set_layers = 1, v->min_layer = (uint16_t)first, v->nlayers = (uint16_t)n;
}
NVN_PROC(nvnTextureViewSetFormat)
{
    uint32_t f = nvn_u32(c, 1);
    if (f > 65535)
        rt_fatal("nvn: texture view format %d", (int)f);
    vw(c)->set_format = 1, vw(c)->format = (uint16_t)f;
}
NVN_PROC(nvnTextureViewSetTarget)
{
    uint32_t t = nvn_u32(c, 1);
    if (t > 255)
        rt_fatal("nvn: texture view target %d", (int)t);
    vw(c)->set_target = 1, vw(c)->target = (uint8_t)t;
}
// The selectors are checked before anything is stored, and the flag is set once the four are in
// place.
NVN_PROC(nvnTextureViewSetSwizzle)
{
    check_swizzle(c, "nvn: invalid texture view swizzle %u");
    view_t* v = vw(c);
    for (int i = 0; i < 4; i++)
        v->swz[i] = (uint8_t)nvn_u32(c, i + 1);
    v->set_swizzle = 1;
}
NVN_PROC(nvnTextureViewSetDepthStencilMode)
{
    uint32_t m = nvn_u32(c, 1);
    if (m > 1)
        rt_fatal("nvn: invalid texture view depth-stencil mode %u", m);
    vw(c)->set_dsmode = 1, vw(c)->dsmode = m & 1;
}
// Like the other view getters, this writes the stored values through the pointers and returns in
// x[0] whether the override is set; without it the values carry no meaning.
NVN_PROC(nvnTextureViewGetLevels)
{
    const view_t* v = vw(c);
    out32(c->x[1], v->base_level), out32(c->x[2], v->nlevels);
    c->x[0] = v->set_levels;
}
NVN_PROC(nvnTextureViewGetLayers)
{
    const view_t* v = vw(c);
    out32(c->x[1], v->min_layer), out32(c->x[2], v->nlayers);
    c->x[0] = v->set_layers;
}
NVN_PROC(nvnTextureViewGetFormat)
{
    out32(c->x[1], vw(c)->format);
    c->x[0] = vw(c)->set_format;
}
NVN_PROC(nvnTextureViewGetTarget)
{
    out32(c->x[1], vw(c)->target);
    c->x[0] = vw(c)->set_target;
}
NVN_PROC(nvnTextureViewGetSwizzle)
{
    const view_t* v = vw(c);
    for (int i = 0; i < 4; i++)
        out32(c->x[i + 1], v->swz[i]);
    c->x[0] = v->set_swizzle;
}
NVN_PROC(nvnTextureViewGetDepthStencilMode)
{
    out32(c->x[1], vw(c)->dsmode);
    c->x[0] = vw(c)->set_dsmode;
}
// Two views are equal if they override the same properties with the same values. The flags are
// compared first, and a value counts only if its flag is set, so leftovers behind a cleared flag
// make no difference.
NVN_PROC(nvnTextureViewCompare)
{
    const view_t* a = nvn_ptr<const view_t>(c, 0);
    const view_t* b = nvn_ptr<const view_t>(c, 1);
    bool eq = a->set_levels == b->set_levels && a->set_layers == b->set_layers && a->set_format == b->set_format &&
              a->set_target == b->set_target && a->set_swizzle == b->set_swizzle && a->set_dsmode == b->set_dsmode;
    if (eq && a->set_levels)
        eq = a->base_level == b->base_level && a->nlevels == b->nlevels;
    if (eq && a->set_layers)
        eq = a->min_layer == b->min_layer && a->nlayers == b->nlayers;
    if (eq && a->set_format)
        eq = a->format == b->format;
    if (eq && a->set_target)
        eq = a->target == b->target;
    if (eq && a->set_swizzle)
        eq = memcmp(a->swz, b->swz, 4) == 0;
    if (eq && a->set_dsmode)
        eq = a->dsmode == b->dsmode;
    c->x[0] = eq;
}

// ---- texture pools ------------------------------------------------------------------------
NVN_PROC(nvnTexturePoolInitialize)
{
    dpool_t* d = nvn_ptr<dpool_t>(c, 0);
    *d = {nvn_ptr<const pool_t>(c, 1), (int64_t)c->x[2], nvn_i32(c, 3)};
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: TexturePool n=%d", d->n);
    c->x[0] = 1;
}
NVN_PROC(nvnTexturePoolFinalize) {}
// Registers a texture for sampling under an id, with an optional view. The depth-stencil mode
// chosen on the builder is part of the texture, so it has to be carried over into the view here.
NVN_PROC(nvnTexturePoolRegisterTexture)
{
    int id = nvn_i32(c, 1);
    const tex_t* t = nvn_ptr<const tex_t>(c, 2);
    const view_t* v = nvn_ptr<const view_t>(c, 3);
    view_t sv;
    // An explicit mode in the view wins, even if it is 0. Otherwise a stencil texture gets mode 1
    // through a local copy, or through an empty view if none was given, and the game's own view
    // stays untouched. v then points at the stack, so it is valid only during the texture_register
    // call.
    if (t->stencil && !(v && v->set_dsmode)) {
        if (v)
            sv = *v;
        else
            memset(&sv, 0, sizeof sv);
        sv.set_dsmode = 1;
        sv.dsmode = 1;
        v = &sv;
    }
    gfx_backend()->texture_register(id, t, v);
}
// Images are passed on with the view exactly as given; the texture's stencil mode is not added.
NVN_PROC(nvnTexturePoolRegisterImage)
{
    gfx_backend()->texture_register(nvn_i32(c, 1), nvn_ptr<const tex_t>(c, 2), nvn_ptr<const view_t>(c, 3));
}

// ---- samplers ----------------------------------------------------------------------------
namespace {

// Builders and samplers both contain a samp_par, and these two accessors let one set of getters
// serve both.
samp_par* bp(const Cpu* c) { return &nvn_ptr<samp_builder_t>(c, 0)->p; }
const samp_par* sp(const Cpu* c) { return &nvn_ptr<const samp_t>(c, 0)->p; }

// Truncation toward zero to 64 bits; values a 64-bit integer cannot hold give 0.
int64_t trunc64(float f) { return fabsf(f) < 9.2e18f ? (int64_t)f : 0; }

// The getters of samplers and sampler builders.
void get_min_mag(Cpu* c, const samp_par* p) { out32(c->x[1], p->minf), out32(c->x[2], p->magf); }
void get_wrap(Cpu* c, const samp_par* p) { out32(c->x[1], p->ws), out32(c->x[2], p->wt), out32(c->x[3], p->wr); }
// Floats are stored through typed pointers, as out32 would convert them to integers. Either
// pointer may be null.
void get_lod_clamp(Cpu* c, const samp_par* p)
{
    if (c->x[1])
        *(float*)(uintptr_t)c->x[1] = p->lod_min;
    if (c->x[2])
        *(float*)(uintptr_t)c->x[2] = p->lod_max;
}
void get_compare(Cpu* c, const samp_par* p) { out32(c->x[1], p->cmp_mode), out32(c->x[2], p->cmp_func); }
// Writes 16 bytes without a null test, so unlike the filter and wrap getters this one needs a
// valid pointer.
void get_border(Cpu* c, const samp_par* p) { memcpy(nvn_ptr<float>(c, 1), p->border, 16); }
// The border is kept as floats, so integers are rebuilt by truncation: 3.9 gives 3 and -1.5 gives
// -1. A value beyond 32 bits keeps its low half, so 3000000000 reads back as -1294967296.
void get_border_i(Cpu* c, const samp_par* p)
{
    for (int i = 0; i < 4; i++)
        nvn_ptr<int32_t>(c, 1)[i] = (int32_t)trunc64(p->border[i]);
}
// Going through a signed 64-bit value gives negative colors a defined result, where a direct
// conversion from float to unsigned would not: -1.0 becomes 0xffffffff.
void get_border_ui(Cpu* c, const samp_par* p)
{
    for (int i = 0; i < 4; i++)
        nvn_ptr<uint32_t>(c, 1)[i] = (uint32_t)(uint64_t)trunc64(p->border[i]);
}

}  // namespace

// Clears the parameter block alone, so the builder's device survives. Compare mode, border, LOD
// bias, LOD snap and reduction become 0, and the LOD range of -1000 to 1000 leaves the level
// practically unclamped.
NVN_PROC(nvnSamplerBuilderSetDefaults)
{
    samp_par* p = bp(c);
    memset(p, 0, sizeof *p);
    p->minf = 4, p->magf = 1, p->ws = p->wt = p->wr = 1, p->cmp_func = 2;
    p->lod_min = -1000.0f, p->lod_max = 1000.0f, p->aniso = 1.0f;
}
NVN_PROC(nvnSamplerBuilderSetDevice) { nvn_ptr<samp_builder_t>(c, 0)->dev = nvn_ptr<void>(c, 1); }
NVN_PROC(nvnSamplerBuilderGetDevice) { c->x[0] = (uint64_t)(uintptr_t)nvn_ptr<samp_builder_t>(c, 0)->dev; }
// Filter, wrap and compare values are kept as their low byte, without a range check.
NVN_PROC(nvnSamplerBuilderSetMinMagFilter) { bp(c)->minf = (uint8_t)c->x[1], bp(c)->magf = (uint8_t)c->x[2]; }
NVN_PROC(nvnSamplerBuilderSetWrapMode)
{
    bp(c)->ws = (uint8_t)c->x[1], bp(c)->wt = (uint8_t)c->x[2], bp(c)->wr = (uint8_t)c->x[3];
}
NVN_PROC(nvnSamplerBuilderSetCompare) { bp(c)->cmp_mode = (uint8_t)c->x[1], bp(c)->cmp_func = (uint8_t)c->x[2]; }
// Float arguments are counted apart from the integer ones: index 0 is the first float here, while
// integer register 0 still holds the builder.
NVN_PROC(nvnSamplerBuilderSetLodClamp) { bp(c)->lod_min = nvn_f32(c, 0), bp(c)->lod_max = nvn_f32(c, 1); }
NVN_PROC(nvnSamplerBuilderSetLodBias) { bp(c)->lod_bias = nvn_f32(c, 0); }
NVN_PROC(nvnSamplerBuilderSetMaxAnisotropy) { bp(c)->aniso = nvn_f32(c, 0); }
NVN_PROC(nvnSamplerBuilderSetLodSnap) { bp(c)->lod_snap = nvn_f32(c, 0); }
NVN_PROC(nvnSamplerBuilderSetBorderColor) { memcpy(bp(c)->border, nvn_ptr<const float>(c, 1), 16); }
// Integer colors are converted to float, which is exact up to 16777216 in magnitude; 16777217 is
// stored as 16777216, and the integer getter returns that.
NVN_PROC(nvnSamplerBuilderSetBorderColori)
{
    for (int i = 0; i < 4; i++)
        bp(c)->border[i] = (float)nvn_ptr<const int32_t>(c, 1)[i];
}
NVN_PROC(nvnSamplerBuilderSetBorderColorui)
{
    for (int i = 0; i < 4; i++)
        bp(c)->border[i] = (float)nvn_ptr<const uint32_t>(c, 1)[i];
}
// The accepted values are 0 to 2; the check sees the full 32 bits, before the cast keeps a single
// byte.
NVN_PROC(nvnSamplerBuilderSetReductionFilter)
{
    uint32_t r = nvn_u32(c, 1);
    if (r > 2)
        rt_fatal("nvn: invalid sampler reduction %u", r);
    bp(c)->reduction = (uint8_t)r;
}
NVN_PROC(nvnSamplerBuilderGetMinMagFilter) { get_min_mag(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetWrapMode) { get_wrap(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetLodClamp) { get_lod_clamp(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetCompare) { get_compare(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetBorderColor) { get_border(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetBorderColori) { get_border_i(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetBorderColorui) { get_border_ui(c, bp(c)); }
NVN_PROC(nvnSamplerBuilderGetLodBias) { nvn_ret_f32(c, bp(c)->lod_bias); }
NVN_PROC(nvnSamplerBuilderGetMaxAnisotropy) { nvn_ret_f32(c, bp(c)->aniso); }
NVN_PROC(nvnSamplerBuilderGetLodSnap) { nvn_ret_f32(c, bp(c)->lod_snap); }
NVN_PROC(nvnSamplerBuilderGetReductionFilter) { c->x[0] = bp(c)->reduction; }

// Copies the parameters, so later changes to the builder do not reach this sampler. The back end
// hears of it only when it is registered in a pool.
NVN_PROC(nvnSamplerInitialize)
{
    samp_t* s = nvn_ptr<samp_t>(c, 0);
    s->magic = NVN_MAGIC_SMP;
    s->p = nvn_ptr<const samp_builder_t>(c, 1)->p;
    c->x[0] = 1;
}
NVN_PROC(nvnSamplerFinalize) { nvn_ptr<samp_t>(c, 0)->magic = 0; }
// Compares the parameters alone, so the magic has no influence and samplers built from equal
// settings match.
NVN_PROC(nvnSamplerCompare)
{
    c->x[0] = memcmp(&nvn_ptr<const samp_t>(c, 0)->p, &nvn_ptr<const samp_t>(c, 1)->p, sizeof(samp_par)) == 0;
}
NVN_PROC(nvnSamplerGetDebugID) {}
NVN_PROC(nvnSamplerGetMinMagFilter) { get_min_mag(c, sp(c)); }
NVN_PROC(nvnSamplerGetWrapMode) { get_wrap(c, sp(c)); }
NVN_PROC(nvnSamplerGetLodClamp) { get_lod_clamp(c, sp(c)); }
NVN_PROC(nvnSamplerGetCompare) { get_compare(c, sp(c)); }
NVN_PROC(nvnSamplerGetBorderColor) { get_border(c, sp(c)); }
NVN_PROC(nvnSamplerGetBorderColori) { get_border_i(c, sp(c)); }
NVN_PROC(nvnSamplerGetBorderColorui) { get_border_ui(c, sp(c)); }
NVN_PROC(nvnSamplerGetLodBias) { nvn_ret_f32(c, sp(c)->lod_bias); }
NVN_PROC(nvnSamplerGetMaxAnisotropy) { nvn_ret_f32(c, sp(c)->aniso); }
NVN_PROC(nvnSamplerGetReductionFilter) { c->x[0] = sp(c)->reduction; }

// Stores the same three fields as nvnTexturePoolInitialize, in the same type.
NVN_PROC(nvnSamplerPoolInitialize)
{
    dpool_t* d = nvn_ptr<dpool_t>(c, 0);
    *d = {nvn_ptr<const pool_t>(c, 1), (int64_t)c->x[2], nvn_i32(c, 3)};
    if (rt_trace & RT_TRACE_GFX)
        rt_log("nvn: SamplerPool n=%d", d->n);
    c->x[0] = 1;
}
NVN_PROC(nvnSamplerPoolFinalize) {}
// The back end receives a pointer into the sampler's own storage.
NVN_PROC(nvnSamplerPoolRegisterSampler) { gfx_backend()->sampler_register(nvn_i32(c, 1), &nvn_ptr<const samp_t>(c, 2)->p); }
// Registers straight from a builder, without a samp_t in between. The back end gets the same kind
// of parameter block either way, here with whatever the builder holds at the time of the call.
NVN_PROC(nvnSamplerPoolRegisterSamplerBuilder)
{
    gfx_backend()->sampler_register(nvn_i32(c, 1), &nvn_ptr<const samp_builder_t>(c, 2)->p);
}
