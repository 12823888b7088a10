// Texture and sampler slots: the game's descriptor ids resolved to texture
// records and Vulkan samplers, cached per slot and validated by address
// generations and the submit epoch; the sampler cache; the texture lock.
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <math.h>
#include <sched.h>

#include <mutex>
#include <shared_mutex>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "gfx/vk/tex/vk_tex_internal.h"

// Registrations counted in total, and those that repeated what the slot already held. Both are
// bumped through relaxed atomics, since registrations under different stripes run side by side.
uint64_t vk_tex_reg_all, vk_tex_reg_same;
// Highest registration serial that counts as on time; 0 turns the check off. With a limit of 100,
// a lookup of a slot registered as serial 101 is noted. While it is set, vk_texture_by_id_shared
// refuses, so lookups go through the locked path where the check sits.
uint32_t vk_tex_reg_limit;

namespace {

// ---- locks ----
std::shared_mutex tex_lock;
// Held shared, it keeps the slot tables from moving; held exclusive, it allows growth, resolving
// and sampler creation. Where both locks are needed, the texture lock is taken first.
std::shared_mutex slots_lock;
// A slot stripe, held for a few loads at a time; one to a cache line.
struct alignas(64) Stripe {
    TexSpinLock m;
};
// Picked by id & 63, so ids 5 and 69 share a stripe. Stripes matter between threads that hold the
// slots lock shared; an exclusive holder needs none.
Stripe slot_stripes[64];
// Per-thread depths make both locks re-entrant. Shared inside exclusive is a no-op, so it has to
// be released before the exclusive hold ends. Exclusive inside shared is fatal: std::shared_mutex
// cannot upgrade, and the thread would wait for itself.
thread_local int tex_excl_depth, tex_shared_depth;
thread_local int slots_excl_depth, slots_shared_depth;

void slots_lock_excl(void)
{
    if (slots_excl_depth++ == 0) {
        if (slots_shared_depth)
            rt_fatal("vk: the texture slots lock taken exclusive by a thread that holds it shared");
        slots_lock.lock();
    }
}
void slots_unlock_excl(void)
{
    if (--slots_excl_depth == 0)
        slots_lock.unlock();
}
void slots_lock_sh(void)
{
    if (slots_excl_depth)
        return;
    if (slots_shared_depth++ == 0)
        slots_lock.lock_shared();
}
void slots_unlock_sh(void)
{
    if (slots_excl_depth)
        return;
    if (--slots_shared_depth == 0)
        slots_lock.unlock_shared();
}

// ---- slots ----
// What the quick lookup reads comes first, in one cache line.
struct TexSlot {
    // The record the slot resolved to, or null until a lookup resolves it. It counts as current
    // while cgen equals the generation of the address bucket, and as checked for this submit while
    // cepoch equals the submit epoch.
    Tex* ce;
    uint32_t cgen;
    uint32_t cepoch;
    uint8_t used;
    uint8_t chas_view;
    uint8_t has_view;
    // The effective view: the registered view v plus any swizzle or format override that resolve
    // adds to make the shared record fit this slot.
    view_t cview;
    view_t v;
    tex_t t;
};
struct SampSlot {
    samp_par p;
    // Handles for variants 0, 1, and 2 and 3 in sr; null until first asked for. They are borrowed
    // from the samplers map, which owns them.
    VkSampler s, sp, sr[2];
    uint8_t used;
};

// Bounds the ids and sizes sinfo and schk, which are allocated once at full length and stay in
// place. tslots grows on demand and can move.
constexpr int kMaxTex = 0x100000;
TexSlot* tslots;
uint32_t ntslots;
SampSlot* sslots;
uint32_t nsslots;
// Registration serial from bit 16 up, address bucket in the low 12 bits; 0 means not registered.
uint64_t* sinfo;
// Submit epoch in the high half and address generation in the low half, as of the slot's last
// check; 0 means not checked since it was registered.
uint64_t* schk;
uint32_t reg_serial;
// Keyed by the full parameters after the variant is applied, so slots with equal parameters share
// one VkSampler.
nvn_hmap samplers = {nullptr, nullptr, 44, 0, 0, "sampler"};
SamplerFeatures g_sampler_features;

// Ids already logged, so a slot sampled each frame gives one line. After 32 ids further ones go
// unlogged. note_mu guards this list and late_note.
int unresolved[32];
int n_unresolved;
std::mutex note_mu;
struct {
    uint64_t frame;
    uint32_t count;
    char notes[161];
} late_note;

uint64_t ld64(const uint64_t* p) { return std::atomic_ref(*const_cast<uint64_t*>(p)).load(std::memory_order_relaxed); }
void st64(uint64_t* p, uint64_t v) { std::atomic_ref(*p).store(v, std::memory_order_relaxed); }

// Current generation of the slot's address bucket. Different addresses can fall in one of the 4096
// buckets; a change to a neighbour then costs an extra resolve but gives no wrong answer.
uint32_t slot_gen(int id) { return tex_agen((uint32_t)(ld64(&sinfo[id]) & 0xfff)); }

void report_unresolved(int id, const tex_t* t)
{
    std::lock_guard<std::mutex> g(note_mu);
    for (int i = 0; i < n_unresolved; i++)
        if (unresolved[i] == id)
            return;
    if (n_unresolved >= 32)
        return;
    unresolved[n_unresolved++] = id;
    if (!t)
        rt_log("vk: texture slot %d sampled but never registered: zero stand-in", id);
    else
        rt_log("vk: texture slot %d (addr %#llx fmt %#x target %d %ux%ux%u levels %d flags %#x) has no image: "
               "zero stand-in",
               id, (unsigned long long)(uintptr_t)t->mem, (unsigned)t->d.format, t->d.target, t->d.width,
               t->d.height, t->d.depth, (int)t->d.levels, (unsigned)t->d.flags);
}

void late_registration(int id, const TexSlot* s)
{
    uint32_t serial = (uint32_t)(ld64(&sinfo[id]) >> 16);
    if (!vk_tex_reg_limit || serial <= vk_tex_reg_limit)
        return;
    std::lock_guard<std::mutex> g(note_mu);
    uint64_t frame = gfx_counters.frames.load();
    // The tally of one frame is logged when the first late lookup of another frame arrives.
    if (late_note.frame != frame) {
        if (late_note.count)
            rt_log("tex: f%llu %u slot lookups saw a registration made after their submission:%s",
                   (unsigned long long)late_note.frame, late_note.count, late_note.notes);
        late_note.frame = frame;
        late_note.count = 0;
        late_note.notes[0] = 0;
    }
    // The count rises on each late lookup, but text is added for the first four at most, and while
    // the buffer still has room.
    if (late_note.count++ < 4 && strlen(late_note.notes) < 120) {
        size_t l = strlen(late_note.notes);
        snprintf(late_note.notes + l, sizeof late_note.notes - l, " %d=%ux%ux%u/%#x", id, s->t.d.width,
                 s->t.d.height, s->t.d.depth, (unsigned)s->t.d.format);
    }
}

// Table growth to hold id (slots lock exclusive).
void grow_tex(int id)
{
    if ((uint32_t)id < ntslots && sinfo)
        return;
    // Doubles from 1024: id 5000 gives 8192 slots. The highest id, 0xFFFFF, gives exactly kMaxTex.
    uint32_t n = ntslots ? ntslots : 1024;
    while (n <= (uint32_t)id)
        n *= 2;
    if (n != ntslots) {
        TexSlot* t = (TexSlot*)realloc((void*)tslots, sizeof(TexSlot) * n);
        if (!t)
            rt_fatal("vk: out of memory for texture slots");
        // realloc leaves the new tail undefined; zeroes make those slots read as unused and
        // unresolved.
        memset((void*)(t + ntslots), 0, sizeof(TexSlot) * (n - ntslots));
        tslots = t;
        ntslots = n;
    }
    if (!sinfo && !(sinfo = (uint64_t*)calloc(kMaxTex, 8)))
        rt_fatal("vk: out of memory for texture slot tokens");
    if (!schk && !(schk = (uint64_t*)calloc(kMaxTex, 8)))
        rt_fatal("vk: out of memory for texture slot checks");
}

// Compares descriptor and view byte by byte. A registration without a view matches only a slot
// that has none.
int same_reg(const TexSlot* s, const tex_t* t, const view_t* v)
{
    if (!s->used || memcmp(&s->t, t, sizeof *t))
        return 0;
    if (!v)
        return !s->has_view;
    return s->has_view && !memcmp(&s->v, v, sizeof *v);
}

void write_slot(int id, const tex_t* t, const view_t* v)
{
    TexSlot* s = &tslots[id];
    // Drops the earlier check. Otherwise a slot registered again at the same address within one
    // epoch would still pass vk_texture_checked.
    st64(&schk[id], 0);
    s->t = *t;
    s->used = 1;
    // Forces the next lookup to resolve again; the shared path treats a null record as a miss.
    s->ce = nullptr;
    s->has_view = v ? 1 : 0;
    if (v)
        s->v = *v;
    else
        memset(&s->v, 0, sizeof s->v);
    tex_slots_gen_bump();
    uint32_t serial = (std::atomic_ref(reg_serial).fetch_add(1, std::memory_order_relaxed) + 1);
    // When the counter wraps to 0 the next serial is taken, because a zero serial could make the
    // slot look unregistered.
    if (!serial)
        serial = (std::atomic_ref(reg_serial).fetch_add(1, std::memory_order_relaxed) + 1);
    // Serial 7 with bucket 0x2a is stored as 0x7002a.
    st64(&sinfo[id], ((uint64_t)serial << 16) | agen_idx((uint64_t)(uintptr_t)t->mem));
}

// Needs the slot's stripe or the slots lock held exclusive. It compares again because a caller may
// have let go of its lock since its own comparison.
void count_and_write(int id, const tex_t* t, const view_t* v)
{
    std::atomic_ref(vk_tex_reg_all).fetch_add(1, std::memory_order_relaxed);
    if (same_reg(&tslots[id], t, v))
        std::atomic_ref(vk_tex_reg_same).fetch_add(1, std::memory_order_relaxed);
    else
        write_slot(id, t, v);
}

// With both outputs given, the caller gets the effective view. With just one, it gets the value as
// registered, without the overrides from resolve.
void out_view(const TexSlot* s, view_t* view, int* has_view, const view_t* cview, int chas)
{
    if (view && has_view) {
        *view = *cview;
        *has_view = chas;
    } else if (view) {
        *view = s->v;
    } else if (has_view) {
        *has_view = s->has_view;
    }
}

// Resolves slot s to a record and fills its effective view.
void resolve(int id, TexSlot* s)
{
    s->cview = s->v;
    s->chas_view = s->has_view;
    TexKey k;
    make_key(&s->t, &k);
    Tex* e = nullptr;
    Tex* by_key_rec = tex_by_key(&k);
    // Order of choice: a live record with the exact key, a live one at the address that differs in
    // swizzle alone, the first live one at the address, then a released exact match. A record is
    // made only if all of these fail and the address is not null.
    if (by_key_rec && !by_key_rec->released) {
        e = by_key_rec;
    } else {
        Tex *swz = nullptr, *any = nullptr;
        for (Tex* o = entries_at(k.addr); o; o = o->next_at) {
            if (o->released)
                continue;
            if (!swz && same_but_swizzle(&o->key, &k))
                swz = o;
            if (!any)
                any = o;
        }
        e = swz ? swz : any ? any : by_key_rec;
    }
    if (!e && k.addr)
        e = entry_of(&s->t);
    if (!e) {
        s->ce = nullptr;
        return;
    }
    // The record may have been made for another swizzle, so a difference is put into the effective
    // view. A swizzle set by the registered view wins and is left alone.
    if (!(s->has_view && s->v.set_swizzle)) {
        const nvn_texdesc* d = &s->t.d;
        uint8_t w[4] = {(uint8_t)d->swizzle_r, (uint8_t)d->swizzle_g, (uint8_t)d->swizzle_b, (uint8_t)d->swizzle_a};
        // Four zeros are read as 2, 3, 4, 5 before the comparison, so a descriptor that leaves the
        // swizzle blank needs no override on a record that holds those values.
        if (!w[0] && !w[1] && !w[2] && !w[3]) {
            w[0] = 2, w[1] = 3, w[2] = 4, w[3] = 5;
        }
        if (memcmp(w, e->pub.swz, 4)) {
            if (!s->chas_view)
                memset(&s->cview, 0, sizeof s->cview);
            s->chas_view = 1;
            s->cview.set_swizzle = 1;
            memcpy(s->cview.swz, w, 4);
        }
    }
    if (!(s->chas_view && s->cview.set_format)) {
        TexVkFormat f;
        // One record serves both the linear and the sRGB reading of the same texels. Only that
        // pairing gets a format override; other format differences leave the view as it is.
        if (tex_vk_format(s->t.d.format, &f) && f.vk != e->pub.format && f.vk == vk_srgb_twin(e->pub.format)) {
            if (!s->chas_view)
                memset(&s->cview, 0, sizeof s->cview);
            s->chas_view = 1;
            s->cview.set_format = 1;
            s->cview.format = (uint16_t)s->t.d.format;
        }
    }
    s->ce = e;
    // A record made just now moved its bucket's generation: the cache is
    // valid from the generation after the resolve.
    s->cgen = slot_gen(id);
    // Forgets the epoch of the earlier record, so the lookup goes on to check the new one.
    s->cepoch = 0;
}

}  // namespace

