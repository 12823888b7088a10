// Frame dump: arming, the folder and its text files, the pass and dispatch
// lines with their target read-backs, pipeline statistics and shader files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/diag/vk_diag_knobs.h"
#include "gfx/vk/diag/vk_dump_int.h"
#include "gfx/vk/mem/vk_mem.h"
#include "platform/platform.h"

// Writes one chosen frame of the replay to a folder as text lines, images, statistics and shader
// files, and can trace uniform buffers beyond that frame. vk_dump_init or vk_dump_rearm opens the
// files and sets a frame window; the recording hooks test it without a lock, then take rec_lock
// and look again. Draw entries pile up until vk_dump_pass writes them, and offered textures until
// the next pass or dispatch. vk_dump_present closes the files once the dump frame is presented,
// and vk_dump_shutdown drops a dump that never got there.
std::atomic<int> vk_dump_armed{0};

namespace {
// The lower layers' entries into the diagnostics, filled before main (this
// file is in every binary that links the replay: it defines vk_dump_armed).
struct DiagHooks {
    DiagHooks()
    {
        vk_device_hooks.memreport_setup = vk_memreport_setup;
        vk_device_hooks.crumbs_init = vk_crumbs_init;
        vk_device_hooks.crumbs_release = vk_crumbs_release;
        vk_device_hooks.crumbs_report_hang = vk_crumbs_report_hang;
        vk_device_hooks.tl_on = vk_tl_on;
        vk_device_hooks.tl_queue_submit = vk_tl_queue_submit;
        vk_device_hooks.tl_reached = vk_tl_reached;
        vk_device_hooks.tl_wait = vk_tl_wait;
        vk_device_hooks.tl_gpu = vk_tl_gpu;
        vk_mem_hooks().diag.crumb_op = vk_crumb_op;
        vk_mem_hooks().diag.crumb_begin = vk_crumb_begin;
        vk_mem_hooks().diag.crumb_end = vk_crumb_end;
        vk_mem_hooks().diag.memreport_log = vk_memreport_log;
    }
} diag_hooks;
}  // namespace

