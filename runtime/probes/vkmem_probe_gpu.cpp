// "--probe-vkmem": the GPU part. NVN memory pools and textures built by the
// probe over the guest heap and the GPU-only window; the memory checks
// (vkmem_probe_mem.cpp) run first and between these; textures whose storage
// the probe writes with its own block-linear model and whose images must read
// back as the linear rows it wrote; textures in a physical pool; slots and
// samplers; one large upload; sparse tiles; the memory-priority thread
// running while textures and pools go.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "core/base/cfg.h"
#include "core/memory/mem.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"
#include "probes/vkmem_probe.h"

namespace {

// Builds NVN pools and textures by hand, pushes known bytes through the Vulkan texture and memory
// code, and compares what comes back with the linear rows it kept. test_gpu sets up the guest heap
// and four long-lived pools, then runs the checks in a fixed order; the large-upload, sparse,
// full-memory and priority checks make pools of their own at separate heap offsets. make_tex,
// fill_storage and read_back are the common path: describe a texture, write its storage, read a
// level back. A texture is released before its pool is finished, and the pool totals at the end
// rely on each check leaving no pool behind.
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

// Builds a 2D texture record by value, as the API would leave it. It keeps the pool pointer, so
// the pool must outlive the texture. Callers give each texture its own serial, even when two share
// the same storage.
tex_t make_tex(int format, uint32_t w, uint32_t h, uint32_t levels, pool_t* pool, uint64_t off, uint64_t serial,
               int flags = 0)
{
    tex_t t;
    memset(&t, 0, sizeof t);
    t.magic = NVN_MAGIC_TEX;
    t.d.target = 1;
    t.d.format = format;
    t.d.flags = flags;
    t.d.width = w;
    t.d.height = h;
    t.d.depth = 1;
    t.d.levels = levels;
    t.has_layout = 0;
    // The layout is derived from the description, so every field of t.d must be set before this
    // call.
    nvn_tex_layout(&t.d, &t.L);
    t.pool = pool;
    t.off = (int64_t)off;
    t.mem = pool->mem + off;
    t.serial = serial;
    return t;
}

// The linear rows of each level that the probe last wrote.
using Lin = std::vector<std::vector<uint8_t>>;

// Writes generator bytes into every level's storage through the probe's
// block-linear model, keeping the linear rows: a CPU write into guest memory.
int fill_storage(const tex_t* t, Lin* lin)
{
    // Replaces rows kept from an earlier call, so after a rewrite the reference holds only the
    // newest bytes.
    lin->resize(t->d.levels);
    for (uint32_t l = 0; l < t->d.levels; l++) {
        uint64_t rb = 0, base = 0;
        uint32_t rows = 0, slices = 0, bpb = 0;
        unsigned th = 0, td = 0;
        // Asks for slice 0 of the level; base is the level's byte offset from the start of the
        // texture.
        if (nvn_deswizzle_geom(&t->d, l, 0, &rb, &rows, &slices, &base, &th, &td, &bpb) < 0) {
            vkm_fail("geometry of level %u", l);
            return 1;
        }
        std::vector<uint8_t>& v = (*lin)[l];
        // Rows are packed without padding and are block rows for compressed formats: a 64x48 BC1
        // level has 12 rows of 128 bytes.
        v.resize(rb * rows);
        rnd_fill(v.data(), v.size());
        // Written through a CPU pointer, so this helper is for textures in CPU-visible pools; the
        // physical-pool texture below is filled by WriteTexels instead.
        ref_swizzle(v.data(), t->mem + base, rb, rows, 1, th, td);
    }
    return 0;
}

// Reads one level back, from the image (gpu 1) or by ReadTexels (gpu 0), and
// compares it with the level's linear rows.
int read_back(const tex_t* t, uint32_t level, const Lin& lin, int gpu, const char* label)
{
    NVNcopyRegion r{};
    // A small level can shift down to 0, while a copy region needs at least one texel on each
    // axis.
    uint32_t w = t->d.width >> level, h = t->d.height >> level;
    r.width = (int32_t)(w ? w : 1);
    r.height = (int32_t)(h ? h : 1);
    r.depth = 1;
    view_t v;
    memset(&v, 0, sizeof v);
    // The view selects just this level, so the region's coordinates are relative to it.
    v.set_levels = 1;
    v.base_level = (uint8_t)level;
    v.nlevels = 1;
    uint64_t rb = 0, base = 0;
    uint32_t rows = 0, slices = 0, bpb = 0;
    unsigned th = 0, td = 0;
    nvn_deswizzle_geom(&t->d, level, 0, &rb, &rows, &slices, &base, &th, &td, &bpb);
    // Uses the same tight row size as fill_storage, so the two buffers can be compared whole.
    std::vector<uint8_t> got(rb * rows, 0);
    int ok = 1;
    if (gpu)
        ok = vk_texture_read_image(t, &v, &r, got.data(), rb, rb * rows);
    else
        vk_read_texels(t, &v, &r, got.data(), rb, rb * rows);
    // The level is checked before lin is indexed. The ReadTexels path gives no result code, so
    // there only the bytes decide.
    if (!ok || level >= lin.size() || got != lin[level]) {
        vkm_fail("%s level %u (%ux%u, format %#x) read back %s the CPU reference", label, level, (unsigned)r.width,
             (unsigned)r.height, (unsigned)t->d.format, ok ? "differs from" : "failed against");
        return 1;
    }
    g_gpu_checks++;
    return 0;
}

// Runs as one sequence on shared pools: t2 and t4 sit at the same offset, and the slot check needs
// t2 alive first and t4 made after its release. The caller must have both pools initialised.
int test_textures(pool_t* p2, pool_t* p3)
{
    tex_t t1 = make_tex(37, 200, 120, 3, p2, 0, 1), t2 = make_tex(66, 64, 48, 1, p2, 0x40000, 2),
          t3 = make_tex(37, 64, 64, 1, p3, 0, 3), t4 = make_tex(37, 16, 12, 1, p2, 0x40000, 4);
    Lin l1, l2, l3;
    if (fill_storage(&t1, &l1))
        return 1;
    const VkTexImage* img = vk_texture_get(&t1);
    // In a CPU-visible pool the image is a mirrored copy of the storage, which is why later CPU
    // writes need a re-upload.
    if (!img || !img->mirrored || img->levels != 3 || img->format != VK_FORMAT_R8G8B8A8_UNORM) {
        vkm_fail("RGBA8 texture image");
        return 1;
    }
    for (uint32_t l = 0; l < 3; l++)
        if (read_back(&t1, l, l1, 1, "RGBA8"))
            return 1;

    uint64_t images = 0, uploads = 0, r0 = 0, r1 = 0;
    vk_texture_stats(&images, &uploads, &r0);
    // New random bytes for all three levels, so an image that kept its old contents fails the
    // reads below.
    if (fill_storage(&t1, &l1))
        return 1;
    for (uint32_t l = 0; l < 3; l++)
        if (read_back(&t1, l, l1, 1, "RGBA8 rewritten"))
            return 1;
    vk_texture_stats(&images, &uploads, &r1);
    // The first read after the rewrite must refresh the whole texture once, and the other two must
    // find it current. A count of 3 would mean one upload per level, and 0 that the write went
    // unnoticed.
    if (r1 != r0 + 1) {
        vkm_fail("storage rewritten: %llu re-uploads (want 1)", (unsigned long long)(r1 - r0));
        return 1;
    }
    // Reads the guest storage instead of the image, which checks the library's own block-linear
    // reading against the probe's model.
    if (read_back(&t1, 1, l1, 0, "RGBA8 ReadTexels from storage"))
        return 1;

    if (fill_storage(&t2, &l2))
        return 1;
    img = vk_texture_get(&t2);
    if (!img || img->format != VK_FORMAT_BC1_RGBA_UNORM_BLOCK) {
        vkm_fail("BC1 texture image");
        return 1;
    }
    if (read_back(&t2, 0, l2, 1, "BC1"))
        return 1;

    img = vk_texture_get(&t3);
    // In a physical pool the image must be bound to the pool's memory itself, not be a mirrored
    // copy.
    if (!img || img->mirrored || !img->bound) {
        vkm_fail("texture in a physical pool (mirrored %d, bound %d)", img ? img->mirrored : -1, img ? img->bound : -1);
        return 1;
    }
    // One level of 64 x 64 texels at 4 bytes is 16 KiB, written below with 256 bytes per row and
    // 16384 per slice.
    l3.assign(1, std::vector<uint8_t>(16 * KiB));
    rnd_fill(l3[0].data(), l3[0].size());
    NVNcopyRegion whole{0, 0, 0, 64, 64, 1};
    vk_write_texels(&t3, nullptr, &whole, l3[0].data(), 256, 16384);
    if (read_back(&t3, 0, l3, 0, "physical-pool RGBA8 WriteTexels"))
        return 1;

    // The slot is registered for t2, t2 goes away, and t4 then becomes the live texture at the
    // same address. The slot must now answer with t4's image, so the order of these four calls is
    // the test itself.
    vk_texture_register(5, &t2, nullptr);
    vk_texture_release(&t2);
    const VkTexImage* live = vk_texture_get(&t4);
    const VkTexImage* slot = vk_texture_by_id(5, nullptr, nullptr);
    if (!live || !slot || live->image != slot->image) {
        vkm_fail("slot 5 does not follow the live texture at its storage");
        return 1;
    }

    samp_par sp{};
    sp.minf = 5;
    sp.magf = 1;
    sp.ws = sp.wt = sp.wr = 1;
    sp.lod_max = 1000.0f;
    sp.aniso = 16.0f;
    vk_sampler_register(0, &sp);
    VkSampler s0 = vk_sampler_by_id(0);
    // Equal parameters must give the same sampler object, whether asked for by slot or by value,
    // and slot 1, which nothing here registered, must be empty.
    if (!s0 || s0 != vk_sampler_for(&sp) || vk_sampler_by_id(1)) {
        vkm_fail("sampler slots");
        return 1;
    }

    // Covers the checks made directly in this function; read_back has already counted its own
    // nine.
    g_gpu_checks += 7;
    vk_texture_release(&t1);
    vk_texture_release(&t4);
    vk_texture_release(&t3);
    uint64_t reuploads = 0;
    vk_texture_stats(&images, &uploads, &reuploads);
    printf("probe-vkmem: textures: RGBA8 3 levels and BC1 equal to the CPU reference after upload, re-upload after "
           "CPU writes, physical-pool alias WriteTexels/ReadTexels, slot redirect, samplers (%llu images, %llu "
           "uploads, %llu re-uploads)\n",
           (unsigned long long)images, (unsigned long long)uploads, (unsigned long long)reuploads);
    return 0;
}

// Three levels of 16, 4 and 1 MiB make 21 MiB of texels, which fit the 24 MiB pool. The pool spans
// 16 to 40 MiB of the heap, clear of the other pools and of the top 16 MiB used by the freeze
// check.
int test_big_upload(uint64_t heap)
{
    pool_t pool = vkm_pool(0x22, heap + 16 * MiB, 24 * MiB, heap + 16 * MiB, 0);
    if (!vk_pool_init(&pool)) {
        vkm_fail("vk_pool_init of the 24 MiB texture pool");
        return 1;
    }
    tex_t big = make_tex(37, 2048, 2048, 3, &pool, 0, 7);
    Lin lin;
    // From here a failure only sets rc, so the texture and the pool are released on every path.
    int rc = fill_storage(&big, &lin);
    if (!rc && !vk_texture_get(&big)) {
        printf("probe-vkmem: FAIL RGBA8 2048x2048 texture image\n");
        rc = 1;
    }
    for (uint32_t l = 0; l < 3 && !rc; l++)
        rc = read_back(&big, l, lin, 1, "RGBA8 2048x2048 in groups");
    vk_texture_release(&big);
    vk_pool_fini(&pool);
    if (!rc)
        printf("probe-vkmem: 21 MiB upload staged in groups of levels, all 3 levels read back right\n");
    return rc;
}

// Writes and reads one sparse tile, then judges it by the change in the sparse counters. The flag
// full changes only the wording and whether blocks outside device-local memory are expected. An
// image that is not sparse on this device counts as skipped and returns 0.
int test_sparse_full(uint64_t heap, int full)
{
    const char* place = full ? "with device-local memory full" : "in device-local memory";
    pool_t phys = vkm_pool(0x189, 0x8500000000ull, 256 * KiB, heap + 11 * MiB, 256 * KiB);
    pool_t virt = vkm_pool(0x2A1, 0x8600000000ull, 256 * KiB, 0, 256 * KiB);
    if (!vk_pool_init(&phys) || !vk_pool_init(&virt)) {
        vkm_fail("vk_pool_init of the sparse test's pools");
        return 1;
    }
    // Only the first 64 KiB page of the virtual pool gets memory. That is all the texture needs:
    // 128 * 128 * 4 = 65536 bytes.
    nvn_mapping_t m{};
    m.physical_pool = &phys;
    m.physical_offset = 0;
    m.virtual_offset = 0;
    m.size = 64 * KiB;
    m.storage_class = 0;
    if (!vk_pool_map_virtual(&virt, 1, &m)) {
        vkm_fail("MapVirtual of the sparse texture's page");
        return 1;
    }
    int64_t c0[3] = {0, 0, 0}, c1[3] = {0, 0, 0};
    // Taken before the image exists, so the second reading shows what creating it added.
    vk_sparse_counts(&c0[0], &c0[1], &c0[2]);
    tex_t t = make_tex(37, 128, 128, 1, &virt, 0, 6, 0x20);
    const VkTexImage* img = vk_texture_get(&t);
    if (!img) {
        vkm_fail("sparse texture image");
        return 1;
    }
    // Decided before any write. The texture goes first, then the virtual pool, then the physical
    // pool its page maps to.
    if (!vk_sparse_is(img->image)) {
        vk_texture_release(&t);
        vk_pool_fini(&virt);
        vk_pool_fini(&phys);
        printf("probe-vkmem: sparse tile %s: skipped (not a sparse image here)\n", place);
        return 0;
    }
    vk_sparse_counts(&c1[0], &c1[1], &c1[2]);
    std::vector<uint8_t> src(64 * KiB), got(64 * KiB, 0);
    rnd_fill(src.data(), src.size());
    NVNcopyRegion whole{0, 0, 0, 128, 128, 1};
    vk_write_texels(&t, nullptr, &whole, src.data(), 512, 65536);
    view_t v;
    memset(&v, 0, sizeof v);
    v.set_levels = 1;
    v.nlevels = 1;
    int ok = vk_texture_read_image(&t, &v, &whole, got.data(), 512, 65536);
    // These numbers are for the failure line. Random data has about 256 zero bytes in 64 KiB, so a
    // count near 65536 points to a tile that reads as empty rather than to misplaced texels.
    int differ = 0, first = -1, zeros = 0;
    for (int i = 0; i < (int)got.size(); i++) {
        if (got[i] != src[i]) {
            differ++;
            if (first < 0)
                first = i;
        }
        zeros += got[i] == 0;
    }
    // Everything is torn down before the verdict, so a mismatch leaves no pool behind either.
    vk_texture_release(&t);
    vk_pool_fini(&virt);
    vk_pool_fini(&phys);
    if (!ok || differ) {
        vkm_fail("sparse tile %s read back %s: %d of %d bytes differ (first at %d), %d zero", place,
             ok ? "done" : "failed", differ, 65536, first, zeros);
        return 1;
    }
    // Creating the image must have taken new tile slots with no new failure, and the count of
    // blocks outside device-local memory must rise exactly when full is set.
    if (c1[0] > c0[0] && c1[1] == c0[1] && (c1[2] > c0[2]) == (full != 0)) {
        printf("probe-vkmem: sparse tile %s: backed %s and read back right\n", place, full ? "outside it" : "there");
        g_gpu_checks += 3;
        return 0;
    }
    vkm_fail("tile slots %lld -> %lld, failed %lld -> %lld, blocks outside device-local %lld -> %lld", (long long)c0[0],
         (long long)c1[0], (long long)c0[1], (long long)c1[1], (long long)c0[2], (long long)c1[2]);
    return 1;
}

// Physical pools while device-local memory is full: the limit of
// QELT_GPU_MEM_LIMIT_HEAP<n> stands for the heap (vk_mem_local_limit), the
// probe fills it with 64 KiB blocks, and the chunks of new physical pools
// must then be backed outside it and still draw right. Without the setting
// the check is skipped; set but not in force, it fails: a check asked for
// never passes without running.
int test_phys_full(uint64_t heap)
{
    const char* key = nullptr;
    char name[40];
    // Takes the first of heaps 0 to 15 with a non-empty value. The loop has to stop on a hit,
    // because key points into name and another pass would overwrite it.
    for (int n = 0; n < 16 && !key; n++) {
        snprintf(name, sizeof name, "QELT_GPU_MEM_LIMIT_HEAP%d", n);
        const char* v = cfg_get(name);
        if (v && *v)
            key = name;
    }
    if (!key) {
        printf("probe-vkmem: physical pool with device-local memory full: skipped (needs QELT_GPU_MEM_LIMIT_HEAP<n>=1 "
               "on the device-local heap)\n");
        // The sparse check does not depend on the limit, so it still runs when this one is
        // skipped.
        return test_sparse_full(heap, 0);
    }
    uint32_t lheap = 0;
    if (!vk_mem_local_limit(&lheap)) {
        vkm_fail("physical pool with device-local memory full: %s=%s is set but limits no device-local heap (a "
                 "positive whole number of MiB for a device-local heap)",
                 key, cfg_get(key));
        return 1;
    }
    VkCtx* c = vk_ctx();
    std::vector<VmaAllocation> fill;
    VkMemoryRequirements req{};
    // Each filler has the size and alignment of one 64 KiB page and may use any memory type that
    // is device-local.
    req.size = 64 * KiB;
    req.alignment = 64 * KiB;
    req.memoryTypeBits = ~0u;
    VmaAllocationCreateInfo ci{};
    ci.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // The cap of 16384 blocks is 1 GiB. Reaching it means that nothing stopped the filling, which
    // counts as a failure below.
    while (fill.size() < 16384) {
        // The limit is charged before the allocation and refunded if that fails, so it matches the
        // blocks held in fill. A limit of 1 MiB admits at most 16 of them.
        if (!vk_mem_local_take(req.size))
            break;
        VmaAllocation a = VK_NULL_HANDLE;
        if (vmaAllocateMemory(c->vma, &req, &ci, &a, nullptr) != VK_SUCCESS) {
            vk_mem_local_give(req.size);
            break;
        }
        fill.push_back(a);
    }
    int blocks = (int)fill.size();
    // Frees each filler and refunds its charge. Both the early return and the normal end call it,
    // and clearing the list keeps a second call from freeing twice.
    auto free_fill = [&] {
        for (VmaAllocation a : fill) {
            vmaFreeMemory(c->vma, a);
            vk_mem_local_give(req.size);
        }
        fill.clear();
    };
    VkMemStats s0{}, s1{};
    // Read after the filling, so the difference to the later reading comes from the pool test
    // alone.
    vk_mem_stats(&s0);
    pool_t phys = vkm_pool(0x189, 0x8300000000ull, 256 * KiB, heap + 10 * MiB, 256 * KiB);
    pool_t virt = vkm_pool(0x2A1, 0x8400000000ull, 512 * KiB, 0, 512 * KiB);
    // If the filling hit its cap, the short circuit skips the pool test, which would prove nothing
    // while memory is still free.
    int bad = blocks == 16384 || test_virtual(&phys, &virt);
    vk_mem_stats(&s1);
    // Sparse tile blocks are allocated by the texture code, which does not
    // take from the limit: with the limit the only thing filling the heap,
    // their blocks stay in device-local memory, and the tile check runs in
    // that form.
    if (!bad) {
        printf("probe-vkmem: sparse tile with device-local memory full: tile blocks do not take from the "
               "device-local limit; checked in device-local memory\n");
        if (test_sparse_full(heap, 0)) {
            free_fill();
            return 1;
        }
    }
    // The virtual pool goes before the physical pool that backs it, and the fillers go last, so
    // memory stays full for as long as these pools exist.
    vk_pool_fini(&virt);
    vk_pool_fini(&phys);
    free_fill();
    if (bad) {
        vkm_fail("device-local memory still had room after %d blocks of 64 KiB, or the pool drew wrong", blocks);
        return 1;
    }
    // Correct drawing is not enough: chunks outside device-local memory must have increased, and
    // no chunk may have failed.
    if (s1.phys_host_chunks > s0.phys_host_chunks && s1.phys_failed_chunks == s0.phys_failed_chunks) {
        printf("probe-vkmem: physical pool with device-local memory full (%d KiB filled): backed outside it and drawn "
               "right\n",
               blocks * 64);
        g_gpu_checks += 2;
        return 0;
    }
    vkm_fail("chunks outside device-local memory %llu -> %llu, failed %llu -> %llu",
             (unsigned long long)s0.phys_host_chunks, (unsigned long long)s1.phys_host_chunks,
             (unsigned long long)s0.phys_failed_chunks, (unsigned long long)s1.phys_failed_chunks);
    return 1;
}

// Adds to four counters in arg: all blocks, those with place 2, the hot ones among these, and
// blocks without memory. It only adds, so the totals stay right however many batches the blocks
// come in.
void count_blocks(VkMemBlock* b, uint32_t n, void* arg)
{
    uint32_t* c = (uint32_t*)arg;
    for (uint32_t i = 0; i < n; i++) {
        c[0]++;
        if (b[i].place == 2) {
            c[1]++;
            c[2] += b[i].hot != 0;
        }
        c[3] += b[i].mem == VK_NULL_HANDLE;
    }
}

// Frees textures and pools while the priority thread is running, then checks that the thread
// really did something. Without a set_memory_priority entry point it prints a skip and returns 0.
int test_prio_blocks(uint64_t heap)
{
    if (!vk_ctx()->set_memory_priority) {
        printf("probe-vkmem: priority thread skipped (no pageable memory)\n");
        return 0;
    }
    pool_t a = vkm_pool(0x22, heap + 12 * MiB, 2 * MiB, heap + 12 * MiB, 0);
    pool_t b = vkm_pool(0x189, 0x8700000000ull, 256 * KiB, heap + 14 * MiB, 256 * KiB);
    if (!vk_pool_init(&a) || !vk_pool_init(&b)) {
        vkm_fail("vk_pool_init of the priority test's pools");
        return 1;
    }
    tex_t tex[8];
    for (int i = 0; i < 8; i++) {
        // Eight textures of 256 * 256 * 4 = 256 KiB each, placed end to end, fill the 2 MiB pool
        // exactly.
        tex[i] = make_tex(37, 256, 256, 1, &a, (uint64_t)i * 256 * KiB, 100 + (uint64_t)i);
        if (!vk_texture_get(&tex[i])) {
            vkm_fail("texture %d of the priority test", i);
            return 1;
        }
    }
    tex_t rt = make_tex(37, 256, 256, 1, &b, 0x30000, 110);
    if (!vk_texture_get(&rt)) {
        vkm_fail("render target in a physical pool");
        return 1;
    }
    uint32_t c[4] = {0, 0, 0, 0};
    vk_texture_mem_blocks(count_blocks, c, 4096);
    // The thread needs something to work on: at least one block, one of the reserve and one hot
    // one, and no block may lack memory.
    if (!c[0] || !c[1] || !c[2] || c[3]) {
        vkm_fail("blocks %u, of the reserve %u (%u hot), %u without memory", c[0], c[1], c[2], c[3]);
        return 1;
    }
    uint64_t r0 = 0, k0 = 0, r1 = 0, k1 = 0;
    // A thread already running is stopped first, so the starting counts stand still and the new 10
    // ms period takes effect.
    vk_mem_prio_stop();
    vk_mem_prio_counts(&r0, &k0);
    vk_mem_prio_start_ms(10);
    // Time for several rounds over the live blocks before the freeing starts; the second sleep
    // gives the thread rounds after its blocks are gone.
    plat_sleep_ms(50);
    for (int i = 0; i < 8; i++)
        vk_texture_release(&tex[i]);
    vk_texture_release(&rt);
    vk_pool_fini(&b);
    vk_pool_fini(&a);
    plat_sleep_ms(50);
    // Stopped before the last reading, so the counts are final; the thread is not started again
    // here.
    vk_mem_prio_stop();
    vk_mem_prio_counts(&r1, &k1);
    // At least two rounds must have run and at least one priority must have been set; exact
    // numbers would depend on timing.
    if (r1 - r0 > 1 && k1 != k0) {
        printf("probe-vkmem: priority thread: %u blocks (%u of the reserve), %llu rounds, %llu priorities set, "
               "textures freed while it ran\n",
               c[0], c[1], (unsigned long long)(r1 - r0), (unsigned long long)(k1 - k0));
        g_gpu_checks += 2;
        return 0;
    }
    vkm_fail("the priority thread ran %llu rounds and set %llu priorities", (unsigned long long)(r1 - r0),
         (unsigned long long)(k1 - k0));
    return 1;
}

} // namespace