// ---- the texture lock ----
static std::once_flag tex_once;

// The first exclusive or try lock runs tex_init, before the mutex is taken. Nested calls on one
// thread only raise the depth.
void tex_lock_excl(void)
{
    std::call_once(tex_once, tex_init);
    if (tex_excl_depth == 0) {
        if (tex_shared_depth)
            rt_fatal("vk: the texture lock taken exclusive by a thread that holds it shared");
        tex_lock.lock();
    }
    tex_excl_depth++;
}
// Returns 0 rather than waiting, also when this thread already holds the lock shared, where
// tex_lock_excl would be fatal. Each success needs its own tex_unlock_excl.
int tex_try_lock_excl(void)
{
    std::call_once(tex_once, tex_init);
    if (tex_excl_depth) {
        tex_excl_depth++;
        return 1;
    }
    if (tex_shared_depth || !tex_lock.try_lock())
        return 0;
    tex_excl_depth = 1;
    return 1;
}
void tex_unlock_excl(void)
{
    if (--tex_excl_depth == 0)
        tex_lock.unlock();
}
void tex_lock_shared(void)
{
    if (tex_excl_depth)
        return;
    if (tex_shared_depth++ == 0)
        tex_lock.lock_shared();
}
void tex_unlock_shared(void)
{
    if (tex_excl_depth)
        return;
    if (--tex_shared_depth == 0)
        tex_lock.unlock_shared();
}