namespace {

// Fixed caps: passes beyond STAT_MAX get no statistics, passes and dispatches beyond PASS_COPY_MAX
// keep their text line but lose their target images, and shaders beyond MEMO are hashed again at
// each call.
constexpr int STAT_MAX = 512, PASS_COPY_MAX = 400, MEMO = 1024;

PlatMutex rec_lock;
// Guarded by rec_lock.
FILE* passes_f;
// open_dir fills both with memcpy from locals of the same sizes, so the sizes there and here have
// to change together.
char passes_path[620], passes_tmp[640];
uint64_t dump_frame, log_from;
// seq is the number the next pass or dispatch will get; both kinds share the one count, so the
// lines in passes.txt and the image names sort in recording order.
int seq, copied, skip_runs, dump_ubo, luts_only;
uint64_t last_targets;
VkQueryPool stat_pool;
int stat_n, stat_open = -1;
int stat_pass[STAT_MAX];
// The frame window the hooks work on, read without the lock: [win_lo, win_hi]
// while not finished.
std::atomic<uint64_t> win_lo{1}, win_hi{0};
// Starts at 1 so that the hooks leave at their first test until set_window has stored a window.
std::atomic<int> finished{1};
// 1 while a statistics query is open (begun on the recording thread, ended
// there at the pass's end), so that the pass end looks at the lock only then.
std::atomic<int> stat_pending{0};

// The distinct pipelines of the current pass (with their resources), and the
// draws that found the table full, by fragment shader.
constexpr int ENTS = 48, OVER_FS = 64, LUTS = 256;
// One distinct pair of p and th in the current pass, with the number of draws that used it. The
// entry owns text, which write_ents or vk_dump_shutdown frees.
struct Ent {
    VkPipeline p;
    uint64_t th;
    int draws;
    char* text;
};
Ent ents[ENTS];
int nents, ents_over;
uint64_t over_fs[OVER_FS];
int over_n[OVER_FS], n_over_fs;
// Volumes and textures collected for the current pass, and those dumped.
VkDumpLut luts[LUTS];
int nluts;
VkImage luts_done[LUTS];
int nluts_done;
// A pair with a non-zero second value is a width and a height to match; with a zero second value
// the first is a texture id.
uint32_t want_first[16], want_second[16];
int nwant;
// Draw snapshots: the run's settings and state (guarded by rec_lock), and the
// pending mark of the draw being recorded on each thread.
uint64_t draw_fs;
// -1 means no pass range is set; draws_select then starts a run only by fragment shader hash, if
// one is given.
int draw_lo = -1, draw_hi = -1;
uint32_t draw_rect[4];
uint64_t draw_skip;
int draw_run_on, draw_n;
uint64_t draw_targets, draw_seen;
// Set by vk_dump_draw_entry and cleared by vk_dump_draw_snap_take, so both calls for a draw must
// come from the same thread. Being thread-local, the mark and its two hashes need no lock.
thread_local int t_draw_pending;
thread_local uint64_t t_draw_vs, t_draw_fs;
// The uniform-buffer trace (the file only by rec_lock).
std::atomic<uint64_t> tu_fs{0};
std::atomic<int> tu_on{0};
uint32_t tu_rows = 32, tu_n;
FILE* tu_f;
char tu_path[401], tu_tmp[440];

// Remembers a shader's hash by its address. The hash is kept from dump to dump, while written only
// says that the current folder already has the file.
struct Memo {
    const GfxShader* s;
    uint64_t hash;
    int written;
};
Memo memo[MEMO];
int nmemo;

VkDumpShared& sh = dump_shared();

// Inside the window this is true for the frames logged ahead of the dump frame. Statistics,
// collected textures and draw snapshots are left to the dump frame itself.
int logged_frame(void) { return dump_now() != dump_frame; }

// Creates the folder and its two text files; 0 when either cannot be.
int open_dir(const char* d)
{
    char path[620], tmp[640];
    plat_file_mkdir_p(d);
    // snprintf returns the length it wanted, so a result of 620 or more means a cut path, which is
    // refused rather than written to under a wrong name.
    if (snprintf(path, sizeof path, "%s/passes.txt", d) >= (int)sizeof path)
        return 0;
    FILE* f = dump_create(path, tmp, sizeof tmp);
    if (!f)
        return 0;
    snprintf(sh.dir, sizeof sh.dir, "%s", d);
    // If the images cannot be opened, the text file already created is closed and its temporary
    // file deleted, so passes_f stays null and a later request can try again.
    if (!dump_images_open(d)) {
        fclose(f);
        plat_file_delete(tmp);
        return 0;
    }
    // A non-null passes_f is what marks a dump as open for the hooks and for vk_dump_rearm, so it
    // is set only after both steps that can fail.
    passes_f = f;
    memcpy(passes_path, path, sizeof path);
    memcpy(passes_tmp, tmp, sizeof tmp);
    // The hashes stay known, but each dump's folder gets its own shader files.
    for (int i = 0; i < nmemo; i++)
        memo[i].written = 0;
    return 1;
}

// Puts the uniform-buffer trace in place and closes it (the exit work, and
// back-end shutdown).
void tu_close(void)
{
    // May run twice, from shutdown and from the exit work; the second call finds tu_f null and
    // does nothing.
    plat_mutex_lock(&rec_lock);
    if (tu_f) {
        tu_on.store(0, std::memory_order_release);
        dump_commit(tu_f, tu_tmp, tu_path);
        tu_f = nullptr;
    }
    plat_mutex_unlock(&rec_lock);
}

void set_window(void)
{
    win_lo.store(log_from ? log_from : dump_frame, std::memory_order_relaxed);
    win_hi.store(dump_frame, std::memory_order_relaxed);
    // Stored last with release order: a hook that reads 0 here with acquire order also sees the
    // new bounds, not those of the dump before.
    finished.store(0, std::memory_order_release);
}

// Condenses image, level and first layer of all nine target slots into one value, so that two
// passes can be compared for drawing to the same targets.
uint64_t targets_sig(const VkDumpPass& p)
{
    VkImage img[9];
    uint32_t level[9], layer[9];
    for (int i = 0; i < 9; i++) {
        img[i] = p.t[i].image;
        level[i] = p.t[i].level;
        layer[i] = p.t[i].base_layer;
    }
    return vk_dump_targets_sig(img, level, layer);
}

// The pass's pipeline blocks and the overflow line; the entries are emptied.
void write_ents(void)
{
    for (int i = 0; i < nents; i++) {
        fprintf(passes_f, "  pipe %d (draws %d): %s", i, ents[i].draws, ents[i].text ? ents[i].text : "\n");
        // The text came from the description's string builder and belongs to the entry; clearing
        // the entry afterwards keeps vk_dump_shutdown from freeing it again.
        free(ents[i].text);
        ents[i] = Ent{};
    }
    // ents_over counts every draw that found the table full, while the shader list holds at most
    // 64 hashes, so the listed counts can add up to less than the total.
    if (ents_over) {
        fprintf(passes_f, "  ... %d more draws with other pipeline/texture sets; their fs:", ents_over);
        for (int i = 0; i < n_over_fs; i++)
            fprintf(passes_f, " %016llx*%d", (unsigned long long)over_fs[i], over_n[i]);
        fputc('\n', passes_f);
    }
    nents = ents_over = n_over_fs = 0;
}

int lut_done(VkImage im)
{
    for (int i = 0; i < nluts_done; i++)
        if (luts_done[i] == im)
            return 1;
    return 0;
}

void lut_undone(VkImage im)
{
    for (int i = 0; i < nluts_done; i++)
        if (luts_done[i] == im) {
            // The last handle moves into the gap, since the order of the list does not matter.
            // This also gives back a place under the limits in vk_dump_lut_offer.
            luts_done[i] = luts_done[--nluts_done];
            return;
        }
}

int is_bc(VkFormat f) { return f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC7_SRGB_BLOCK; }

// The collected volumes and textures of pass n, read back whole (block
// formats as raw blocks); the list is emptied.
int flush_luts(const VkRtstatsAt& at, int n)
{
    int recorded = 0;
    for (int i = 0; i < nluts; i++) {
        const VkDumpLut& l = luts[i];
        char tmp[16], name[160];
        const int bc = is_bc(l.format);
        snprintf(name, sizeof name, "pass_%04d_%s%u_%ux%ux%u_%d_%s%s", n, l.is3d ? "lut" : "tex", l.id, l.w, l.h, l.d,
                 (int)l.format, vk_dump_fmt_name(l.format, tmp), bc ? "_blocks" : "");
        VkDumpRead r{l.image, l.format, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 0, 0, 0, l.w, l.h, l.d, l.w, l.h, l.d,
                     name, VK_IMAGE_LAYOUT_GENERAL, 0};
        if (bc) {
            // BC1 and BC4 pack a 4x4 block into 8 bytes and the other BC formats into 16, so each
            // block is stored as one texel of two or four 32-bit integers.
            const int small = (l.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && l.format <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK) ||
                              l.format == VK_FORMAT_BC4_UNORM_BLOCK || l.format == VK_FORMAT_BC4_SNORM_BLOCK;
            r.vf = small ? VK_FORMAT_R32G32_UINT : VK_FORMAT_R32G32B32A32_UINT;
            // The copied region stays in texels and only the output size counts blocks, rounded
            // up: a width of 130 gives (130 + 3) / 4 = 33 blocks.
            r.w = (l.w + 3) / 4;
            r.h = (l.h + 3) / 4;
        }
        const char* why = vk_dump_copy_region(at, r, &recorded);
        fprintf(passes_f, "  %s tex %u -> %s.png%s%s\n", l.is3d ? "3D" : "2D", l.id, name, why ? " skipped: " : "",
                why ? why : "");
    }
    nluts = 0;
    return recorded;
}

// QELT_DUMP_DRAWS and its companions.
void draws_init(const VkDiagKnobs& k)
{
    draw_fs = 0;
    draw_lo = draw_hi = -1;
    const char* v = k.dump_draws;
    int lo, hi;
    // Exactly 16 characters are taken as a fragment shader hash in hex. Otherwise "12-20" selects
    // passes 12 to 20, both ends included, and text that fits neither form leaves snapshots off.
    if (strlen(v) == 16)
        draw_fs = strtoull(v, nullptr, 16);
    else if (sscanf(v, "%d-%d", &lo, &hi) == 2 && hi >= lo && hi - lo <= 64) {
        // A range wider than 64 passes (hi - lo above 64) is ignored.
        draw_lo = lo;
        draw_hi = hi;
    }
    uint32_t r[4];
    // All four numbers and a non-zero height are required; otherwise the rectangle is zeroed,
    // which vk_dump_draw_snap takes as the whole target.
    if (sscanf(k.dump_draws_rect, "%u,%u,%u,%u", &r[0], &r[1], &r[2], &r[3]) == 4 && r[3])
        memcpy(draw_rect, r, sizeof r);
    else
        memset(draw_rect, 0, sizeof draw_rect);
    draw_skip = k.dump_draws_skip;
}

// Ends any run and restarts its counts for a new dump; the selection made by draws_init stays in
// force.
void draws_reset(void)
{
    draw_seen = 0;
    draw_run_on = draw_n = 0;
}

// The pass's skip reason after the draw-snapshot run had its say.
const char* draws_pass_end(uint64_t sig, const char* skip)
{
    // A run lasts over consecutive passes with the same targets and ends at the first pass whose
    // signature differs. That pass is then copied as usual, while the passes of the run leave
    // their target images to the snapshots.
    if (draw_run_on && sig != draw_targets)
        draw_run_on = 0;
    if (!skip && draw_run_on)
        return "draw snapshots instead";
    return skip;
}

void write_stats(void)
{
    if (!stat_pool || !stat_n)
        return;
    char path[620], tmp[640];
    snprintf(path, sizeof path, "%s/stats.txt", sh.dir);
    FILE* f = dump_create(path, tmp, sizeof tmp);
    if (!f)
        return;
    // Static because 512 rows of five 64-bit values take 20 KiB, a lot for a stack frame;
    // rec_lock, held by the caller, keeps it to one user.
    static uint64_t r[STAT_MAX][5];
    VkCtx* c = vk_ctx();
    // The wait flag blocks until every one of the first stat_n queries has a result, so each must
    // have been ended and submitted. vk_dump_present therefore calls vk_sync_finish first.
    if (c && vkGetQueryPoolResults(c->device, stat_pool, 0, (uint32_t)stat_n, sizeof r, r, 5 * sizeof(uint64_t),
                                   VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) == VK_SUCCESS) {
        // Vulkan writes the enabled statistics from the lowest flag bit to the highest, and these
        // column names follow that order. A flag added to the pool needs a new column and a wider
        // row.
        fputs("pass prims vs_invocations clip_in clip_out fs_invocations\n", f);
        for (int i = 0; i < stat_n; i++)
            fprintf(f, "%04d %llu %llu %llu %llu %llu\n", stat_pass[i], (unsigned long long)r[i][0],
                    (unsigned long long)r[i][1], (unsigned long long)r[i][2], (unsigned long long)r[i][3],
                    (unsigned long long)r[i][4]);
    }
    dump_commit(f, tmp, path);
}

}  // namespace

