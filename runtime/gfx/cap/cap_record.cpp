// The recording back end: a copy of the Vulkan table in which 13 slots (and
// submit_held) keep the state a capture needs at its start, write their record
// while a capture runs and forward the call unchanged.
//
// Locks: the capture lock (g.lock) is held across the forwarded submit and
// present, so that the file's order is the order the back end sees. Held
// submissions never take it: their fill comes from whichever thread forces
// held work out, which may be the back end's own replay thread while a
// presenter holds the capture lock and waits for that replay. submit_held and
// held_fill take only g.hlock (short, never across a call): the reservation
// keeps its place in queue order, the fill copies its recordings, and the next
// submit or present writes the filled reservations ahead of itself in order,
// holding everything behind one that is not filled yet. Order: g.lock, then
// g.hlock.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/memory/mem.h"
#include "gfx/cap/cap.h"
#include "gfx/cap/cap_internal.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/tex/nvn_tex.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/tex/vk_tex.h"
#include "platform/platform.h"

// The texture-pointer fields a submit record lists, at their offsets from the
// op header.
static_assert(8 + offsetof(p_set_rt, color) == 16 && 8 + offsetof(p_set_rt, depth) == 216);
static_assert(8 + offsetof(p_copy_b2t, tex) == 16);
static_assert(8 + offsetof(p_copy_t2t, src) == 8 && 8 + offsetof(p_copy_t2t, dst) == 16 &&
              8 + offsetof(p_copy_t2t, depth) == 112 && 8 + offsetof(p_copy_t2t, motion) == 120);
static_assert(8 + offsetof(p_clear_tex, tex) == 8);
static_assert(sizeof(nvn_mapping_t) == 40 && sizeof(samp_par) == 44 && sizeof(tex_t) == 128 && sizeof(view_t) == 16);