// Texture lock first, slots lock second, released in reverse. vk_texture_by_id_locked relies on
// this order when it retakes the slots lock while still holding the texture lock.
void vk_texture_lock(void)
{
    tex_lock_excl();
    slots_lock_excl();
}
void vk_texture_unlock(void)
{
    slots_unlock_excl();
    tex_unlock_excl();
}
void vk_texture_lock_shared(void)
{
    tex_lock_shared();
    slots_lock_sh();
}
void vk_texture_unlock_shared(void)
{
    slots_unlock_sh();
    tex_unlock_shared();
}

// ---- texture slots ----
void vk_texture_register(int id, const tex_t* t, const view_t* v)
{
    if (id < 0 || id > 0xFFFFF)
        rt_fatal("vk: texture slot %d out of range", id);
    slots_lock_sh();
    if ((uint32_t)id < ntslots && sinfo) {
        // The slot already exists, so the table need not grow: the shared slots lock pins it and
        // the stripe guards this entry. A repeat of the same registration ends here without any
        // exclusive lock.
        TexSpinLock& st = slot_stripes[id & 63].m;
        st.lock_shared();
        if (same_reg(&tslots[id], t, v)) {
            st.unlock_shared();
            std::atomic_ref(vk_tex_reg_all).fetch_add(1, std::memory_order_relaxed);
            std::atomic_ref(vk_tex_reg_same).fetch_add(1, std::memory_order_relaxed);
            slots_unlock_sh();
            return;
        }
        // The stripe is released and retaken, not upgraded. Another thread may write the slot in
        // between, which is why count_and_write compares afresh.
        st.unlock_shared();
        st.lock();
        count_and_write(id, t, v);
        st.unlock();
        slots_unlock_sh();
        return;
    }
    slots_unlock_sh();
    // Growth moves the table, so everyone else has to be out. A thread that still holds the slots
    // lock shared from an outer call dies here. If another thread grew the table meanwhile,
    // grow_tex returns at once.
    slots_lock_excl();
    grow_tex(id);
    count_and_write(id, t, v);
    slots_unlock_excl();
}

