// Bindless rows: programs of the bindless form read their banks and storage
// buffers through device addresses from two rows of 16-byte entries uploaded
// per draw (addresses passed as push constants), and at level 2 their
// textures from one process-wide descriptor set (set 2) by index. The key
// table that maps views and samplers to their indices is read by every
// recording thread without a lock.
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

#if defined(QELT_RACE_ANNOTATIONS) && __has_include(<valgrind/helgrind.h>)
#include <valgrind/helgrind.h>
// The key words and the reader count are atomics a race checker cannot see;
// the index words are not, so that a reader meeting a writer in one is told.
#define BL_HG_ATOMIC(p, n) ANNOTATE_BENIGN_RACE_SIZED(p, n, "atomic")
// Goes before the store or counter change it describes: another thread may see that change at once
// and run its BL_HG_SEEN, which must find the edge already recorded.
#define BL_HG_PUBLISH(p) ANNOTATE_HAPPENS_BEFORE(p)
#define BL_HG_SEEN(p) ANNOTATE_HAPPENS_AFTER(p)
#else
// Without the checker the macros still evaluate p, so a variable kept just for an annotation
// counts as used; n is dropped.
#define BL_HG_ATOMIC(p, n) ((void)(p))
#define BL_HG_PUBLISH(p) ((void)(p))
#define BL_HG_SEEN(p) ((void)(p))
#endif

// Turns a draw's resolved descriptors into two rows of raw buffer addresses and texture indices.
// vk_exec_bl_rows has short banks padded first, builds both rows on the stack, copies them to
// capture or scratch memory and pushes their addresses; vk_exec_seg_rows takes the same path but
// writes into the rows of a captured segment. A texture entry looks up its view and sampler
// without a lock, and a miss makes the set if needed, then claims an index and writes the
// descriptor under bl_set.lock. A departing view loses its key at once, while its index comes back
// through a deferred call tagged with the shutdown generation.
void (*vk_bl_defer_seam)(void (*fn)(void*), void* arg);