namespace {

constexpr uint64_t kNoStart = ~0ull;
constexpr int kMaxId = 0xFFFFF;

struct MapV {
    pool_t* pool;
    int n;
    nvn_mapping_t* req;
};
struct TexSlot {
    int used, has_view;
    tex_t t;
    view_t v;
};
struct SampSlot {
    int used;
    samp_par p;
};

// A submission waiting for its turn in the file: a held reservation (filled
// later) or a submission queued behind one. rec is the whole "submit" payload.
struct Pending {
    Pending* next;
    void* inner;  // the Vulkan back end's slot (reservations)
    int filled;
    uint8_t* rec;
    uint64_t n;
};

template <class T>
void grow(T** a, int* cap, int need)
{
    if (need <= *cap)
        return;
    int c = *cap ? *cap : 256;
    while (c < need)
        c *= 2;
    T* p = (T*)realloc(*a, (size_t)c * sizeof(T));
    if (!p)
        rt_fatal("cap: out of memory for the back end state");
    memset(p + *cap, 0, (size_t)(c - *cap) * sizeof(T));
    *a = p;
    *cap = c;
}

struct State {
    PlatMutex lock;
    PlatMutex hlock;
    const GfxBackend* in;
    GfxBackend wrapped;
    CapOut* out;
    char want_dir[400];
    int want_frames;
    int late_fill_logged;
    uint64_t want_at;
    char req_dir[400];
    int req_frames;
    uint64_t presents, frames_left;
    int keep_running;
    pool_t** pools;
    int npools, cap_pools;
    MapV* mapv;
    int nmapv, cap_mapv;
    TexSlot* tex;
    int cap_tex;
    SampSlot* samp;
    int cap_samp;
    uint32_t* fix_off;
    const tex_t** fix_tex;
    int cap_fix;
    Pending *head, *tail;  // under hlock
    int big_id_logged, shot_fmt_logged;
    char path[420];
} g;

// Read without the lock (cap_busy is asked inside the forwarded present).
std::atomic<int> g_wrapped{0}, g_running{0}, g_pending{0}, g_planned{0};
// Time spent in the memory deltas of submissions and presents (ns).
std::atomic<uint64_t> g_delta_ns{0};

// The memory changes since the previous delta, timed (capture lock held).
void delta(void)
{
    uint64_t t0 = plat_now_ns();
    cap_mem_delta(g.out);
    g_delta_ns.fetch_add(plat_now_ns() - t0, std::memory_order_relaxed);
}

// ---- submit records ---------------------------------------------------------------------

// Where a record's bytes go: the file, or a buffer that is written later.
struct Sink {
    CapOut* o;
    uint8_t* buf;
    uint64_t at;
    void put(const void* p, uint64_t n)
    {
        if (o) {
            cap_out_raw(o, p, n);
        } else {
            memcpy(buf + at, p, n);
            at += n;
        }
    }
};

// The length of the recording at handle (BEGIN through END) and its non-null
// texture-pointer fields, appended to *off / *tex (grown as needed).
uint64_t walk_recording(uint64_t handle, uint32_t** off, const tex_t*** tex, int* n, int* cap)
{
    const uint8_t* b = (const uint8_t*)(uintptr_t)handle;
    uint64_t at = 0;
    for (;;) {
        op_hdr h;
        memcpy(&h, b + at, sizeof h);
        if (h.size < 8 || h.size % 8)
            rt_fatal("cap: recording %#llx has an op of %u bytes at %#llx", (unsigned long long)handle, h.size,
                     (unsigned long long)at);
        static const uint8_t set_rt[] = {16, 24, 32, 40, 48, 56, 64, 72, 216}, copy[] = {16}, t2t[] = {8, 16, 112, 120},
                             clear[] = {8};
        const uint8_t* f = nullptr;
        int nf = 0;
        switch (h.op) {
        case OP_SET_RT: f = set_rt, nf = 9; break;
        case OP_COPY_B2T:
        case OP_COPY_T2B: f = copy, nf = 1; break;
        case OP_COPY_T2T: f = t2t, nf = 4; break;
        case OP_CLEAR_TEX: f = clear, nf = 1; break;
        default: break;
        }
        for (int i = 0; i < nf; i++) {
            if (f[i] + 8u > h.size)
                continue;
            const tex_t* t;
            memcpy(&t, b + at + f[i], sizeof t);
            if (!t)
                continue;
            if (*n == *cap) {
                int c = *cap ? 2 * *cap : 256;
                uint32_t* no = (uint32_t*)realloc(*off, (size_t)c * sizeof **off);
                const tex_t** nt = no ? (const tex_t**)realloc((void*)*tex, (size_t)c * sizeof **tex) : nullptr;
                if (!no || !nt)
                    rt_fatal("cap: out of memory for the back end state");
                *off = no;
                *tex = nt;
                *cap = c;
            }
            (*off)[*n] = (uint32_t)(at + f[i]);
            (*tex)[(*n)++] = t;
        }
        at += h.size;
        if (h.op == OP_END)
            return at;
    }
}

struct Walked {
    uint64_t size;  // the payload
    int nfix;
};

// Writes the "submit" payload of handles into s (the walk done first by walk_all).
void put_submit(Sink* s, const uint64_t* handles, int n, const uint64_t* lens, const uint32_t* off,
                const tex_t* const* tex, const int* nfix)
{
    uint64_t nn = (uint64_t)n;
    s->put(&nn, 8);
    int fi = 0;
    for (int i = 0; i < n; i++) {
        uint64_t head[2] = {lens[i], (uint64_t)nfix[i]};
        s->put(head, sizeof head);
        s->put((const void*)(uintptr_t)handles[i], lens[i]);
        s->put(off + fi, 4ull * nfix[i]);
        for (int k = 0; k < nfix[i]; k++)
            s->put(tex[fi + k], sizeof(tex_t));
        fi += nfix[i];
    }
}

// One submission's walk: per handle its length and field count, the fields in
// the scratch arrays given.
struct Walk {
    uint64_t* lens = nullptr;
    int* nfix = nullptr;
    uint32_t* off = nullptr;
    const tex_t** tex = nullptr;
    int nf = 0, capf = 0;
    uint64_t size = 8;
    void run(const uint64_t* handles, int n)
    {
        lens = (uint64_t*)malloc(sizeof *lens * (n ? n : 1));
        nfix = (int*)malloc(sizeof *nfix * (n ? n : 1));
        if (!lens || !nfix)
            rt_fatal("cap: out of memory for the back end state");
        for (int i = 0; i < n; i++) {
            int before = nf;
            lens[i] = walk_recording(handles[i], &off, &tex, &nf, &capf);
            nfix[i] = nf - before;
            size += 16 + lens[i] + 132ull * nfix[i];
        }
    }
    ~Walk()
    {
        free(lens);
        free(nfix);
        free(off);
        free((void*)tex);
    }
};

void write_submit(const uint64_t* handles, int n)
{
    Walk w;
    w.run(handles, n);
    delta();
    cap_out_frame(g.out, CAP_SUBMIT, w.size);
    Sink s{g.out, nullptr, 0};
    put_submit(&s, handles, n, w.lens, w.off, w.tex, w.nfix);
}

// The payload as a buffer (for a record that waits for its turn).
uint8_t* copy_submit(const uint64_t* handles, int n, uint64_t* size)
{
    Walk w;
    w.run(handles, n);
    uint8_t* buf = (uint8_t*)malloc(w.size);
    if (!buf)
        rt_fatal("cap: out of memory for the back end state");
    Sink s{nullptr, buf, 0};
    put_submit(&s, handles, n, w.lens, w.off, w.tex, w.nfix);
    *size = w.size;
    return buf;
}

void pend_append(Pending* p)
{
    plat_mutex_lock(&g.hlock);
    if (g.tail)
        g.tail->next = p;
    else
        g.head = p;
    g.tail = p;
    plat_mutex_unlock(&g.hlock);
}

// Writes the filled submissions at the head of the queue (capture lock held);
// 1 when none is left waiting.
int pend_flush(void)
{
    for (;;) {
        plat_mutex_lock(&g.hlock);
        Pending* p = g.head;
        if (!p || !p->filled) {
            plat_mutex_unlock(&g.hlock);
            return p == nullptr;
        }
        g.head = p->next;
        if (!g.head)
            g.tail = nullptr;
        plat_mutex_unlock(&g.hlock);
        if (g.out && p->rec) {
            delta();
            cap_out(g.out, CAP_SUBMIT, p->rec, p->n, nullptr, 0);
        }
        free(p->rec);
        free(p);
    }
}

// ---- state records ----------------------------------------------------------------------

void rec(uint32_t type, const void* a, uint64_t na, const void* b = nullptr, uint64_t nb = 0)
{
    if (g.out)
        cap_out(g.out, type, a, na, b, nb);
}

void rec_mapv(const MapV& m)
{
    uint64_t head[2] = {(uint64_t)(uintptr_t)m.pool, (uint64_t)(int64_t)m.n};
    rec(CAP_MAPV, head, sizeof head, m.req, 40ull * m.n);
}

void rec_texreg(int id, const TexSlot& s)
{
    CapTexReg r{};
    r.id = id;
    r.has_view = s.has_view;
    memcpy(r.t, &s.t, sizeof r.t);
    if (s.has_view)
        memcpy(r.v, &s.v, sizeof r.v);
    rec(CAP_TEXREG, &r, sizeof r);
}

void rec_sampreg(int id, const SampSlot& s)
{
    uint32_t i = (uint32_t)id;
    rec(CAP_SAMPREG, &i, 4, &s.p, sizeof s.p);
}

int id_kept(int id)
{
    if (id >= 0 && id <= kMaxId)
        return 1;
    if (!g.big_id_logged) {
        g.big_id_logged = 1;
        rt_log("cap: texture or sampler id %d is above 0xFFFFF: forwarded, never recorded (logged once)", id);
    }
    return 0;
}

// ---- GPU-written textures ---------------------------------------------------------------

struct GpuTexStats {
    int n;
    uint64_t bytes;
};

int tex_order(const void* a, const void* b)
{
    const tex_t* x = *(const tex_t* const*)a;
    const tex_t* y = *(const tex_t* const*)b;
    if (x->mem != y->mem)
        return x->mem < y->mem ? -1 : 1;
    return memcmp(&x->d, &y->d, sizeof x->d);
}

void gpu_texture(const tex_t* t, GpuTexStats* st)
{
    int bw = 1, bh = 1;
    int bpb = nvn_fmt_bpb(t->d.format, &bw, &bh);
    if (bpb <= 0)
        return;
    int cs = vk_texture_capture_state(t, 64);
    bool gpu_window = ((uint64_t)(uintptr_t)t->mem >> 36) == 8;
    if (!(cs & 2) || (cs & 4) || !((cs & 1) || gpu_window))
        return;
    st->n++;
    uint64_t bytes = 0;
    VkTexDecoded dec;
    if (vk_texture_decoded(t, &dec)) {
        for (uint32_t lv = 0; lv < dec.levels && lv < 16; lv++) {
            uint64_t per = dec.bytes[lv];
            if (!per)
                continue;
            uint32_t group = (uint32_t)(0x1000000 / per);
            if (group < 1)
                group = 1;
            for (uint32_t l0 = 0; l0 < dec.layers; l0 += group) {
                uint32_t nl = dec.layers - l0 < group ? dec.layers - l0 : group;
                uint64_t nb = per * nl;
                uint8_t* buf = (uint8_t*)malloc(nb);
                if (!buf)
                    rt_fatal("cap: out of memory for texels");
                if (vk_texture_decoded_copy(t, dec.format, lv, l0, nl, buf, nb, 0)) {
                    CapWimg w{};
                    memcpy(w.t, t, sizeof w.t);
                    w.format = (uint32_t)dec.format;
                    w.level = lv;
                    w.layer = l0;
                    w.nlayers = nl;
                    w.bytes = nb;
                    rec(CAP_WIMG, &w, sizeof w, buf, nb);
                    bytes += nb;
                }
                free(buf);
            }
        }
        st->bytes += bytes;
        return;
    }
    uint32_t levels = t->d.levels ? t->d.levels : 1;
    for (uint32_t j = 0; j < levels; j++) {
        uint32_t w = t->d.width >> j, h = t->d.height >> j;
        w = w ? w : 1;
        h = h ? h : 1;
        uint32_t depth = t->d.target == 2 ? (t->d.depth >> j ? t->d.depth >> j : 1) : (t->d.depth ? t->d.depth : 1);
        uint64_t row = (uint64_t)((w + bw - 1) / bw) * bpb;
        uint64_t brows = (h + bh - 1) / bh;
        uint64_t rows_per, slices_per;
        if (brows * row > 0xFFFFFF) {
            slices_per = 1;
            rows_per = 0x1000000 / row;
            rows_per = rows_per ? rows_per : 1;
        } else {
            rows_per = brows;
            slices_per = 0x1000000 / (brows * row != 0 ? brows * row : 1);
            slices_per = slices_per ? slices_per : 1;
        }
        for (uint64_t z = 0; z < depth; z += slices_per) {
            for (uint64_t by = 0; by < brows; by += rows_per) {
                uint64_t nrows = brows - by < rows_per ? brows - by : rows_per;
                uint64_t nsl = depth - z < slices_per ? depth - z : slices_per;
                // y and height in texels: block rows times the block height,
                // the last piece clamped to the level.
                uint64_t ty = by * bh, th = nrows * bh;
                if (ty + th > h)
                    th = h - ty;
                NVNcopyRegion r{};
                r.yoffset = (int32_t)ty;
                r.zoffset = (int32_t)z;
                r.width = (int32_t)w;
                r.height = (int32_t)th;
                r.depth = (int32_t)nsl;
                view_t v{};
                v.set_levels = 1;
                v.base_level = (uint8_t)j;
                v.nlevels = 1;
                uint64_t img = row * nrows;
                uint64_t span = (nsl - 1) * img + (nrows - 1) * row + row;
                if (!span)
                    continue;
                uint8_t* buf = (uint8_t*)malloc(span);
                if (!buf)
                    rt_fatal("cap: out of memory for texels");
                g.in->read_texels(t, &v, &r, buf, row, img);
                CapWtex wt{};
                memcpy(wt.t, t, sizeof wt.t);
                wt.has_view = 1;
                memcpy(wt.v, &v, sizeof wt.v);
                memcpy(wt.r, &r, sizeof wt.r);
                wt.row = row;
                wt.img = img;
                wt.bytes = span;
                rec(CAP_WTEX, &wt, sizeof wt, buf, span);
                free(buf);
                bytes += span;
            }
        }
    }
    if (bytes > 0x3FFFFFF)
        rt_log("cap: GPU-written texture %p %ux%ux%u fmt %#x levels %u target %d: %.0f MiB", (void*)t->mem,
               t->d.width, t->d.height, t->d.depth, (unsigned)t->d.format, levels, t->d.target,
               (double)bytes / 1048576.0);
    st->bytes += bytes;
}

GpuTexStats gpu_textures(void)
{
    GpuTexStats st{};
    const tex_t** list = (const tex_t**)malloc(sizeof *list * (g.cap_tex ? g.cap_tex : 1));
    if (!list)
        rt_fatal("cap: out of memory");
    int n = 0;
    for (int i = 0; i < g.cap_tex; i++)
        if (g.tex[i].used && g.tex[i].t.mem)
            list[n++] = &g.tex[i].t;
    qsort(list, (size_t)n, sizeof *list, tex_order);
    for (int i = 0; i < n; i++) {
        if (i && tex_order(&list[i], &list[i - 1]) == 0)
            continue;
        gpu_texture(list[i], &st);
    }
    free(list);
    return st;
}

void emit_gpumem(uint64_t addr, const void* data, uint64_t n, void*)
{
    uint64_t head[2] = {addr, n};
    rec(CAP_GPUMEM, head, sizeof head, data, n);
}

void emit_sparse(const void* key, uint32_t klen, const void* data, uint64_t n, void*)
{
    uint64_t head[2] = {klen, n};
    cap_out_frame(g.out, CAP_SPARSE, 16 + klen + n);
    cap_out_raw(g.out, head, sizeof head);
    cap_out_raw(g.out, key, klen);
    cap_out_raw(g.out, data, n);
}

// ---- start and end ----------------------------------------------------------------------

constexpr int kShotFormats[] = {37, 56, 61, 154, 156};

void ref_path(char* out, size_t cap, uint64_t frame)
{
    snprintf(out, cap, "%s/ref/f-f%llu.png", g.want_dir, (unsigned long long)frame);
}

// Starts a capture of the next want_frames presents (capture lock held).
void start(void)
{
    g.want_at = kNoStart;
    g_planned.store(0);
    uint64_t first = g.presents + 1;
    snprintf(g.path, sizeof g.path, "%s/capture.zst", g.want_dir);
    char ref[480];
    snprintf(ref, sizeof ref, "%s/ref", g.want_dir);
    plat_file_mkdir_p(ref);
    // What stands at the capture's paths must be a capture or pictures: a
    // capture into the wrong folder never replaces someone's file.
    if (!cap_out_may_replace(g.path)) {
        rt_log("cap: %s exists and is not a capture: not replaced", g.path);
        return;
    }
    // Only what the folder holds can be in the way: its entries are looked
    // at, not every frame's name (the count comes from the FIFO or the
    // settings and may be large).
    if (DIR* d = opendir(ref)) {
        const char* bad = nullptr;
        char p[480];
        while (dirent* e = readdir(d)) {
            unsigned long long f = 0;
            int used = 0;
            if (sscanf(e->d_name, "f-f%llu.png%n", &f, &used) != 1 || e->d_name[used] != 0)
                continue;
            if (f < first || f - first >= (uint64_t)g.want_frames)
                continue;
            ref_path(p, sizeof p, f);
            if (!rt_png_may_replace(p)) {
                bad = p;
                break;
            }
        }
        closedir(d);
        if (bad) {
            rt_log("cap: %s exists and is not a PNG: not replaced", bad);
            return;
        }
    }
    uint64_t t0 = plat_now_ns();
    g.in->finish();
    cap_mem_forget();  // every capture holds all of guest memory
    g.out = cap_out_open(g.path);
    g_running.store(1);
    CapMeta m{};
    memcpy(m.magic, "QELBCAP1", 8);
    m.version = 1;
    m.depth_minus_w = nvn_depth_minus_w() ? 1 : 0;
    m.first_frame = first;
    m.frames = (uint64_t)g.want_frames;
    const RtGuestLayout* l = mem_layout();
    m.heap_base = l->heap.base;
    m.alias_base = l->alias.base;
    m.stack_base = l->stack.base;
    cap_out(g.out, CAP_META, &m, sizeof m, nullptr, 0);
    if (!cap_mem_snapshot(g.out))
        rt_fatal("cap: this platform cannot list populated guest pages");
    uint64_t snap = cap_out_bytes(g.out);
    for (int i = 0; i < g.npools; i++) {
        uint64_t a = (uint64_t)(uintptr_t)g.pools[i];
        rec(CAP_POOL_INIT, &a, 8);
    }
    for (int i = 0; i < g.nmapv; i++)
        rec_mapv(g.mapv[i]);
    for (int i = 0; i < g.cap_tex; i++)
        if (g.tex[i].used)
            rec_texreg(i, g.tex[i]);
    for (int i = 0; i < g.cap_samp; i++)
        if (g.samp[i].used)
            rec_sampreg(i, g.samp[i]);
    GpuTexStats gt = gpu_textures();
    uint64_t b0 = cap_out_bytes(g.out);
    vk_mem_phys_dump(emit_gpumem, nullptr);
    uint64_t b1 = cap_out_bytes(g.out);
    vk_sparse_dump(emit_sparse, nullptr);
    uint64_t b2 = cap_out_bytes(g.out);
    g.frames_left = (uint64_t)g.want_frames;
    const double mib = 1048576.0;
    rt_log("cap: capture of %llu frames from present %llu into %s: snapshot %.0f MiB, %d pools, %d MapVirtual calls, "
           "%d GPU-written textures %.0f MiB, physical pool chunks %.0f MiB, sparse tiles %.0f MiB, %.1f s",
           (unsigned long long)g.want_frames, (unsigned long long)first, g.path, (double)snap / mib, g.npools,
           g.nmapv, gt.n, (double)gt.bytes / mib, (double)(b1 - b0) / mib, (double)(b2 - b1) / mib,
           (double)(plat_now_ns() - t0) / 1e9);
}

// ---- the wrappers -----------------------------------------------------------------------

int w_pool_init(pool_t* p)
{
    int ok = g.in->pool_init(p);
    if (!ok)
        return ok;
    plat_mutex_lock(&g.lock);
    grow(&g.pools, &g.cap_pools, g.npools + 1);
    g.pools[g.npools++] = p;
    uint64_t a = (uint64_t)(uintptr_t)p;
    uint64_t head[2] = {a, sizeof(pool_t)};
    rec(CAP_MEM, head, sizeof head, p, sizeof(pool_t));
    rec(CAP_POOL_INIT, &a, 8);
    plat_mutex_unlock(&g.lock);
    return ok;
}

void w_pool_fini(pool_t* p)
{
    plat_mutex_lock(&g.lock);
    for (int i = 0; i < g.npools; i++)
        if (g.pools[i] == p) {
            memmove(g.pools + i, g.pools + i + 1, sizeof *g.pools * (size_t)(g.npools - i - 1));
            g.npools--;
            break;
        }
    int k = 0;
    for (int i = 0; i < g.nmapv; i++) {
        if (g.mapv[i].pool == p) {
            free(g.mapv[i].req);
            continue;
        }
        for (int r = 0; r < g.mapv[i].n; r++)
            if (g.mapv[i].req[r].physical_pool == (void*)p)
                g.mapv[i].req[r].physical_pool = nullptr;
        g.mapv[k++] = g.mapv[i];
    }
    g.nmapv = k;
    uint64_t a = (uint64_t)(uintptr_t)p;
    rec(CAP_POOL_FINI, &a, 8);
    plat_mutex_unlock(&g.lock);
    g.in->pool_fini(p);
}

int w_pool_map_virtual(pool_t* v, int n, const nvn_mapping_t* req)
{
    plat_mutex_lock(&g.lock);
    grow(&g.mapv, &g.cap_mapv, g.nmapv + 1);
    MapV& m = g.mapv[g.nmapv];
    m.pool = v;
    m.n = n > 0 ? n : 0;
    m.req = (nvn_mapping_t*)malloc(sizeof *m.req * (size_t)(m.n ? m.n : 1));
    if (!m.req)
        rt_fatal("cap: out of memory for MapVirtual requests");
    if (m.n)
        memcpy(m.req, req, sizeof *m.req * (size_t)m.n);
    g.nmapv++;
    rec_mapv(m);
    plat_mutex_unlock(&g.lock);
    return g.in->pool_map_virtual(v, n, req);
}

void w_texture_register(int id, const tex_t* t, const view_t* v)
{
    plat_mutex_lock(&g.lock);
    if (id_kept(id)) {
        grow(&g.tex, &g.cap_tex, id + 1);
        TexSlot& s = g.tex[id];
        s.used = 1;
        s.has_view = v != nullptr;
        s.t = *t;
        s.v = v ? *v : view_t{};
        rec_texreg(id, s);
    }
    plat_mutex_unlock(&g.lock);
    g.in->texture_register(id, t, v);
}

void w_sampler_register(int id, const samp_par* p)
{
    plat_mutex_lock(&g.lock);
    if (id_kept(id)) {
        grow(&g.samp, &g.cap_samp, id + 1);
        g.samp[id].used = 1;
        g.samp[id].p = *p;
        rec_sampreg(id, g.samp[id]);
    }
    plat_mutex_unlock(&g.lock);
    g.in->sampler_register(id, p);
}

void w_texture_release(const tex_t* t)
{
    plat_mutex_lock(&g.lock);
    if (t)
        rec(CAP_TEXREL, t, sizeof *t);
    plat_mutex_unlock(&g.lock);
    g.in->texture_release(t);
}

void w_program_release(const prog_t* p)
{
    plat_mutex_lock(&g.lock);
    uint64_t a = (uint64_t)(uintptr_t)p;
    rec(CAP_PROGREL, &a, 8);
    plat_mutex_unlock(&g.lock);
    g.in->program_release(p);
}

uint64_t w_submit(const uint64_t* handles, int n)
{
    plat_mutex_lock(&g.lock);
    int clear = pend_flush();
    if (g.out) {
        if (clear) {
            write_submit(handles, n);
        } else {
            Pending* p = (Pending*)calloc(1, sizeof *p);
            if (!p)
                rt_fatal("cap: out of memory for the back end state");
            p->rec = copy_submit(handles, n, &p->n);
            p->filled = 1;
            pend_append(p);
        }
    }
    uint64_t f = g.in->submit(handles, n);
    plat_mutex_unlock(&g.lock);
    return f;
}

uint64_t w_submit_held(void** slot)
{
    Pending* p = (Pending*)calloc(1, sizeof *p);
    if (!p)
        rt_fatal("cap: out of memory for the back end state");
    // The NVN layer's submit lock orders this call with every submit: the
    // reservation takes its place before the Vulkan back end hands out its
    // fence, so the file and the queue agree.
    pend_append(p);
    *slot = p;
    return g.in->submit_held(&p->inner);
}

void w_held_fill(void* slot, const uint64_t* handles, int n)
{
    Pending* p = (Pending*)slot;
    uint8_t* r = nullptr;
    uint64_t size = 0;
    if (g_running.load(std::memory_order_acquire))
        r = copy_submit(handles, n, &size);
    void* inner = p->inner;
    plat_mutex_lock(&g.hlock);
    p->rec = r;
    p->n = size;
    p->filled = 1;
    plat_mutex_unlock(&g.hlock);
    g.in->held_fill(inner, handles, n);
}

int shot_format(int f)
{
    for (int k : kShotFormats)
        if (k == f)
            return 1;
    return 0;
}

void w_present(const tex_t* t, const int* crop, uint64_t at)
{
    // Held work first, before the capture lock: its fills must find the
    // reservations ahead of this present.
    gfx_held_force();
    plat_mutex_lock(&g.lock);
    // A submission held after the force above (its reservation made before
    // this present reached the back end, its fill not yet attached) comes
    // before the present in queue order too: give it a moment to be filled
    // and written (its submitting thread needs only the queue-order lock).
    // A fill that only the back end's present brings (its own thread forcing
    // held work) lands after this present in the file, as before; said once.
    if (!pend_flush()) {
        uint64_t until = plat_now_ns() + 50000000ull;
        int clear = 0;
        while (!clear && plat_now_ns() < until) {
            if (!gfx_held_force())
                plat_sleep_ns(100000);
            clear = pend_flush();
        }
        if (!clear && g.out && !g.late_fill_logged) {
            g.late_fill_logged = 1;
            rt_log("cap: a held submission was not filled before a present: its record follows that present");
        }
    }
    if (g.out) {
        delta();
        CapPresent p{};
        if (t)
            memcpy(p.t, t, sizeof p.t);
        if (crop) {
            p.has_crop = 1;
            memcpy(p.crop, crop, sizeof p.crop);
        }
        cap_out(g.out, CAP_PRESENT, &p, sizeof p, nullptr, 0);
        if (t && shot_format(t->d.format)) {
            char ref[480];
            ref_path(ref, sizeof ref, g.presents + 1);
            rt_shot_request(ref);
        } else if (!g.shot_fmt_logged) {
            g.shot_fmt_logged = 1;
            rt_log("cap: present of NVN format %#x: no reference shot (8-bit RGBA, BGRA and RGB10A2 only)",
                   t ? (unsigned)t->d.format : 0u);
        }
    }
    g.in->present(t, crop, at);
    g.presents++;
    if (g.out) {
        rec(CAP_FRAME, &g.presents, 8);
        if (--g.frames_left == 0) {
            CapOut* o = g.out;
            uint64_t bytes = cap_out_bytes(o);
            cap_out_close(o);
            g.out = nullptr;
            g_running.store(0);
            rt_log("cap: capture done at present %llu: %.0f MiB of records", (unsigned long long)g.presents,
                   (double)bytes / 1048576.0);
            if (!g.keep_running) {
                plat_mutex_unlock(&g.lock);
                rt_log("cap: run ends (QELT_CAPTURE_EXIT=0 keeps it going)");
                // After this present's reference shot, through the exit work
                // (pipeline caches, save commits, profiles).
                rt_end_request(0);
                return;
            }
        }
    }
    if (!g.out && g.req_frames) {
        snprintf(g.want_dir, sizeof g.want_dir, "%s", g.req_dir);
        g.want_frames = g.req_frames;
        g.want_at = g.presents + 1;
        g.req_frames = 0;
        g_planned.store(1);
        g_pending.store(0);
    }
    if (!g.out && g.want_at != kNoStart && g.presents + 1 >= g.want_at)
        start();
    plat_mutex_unlock(&g.lock);
}

void w_finish(void)
{
    plat_mutex_lock(&g.lock);
    rec(CAP_FINISH, nullptr, 0);
    plat_mutex_unlock(&g.lock);
    g.in->finish();
}

void w_write_texels(const tex_t* t, const view_t* v, const NVNcopyRegion* r, const uint8_t* src, uint64_t row,
                    uint64_t img)
{
    plat_mutex_lock(&g.lock);
    if (g.out) {
        CapWtex w{};
        memcpy(w.t, t, sizeof w.t);
        w.has_view = v != nullptr;
        if (v)
            memcpy(w.v, v, sizeof w.v);
        memcpy(w.r, r, sizeof w.r);
        w.row = row;
        w.img = img;
        w.bytes = vk_texture_texel_span(t, v, r, row, img);
        cap_out(g.out, CAP_WTEX, &w, sizeof w, src, w.bytes);
    }
    plat_mutex_unlock(&g.lock);
    g.in->write_texels(t, v, r, src, row, img);
}

void w_guest_written(uint64_t addr, uint64_t size)
{
    plat_mutex_lock(&g.lock);
    uint64_t head[2] = {addr, size};
    rec(CAP_GWRITTEN, head, sizeof head);
    plat_mutex_unlock(&g.lock);
    g.in->guest_written(addr, size);
}

// QELT_CAPTURE_AT: decimal, 0x hex or leading-0 octal; unset or empty: none.
uint64_t parse_at(const char* v)
{
    if (!v || !v[0])
        return kNoStart;
    return strtoull(v, nullptr, 0);
}

}  // namespace