// The next registration gets v + 1.
void tex_reg_serial_set(uint32_t v) { std::atomic_ref(reg_serial).store(v, std::memory_order_relaxed); }
uint32_t vk_texture_reg_serial(void) { return std::atomic_ref(reg_serial).load(std::memory_order_relaxed); }

// Needs both locks exclusive, as from vk_texture_lock. It resolves the slot if its record is
// missing or its address generation moved, brings the record up to date once per submit epoch, and
// returns null if no record can be found or made.
const VkTexImage* vk_texture_by_id_locked(int id, view_t* view, int* has_view)
{
    if (id < 0 || (uint32_t)id >= ntslots || !tslots[id].used) {
        report_unresolved(id, nullptr);
        return nullptr;
    }
    TexSlot* s = &tslots[id];
    late_registration(id, s);
    uint32_t g = slot_gen(id);
    if (!s->ce || s->cgen != g) {
        resolve(id, s);
        if (!s->ce) {
            report_unresolved(id, &s->t);
            return nullptr;
        }
    }
    Tex* e = s->ce;
    uint32_t ep = tex_submit_epoch();
    // Read ahead of the refresh, so tex_pf_first_use gets the upload count from before it. The
    // view is copied here too, as the slot may be gone after the unlocked stretch below.
    uint32_t up0 = e->n_up;
    view_t cview = s->cview;
    int chas = s->chas_view;
    if (s->cepoch != ep) {
        // Several slots can share a record. The first to arrive in an epoch refreshes it; the
        // others find checked up to date and just stamp themselves.
        if (!e->uploaded || e->checked != ep) {
            tex_lead_note(id, e);
            // For mirrored records not owned by the GPU, the slots lock is let go during the
            // refresh so registrations can go on. That requires a depth of exactly 1: at 2, an
            // outer caller counts on the lock still being held. The texture lock stays held
            // throughout.
            int unlocked = e->pub.mirrored && !e->pub.gpu_owned && slots_excl_depth == 1;
            uint32_t cgen = s->cgen;
            TexSlot before;
            before.v = s->v;
            before.has_view = s->has_view;
            if (unlocked)
                slots_lock.unlock();
            make_fresh_snap(e);
            e->checked = ep;
            if (unlocked) {
                slots_lock.lock();
                // A registration may have rewritten the slot or grown the table during the gap.
                // The answer then comes from the copies, and the slot's epoch and check word stay
                // untouched because they belong to the new registration.
                if ((uint32_t)id >= ntslots || !tslots[id].used || tslots[id].ce != e || tslots[id].cgen != cgen) {
                    // The table may have moved: answer from what was read before.
                    out_view(&before, view, has_view, &cview, chas);
                    e->seen = ep;
                    tex_guard_note(e);
                    if (e->pf)
                        tex_pf_first_use(e, up0);
                    return &e->pub;
                }
                // Growth may have moved the table even if the slot itself is unchanged, so the old
                // pointer cannot be used.
                s = &tslots[id];
            }
        }
        s->cepoch = ep;
        // Epoch 5 with generation 9 is stored as 0x500000009, the value vk_texture_checked
        // compares against.
        st64(&schk[id], ((uint64_t)ep << 32) | s->cgen);
    }
    out_view(s, view, has_view, &s->cview, s->chas_view);
    e->seen = ep;
    tex_guard_note(e);
    if (e->pf)
        tex_pf_first_use(e, up0);
    return &e->pub;
}