namespace {

// Key values no real entry may use. Zero means never filled and ends a probe, so zeroed memory is
// already an empty table; a deleted slot keeps the probe going, because keys entered past it would
// otherwise become unreachable.
constexpr uint64_t kEmpty = 0, kDeleted = 2;
// Wraps probe positions with a plain AND, which needs kBlSlots to be a power of two.
constexpr uint32_t kMask = kBlSlots - 1;
constexpr uint32_t kImageBindings = 5;
constexpr uint32_t kSamplerBinding = 5;

// ---- The key table -------------------------------------------------------------------------
// The table's shared words are plain fields (the tests make tables with
// malloc); every access from here is atomic.
template <class T>
std::atomic_ref<T> shared(T& v)
{
    return std::atomic_ref<T>(v);
}

uint64_t key_load(const BlKeys* t, uint32_t s, std::memory_order order)
{
    // The const_cast is there to form the atomic_ref over a const table; this only loads and never
    // writes through it.
    return shared(const_cast<uint64_t&>(t->key[s])).load(order);
}

// Writer: makes every deleted slot usable again. A lookup that may have seen
// a deleted slot's old key started before the deletion, so it counted itself
// under the epoch before the one advanced to here; once those are done, no
// lookup can see the old keys (the new ones start after the deletions).
void release_held(BlKeys* t)
{
    // With no deletion since the last call there is nothing to wait for, so a plain insert leaves
    // the epoch alone.
    if (!t->nheld)
        return;
    // fetch_add returns the value before the step: with epoch 6 it becomes 7, the loop waits on
    // readers[0], and lookups that load the epoch from here on count in readers[1]. bl_add_locked
    // gets here through bl_put with bl_set.lock held, so a lookup must not take that lock while it
    // is counted.
    uint32_t old = shared(t->epoch).fetch_add(1, std::memory_order_seq_cst);
    while (shared(t->readers[old & 1]).load(std::memory_order_seq_cst) != 0)
        sched_yield();
    BL_HG_SEEN(&t->readers[old & 1]);
    for (uint32_t i = 0; i < t->nheld; i++)
        t->is_held[t->held[i]] = 0;
    t->nheld = 0;
}

// Writer: the first empty slot from k's home, or a deleted one before it that
// no lookup can be in; kBlSlots when there is none.
uint32_t free_slot(BlKeys* t, uint64_t k)
{
    uint32_t s = bl_home(k);
    for (uint32_t n = 0; n < kBlSlots; n++, s = (s + 1) & kMask) {
        uint64_t kk = key_load(t, s, std::memory_order_relaxed);
        // A held slot is stepped over like an occupied one, so a key may land further from its
        // home than the first deleted slot.
        if (kk == kEmpty || (kk == kDeleted && !t->is_held[s]))
            return s;
    }
    return kBlSlots;
}

// The words readers and the writer share without a lock.
void annotate(BlKeys* t)
{
    BL_HG_ATOMIC(t->key, sizeof t->key);
    BL_HG_ATOMIC(&t->epoch, sizeof t->epoch);
    BL_HG_ATOMIC(t->readers, sizeof t->readers);
}

// The writer's own probe, used by bl_del. It needs no reader count and relaxed loads are enough,
// since keys change only in the writer, which is the caller itself.
int find_slot(BlKeys* t, uint64_t k, uint32_t* slot)
{
    uint32_t s = bl_home(k);
    for (uint32_t n = 0; n < kBlSlots; n++, s = (s + 1) & kMask) {
        uint64_t kk = key_load(t, s, std::memory_order_relaxed);
        // Ends the search at the first never-filled slot: bl_put takes an empty slot as soon as it
        // meets one, so k cannot lie beyond it.
        if (kk == kEmpty)
            return 0;
        if (kk == k) {
            *slot = s;
            return 1;
        }
    }
    return 0;
}

// ---- The global texture set ----------------------------------------------------------------
struct BlSet {
    PlatMutex lock;                 // everything below but the key table's readers
    VkDescriptorSetLayout layout;
    VkDescriptorSetLayout empty;
    VkDescriptorPool pool;
    std::atomic<VkDescriptorSet> set;   // published with release once made
    BlKeys keys;
    // A stack of view indices given back by free_index; the first nfree_v entries are valid and
    // the last one returned is reused first.
    uint32_t free_v[kBlViews];
    uint32_t nfree_v;
    // The lowest view and sampler indices not handed out since start or shutdown. Sampler indices
    // are not given back one by one, so next_s only grows until vk_bl_shutdown resets it.
    uint32_t next_v, next_s;
    uint32_t gen;                   // advanced at shutdown: older deferred frees are dropped
};
BlSet bl_set;

// Guards creation and destruction of the scratch buffer; word_addr is stored last, so a nonzero
// address means the buffer is complete.
PlatMutex word_lock;                // the scratch word
VkBuffer word_buf;
VmaAllocation word_alloc;
std::atomic<VkDeviceAddress> word_addr;

std::atomic<int> g_said{0};        // the bindless line is logged
std::atomic<int> g_dev_checked{0};
std::atomic<int> g_once_whole{0}, g_once_cover{0};

// The exchange returns the previous value, so exactly one caller sees 0 even when several threads
// arrive together. Relaxed order is enough because the flag guards nothing but a log line.
int first_time(std::atomic<int>& f) { return f.exchange(1, std::memory_order_relaxed) == 0; }

void device_check(int on)
{
    if (!on || g_dev_checked.load(std::memory_order_acquire))
        return;
    VkCtx* c = vk_ctx();
    // Without a device yet the check is not marked done, so a later call repeats it once there is
    // one.
    if (!c || !c->device)
        return;
    if (!c->has_buffer_device_address)
        rt_fatal("vk: QELT_BINDLESS needs bufferDeviceAddress, which this device lacks");
    g_dev_checked.store(1, std::memory_order_release);
}

VkDescriptorSet set_made(void) { return bl_set.set.load(std::memory_order_acquire); }

// Completion of the work recorded before a view went: its index is free again.
void free_index(void* arg)
{
    // The argument packs the generation above the index: generation 3 and index 17 arrive as
    // 0x300000011. A call queued before a shutdown carries an older generation and is dropped,
    // since its index belongs to the numbering that was reset.
    uint64_t a = (uint64_t)(uintptr_t)arg;
    plat_mutex_lock(&bl_set.lock);
    if ((uint32_t)(a >> 32) == bl_set.gen && bl_set.nfree_v < (uint32_t)kBlViews)
        bl_set.free_v[bl_set.nfree_v++] = (uint32_t)a;
    plat_mutex_unlock(&bl_set.lock);
}

// Under bl_set.lock: the index of k, entering it (and writing its descriptor into
// set 2 at binding) when it is missing. samp: a sampler (k = bl_sampler_key).
uint32_t bl_add_locked(uint64_t k, uint32_t binding, VkImageView view, VkSampler samp)
{
    uint32_t v;
    // Looked up again under the lock, because another thread may have entered k between the
    // caller's miss and its taking the lock. bl_put does not check for duplicates, so without this
    // one view could get two indices.
    if (bl_find(&bl_set.keys, k, &v))
        return v;
    if (samp) {
        if (bl_set.next_s >= (uint32_t)kBlSamplers)
            rt_fatal("vk: QELT_BINDLESS: more than %d samplers", kBlSamplers);
        v = bl_set.next_s++;
    } else if (bl_set.nfree_v) {
        // Returned indices are used before next_v advances, so the limit applies to views live or
        // still waiting for their deferred free, not to all views ever seen.
        v = bl_set.free_v[--bl_set.nfree_v];
    } else {
        if (bl_set.next_v >= (uint32_t)kBlViews)
            rt_fatal("vk: QELT_BINDLESS: more than %d live texture views", kBlViews);
        v = bl_set.next_v++;
    }
    VkDescriptorImageInfo ii{};
    ii.sampler = samp;
    ii.imageView = view;
    // The layout written here is a promise about the image: it has to be in GENERAL whenever a
    // shader samples it through this set.
    ii.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = bl_set.set.load(std::memory_order_relaxed);
    w.dstBinding = samp ? kSamplerBinding : binding;
    // One index numbers all five image arrays: a view given index 7 is written at element 7 of its
    // own binding, and element 7 of the other four is left as it was.
    w.dstArrayElement = v;
    w.descriptorCount = 1;
    w.descriptorType = samp ? VK_DESCRIPTOR_TYPE_SAMPLER : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(vk_ctx()->device, 1, &w, 0, nullptr);
    // The key goes in after the descriptor is written. A lookup on another thread may use the
    // index the moment the key is visible, without ever taking the lock.
    if (!bl_put(&bl_set.keys, k, v))
        rt_fatal("vk: QELT_BINDLESS: the texture key table is full");
    return v;
}

// The usual path is one lock-free lookup. On a miss the set must exist before bl_add_locked writes
// into it, and vk_bl_set_layout takes bl_set.lock itself, so it is called before the lock is taken
// here.
uint32_t index_of(uint64_t k, uint32_t binding, VkImageView view, VkSampler samp)
{
    uint32_t v;
    if (bl_find(&bl_set.keys, k, &v))
        return v;
    vk_bl_set_layout();
    plat_mutex_lock(&bl_set.lock);
    v = bl_add_locked(k, binding, view, samp);
    plat_mutex_unlock(&bl_set.lock);
    return v;
}

// Fills an entry with the low and high halves of the address, the byte range and a zero. An
// address of 0x123456000 with offset 0x100 gives w[0] = 0x23456100 and w[1] = 1.
void buffer_entry(const VkDescriptorBufferInfo& b, BlEntry* e)
{
    VkDeviceAddress a = vk_buf_addr(b.buffer) + b.offset;
    uint32_t range;
    // Tested before the clamp: VK_WHOLE_SIZE is all ones and would otherwise turn into the largest
    // range, 0xffffffff, instead of 0.
    if (b.range == VK_WHOLE_SIZE) {
        if (first_time(g_once_whole))
            rt_log("vk: QELT_BINDLESS: a whole-size binding reads as empty");
        range = 0;
    } else {
        range = b.range > 0xffffffffull ? 0xffffffffu : (uint32_t)b.range;
    }
    e->w[0] = (uint32_t)a;
    e->w[1] = (uint32_t)(a >> 32);
    e->w[2] = range;
    e->w[3] = 0;
}

// The range buffer_entry will store, without its log line, so that cover_banks judges a bank by
// the size the shader will be given. The two must stay in step.
uint32_t entry_range(const VkDescriptorBufferInfo& b)
{
    if (b.range == VK_WHOLE_SIZE)
        return 0;
    return b.range > 0xffffffffull ? 0xffffffffu : (uint32_t)b.range;
}

// The row slot of entry idx of row r, the row extended with zeros up to it.
BlEntry* row_slot(BlEntry e[2][kBlRowEntries], uint32_t span[2], int r, uint32_t idx)
{
    if (idx >= (uint32_t)kBlRowEntries)
        rt_fatal("vk: QELT_BINDLESS: binding %u past the row", idx);
    // The rows start as uninitialised stack memory and are uploaded whole, so gaps between
    // bindings are cleared as the row grows. With a span of 2 and idx 4, entries 2, 3 and 4 are
    // zeroed and the span becomes 5; an idx below the span leaves it alone.
    while (span[r] <= idx)
        memset(&e[r][span[r]++], 0, sizeof(BlEntry));
    return &e[r][idx];
}

// A binding the rows serve: banks and storage buffers of a bindless shader,
// textures of bit 7 at level 2 (the pipeline layout leaves them out of its
// sets).
int row_kind(const VkPipeBinding* pb)
{
    // Returns 0 for a buffer entry, 1 for a texture entry and -1 for a binding served by ordinary
    // descriptors. Callers may use pb->res after any result but -1.
    if (!pb->row || !pb->res)
        return -1;
    if (pb->kind == 0 || pb->kind == 1)
        return 0;
    if (pb->kind == 2 && (pb->res->flags & 0x80))
        return 1;
    return -1;
}

// Strips the marker bit when it is set: 0x85 becomes 5, and a plain 5 stays 5.
int nvn_stage(const VkPipeBinding* pb) { return pb->stage & 0x80 ? pb->stage & 0x7f : pb->stage; }

// Returns the address of one small shared buffer, made on first use. The first load skips the lock
// once the address is published; the second, under word_lock, keeps two threads from each creating
// a buffer. Nothing here writes its contents.
VkDeviceAddress scratch_word(void)
{
    VkDeviceAddress a = word_addr.load(std::memory_order_acquire);
    if (a)
        return a;
    plat_mutex_lock(&word_lock);
    if (!word_addr.load(std::memory_order_relaxed)) {
        VkCtx* c = vk_ctx();
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = 4096;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        if (!c || vmaCreateBuffer(c->vma, &bi, &ai, &word_buf, &word_alloc, nullptr) != VK_SUCCESS)
            rt_fatal("vk: QELT_BINDLESS scratch word");
        VkBufferDeviceAddressInfo di{};
        di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        di.buffer = word_buf;
        VkDeviceAddress w = vkGetBufferDeviceAddress(c->device, &di);
        if (!w)
            rt_fatal("vk: QELT_BINDLESS scratch word");
        word_addr.store(w, std::memory_order_release);
    }
    a = word_addr.load(std::memory_order_relaxed);
    plat_mutex_unlock(&word_lock);
    return a;
}

}  // namespace