void vk_dump_init(void)
{
    vk_diag_knobs_read();
    const VkDiagKnobs& k = vk_diag_knobs();
    // The settings are in MiB and the caps in bytes: a value of 256 becomes 256 << 20, and zero
    // selects 1 GiB here and 2 GiB for the PNGs.
    sh.inflight_cap = k.dump_inflight_mib ? k.dump_inflight_mib << 20 : 1ull << 30;
    sh.png_cap = k.dump_png_mib ? k.dump_png_mib << 20 : 2ull << 30;
    unsigned long long fs = 0;
    unsigned rows = 32;
    // One match means a hash alone, which keeps 32 rows; two mean that a row count followed the
    // colon. Text that does not start with a hex number gives no match and no trace.
    const int got = k.trace_ubo[0] ? sscanf(k.trace_ubo, "%llx:%u", &fs, &rows) : 0;
    if (got >= 1) {
        plat_mutex_lock(&rec_lock);
        // Written beside its name and put in place at back-end shutdown.
        snprintf(tu_path, sizeof tu_path, "%s", k.trace_ubo_out);
        tu_f = dump_create(tu_path, tu_tmp, sizeof tu_tmp);
        if (!tu_f)
            rt_fatal("ubo trace: cannot write %s", k.trace_ubo_out);
        tu_rows = got == 2 ? rows : 32;
        tu_fs.store(fs, std::memory_order_relaxed);
        // Switched on last with release order, so a recording thread that sees the trace on also
        // reads the right hash from tu_fs.
        tu_on.store(1, std::memory_order_release);
        plat_mutex_unlock(&rec_lock);
        static int exit_hooked;
        // The exit work is registered once per process, even when the diagnostics are started
        // again.
        if (!exit_hooked++)
            plat_exit_add(PLAT_EXIT_DIAG, tu_close);
        vk_dump_armed.store(1);
        // Put in place by the exit work: a run that ends without it (a fatal
        // end, a kill) leaves the trace under its temporary name.
        rt_log("ubo trace: fs %016llx, %u rows of each block, to %s (%s until the run ends)", fs, tu_rows,
               k.trace_ubo_out, tu_tmp);
    }
    nwant = vk_dump_parse_tex(k.dump_tex, want_first, want_second);
    draws_init(k);
    if (!k.dump_frame)
        return;
    vk_diag_knobs_log_dump();
    plat_mutex_lock(&rec_lock);
    dump_frame = k.dump_frame;
    // A log start at or after the dump frame is dropped, so the window never begins later than it
    // ends; it then covers just the dump frame.
    log_from = k.dump_log && k.dump_log < k.dump_frame ? k.dump_log : 0;
    skip_runs = k.dump_skip_runs;
    dump_ubo = k.dump_ubo;
    // A folder that cannot be written ends the run here, unlike in vk_dump_rearm, which reports it
    // to the caller.
    if (!open_dir(k.dump_dir))
        rt_fatal("vk_dump: cannot write to %s", k.dump_dir);
    dump_buf_init(k.dump_buf, k.dump_dir);
    sh.dump_frame.store(dump_frame);
    set_window();
    plat_mutex_unlock(&rec_lock);
    // Armed only after the files and the window are ready and the lock is released.
    vk_dump_armed.store(1);
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)k.dump_frame, k.dump_dir);
}