// The caller holds both locks shared. Returns 1 on a full hit; 0 does not mean there is no
// texture, but that the exclusive path has to decide. The late-registration check and the guard
// notes are made on that path alone, so either feature turns this one off.
int vk_texture_by_id_shared(int id, view_t* view, int* has_view, const VkTexImage** out)
{
    if (id < 0 || (uint32_t)id >= ntslots || vk_tex_reg_limit || vk_guard_on())
        return 0;
    uint32_t ep = tex_submit_epoch();
    TexSpinLock& st = slot_stripes[id & 63].m;
    st.lock_shared();
    const TexSlot* s = &tslots[id];
    Tex* e = s->ce;
    if (!s->used || !e || s->cepoch != ep || s->cgen != slot_gen(id)) {
        st.unlock_shared();
        return 0;
    }
    if (view || has_view)
        out_view(s, view, has_view, &s->cview, s->chas_view);
    // Threads under the shared locks may stamp the same record together, hence the atomic. Loading
    // first avoids a write on each further lookup in the epoch.
    if (std::atomic_ref(e->seen).load(std::memory_order_relaxed) != ep)
        std::atomic_ref(e->seen).store(ep, std::memory_order_relaxed);
    *out = &e->pub;
    st.unlock_shared();
    return 1;
}

const VkTexImage* vk_texture_by_id(int id, view_t* view, int* has_view)
{
    const VkTexImage* img = nullptr;
    // The shared locks are dropped before the exclusive ones are taken, as they cannot be
    // upgraded. The locked lookup starts from the id again, so changes in between do no harm.
    vk_texture_lock_shared();
    int hit = vk_texture_by_id_shared(id, view, has_view, &img);
    vk_texture_unlock_shared();
    if (hit)
        return img;
    vk_texture_lock();
    img = vk_texture_by_id_locked(id, view, has_view);
    vk_texture_unlock();
    return img;
}

// Changes when the slot gets a different registration or its address generation moves, so a caller
// can compare tokens to detect either. Serial 7 at generation 3 gives 0x700000003; 0 means not
// registered. Takes no lock.
uint64_t vk_texture_slot_token(int id)
{
    if (id < 0 || id >= kMaxTex || !sinfo)
        return 0;
    uint64_t i = ld64(&sinfo[id]);
    if (!i)
        return 0;
    return ((i >> 16) << 32) | tex_agen((uint32_t)(i & 0xfff));
}

// True if the slot was checked in the given epoch and its address generation has not moved since.
int vk_texture_checked(int id, uint32_t epoch)
{
    if (id < 0 || id >= kMaxTex || !sinfo)
        return 0;
    uint64_t c = ld64(&schk[id]);
    return c && c == (((uint64_t)epoch << 32) | slot_gen(id));
}

// Moves whenever a sampler slot gets different parameters, so holders of looked-up samplers can
// notice. Repeated registrations leave it alone.
std::atomic<uint32_t> vk_tex_samp_gen_v{1};

uint32_t vk_texture_slot_format(int id, uint64_t* addr)
{
    uint32_t f = 0;
    *addr = 0;
    slots_lock_sh();
    if (id >= 0 && (uint32_t)id < ntslots && tslots[id].used) {
        f = (uint32_t)tslots[id].t.d.format;
        *addr = (uint64_t)(uintptr_t)tslots[id].t.mem;
    }
    slots_unlock_sh();
    return f;
}