// ---- The key table -------------------------------------------------------------------------
void bl_keys_init(BlKeys* t)
{
    // Not for a table in use: the memset also wipes the epoch and the reader counts, and a lookup
    // in progress would then subtract from a zero count.
    memset(t, 0, sizeof *t);
    annotate(t);
}

// Multiplies to spread the bits of k, keeps the top 24 bits of the product and masks them to the
// table size. Kept bits come from high up because the low bits of handle-derived keys tend to be
// alike.
uint32_t bl_home(uint64_t k) { return (uint32_t)((k * 0x9e3779b97f4a7c15ull) >> 40) & kMask; }

// Returns 1 with the value in *v, or 0 with *v untouched. The pointer to the counter is kept, not
// worked out again at the end, because the epoch may advance during the probe and the subtraction
// must hit the counter that was raised.
int bl_find(BlKeys* t, uint64_t k, uint32_t* v)
{
    uint32_t* mine = &t->readers[shared(t->epoch).load(std::memory_order_seq_cst) & 1];
    shared(*mine).fetch_add(1, std::memory_order_seq_cst);
    int found = 0;
    uint32_t s = bl_home(k);
    for (uint32_t n = 0; n < kBlSlots; n++, s = (s + 1) & kMask) {
        uint64_t kk = key_load(t, s, std::memory_order_acquire);
        if (kk == kEmpty)
            break;
        if (kk != k)
            continue;
        BL_HG_SEEN(&t->key[s]);
        // Acquire keeps the second key load below from moving ahead of this one; that load is what
        // tells whether the slot still held k after its value was read.
        uint32_t vv = shared(t->val[s]).load(std::memory_order_acquire);
        if (key_load(t, s, std::memory_order_relaxed) != k) {
            // Deleted while read: start again from the home slot.
            s = (bl_home(k) - 1) & kMask;
            // The loop's own step then brings both back to the start: with home 5, s is set to 4
            // and becomes 5, while n wraps from 0xffffffff to 0, giving the new pass a full count
            // of slots.
            n = (uint32_t)-1;
            continue;
        }
        *v = vv;
        found = 1;
        break;
    }
    BL_HG_PUBLISH(mine);
    shared(*mine).fetch_sub(1, std::memory_order_seq_cst);
    return found;
}