GfxBackend* cap_wrap(GfxBackend* b)
{
    const char* on = plat_env("QELT_CAPTURE");
    if (b != &gfx_vulkan_backend || !on || !strcmp(on, "0"))
        return b;
    return cap_wrap_table(b);
}

GfxBackend* cap_wrap_table(GfxBackend* b)
{
    plat_mutex_init(&g.lock);
    plat_mutex_init(&g.hlock);
    g.in = b;
    g.wrapped = *b;
    GfxBackend& w = g.wrapped;
    w.name = "vulkan (captured)";
    w.pool_init = w_pool_init;
    w.pool_fini = w_pool_fini;
    w.pool_map_virtual = w_pool_map_virtual;
    w.texture_register = w_texture_register;
    w.sampler_register = w_sampler_register;
    w.texture_release = w_texture_release;
    w.program_release = w_program_release;
    w.submit = w_submit;
    if (b->submit_held) {
        w.submit_held = w_submit_held;
        w.held_fill = w_held_fill;
    }
    w.present = w_present;
    w.finish = w_finish;
    w.write_texels = w_write_texels;
    w.guest_written = w_guest_written;
    const char* dir = plat_env("QELT_CAPTURE_DIR");
    snprintf(g.want_dir, sizeof g.want_dir, "%s", dir && dir[0] ? dir : "build/cap/capture");
    const char* fr = cfg_get("QELT_CAPTURE_FRAMES");
    int frames = fr && fr[0] ? atoi(fr) : 2;
    g.want_frames = frames < 1 ? 2 : frames;
    g.want_at = parse_at(plat_env("QELT_CAPTURE_AT"));
    const char* ex = cfg_get("QELT_CAPTURE_EXIT");
    g.keep_running = ex && !strcmp(ex, "0");
    g_planned.store(g.want_at != kNoStart);
    g_wrapped.store(1);
    rt_log("cap: back end wrapped for a capture (QELT_CAPTURE); %s",
           g.want_at != kNoStart ? "starts at QELT_CAPTURE_AT" : "waits for ctl capture");
    return &g.wrapped;
}

int cap_request(const char* dir, int frames)
{
    if (!g_wrapped.load())
        return 0;
    plat_mutex_lock(&g.lock);
    int r = -1;
    if (!g.req_frames) {
        snprintf(g.req_dir, sizeof g.req_dir, "%s", dir);
        g.req_frames = frames < 1 ? 2 : frames;
        g_pending.store(1);
        r = 1;
    }
    plat_mutex_unlock(&g.lock);
    return r;
}

uint64_t cap_record_delta_ns(void) { return g_delta_ns.load(std::memory_order_relaxed); }

int cap_busy(void)
{
    return g_wrapped.load(std::memory_order_acquire) &&
           (g_running.load(std::memory_order_acquire) || g_pending.load(std::memory_order_acquire) ||
            g_planned.load(std::memory_order_acquire));
}