// Returns 1 when the dump is armed, 0 when another one is still open, and -1 when the folder
// cannot be opened.
int vk_dump_rearm(const char* d, int ubo, int luts, int log_n)
{
    plat_mutex_lock(&rec_lock);
    if (passes_f) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    // An unwritable folder refuses the request and changes nothing.
    if (!open_dir(d)) {
        plat_mutex_unlock(&rec_lock);
        return -1;
    }
    // Everything counted per dump starts over, so pass numbers, the copy cap and the PNG total
    // belong to the new folder alone.
    stat_n = 0;
    stat_open = -1;
    stat_pending.store(0);
    copied = seq = 0;
    nluts = nluts_done = 0;
    draws_reset();
    sh.png_bytes.store(0);
    dump_ubo = ubo;
    luts_only = luts;
    const uint64_t frames = gfx_counters.frames.load(std::memory_order_relaxed);
    // The window starts two frames past the counter. With 100 frames counted and log_n 3, frames
    // 102 to 104 are logged and 105 is dumped; with log_n 0 only frame 102 is in the window.
    dump_frame = frames + (uint64_t)(log_n > 0 ? log_n : 0) + 2;
    log_from = log_n > 0 ? frames + 2 : 0;
    // The pool outlives a dump, and Vulkan requires a query to be reset before it is begun again.
    // All of them are reset because numbering restarts at 0.
    if (stat_pool)
        if (VkCtx* c = vk_ctx())
            vkResetQueryPool(c->device, stat_pool, 0, STAT_MAX);
    sh.dump_frame.store(dump_frame);
    set_window();
    const uint64_t f = dump_frame;
    plat_mutex_unlock(&rec_lock);
    vk_dump_armed.store(1);
    rt_log("vk_dump: frame %llu goes to %s", (unsigned long long)f, d);
    return 1;
}

int vk_dump_frame_on(void)
{
    // The cheap way out for every hook outside a dump: one atomic load, and no lock.
    if (finished.load(std::memory_order_acquire))
        return 0;
    const uint64_t now = dump_now();
    return now >= win_lo.load(std::memory_order_relaxed) && now <= win_hi.load(std::memory_order_relaxed);
}