// For one writer at a time, with k absent from the table and neither 0 nor 2. Returns 0 when every
// slot is taken, leaving the keys unchanged.
int bl_put(BlKeys* t, uint64_t k, uint32_t v)
{
    release_held(t);
    uint32_t s = free_slot(t, k);
    if (s == kBlSlots)
        return 0;
    // The value is stored before the key, and the key with release, so a lookup that finds k with
    // its acquire load also sees the value that belongs to it.
    shared(t->val[s]).store(v, std::memory_order_relaxed);
    BL_HG_PUBLISH(&t->key[s]);
    shared(t->key[s]).store(k, std::memory_order_release);
    return 1;
}

// For one writer at a time. Returns the old value in *v so the caller can recycle it; an absent
// key gives 0 and leaves *v as it was.
int bl_del(BlKeys* t, uint64_t k, uint32_t* v)
{
    uint32_t s;
    if (!find_slot(t, k, &s))
        return 0;
    *v = shared(t->val[s]).load(std::memory_order_relaxed);
    shared(t->key[s]).store(kDeleted, std::memory_order_seq_cst);
    // The deleted slot is listed as held, and free_slot passes over it until release_held has run
    // at the next bl_put.
    if (!t->is_held[s]) {
        t->is_held[s] = 1;
        t->held[t->nheld++] = s;
    }
    return 1;
}