// Gives the descriptor's swizzle as registered: four zeros stay zeros and a view's swizzle is
// ignored. On 0 the output is left unwritten.
int vk_texture_slot_swz(int id, uint8_t swz[4])
{
    int r = 0;
    slots_lock_sh();
    if (id >= 0 && (uint32_t)id < ntslots && tslots[id].used) {
        const nvn_texdesc* d = &tslots[id].t.d;
        swz[0] = (uint8_t)d->swizzle_r, swz[1] = (uint8_t)d->swizzle_g, swz[2] = (uint8_t)d->swizzle_b,
        swz[3] = (uint8_t)d->swizzle_a;
        r = 1;
    }
    slots_unlock_sh();
    return r;
}

int vk_texture_slot_rect(int id)
{
    int r = 0;
    slots_lock_sh();
    if (id >= 0 && (uint32_t)id < ntslots && tslots[id].used) {
        const TexSlot* s = &tslots[id];
        // A target set by the view overrides the descriptor's.
        int target = s->has_view && s->v.set_target ? s->v.target : s->t.d.target;
        r = target == 7;
    }
    slots_unlock_sh();
    return r;
}

void vk_texture_new_submit(void)
{
    tex_lock_excl();
    // The new epoch makes the slots' cepoch stale, so the first lookup of a slot in each submit
    // misses the shared path and has its record checked.
    tex_epoch_advance();
    tex_pressure();
    tex_unlock_excl();
}

// ---- samplers ----
samp_par sampler_variant(const samp_par* p, int variant)
{
    samp_par k = *p;
    // Bit 0 asks for point sampling, bit 1 for unnormalized coordinates. For point, minf 5 becomes
    // 2, which keeps nearest mip selection, and minf 1 becomes 0, which has no mips. Neither
    // result is raised by the anisotropy floor in sampler_info.
    if (variant & 1) {
        k.magf = 0;
        k.minf = k.minf < 2 ? 0 : 2;
        k.aniso = 1.0f;
    }
    if (variant & 2) {
        // Replaces any min/max reduction with the mark that sends sampler_info down its
        // unnormalized branch.
        k.reduction = 0x80;
        if (variant & 1)
            k.magf = 0;
    }
    return k;
}

static VkSamplerAddressMode wrap_mode(uint8_t w, const SamplerFeatures* g_sampler_features)
{
    switch (w) {
    case 0: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 1: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 2:
    case 3:
        // Without the device feature, mirrored repeat stands in. It agrees up to the first
        // mirrored copy and differs beyond it, where the clamp would hold the edge.
        return g_sampler_features->mirror_clamp_edge ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                     : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 4:
    case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 7: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Fills d with a create info whose pNext chain points back into d itself, so d must stay in place
// until the sampler is created.
void sampler_info(const samp_par* s, const SamplerFeatures* g_sampler_features, const VkPhysicalDeviceLimits* lim,
                  float floor_a,
                  SamplerDesc* d)
{
    memset(d, 0, sizeof *d);
    VkSamplerCreateInfo& ci = d->ci;
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Vulkan restricts unnormalized samplers: equal min and mag filters, nearest mips, zero LOD
    // range, no anisotropy and no compare. The memset supplies the zeros, and the early return
    // keeps the rest from being added.
    if (s->reduction & 0x80) {
        ci.magFilter = ci.minFilter = s->magf == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        ci.unnormalizedCoordinates = VK_TRUE;
        return;
    }
    ci.magFilter = s->magf == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.minFilter = (s->minf == 1 || s->minf == 3 || s->minf == 5) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = (s->minf == 4 || s->minf == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = wrap_mode(s->ws, g_sampler_features);
    ci.addressModeV = wrap_mode(s->wt, g_sampler_features);
    ci.addressModeW = wrap_mode(s->wr, g_sampler_features);
    float mb = lim->maxSamplerLodBias;
    ci.mipLodBias = s->lod_bias < -mb ? -mb : s->lod_bias > mb ? mb : s->lod_bias;
    ci.minLod = s->lod_min;
    // Without mips, a range of 0.25 above lod_min still lets the minification filter be chosen,
    // while nearest mip selection rounds back to the base: with lod_min 0, LOD 0.25 picks level 0.
    float top = s->minf < 2 ? s->lod_min + 0.25f : fminf(s->lod_max, 1000.0f);
    // Vulkan requires maxLod to be at least minLod: lod_min 3 with lod_max 1 gives 3.
    ci.maxLod = fmaxf(s->lod_min, top);
    float a = s->aniso;
    // The floor raises samplers with linear minification and mips. A request of 1 with a floor of
    // 8 becomes 8, then is capped by the device limit.
    if ((s->minf == 3 || s->minf == 5) && a < floor_a)
        a = floor_a;
    if (a > 1.0f) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = fminf(a, lim->maxSamplerAnisotropy);
    }
    if (s->cmp_mode) {
        ci.compareEnable = VK_TRUE;
        // Values 1 to 7 map to VkCompareOp 0 to 6; anything else compares as always.
        ci.compareOp = s->cmp_func >= 1 && s->cmp_func <= 7 ? (VkCompareOp)(s->cmp_func - 1) : VK_COMPARE_OP_ALWAYS;
    }
    const void** tail = &ci.pNext;
    VkSamplerAddressMode b = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    if (ci.addressModeU == b || ci.addressModeV == b || ci.addressModeW == b) {
        const float* c = s->border;
        if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        } else if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 1) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (c[0] == 1 && c[1] == 1 && c[2] == 1 && c[3] == 1) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        } else if (g_sampler_features->border_no_format) {
            // A custom colour with an undefined format needs the without-format feature. Lacking
            // that, the border falls back to transparent black.
            ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
            d->border.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            memcpy(d->border.customBorderColor.float32, c, 16);
            d->border.format = VK_FORMAT_UNDEFINED;
            *tail = &d->border;
            tail = &d->border.pNext;
        } else {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        }
    }
    // Vulkan does not allow min or max reduction together with compare, so compare wins. tail
    // attaches this after the border struct if there is one.
    if (!s->cmp_mode && s->reduction && g_sampler_features->minmax) {
        d->reduction.sType = VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO;
        d->reduction.reductionMode = s->reduction == 1 ? VK_SAMPLER_REDUCTION_MODE_MIN : VK_SAMPLER_REDUCTION_MODE_MAX;
        *tail = &d->reduction;
    }
}