int vk_dump_pass(const VkDumpPass& p)
{
    if (!vk_dump_frame_on())
        return 0;
    plat_mutex_lock(&rec_lock);
    // Looked at again under the lock, because vk_dump_present may have finished the dump between
    // the first test and this one.
    if (!passes_f || !vk_dump_frame_on()) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    const int logged = logged_frame();
    const int n = seq++;
    // Keeps the count at zero through the logged frames, so the dump frame has the whole cap of
    // PASS_COPY_MAX to itself.
    if (logged)
        copied = 0;
    const uint64_t sig = targets_sig(p);
    const char* skip = nullptr;
    if (luts_only)
        skip = "volumes only";
    else if (copied >= PASS_COPY_MAX)
        skip = "pass cap";
    else if (skip_runs && sig == last_targets)
        skip = "same targets as the previous pass";
    else
        copied++;
    // Stored for skipped passes too: with skip_runs set, targets A A A B A copy the first A, the B
    // and the last A.
    last_targets = sig;
    // Comes after the count and the signature are updated, so a snapshot run can only add a reason
    // to skip and never lifts one.
    skip = draws_pass_end(sig, skip);
    fprintf(passes_f, "pass %04d: render pass, draws %d, area %ux%u layers %u, fence %llu, frame %llu\n", n, p.draws,
            p.w, p.h, p.layers, (unsigned long long)p.at.fence, (unsigned long long)dump_now());
    int recorded = 0;
    for (int i = 0; i < 9; i++) {
        const VkDumpTarget& t = p.t[i];
        if (!t.bound)
            continue;
        char tag[4];
        if (i < 8)
            snprintf(tag, sizeof tag, "t%d", i);
        else
            snprintf(tag, sizeof tag, "td");
        // Slots that are not bound leave no line, but a bound target without an image gets one
        // that says why no picture exists.
        if (!t.image) {
            fprintf(passes_f, "  %s: nvn %#x target %d %ux%u: not renderable, left out\n", tag,
                    (unsigned)t.nvn_format, t.nvn_target, t.width, t.height);
            continue;
        }
        char tmp[16], name[160];
        const char* fname = vk_dump_fmt_name(t.format, tmp);
        snprintf(name, sizeof name, "pass_%04d_%s_%ux%u_%d_%s", n, tag, t.width, t.height, (int)t.format, fname);
        // The reason for the whole pass goes before the reasons of a single target. The line is
        // printed either way, so a missing picture can be traced to its cause.
        const char* why = skip;
        if (!why && t.samples > 1)
            why = "multisampled";
        else if (!why && t.blocks) {
            // The region is the level's full size in the image's texels, while the output keeps
            // the target's own size. Shifting can reach 0, as with 4 >> 3, so each side is held at
            // 1 or more.
            uint32_t ew = t.tex_w >> t.level, eh = t.tex_h >> t.level;
            // A 3D image has a single array layer, so the slice number goes in as the z offset and
            // the layer is 0.
            VkDumpRead r{t.image, t.format, t.aspect, t.level, t.is3d ? 0 : t.base_layer, 0, 0,
                         t.is3d ? (int32_t)t.base_layer : 0, ew ? ew : 1, eh ? eh : 1, 1, t.width, t.height, 1,
                         name, t.layout, t.layout_aspect};
            why = vk_dump_copy_region(p.at, r, &recorded);
        } else if (!why && t.is3d)
            why = "3D slice (the volume is dumped as lut<id> where it is sampled)";
        else if (!why) {
            VkDumpRead r{t.image, t.format, t.aspect, t.level, t.base_layer, 0, 0, 0, t.width, t.height, 1,
                         t.width, t.height, 1, name, t.layout, t.layout_aspect};
            why = vk_dump_copy_region(p.at, r, &recorded);
        }
        fprintf(passes_f, "  %s: nvn %#x %s(%d) %ux%u level %u layers %u+%u samples %u addr %#llx image %p -> %s.png%s%s\n",
                tag, (unsigned)t.nvn_format, fname, (int)t.format, t.width, t.height, t.level, t.base_layer, t.layers,
                t.samples, (unsigned long long)t.addr, (void*)t.image, name, why ? " skipped: " : "", why ? why : "");
    }
    write_ents();
    // In volumes-only mode skip is always set, yet the collected textures are the point of the
    // dump, so they are still written.
    if (skip && !luts_only)
        nluts = 0;
    else
        recorded += flush_luts(p.at, n);
    recorded += dump_buf_snap(p.at, n);
    // Flushed at each pass, so the lines so far are in the temporary file even if the process dies
    // during the frame.
    fflush(passes_f);
    plat_mutex_unlock(&rec_lock);
    return recorded;
}

void vk_dump_stats_begin(VkCommandBuffer cb)
{
    if (!vk_dump_frame_on())
        return;
    plat_mutex_lock(&rec_lock);
    VkCtx* c = vk_ctx();
    // Statistics are taken in the dump frame only; once the pool's 512 queries are used up,
    // further passes go without.
    if (passes_f && !logged_frame() && stat_n < STAT_MAX && c) {
        if (!stat_pool) {
            VkQueryPoolCreateInfo qi{};
            qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            qi.queryType = VK_QUERY_TYPE_PIPELINE_STATISTICS;
            qi.queryCount = STAT_MAX;
            qi.pipelineStatistics = VK_QUERY_PIPELINE_STATISTIC_INPUT_ASSEMBLY_PRIMITIVES_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_CLIPPING_INVOCATIONS_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_CLIPPING_PRIMITIVES_BIT |
                                    VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
            // A failed creation leaves the handle null: this pass gets no query, and the next one
            // tries to create the pool again.
            if (vkCreateQueryPool(c->device, &qi, nullptr, &stat_pool) != VK_SUCCESS)
                stat_pool = VK_NULL_HANDLE;
            else
                vkResetQueryPool(c->device, stat_pool, 0, STAT_MAX);
        }
        if (stat_pool) {
            rc_vkCmdBeginQuery(cb, stat_pool, (uint32_t)stat_n, 0);
            // The index is kept for vk_dump_stats_end, which has to end this same query; stat_n
            // already points to the next free one.
            stat_open = stat_n++;
            stat_pending.store(1, std::memory_order_release);
        }
    }
    plat_mutex_unlock(&rec_lock);
}

void vk_dump_stats_end(VkCommandBuffer cb)
{
    if (!stat_pending.load(std::memory_order_acquire))
        return;
    plat_mutex_lock(&rec_lock);
    if (stat_open >= 0) {
        rc_vkCmdEndQuery(cb, stat_pool, (uint32_t)stat_open);
        // The pass has not been numbered yet, so seq is the number vk_dump_pass will give it when
        // called next. Calling that first would put the statistics one pass too late.
        stat_pass[stat_open] = seq;
        stat_open = -1;
    }
    stat_pending.store(0, std::memory_order_release);
    plat_mutex_unlock(&rec_lock);
}