BlKeys* vk_bl_keys(void) { return &bl_set.keys; }

// ---- Settings ------------------------------------------------------------------------------
int vk_bindless_on(void)
{
    const VkExecKnobs& k = vk_exec_knobs();
    const int on = k.bindless;
    if (on && !g_said.load(std::memory_order_relaxed)) {
        // Checked before g_said is set, so the forbidden combination stops the program on the
        // first call that sees it and the log line appears only for a setup that is allowed.
        if (k.draw_cache)
            rt_fatal("vk: QELT_BINDLESS and QELT_DRAW_CACHE do not combine");
        if (first_time(g_said))
            rt_log("vk: bindless rows (QELT_BINDLESS): banks and storage buffers by address");
    }
    device_check(on);
    return on;
}

VkBufferUsageFlags vk_bda_usage(void) { return vk_bindless_on() ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0; }

// Puts f at the head of the pNext chain when bindless is on, otherwise returns next and leaves f
// untouched. The result can point at f, so f must live until the allocation call has returned.
const void* vk_bda_chain(const void* next, VkMemoryAllocateFlagsInfo* f)
{
    if (!vk_bindless_on())
        return next;
    *f = VkMemoryAllocateFlagsInfo{};
    f->sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    f->pNext = next;
    f->flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    return f;
}

// Never returns 0: a null buffer, a missing device or a zero address is fatal, so callers can add
// an offset without a check.
VkDeviceAddress vk_buf_addr(VkBuffer b)
{
    VkCtx* c = vk_ctx();
    VkDeviceAddress a = 0;
    if (b && c && c->device) {
        VkBufferDeviceAddressInfo di{};
        di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        di.buffer = b;
        a = vkGetBufferDeviceAddress(c->device, &di);
    }
    if (!a)
        rt_fatal("vk: QELT_BINDLESS: a bound buffer has no device address (created without its usage)");
    return a;
}