static void probe_features(VkCtx* c)
{
    // Queried once per device; tex_slots_shutdown clears init so the next context is probed again.
    if (g_sampler_features.init)
        return;
    VkPhysicalDeviceCustomBorderColorFeaturesEXT cb{};
    cb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    if (c->has_custom_border_color)
        v12.pNext = &cb;
    VkPhysicalDeviceFeatures2 f2{};
    f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    f2.pNext = &v12;
    vkGetPhysicalDeviceFeatures2(c->phys, &f2);
    g_sampler_features.mirror_clamp_edge = v12.samplerMirrorClampToEdge;
    g_sampler_features.minmax = v12.samplerFilterMinmax;
    g_sampler_features.border_no_format = c->has_custom_border_color && cb.customBorderColors && cb.customBorderColorWithoutFormat;
    g_sampler_features.init = 1;
}

static float aniso_setting(void) { return vk_tex_knobs().aniso; }

// The cached sampler of key k (slots lock exclusive).
static VkSampler sampler_for(const samp_par* k)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return VK_NULL_HANDLE;
    if (void* v = nvn_hm_get(&samplers, k))
        return (VkSampler)v;
    probe_features(c);
    SamplerDesc d;
    // The anisotropy floor goes into the sampler but not into the key, so a changed setting
    // affects only samplers created afterwards.
    sampler_info(k, &g_sampler_features, &c->props.limits, aniso_setting(), &d);
    VkSampler s = VK_NULL_HANDLE;
    VkResult r = vkCreateSampler(c->device, &d.ci, nullptr, &s);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkCreateSampler failed (%d)", (int)r);
    nvn_hm_put(&samplers, k, (void*)s);
    return s;
}

void vk_sampler_register(int id, const samp_par* s)
{
    if (id < 0 || id > 4095)
        rt_fatal("vk: sampler slot %d out of range", id);
    slots_lock_sh();
    int same = (uint32_t)id < nsslots && sslots[id].used && !memcmp(&sslots[id].p, s, sizeof *s);
    slots_unlock_sh();
    if (same)
        return;
    slots_lock_excl();
    if ((uint32_t)id >= nsslots) {
        uint32_t n = nsslots ? nsslots : 256;
        while (n <= (uint32_t)id)
            n *= 2;
        SampSlot* t = (SampSlot*)realloc((void*)sslots, sizeof(SampSlot) * n);
        if (!t)
            rt_fatal("vk: out of memory for sampler slots");
        memset((void*)(t + nsslots), 0, sizeof(SampSlot) * (n - nsslots));
        sslots = t;
        nsslots = n;
    }
    SampSlot* p = &sslots[id];
    // Compared again because another thread may have registered the same parameters between the
    // two locks; the generation then need not move.
    if (!(p->used && !memcmp(&p->p, s, sizeof *s))) {
        p->p = *s;
        // Forgets the handles without destroying them: the map owns them and other slots may share
        // them. The new ones are made on first use.
        p->s = p->sp = p->sr[0] = p->sr[1] = VK_NULL_HANDLE;
        p->used = 1;
        vk_tex_samp_gen_v.fetch_add(1);
    }
    slots_unlock_excl();
}