int vk_dump_dispatch_log(const VkRtstatsAt& at, int x, int y, int z, uint64_t cs_hash, uint64_t prog,
                         uint64_t caller, const VkDumpWrite* writes, int nwrites,
                         void (*build)(VkDumpStr* b, void* arg), void* arg)
{
    if (!vk_dump_frame_on())
        return 0;
    plat_mutex_lock(&rec_lock);
    if (!passes_f || !vk_dump_frame_on()) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    const int n = seq++;
    if (logged_frame())
        copied = 0;
    const char* skip = nullptr;
    if (luts_only)
        skip = "volumes only";
    else if (copied >= PASS_COPY_MAX)
        skip = "pass cap";
    else
        copied++;
    // Breaks a run of equal targets, so that skip_runs does not pass over the next render pass
    // because of one from before the dispatch.
    last_targets = 0;
    fprintf(passes_f, "pass %04d: dispatch %dx%dx%d cs %016llx prog %llu caller %#llx, fence %llu\n", n, x, y, z,
            (unsigned long long)cs_hash, (unsigned long long)prog, (unsigned long long)caller,
            (unsigned long long)at.fence);
    if (build) {
        VkDumpStr b{};
        // Runs with rec_lock held, which vk_dump_lut_offer relies on when the description offers
        // textures. The string is freed here, as its text goes straight to the file.
        build(&b, arg);
        if (b.n)
            fputs(b.s, passes_f);
        vk_dump_str_free(&b);
    }
    int recorded = 0;
    // A skipped dispatch leaves its written images out altogether, unlike a skipped pass, which
    // still lists its targets.
    for (int i = 0; !skip && i < nwrites; i++) {
        const VkDumpWrite& w = writes[i];
        // The volume it writes is dumped again where it is sampled next.
        if (w.depth != 1)
            lut_undone(w.image);
        char tmp[16], name[160];
        const char* fname = vk_dump_fmt_name(w.format, tmp);
        snprintf(name, sizeof name, "pass_%04d_img%d_%ux%u%s_%d_%s", n, w.slot, w.width, w.height,
                 w.depth != 1 ? "x3d" : "", (int)w.format, fname);
        const char* why = nullptr;
        if (w.samples > 1)
            why = "multisampled";
        else {
            VkDumpRead r{w.image, w.format, w.aspect, w.level, w.layer, 0, 0, 0, w.width, w.height, w.depth,
                         w.width, w.height, w.depth, name, w.layout, 0};
            why = vk_dump_copy_region(at, r, &recorded);
        }
        fprintf(passes_f, "  writes img slot %d level %u layer %u depth %u -> %s.png%s%s\n", w.slot, w.level, w.layer,
                w.depth, name, why ? " skipped: " : "", why ? why : "");
    }
    if (skip && !luts_only)
        nluts = 0;
    else
        recorded += flush_luts(at, n);
    recorded += dump_buf_snap(at, n);
    fflush(passes_f);
    plat_mutex_unlock(&rec_lock);
    return recorded;
}

void vk_dump_op_line(const char* what, const char* text)
{
    if (!vk_dump_frame_on())
        return;
    plat_mutex_lock(&rec_lock);
    if (passes_f && vk_dump_frame_on()) {
        // seq has already moved on, so seq - 1 names the last numbered pass or dispatch; before
        // the first one the line says -1.
        fprintf(passes_f, "%s after pass %d: %s\n", what, seq - 1, text);
        fflush(passes_f);
    }
    plat_mutex_unlock(&rec_lock);
}

uint64_t vk_dump_shader(const GfxShader* s)
{
    if (!s)
        return 0;
    plat_mutex_lock(&rec_lock);
    Memo* m = nullptr;
    // Looked up by address, so a shader in the table is not hashed again however many draws ask
    // for it.
    for (int i = 0; i < nmemo; i++)
        if (memo[i].s == s) {
            m = &memo[i];
            break;
        }
    if (!m && nmemo < MEMO) {
        m = &memo[nmemo++];
        *m = Memo{s, gfx_shader_spirv_fnv(s), 0};
    }
    // With the table full there is no entry to mark, so the shader is hashed, and during a dump
    // written, at every call.
    const uint64_t h = m ? m->hash : gfx_shader_spirv_fnv(s);
    if (passes_f && (!m || !m->written)) {
        uint64_t words = 0;
        const uint32_t* code = gfx_shader_spirv(s, &words);
        char path[640];
        snprintf(path, sizeof path, "%s/sh_%016llx.spv", sh.dir, (unsigned long long)h);
        // Marked as written only when the file went out, so a failed write is tried again at the
        // shader's next use.
        if (code && words && plat_file_write_atomic(path, code, (size_t)words * 4) && m)
            m->written = 1;
    }
    plat_mutex_unlock(&rec_lock);
    return h;
}

void vk_dump_present(uint64_t frame)
{
    plat_mutex_lock(&rec_lock);
    // Presents of other frames, the logged ones included, leave the dump open.
    if (!passes_f || frame != dump_frame) {
        plat_mutex_unlock(&rec_lock);
        return;
    }
    // Closes the window before the lock is released, so hooks that test it add no passes while the
    // outstanding work is finished below.
    finished.store(1, std::memory_order_release);
    plat_mutex_unlock(&rec_lock);
    vk_sync_finish();
    plat_mutex_lock(&rec_lock);
    write_stats();
    dump_images_close();
    dump_buf_close();
    // Taken out of passes_f under the lock, after which vk_dump_rearm may open the next dump. It
    // can be null here if the dump was shut down while the lock was free.
    FILE* f = passes_f;
    passes_f = nullptr;
    const int n = seq;
    char dir[401];
    // Copied under the lock, since a new dump may replace sh.dir before the log line below is
    // printed.
    memcpy(dir, sh.dir, sizeof dir);
    if (f)
        dump_commit(f, passes_tmp, passes_path);
    plat_mutex_unlock(&rec_lock);
    // Finished: the replay's parallel, segment and reuse paths, which stand
    // aside while a dump is armed, come back until the next arming.
    // The uniform-buffer trace needs the hooks on for the run.
    if (!tu_on.load(std::memory_order_relaxed))
        vk_dump_armed.store(0);
    rt_log("vk_dump: frame %llu: %d passes and dispatches, about %llu MB of PNGs in %s", (unsigned long long)frame, n,
           (unsigned long long)(sh.png_bytes.load() >> 20), dir);
}