// ---- Set 2 ---------------------------------------------------------------------------------
VkDescriptorSetLayout vk_bl_set_layout(void)
{
    // The layout is written before the set is stored with release, so seeing a set here means the
    // layout can be read without the lock.
    if (set_made())
        return bl_set.layout;
    plat_mutex_lock(&bl_set.lock);
    if (!bl_set.set.load(std::memory_order_relaxed)) {
        // Lookups may run already (an empty table): annotated, not cleared.
        annotate(&bl_set.keys);
        VkDevice dev = vk_ctx()->device;
        VkDescriptorSetLayoutBinding b[6]{};
        VkDescriptorBindingFlags f[6];
        for (uint32_t i = 0; i < 6; i++) {
            b[i].binding = i;
            b[i].descriptorType = i < kImageBindings ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
            b[i].descriptorCount = i < kImageBindings ? (uint32_t)kBlViews : (uint32_t)kBlSamplers;
            b[i].stageFlags = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
            // Lets views be added while the set is bound in recorded command buffers, and while
            // the GPU is using other elements of it, and lets elements no shader reaches stay
            // unwritten. The layout and pool flags below must include update-after-bind to match.
            f[i] = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_UPDATE_UNUSED_WHILE_PENDING_BIT |
                   VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
        }
        VkDescriptorSetLayoutBindingFlagsCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
        fi.bindingCount = 6;
        fi.pBindingFlags = f;
        VkDescriptorSetLayoutCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        ci.pNext = &fi;
        ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
        ci.bindingCount = 6;
        ci.pBindings = b;
        VkDescriptorSetLayoutCreateInfo ei{};
        ei.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        // Room for five image arrays of kBlViews each and one sampler array, exactly one set's
        // worth, as maxSets is 1.
        VkDescriptorPoolSize sz[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kImageBindings * (uint32_t)kBlViews},
                                      {VK_DESCRIPTOR_TYPE_SAMPLER, (uint32_t)kBlSamplers}};
        VkDescriptorPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pi.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
        pi.maxSets = 1;
        pi.poolSizeCount = 2;
        pi.pPoolSizes = sz;
        if (vkCreateDescriptorSetLayout(dev, &ci, nullptr, &bl_set.layout) != VK_SUCCESS ||
            vkCreateDescriptorSetLayout(dev, &ei, nullptr, &bl_set.empty) != VK_SUCCESS ||
            vkCreateDescriptorPool(dev, &pi, nullptr, &bl_set.pool) != VK_SUCCESS)
            rt_fatal("vk: QELT_BINDLESS: the global texture set could not be created (descriptor indexing)");
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = bl_set.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &bl_set.layout;
        VkDescriptorSet s = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(dev, &ai, &s) != VK_SUCCESS)
            rt_fatal("vk: QELT_BINDLESS: global texture set");
        bl_set.set.store(s, std::memory_order_release);
        rt_log("vk: bindless textures (QELT_BINDLESS, SM86_BINDLESS=2): %d views, %d samplers in set 2", kBlViews,
               kBlSamplers);
    }
    VkDescriptorSetLayout l = bl_set.layout;
    plat_mutex_unlock(&bl_set.lock);
    return l;
}

// Has to run before the handle value can come back for a new view: the key is made from the
// handle, so a leftover entry would give the new view the old one's index and descriptor.
void vk_bl_view_gone(VkImageView view)
{
    if (!view || !set_made())
        return;
    uint32_t v;
    // An unlocked first look spares views that were never sampled this way from taking the lock.
    // The bl_del below decides, since another thread may remove the key in between.
    if (!bl_find(&bl_set.keys, bl_view_key(view), &v))
        return;
    plat_mutex_lock(&bl_set.lock);
    int had = bl_del(&bl_set.keys, bl_view_key(view), &v);
    // The generation is read under the same lock as the deletion, so the pair describes one
    // lifetime of the set.
    uint64_t arg = (uint64_t)bl_set.gen << 32 | v;
    plat_mutex_unlock(&bl_set.lock);
    if (!had)
        return;
    // Queued after the lock is released, because free_index takes it too. The index waits since
    // work already recorded may still read its descriptor, which a new view would overwrite.
    if (vk_bl_defer_seam)
        vk_bl_defer_seam(free_index, (void*)(uintptr_t)arg);
    else
        vk_defer_call(free_index, (void*)(uintptr_t)arg);
}