// The slot's cached handle of a variant.
static VkSampler* variant_slot(SampSlot* p, int variant)
{
    switch (variant) {
    case 0: return &p->s;
    case 1: return &p->sp;
    default: return &p->sr[variant & 1];
    }
}

static VkSampler by_id_locked(int id, int variant)
{
    if (!vk_ctx() || id < 0 || (uint32_t)id >= nsslots || !sslots[id].used)
        return VK_NULL_HANDLE;
    VkSampler* h = variant_slot(&sslots[id], variant);
    if (!*h) {
        samp_par k = sampler_variant(&sslots[id].p, variant);
        *h = sampler_for(&k);
    }
    return *h;
}

// Returns 1 with a null handle for an id that is not registered, as that is already the final
// answer. 0 means the variant's sampler has yet to be created, which takes the exclusive lock.
static int by_id_shared(int id, int variant, VkSampler* out)
{
    *out = VK_NULL_HANDLE;
    if (id < 0 || (uint32_t)id >= nsslots || !sslots[id].used)
        return 1;
    VkSampler h = *variant_slot(&sslots[id], variant);
    if (!h)
        return 0;
    *out = h;
    return 1;
}

VkSampler vk_sampler_by_id_locked(int id) { return by_id_locked(id, 0); }
VkSampler vk_sampler_point_by_id_locked(int id) { return by_id_locked(id, 1); }
VkSampler vk_sampler_rect_by_id_locked(int id, int point) { return by_id_locked(id, point ? 3 : 2); }
int vk_sampler_by_id_shared(int id, VkSampler* out) { return by_id_shared(id, 0, out); }
int vk_sampler_point_by_id_shared(int id, VkSampler* out) { return by_id_shared(id, 1, out); }
int vk_sampler_rect_by_id_shared(int id, int point, VkSampler* out) { return by_id_shared(id, point ? 3 : 2, out); }

VkSampler vk_sampler_by_id(int id)
{
    VkSampler s;
    slots_lock_sh();
    int hit = by_id_shared(id, 0, &s);
    slots_unlock_sh();
    if (hit)
        return s;
    slots_lock_excl();
    s = by_id_locked(id, 0);
    slots_unlock_excl();
    return s;
}

VkSampler vk_sampler_for(const samp_par* s)
{
    if (!s || !vk_ctx())
        return VK_NULL_HANDLE;
    // Exclusive from the start, since a miss inserts into the map.
    slots_lock_excl();
    VkSampler r = sampler_for(s);
    slots_unlock_excl();
    return r;
}

int vk_sampler_params(int id, samp_par* out)
{
    int r = 0;
    slots_lock_sh();
    if (id >= 0 && (uint32_t)id < nsslots && sslots[id].used) {
        *out = sslots[id].p;
        r = 1;
    }
    slots_unlock_sh();
    return r;
}

void vk_texture_compute_written(int id)
{
    if (id < 0 || id > 0xFFFFF)
        return;
    vk_texture_lock();
    // The cast from the public image back to its record holds only while pub is the first member
    // of Tex. Going through the lookup resolves and refreshes the record before it is marked as
    // GPU-written.
    Tex* e = (Tex*)vk_texture_by_id_locked(id, nullptr, nullptr);
    if (e)
        gpu_written_locked(e);
    vk_texture_unlock();
}

void tex_slots_shutdown(void)
{
    slots_lock_excl();
    VkCtx* c = vk_ctx();
    // Walking the map reaches each sampler once, however many slots hold its handle. destroy_note
    // hears of each handle before it is destroyed.
    for (uint32_t i = 0; i < samplers.cap; i++) {
        if (!samplers.vals[i])
            continue;
        VkSampler s = (VkSampler)samplers.vals[i];
        vk_tex_hooks().exec.destroy_note((uint64_t)s);
        if (c)
            vkDestroySampler(c->device, s, nullptr);
    }
    free(samplers.keys);
    free(samplers.vals);
    nvn_hm_init(&samplers, 44, "sampler");
    free((void*)tslots);
    tslots = nullptr;
    ntslots = 0;
    free((void*)sslots);
    sslots = nullptr;
    nsslots = 0;
    // Zeroed but kept allocated, because vk_texture_slot_token and vk_texture_checked read these
    // arrays without a lock. Zero makes the ids read as unregistered and unchecked.
    if (sinfo)
        memset(sinfo, 0, (size_t)kMaxTex * 8);
    if (schk)
        memset(schk, 0, (size_t)kMaxTex * 8);
    g_sampler_features.init = 0;
    {
        std::lock_guard<std::mutex> g(note_mu);
        n_unresolved = 0;
    }
    slots_unlock_excl();
}