void vk_dump_shutdown(void)
{
    plat_mutex_lock(&rec_lock);
    if (stat_pool)
        if (VkCtx* c = vk_ctx())
            vkDestroyQueryPool(c->device, stat_pool, nullptr);
    stat_pool = VK_NULL_HANDLE;
    stat_n = 0;
    stat_open = -1;
    stat_pending.store(0);
    // A dump whose frame never came leaves no partial files beside its names.
    if (passes_f) {
        fclose(passes_f);
        passes_f = nullptr;
        plat_file_delete(passes_tmp);
    }
    // Entries of a pass that never reached vk_dump_pass still own their text.
    for (int i = 0; i < nents; i++)
        free(ents[i].text);
    memset(ents, 0, sizeof ents);
    nents = ents_over = n_over_fs = 0;
    nluts = 0;
    plat_mutex_unlock(&rec_lock);
    // Takes rec_lock itself, so it is called only after the lock has been released above.
    tu_close();
    dump_buf_close(0);
    dump_images_discard();
    dump_img_shutdown();
}

namespace {

// Starts a draw-snapshot run or marks the draw of a running one (under
// rec_lock, dump frame only).
void draws_select(const VkDumpDrawAt& d)
{
    if (!draw_run_on) {
        // With a shader hash set, the first draw using it starts the run and the pass range is not
        // looked at. Otherwise seq, the number the current pass is going to get, has to lie in the
        // range.
        const int start = draw_fs ? d.fs == draw_fs : draw_lo >= 0 && seq >= draw_lo && seq <= draw_hi;
        if (!start)
            return;
        draw_run_on = 1;
        // Remembers the targets of the starting draw; draws_pass_end ends the run at a pass with
        // others.
        draw_targets = d.sig;
    }
    t_draw_pending = 1;
    t_draw_vs = d.vs;
    t_draw_fs = d.fs;
}

}  // namespace

int vk_dump_draw_entry(const VkDumpDrawAt& d, void (*build)(VkDumpStr* b, void* arg), void* arg)
{
    // Drops a mark left by an earlier draw whose snapshot was never taken, so it cannot be
    // credited to this one.
    t_draw_pending = 0;
    if (!vk_dump_frame_on())
        return 0;
    plat_mutex_lock(&rec_lock);
    if (!passes_f || !vk_dump_frame_on()) {
        plat_mutex_unlock(&rec_lock);
        return 0;
    }
    if (!logged_frame())
        draws_select(d);
    int i = 0;
    // A linear search is enough for at most 48 entries, which write_ents empties at every pass.
    while (i < nents && !(ents[i].p == d.p && ents[i].th == d.th))
        i++;
    if (i < nents)
        ents[i].draws++;
    else if (nents == ENTS) {
        // Counted before the shader is looked up, so the total stays right even when the shader
        // list is full too.
        ents_over++;
        int j = 0;
        while (j < n_over_fs && over_fs[j] != d.fs)
            j++;
        if (j < n_over_fs)
            over_n[j]++;
        else if (n_over_fs < OVER_FS) {
            over_fs[n_over_fs] = d.fs;
            over_n[n_over_fs++] = 1;
        }
    } else {
        VkDumpStr b{};
        if (build)
            build(&b, arg);
        // The builder's text passes to the entry, so it is not freed here. Only the first draw of
        // a set is described; later ones just raise the count.
        ents[nents++] = Ent{d.p, d.th, 1, b.s};
    }
    plat_mutex_unlock(&rec_lock);
    return t_draw_pending;
}

void vk_dump_lut_offer(const VkDumpLut& l)
{
    // Called under rec_lock from a description; volumes only in the dump frame.
    if (!l.image || logged_frame() || lut_done(l.image) || nluts >= LUTS || nluts_done >= LUTS)
        return;
    int want = 0;
    // Volumes and textures nobody asked for stop at 240 of the 256 places, which leaves 16 for
    // textures named in the settings.
    if (l.is3d)
        want = nluts_done < 240;
    else if (l.samples <= 1) {
        // With a second value of 64, a first value of 128 wants every 128x64 texture; with 0, it
        // wants the texture whose id is 128.
        for (int i = 0; i < nwant && !want; i++)
            want = want_second[i] ? want_first[i] == l.w && want_second[i] == l.h : want_first[i] == l.id;
        if (want)
            want = nluts_done < 256;
        else if (!l.storage && (uint64_t)l.w * l.h <= 1048576u && nluts_done < 240)
            switch (l.format) {
            case VK_FORMAT_R8_UNORM:
            case VK_FORMAT_R8G8_UNORM:
            case VK_FORMAT_R8G8B8A8_UNORM:
            case VK_FORMAT_R8G8B8A8_SRGB:
            case VK_FORMAT_B8G8R8A8_UNORM:
            case VK_FORMAT_B8G8R8A8_SRGB:
                want = 1;
                break;
            default:
                break;
            }
    }
    if (!want)
        return;
    luts[nluts++] = l;
    // Noted as done at once, so further draws that sample the same image do not collect it again;
    // a dispatch that writes the volume removes the note.
    luts_done[nluts_done++] = l.image;
}