void vk_bl_shutdown(void)
{
    VkCtx* c = vk_ctx();
    plat_mutex_lock(&bl_set.lock);
    if (c && c->device) {
        // Destroying the pool also frees the set allocated from it, so the set handle is just
        // cleared below.
        if (bl_set.pool)
            vkDestroyDescriptorPool(c->device, bl_set.pool, nullptr);
        if (bl_set.layout)
            vkDestroyDescriptorSetLayout(c->device, bl_set.layout, nullptr);
        if (bl_set.empty)
            vkDestroyDescriptorSetLayout(c->device, bl_set.empty, nullptr);
    }
    bl_set.pool = VK_NULL_HANDLE;
    bl_set.layout = bl_set.empty = VK_NULL_HANDLE;
    bl_set.set.store(VK_NULL_HANDLE, std::memory_order_release);
    // Indices restart from zero with the next set, so every old key must go as well; no lookup may
    // be running at this point.
    bl_keys_init(&bl_set.keys);
    bl_set.nfree_v = bl_set.next_v = bl_set.next_s = 0;
    bl_set.gen++;
    plat_mutex_unlock(&bl_set.lock);
    plat_mutex_lock(&word_lock);
    if (word_buf && c && c->vma)
        vmaDestroyBuffer(c->vma, word_buf, word_alloc);
    word_buf = VK_NULL_HANDLE;
    word_alloc = nullptr;
    word_addr.store(0, std::memory_order_release);
    plat_mutex_unlock(&word_lock);
    // The next device is checked for buffer addresses afresh.
    g_dev_checked.store(0, std::memory_order_release);
}

// ---- Rows ----------------------------------------------------------------------------------
void vk_bl_tex_entry(uint32_t t, const VkDescriptorImageInfo* ii, BlEntry* e)
{
    uint32_t lo = t & 0xff, binding;
    int arr = (t & 0x100) != 0;
    // Picks the image array from the low byte and the 0x100 bit: 3 gives binding 0, 0x103 gives 1,
    // 4 gives 2 with or without the bit, 5 gives 3 and 0x105 gives 4. With 0x200 set, or any other
    // low byte, it is fatal.
    if (lo == 3 && !(t & 0x200))
        binding = arr ? 1 : 0;
    else if (lo == 4 && !(t & 0x200))
        binding = 2;
    else if (lo == 5 && !(t & 0x200))
        binding = arr ? 4 : 3;
    else
        rt_fatal("vk: QELT_BINDLESS: texture type %#x has no array", t);
    if (!ii->sampler)
        rt_fatal("vk: QELT_BINDLESS: a texture without a sampler (separate)");
    memset(e, 0, sizeof *e);
    // The entry holds the view's index, the sampler's index and two zero words; the two indices
    // are numbered separately.
    e->w[0] = index_of(bl_view_key(ii->imageView), binding, ii->imageView, VK_NULL_HANDLE);
    e->w[1] = index_of(bl_sampler_key(ii->sampler), kSamplerBinding, VK_NULL_HANDLE, ii->sampler);
}

// Builds both rows from d, which holds the descriptors of all bindings back to back. Bindings of
// stage 4 go to row 1 and the others to row 0, and span receives each row's length in entries.
void vk_exec_bl_entries(const VkPipeInfo* info, const VkDescSlot* d, BlEntry e[2][kBlRowEntries], uint32_t span[2])
{
    span[0] = span[1] = 0;
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* pb = &info->bindings[i];
        uint32_t cnt = pb->count ? pb->count : 1;
        int rk = row_kind(pb);
        int r = pb->stage == 4 ? 1 : 0;
        for (uint32_t j = 0; rk >= 0 && j < cnt; j++) {
            BlEntry* at = row_slot(e, span, r, (uint32_t)pb->res->binding + j);
            if (rk == 0)
                buffer_entry(d[nd + j].buffer, at);
            else
                vk_bl_tex_entry(pb->res->type, &d[nd + j].image, at);
        }
        // Advanced for bindings the rows do not serve too, since they also occupy places in d. A
        // count of 0 takes one: counts 1, 0 and 3 start at 0, 1 and 2 and end at 5.
        nd += cnt;
    }
}