// Runs the GPU checks in order and stops at the first failure. The order matters, because the
// checks share p1 to p4 and the random generator. On success the four pools are finished here; a
// failed check returns at once without that.
int test_gpu(void)
{
    if (test_priority())
        return 1;
    uint64_t heap = 0;
    if (mem_set_heap_size(64 * MiB, &heap) != 0 || !heap) {
        vkm_fail("SetHeapSize 64 MiB");
        return 1;
    }
    // The long-lived pools use heap offsets from 1, 4 and 8 MiB, while the later checks' own pools
    // start at 10 MiB, so no check overwrites another's storage. p3 and p4 have addresses in the
    // GPU-only window, and p4 has no guest memory of its own.
    pool_t p1 = vkm_pool(0x24, heap + 1 * MiB, 256 * KiB, heap + 1 * MiB, 0);
    pool_t p2 = vkm_pool(0x22, heap + 4 * MiB, 1 * MiB, heap + 4 * MiB, 0);
    pool_t p3 = vkm_pool(0x189, 0x8100000000ull, 256 * KiB, heap + 8 * MiB, 256 * KiB);
    pool_t p4 = vkm_pool(0x2A1, 0x8200000000ull, 512 * KiB, 0, 512 * KiB);
    int shadows = vk_mem_shadow_on();
    // p1, p3 and p4 go into their tests without a vk_pool_init here; only p2 is initialised in
    // this function. The merge check needs shadows and is left out without them.
    if (test_import(&p1) || test_readfile(&p1) || test_virtual(&p3, &p4) || (shadows && test_merge(&p1)))
        return 1;
    if (!vk_pool_init(&p2)) {
        vkm_fail("vk_pool_init of the texture pool");
        return 1;
    }
    const char* submit = cfg_get("QELT_SHADOW_SUBMIT");
    // The capture check comes last and runs only with shadows on and the setting exactly "1";
    // otherwise it is passed over silently.
    if (test_textures(&p2, &p3) || test_big_upload(heap) || test_phys_full(heap) || test_freeze_import(heap) ||
        test_prio_blocks(heap) || (shadows && submit && strcmp(submit, "1") == 0 && test_capture(&p1)))
        return 1;
    VkMemStats st{};
    vk_mem_stats(&st);
    // Just the four long-lived pools may remain: p1 and p2 imported, p3 physical, p4 virtual. A
    // higher number means that one of the checks above did not finish its own pool.
    if (st.imported_pools != 2 || st.physical_pools != 1 || st.virtual_pools != 1 || st.import_failures != 0) {
        vkm_fail("pool counts %llu/%llu/%llu, %llu import failures", (unsigned long long)st.imported_pools,
                 (unsigned long long)st.physical_pools, (unsigned long long)st.virtual_pools,
                 (unsigned long long)st.import_failures);
        return 1;
    }
    // The virtual pool is finished before the physical one, as in the checks above.
    vk_pool_fini(&p4);
    vk_pool_fini(&p3);
    vk_pool_fini(&p2);
    vk_pool_fini(&p1);
    vk_mem_stats(&st);
    // After the last fini every count must be back at zero, which catches a pool that was
    // registered twice or not removed.
    if (st.imported_pools || st.physical_pools || st.virtual_pools) {
        vkm_fail("pools left after fini");
        return 1;
    }
    g_gpu_checks += 2;
    return 0;
}