int vk_dump_ubo_rows_wanted(void) { return dump_ubo; }

int vk_dump_ubo_trace_on(uint64_t* fs)
{
    // Pairs with the release store in vk_dump_init, so the hash read next is the one the trace was
    // started with.
    if (!tu_on.load(std::memory_order_acquire))
        return 0;
    *fs = tu_fs.load(std::memory_order_relaxed);
    return 1;
}

void vk_dump_ubo_trace_draw(uint64_t fence, const VkDumpUboLine* u, int n)
{
    VkDumpStr b{};
    plat_mutex_lock(&rec_lock);
    if (tu_f) {
        // The block is labelled with the frame and a counter that runs on over the whole trace, so
        // it does not restart at each frame.
        vk_dump_sp(&b, "pass %llu-%u: draw, fence %llu\n", (unsigned long long)dump_now(), tu_n++,
                   (unsigned long long)fence);
        for (int i = 0; i < n; i++)
            vk_dump_ubo_trace_block(&b, u[i], tu_rows);
        fwrite(b.s, 1, b.n, tu_f);
        fflush(tu_f);
    }
    plat_mutex_unlock(&rec_lock);
    vk_dump_str_free(&b);
}

namespace {
// -1 means not decided yet. Threads that arrive together may each read the setting, but they store
// the same answer as long as it does not change.
std::atomic<int> t3d_on{-1};
std::atomic<uint64_t> t3d_list[256];
std::atomic<int> t3d_n{0};
}  // namespace

int vk_dump_trace3d_on(void)
{
    int on = t3d_on.load(std::memory_order_relaxed);
    if (on < 0) {
        on = vk_diag_trace_3d() != 0;
        t3d_on.store(on, std::memory_order_relaxed);
    }
    return on;
}

// Returns 1 when the image is not in the list yet and a place is free, and 0 otherwise. Images
// beyond the 256 places are reported as already seen.
int vk_dump_trace3d_first(VkImage image)
{
    const uint64_t h = (uint64_t)(uintptr_t)image;
    const int n = t3d_n.load(std::memory_order_relaxed);
    for (int i = 0; i < n && i < 256; i++)
        if (t3d_list[i].load(std::memory_order_relaxed) == h)
            return 0;
    // Claims a place atomically, so two threads adding different images never write to the same
    // one.
    const int at = t3d_n.fetch_add(1, std::memory_order_relaxed);
    if (at >= 256) {
        // Set back to the limit so that repeated calls with a full list do not make the counter
        // grow without end.
        t3d_n.store(256, std::memory_order_relaxed);
        return 0;
    }
    t3d_list[at].store(h, std::memory_order_relaxed);
    return 1;
}

int vk_dump_draw_snap_take(uint32_t* index, uint64_t* vs, uint64_t* fs)
{
    if (!t_draw_pending)
        return 0;
    // Taken once: a second call for the same draw finds no mark.
    t_draw_pending = 0;
    *vs = t_draw_vs;
    *fs = t_draw_fs;
    plat_mutex_lock(&rec_lock);
    int take = 0;
    // The mark was set earlier, so the dump and the run are looked at again under the lock before
    // a number is given out.
    if (passes_f && vk_dump_frame_on() && !logged_frame() && draw_run_on) {
        const uint64_t i = draw_seen++;
        // Skipped draws still use up a number: with a skip of 10 the first snapshot has index 10,
        // and the 256th and last has 265.
        if (draw_n < 256 && i >= draw_skip) {
            draw_n++;
            *index = (uint32_t)i;
            take = 1;
        }
    }
    plat_mutex_unlock(&rec_lock);
    return take;
}

int vk_dump_draw_snap(const VkRtstatsAt& at, uint32_t index, uint64_t vs, uint64_t fs, const VkDumpTarget& t)
{
    // Multisampled and 3D targets are passed over without a line in passes.txt.
    if (!t.image || t.samples > 1 || t.is3d)
        return 0;
    uint32_t x = 0, y = 0, w = t.width, h = t.height;
    // A zero width, or a corner outside the target, means the whole target is copied.
    if (draw_rect[2] && draw_rect[0] < t.width && draw_rect[1] < t.height) {
        x = draw_rect[0];
        y = draw_rect[1];
        // Cut to what is left of the target: a 200x100 rectangle at 1200,700 on a 1280x720 target
        // becomes 80x20. Comparing with the remainder avoids adding x and a huge width, which
        // could wrap.
        w = draw_rect[2] < t.width - x ? draw_rect[2] : t.width - x;
        h = draw_rect[3] < t.height - y ? draw_rect[3] : t.height - y;
    }
    char tmp[16], name[160];
    snprintf(name, sizeof name, "draw_%03u_t0_%ux%u_%d_%s", index, w, h, (int)t.format,
             vk_dump_fmt_name(t.format, tmp));
    int recorded = 0;
    plat_mutex_lock(&rec_lock);
    // The dump may have been closed since the draw was chosen; then nothing is recorded and 0 is
    // returned.
    if (passes_f) {
        VkDumpRead r{t.image, t.format, t.aspect, t.level, t.base_layer, (int32_t)x, (int32_t)y, 0, w, h, 1,
                     w, h, 1, name, t.layout, t.layout_aspect};
        const char* why = vk_dump_copy_region(at, r, &recorded);
        fprintf(passes_f, "    draw snapshot %s.png at %u,%u of %ux%u vs %016llx fs %016llx%s%s\n", name, x, y,
                t.width, t.height, (unsigned long long)vs, (unsigned long long)fs, why ? " skipped: " : "",
                why ? why : "");
    }
    plat_mutex_unlock(&rec_lock);
    return recorded;
}