namespace {

// Banks whose program reads more literal rows than they hold are read from a
// copy padded with zeros: a read past an entry's range is not checked by the
// shader.
void cover_banks(VkExec* ex, const VkPipeInfo* info, VkDescSlot* d)
{
    uint32_t nd = 0;
    for (uint32_t i = 0; i < info->n_bindings; i++) {
        const VkPipeBinding* pb = &info->bindings[i];
        uint32_t cnt = pb->count ? pb->count : 1;
        if (pb->kind == 0 && row_kind(pb) == 0 && pb->res->handle) {
            uint32_t rows = pb->res->handle;
            for (uint32_t j = 0; j < cnt; j++) {
                VkDescriptorBufferInfo& bi = d[nd + j].buffer;
                // A literal row is 16 bytes: a program reading 20 rows needs 320, so a bank of 256
                // is replaced and one of 320 is kept. A whole-size binding counts as 0 here and is
                // always replaced.
                if (entry_range(bi) >= 16ull * rows)
                    continue;
                bi = vk_ubo_cover(ex, nvn_stage(pb), pb->res->slot + (int)j, rows, bi);
                if (first_time(g_once_cover))
                    rt_log("vk: QELT_BINDLESS: a bank shorter than its program's literal reads, copied with zeros");
            }
        }
        nd += cnt;
    }
}

}  // namespace

void vk_exec_bl_rows(VkExec* ex, const VkPipeInfo* info, VkDescSlot* d)
{
    if (!vk_bindless_on())
        rt_fatal("vk: a bindless program (SM86_BINDLESS) without QELT_BINDLESS=1");
    // Must come before the entries are built, because it swaps buffers inside d and the entries
    // take their addresses from there.
    cover_banks(ex, info, d);
    BlEntry e[2][kBlRowEntries];
    uint32_t span[2];
    vk_exec_bl_entries(info, d, e, span);
    // The push block is three addresses, 24 bytes: row 0, row 1 and the scratch word. A row
    // without entries keeps address 0.
    uint64_t pc[3] = {0, 0, scratch_word()};
    for (int r = 0; r < 2; r++) {
        if (!span[r])
            continue;
        // A segment being captured keeps the rows in its own buffer, where a
        // hit rewrites them.
        VkDeviceAddress at = 0;
        if (uint8_t* p = seg_cap_rows(r, 16u * span[r], &at)) {
            memcpy(p, e[r], 16ull * span[r]);
            pc[r] = at;
            continue;
        }
        VkBuffer buf = VK_NULL_HANDLE;
        VkDeviceSize off = 0;
        uint8_t* p = scratch(ex, 16ull * span[r], &buf, &off);
        memcpy(p, e[r], 16ull * span[r]);
        pc[r] = vk_buf_addr(buf) + off;
    }
    rc_vkCmdPushConstants(ex->cb, info->layout, info->pc_stages, 0, sizeof pc, pc);
    ex->recorded++;
    if (info->bl >= 2) {
        // Called for its side effect of making the set: a program of this level may be drawn
        // before any texture lookup has made it, and set_made would then give a null handle.
        vk_bl_set_layout();
        VkDescriptorSet s = set_made();
        rc_vkCmdBindDescriptorSets(ex->cb, info->bind_point, info->layout, 2, 1, &s, 0, nullptr);
        ex->recorded++;
    }
}

// Rewrites a captured draw's rows in place. Returns 0 when a row's length differs from the
// captured one; both are compared before anything is copied, so rows is then unchanged, though d
// may already point at padded banks.
int vk_exec_seg_rows(VkExec* ex, const VkPipeInfo* info, VkDescSlot* d, const SegDraw* sd, uint8_t* rows)
{
    cover_banks(ex, info, d);
    BlEntry e[2][kBlRowEntries];
    uint32_t span[2];
    vk_exec_bl_entries(info, d, e, span);
    for (int r = 0; r < 2; r++)
        if (span[r] != sd->span[r])
            return 0;
    // sd->row counts 16-byte entries, so a row starting at entry 3 is written at byte 48.
    for (int r = 0; r < 2; r++)
        if (span[r])
            memcpy(rows + 16ull * sd->row[r], e[r], 16ull * span[r]);
    return 1;
}
