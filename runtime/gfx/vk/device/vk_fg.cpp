// Frame generation at present: for each game picture the present thread
// hands over, the multiplier, one recorded generation in one of four
// command-buffer slots, its submission (on the graphics queue, or on a queue
// of its own after a copy batch on the graphics queue), the spacing of the
// pictures, statistics, the deferred releases of the upscaler's images, and
// the last reads of its input slots that the replay's writes wait for.
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/nvn/host/gfx_present.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_int.h"
#include "gfx/vk/device/vk_fg_knobs.h"
#include "gfx/vk/device/vk_ext_local.h"
#include "gfx/vk/device/vk_fg_state.h"
#include "gfx/vk/device/vk_hooks.h"

// What the rest of the program knows, when linked in.
int ov_movie_playing(void) __attribute__((weak));
int turbo_speed(void) __attribute__((weak));
int frame_present_interval(void) __attribute__((weak));

FgState fg_state;
std::atomic<int> fg_tried{0};
// The picture count of the last generation submitted (0 before the first):
// the present thread writes it, the menu reads it.
std::atomic<int> fg_last_mult{0};
uint64_t vk_fg_game_frame;
VkFormat vk_fg_src_format;
VkFormat vk_fg_out_format = VK_FORMAT_R8G8B8A8_UNORM;
int (*vk_fg_frame_seam)(VkImage src, int sw, int sh, const int* crop, uint64_t at, VkImage* out, int* ow, int* oh,
                        uint64_t* step);
int (*vk_fg_mult_seam)(int* fallback);
VkResult (*vk_fg_submit_seam)(VkQueue q, const VkSubmitInfo2* s, VkFence f);
PFN_vkGetDeviceProcAddr vk_fg_gpa_seam;
uint64_t vk_fg_wait_ns_seam;

namespace {

FgState& F = fg_state;
std::mutex retire_lk;
FgRetired* retired;   // guarded by retire_lk

// The last reads of the upscaler's input slots on frame generation's own
// queue: the value of ring_sem (fsem) that the generation which read game
// frame f's inputs signals, at f mod 3 (0: none). Written by the present
// thread under the queue lock once that generation is submitted, read by the
// replay thread (vk_fg_ring_write); cleared at the release before the
// semaphore goes, so that no later wait names it or an old value of it.
std::atomic<VkSemaphore> ring_sem{VK_NULL_HANDLE};
std::atomic<uint64_t> ring_read[3];

constexpr uint64_t kFenceWait = 5000000000ull;

int present_interval() { return frame_present_interval ? frame_present_interval() : 1; }

void knobs_once()
{
    if (F.knobs_read)
        return;
    VkFgKnobs k = vk_fg_knobs_read();
    F.bench = k.bench;
    F.ab = k.ab;
    F.lambda = k.lambda;
    F.bias = k.bias;
    F.xwait = k.xwait;
    F.log_every = k.log_every;
    F.test_copy = k.test_copy;
    F.occ_priority = k.occ_priority;
    F.occ_throttling = k.occ_throttling;
    F.occ_ab = k.occ_ab;
    F.dump_at = k.dump_at;
    F.dump_after_us = k.dump_after_us;
    memcpy(F.dump_dir, k.dump_dir, sizeof F.dump_dir);
    F.dump_inputs = k.dump_inputs;
    F.nvof = k.nvof;
    F.nvof_jitter = k.nvof_jitter;
    F.nvof_refine = k.nvof_refine;
    F.nvof_geometry = k.nvof_geometry;
    F.nvof_camera = k.nvof_camera;
    F.flow_mv = k.flow_mv;
    F.zero_mv = k.zero_mv;
    F.still_mv = k.still_mv;
    F.display_mv = k.display_mv;
    F.knobs_read = 1;
}

int mult_choice(int* fallback, int* movie)
{
    *movie = 0;
    if (vk_fg_mult_seam)
        return vk_fg_mult_seam(fallback);
    FgMultIn in{};
    in.bench_on = rt_knob_now(F.bench);
    in.framegen = vk_fg_mode_live();
    in.turbo = turbo_speed && turbo_speed() > 1;
    in.movie = *movie = ov_movie_playing && ov_movie_playing();
    in.ab_a_block = F.ab && !rt_knob_now(2);
    in.engine = vk_fg_engine_live();
    in.tmp_active = vk_hook(vk_device_hooks.tmp_engine) != 0;
    in.ngx_fg_max = vk_hook(vk_device_hooks.tmp_ngx_fg_max);
    in.ahead_max = vk_present_ahead_max();
    in.swap_interval = present_interval();
    in.hz = vk_present_refresh_hz();
    in.vrr = vk_fg_vrr_live();
    in.interval_ns = F.interval;
    return fg_mult_choice(in, &F.auto_m, fallback);
}

VkResult submit(VkQueue q, const VkSubmitInfo2* s, VkFence f)
{
    if (vk_fg_submit_seam)
        return vk_fg_submit_seam(q, s, f);
    return vkQueueSubmit2(q, 1, s, f);
}

// A present without generation must not overtake generation still running
// on the other queue.
void bypass_order(VkCtx* c)
{
    if (!F.split || !F.fsem || F.bypass_waited >= F.fval)
        return;
    VkSemaphoreSubmitInfo w{};
    w.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    w.semaphore = F.fsem;
    w.value = F.fval;
    w.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 s{};
    s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    s.waitSemaphoreInfoCount = 1;
    s.pWaitSemaphoreInfos = &w;
    vk_queue_lock();
    VkResult r = submit(c->gfx_queue, &s, VK_NULL_HANDLE);
    vk_queue_unlock();
    if (r == VK_SUCCESS)
        F.bypass_waited = F.fval;
    else
        rt_log("vk: frame generation bypass ordering failed (%d)", (int)r);
}

void retire_drain(int idle, int force)
{
    FgRetired* due;
    {
        std::lock_guard<std::mutex> g(retire_lk);
        due = fg_retire_take(&retired, vk_fg_game_frame, F.n, idle, force);
    }
    int n = 0;
    while (due) {
        FgRetired* e = due;
        due = e->next;
        e->fn(e->arg);
        free(e);
        n++;
    }
    if (n && F.drains_logged < 10) {
        F.drains_logged++;
        rt_log("vk: frame generation: %d retired images of the upscaler freed at game frame %llu%s", n,
               (unsigned long long)vk_fg_game_frame, idle ? " (no generation in flight)" : "");
    }
}

// A slot's fence does not cover its copy batch when the generation after it
// was never submitted: the copies count apart, by the semaphore they signal.
bool all_slots_idle(VkCtx* c)
{
    if (!F.ok)
        return true;
    for (VkFence f : F.fence)
        if (vkGetFenceStatus(c->device, f) != VK_SUCCESS)
            return false;
    uint64_t v = 0;
    return !F.split || (vkGetSemaphoreCounterValue(c->device, F.xsem, &v) == VK_SUCCESS && v >= F.xval);
}

// Waits until slot's last generation and, on a queue of its own, its last
// copy batch are done (each bounded); false on a time-out or a lost device.
bool slot_wait(VkCtx* c, int slot)
{
    uint64_t bound = vk_fg_wait_ns_seam ? vk_fg_wait_ns_seam : kFenceWait;
    if (vkWaitForFences(c->device, 1, &F.fence[slot], VK_TRUE, bound) != VK_SUCCESS) {
        rt_log("vk: frame generation: fence wait timed out");
        return false;
    }
    if (!F.split || !F.xmark[slot])
        return true;
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &F.xsem;
    wi.pValues = &F.xmark[slot];
    if (vkWaitSemaphores(c->device, &wi, bound) != VK_SUCCESS) {
        rt_log("vk: frame generation: copy batch wait timed out");
        return false;
    }
    return true;
}

VkFence signalled_fence(VkCtx* c)
{
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence f = VK_NULL_HANDLE;
    return vkCreateFence(c->device, &fi, nullptr, &f) == VK_SUCCESS ? f : VK_NULL_HANDLE;
}

VkSemaphore timeline(VkCtx* c)
{
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    VkSemaphore s = VK_NULL_HANDLE;
    return vkCreateSemaphore(c->device, &si, nullptr, &s) == VK_SUCCESS ? s : VK_NULL_HANDLE;
}

// Submits slot's generation: on one queue cb with the slot's fence; on a
// queue of its own first the copies on the graphics queue, then cb after
// them on the frame-generation queue. Under the queue lock.
VkResult submit_generation(VkCtx* c, int slot)
{
    VkCommandBufferSubmitInfo cbi{};
    cbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;
    cbi.commandBuffer = F.cb[slot];
    VkSubmitInfo2 s{};
    s.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    s.commandBufferInfoCount = 1;
    s.pCommandBufferInfos = &cbi;
    bool of_failed = false;
    vk_queue_lock();
    VkResult r;
    if (!F.split) {
        r = submit(c->gfx_queue, &s, F.fence[slot]);
    } else {
        VkCommandBufferSubmitInfo xbi = cbi;
        xbi.commandBuffer = F.xcb[slot];
        VkSemaphoreSubmitInfo xw{}, xs{};
        xw.sType = xs.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        xw.semaphore = F.fsem;
        xw.value = F.fval;
        xw.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        xs.semaphore = F.xsem;
        xs.value = F.xval + 1;
        xs.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 x{};
        x.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
        x.waitSemaphoreInfoCount = F.xwait && F.fval ? 1 : 0;
        x.pWaitSemaphoreInfos = &xw;
        x.commandBufferInfoCount = 1;
        x.pCommandBufferInfos = &xbi;
        x.signalSemaphoreInfoCount = 1;
        x.pSignalSemaphoreInfos = &xs;
        r = submit(c->gfx_queue, &x, VK_NULL_HANDLE);
        if (r == VK_SUCCESS) {
            F.xval += 1;
            F.xmark[slot] = F.xval;
            VkSemaphoreSubmitInfo gw[2] = {xs, xs}, gs = xs;
            gw[0].value = F.xval;
            gs.semaphore = F.fsem;
            gs.value = F.fval + 1;
            s.waitSemaphoreInfoCount = 1;
            s.pWaitSemaphoreInfos = gw;
            // The optical flow prepared with the copies runs after them; the
            // generation waits for its result. A failed flow submission only
            // costs FSR 3.1 its vectors: the flow is released for the run and
            // the generation goes on without that wait.
            if (F.of_active) {
                F.of_active = 0;
                if (vk_of_submit(F.xsem, F.xval, &F.of_result)) {
                    gw[1].semaphore = F.of_result.ready;
                    gw[1].value = F.of_result.value;
                    s.waitSemaphoreInfoCount = 2;
                } else {
                    of_failed = true;
                }
            }
            s.signalSemaphoreInfoCount = 1;
            s.pSignalSemaphoreInfos = &gs;
            r = submit(c->fg_queue, &s, F.fence[slot]);
            if (r == VK_SUCCESS) {
                F.fval += 1;
                if (F.reads_ring) {
                    ring_sem.store(F.fsem, std::memory_order_relaxed);
                    ring_read[vk_fg_game_frame % 3].store(F.fval, std::memory_order_release);
                }
                if (F.of_mv_reads)
                    F.of_mv_done = F.fval;
            }
        }
    }
    vk_queue_unlock();
    if (F.of_active) {
        // The copies it reads were not sent: the prepared flow can never
        // run. Released, so that the next generation prepares afresh.
        F.of_active = 0;
        F.of_last_frame = 0;
        vk_of_release();
    }
    if (of_failed) {
        F.of_off = 1;
        F.of_result = VkOfResult{};
        // The motion pass read no vectors of this flow: FSR 3.1 keeps the
        // game's, or none when it asked for vectors at the picture's size
        // (the game's are of the render size).
        if (F.mv_display) {
            F.sdk_inputs = VkTmpFgInputs{};
            F.sdk_game_mv = VK_NULL_HANDLE;
            F.sdk_game_mv_view = VK_NULL_HANDLE;
        } else if (F.of_mv_reads) {
            F.sdk_inputs.mv = F.sdk_game_mv;
            F.sdk_inputs.mv_view = F.sdk_game_mv_view;
        }
        if (!F.of_logged) {
            F.of_logged = 1;
            rt_log("vk: hardware optical-flow submit failed; FSR 3.1 goes on without its vectors until the "
                   "window is made again");
        }
        vk_of_release();
    }
    return r;
}

// The compute occupancy priority of the generation's passes, on devices
// that offer it.
void occupancy(VkCtx* c, VkCommandBuffer cb)
{
    if (!c->has_occupancy)
        return;
    if (!F.occ_looked) {
        F.occ_looked = 1;
        PFN_vkGetDeviceProcAddr gpa = vk_fg_gpa_seam ? vk_fg_gpa_seam : vkGetDeviceProcAddr;
        F.occ_set = (void (*)(VkCommandBuffer, const void*))gpa(c->device, "vkCmdSetComputeOccupancyPriorityNV");
        rt_log("vk: frame generation's compute occupancy priority %.2f, throttling %.2f%s", F.occ_priority,
               F.occ_throttling, F.occ_set ? "" : " (no entry point)");
    }
    if (!F.occ_set || F.occ_priority <= 0 || (F.occ_ab && !rt_knob_now(2)))
        return;
    VkComputeOccupancyPriorityParametersNV p{};
    p.sType = VK_STRUCTURE_TYPE_COMPUTE_OCCUPANCY_PRIORITY_PARAMETERS_NV;
    p.occupancyPriority = F.occ_priority;
    p.occupancyThrottling = F.occ_throttling;
    F.occ_set(cb, &p);
}

// The timestamps of generation g sit in pair g mod kTimed. They are read
// kBatch generations at a time: at generation g (g mod kBatch = 4, after its
// slot was waited for) those of g - 20 .. g - 5, which are all done (every
// generation up to g - 4 was waited for) and whose pairs no later generation
// has reset yet. One read a batch: reading a generation's pair on its own
// costs a driver call a frame (a generation not submitted splits a batch).
constexpr uint32_t kTimed = 64, kBatch = 16;
static_assert(sizeof(FgState::q_mult) / sizeof(int) == kTimed, "one picture count a pair");

void gpu_times(VkCtx* c, uint64_t gen)
{
    if (!F.qp || gen % kBatch != 4 || gen < kBatch + 4)
        return;
    const uint32_t first = (uint32_t)((gen - kBatch - 4) % kTimed);
    // One read a run of submitted generations: the pair of one never
    // submitted was not reset and must not be read.
    for (uint32_t i = 0; i < kBatch;) {
        if (!F.q_mult[first + i]) {
            i++;
            continue;
        }
        uint32_t k = i;
        while (k < kBatch && F.q_mult[first + k])
            k++;
        struct {
            uint64_t t, avail;
        } r[2 * kBatch] = {};
        const uint32_t run = k - i;
        VkResult res = vkGetQueryPoolResults(c->device, F.qp, (first + i) * 2, 2 * run, sizeof r[0] * 2 * run, r,
                                             sizeof r[0], VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        for (uint32_t j = 0; j < run; j++) {
            int& mult = F.q_mult[first + i + j];
            const uint64_t t0 = r[2 * j].t, t1 = r[2 * j + 1].t;
            if ((res == VK_SUCCESS || res == VK_NOT_READY) && r[2 * j].avail && r[2 * j + 1].avail && t1 > t0) {
                double ms = (double)(t1 - t0) * F.ts_ns / 1e6;
                F.gpu_sum += ms;
                F.gpu_n += 1;
                F.gpu_max = ms > F.gpu_max ? ms : F.gpu_max;
                if (F.interval && mult > 1 && ms * 1e6 > (double)F.interval / mult)
                    F.gpu_over += 1;
            }
            mult = 0;
        }
        i = k;
    }
}

void stats(int n)
{
    fg_last_mult.store(n, std::memory_order_relaxed);
    F.frames += 1;
    F.made_total += (uint64_t)(n - 1);
    bool every = F.log_every > 0 && F.frames % (uint64_t)F.log_every == 0;
    if (n == F.logged_mult && !every)
        return;
    rt_log("vk: frame generation %dx: game frame every %.1f ms, %llu frames made over %llu game frames; GPU per "
           "game frame %.2f ms mean, %.2f max, %u longer than a step (%.1f ms); without the HUD %llu, HUD seen "
           "%llu",
           n, (double)F.interval / 1e6, (unsigned long long)F.made_total, (unsigned long long)F.frames,
           F.gpu_n ? F.gpu_sum / F.gpu_n : 0.0, F.gpu_max, F.gpu_over, (double)F.interval / n / 1e6,
           (unsigned long long)F.hl_given, (unsigned long long)F.hl_missing);
    if (F.hud_frames)
        rt_log("vk: frame generation: the game's HUD put over the made frames of %llu game frames",
               (unsigned long long)F.hud_frames);
    F.gpu_sum = F.gpu_max = 0;
    F.gpu_n = F.gpu_over = 0;
    F.logged_mult = n;
}

}  // namespace

bool fg_init(VkCtx* c)
{
    if (fg_tried.load(std::memory_order_acquire))
        return F.ok != 0;
    fg_tried.store(1, std::memory_order_release);
    knobs_once();
    F.push = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(c->device, "vkCmdPushDescriptorSetKHR");
    if (!F.push) {
        rt_log("vk: frame generation off: no VK_KHR_push_descriptor");
        return false;
    }
    for (VkFormat f : {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16G16_SFLOAT})
        if (!fg_format_has(c, f, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)) {
            rt_log("vk: frame generation off: no storage images of format %d on this GPU", (int)f);
            return false;
        }
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c->gfx_family;
    if (!fg_flow_init(c) || vkCreateCommandPool(c->device, &pi, nullptr, &F.pool) != VK_SUCCESS) {
        rt_log("vk: frame generation off: its pipelines could not be created");
        return false;
    }
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = F.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 4;
    if (vkAllocateCommandBuffers(c->device, &ai, F.cb) != VK_SUCCESS) {
        rt_log("vk: frame generation off: its pipelines could not be created");
        return false;
    }
    if (c->fg_queue && c->fg_queue != c->gfx_queue) {
        if (vkAllocateCommandBuffers(c->device, &ai, F.xcb) == VK_SUCCESS) {
            F.xsem = timeline(c);
            F.fsem = timeline(c);
        }
        F.split = F.xsem && F.fsem;
        rt_log("vk: frame generation on a queue of its own%s", F.split ? "" : ": no semaphores, on the game's");
    }
    F.ts_ns = c->props.limits.timestampPeriod;
    if (c->props.limits.timestampComputeAndGraphics) {
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2 * kTimed;
        if (vkCreateQueryPool(c->device, &qi, nullptr, &F.qp) != VK_SUCCESS)
            F.qp = VK_NULL_HANDLE;
    }
    for (VkFence& f : F.fence)
        if (!(f = signalled_fence(c))) {
            rt_log("vk: frame generation off: its pipelines could not be created");
            return false;
        }
    F.interval = 16666666;
    F.ok = 1;
    return true;
}

int vk_fg_frame(VkImage src, int sw, int sh, const int* crop, uint64_t at, VkImage* out, int* ow, int* oh,
                uint64_t* step)
{
    if (vk_fg_frame_seam)
        return vk_fg_frame_seam(src, sw, sh, crop, at, out, ow, oh, step);
    VkCtx* c = vk_ctx();
    if (!c)
        return 0;
    knobs_once();
    bool any;
    {
        std::lock_guard<std::mutex> g(retire_lk);
        any = retired != nullptr;
    }
    if (any)
        retire_drain(all_slots_idle(c), 0);
    bool kept = fg_interval_note(&F.last_at, &F.interval, at);
    int fallback = 1, movie = 0;
    int k = mult_choice(&fallback, &movie);
    if (k <= 1) {
        bypass_order(c);
        if (F.logged_mult > 1)
            rt_log("vk: frame generation paused (%s)", movie ? "a movie plays" : "off");
        F.logged_mult = k;
        F.have_prev = 0;
        return 0;
    }
    // A menu: the game stopped making its picture without the HUD.
    if (vk_hook(vk_device_hooks.tmp_fg_ui_frame, vk_fg_game_frame)) {
        bypass_order(c);
        if (!F.ui_paused && F.ui_logged < 20) {
            F.ui_logged++;
            rt_log("vk: frame generation paused at game frame %llu (a menu: no picture without the HUD)",
                   (unsigned long long)vk_fg_game_frame);
        }
        F.ui_paused = 1;
        F.ui_frames += 1;
        F.have_prev = 0;
        return 0;
    }
    if (F.ui_paused) {
        if (F.ui_logged < 20) {
            F.ui_logged++;
            rt_log("vk: frame generation back at game frame %llu (%llu menu frames shown as they are)",
                   (unsigned long long)vk_fg_game_frame, (unsigned long long)F.ui_frames);
        }
        F.ui_paused = 0;
    }
    if (!fg_init(c))
        return 0;
    if (!kept)
        F.have_prev = 0;
    // A slot whose wait timed out stays the next one: F.n counts only waited
    // slots, in turn, so that four more of them mean every slot was reused
    // (the retire list's rule).
    int slot = (int)(F.n % 4);
    if (!slot_wait(c, slot)) {
        bypass_order(c);
        return 0;
    }
    const uint64_t gen = F.n;
    const uint32_t pair = (uint32_t)(gen % kTimed);
    F.n += 1;
    gpu_times(c, gen);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer cb = F.cb[slot];
    vkResetCommandBuffer(cb, 0);
    vkBeginCommandBuffer(cb, &bi);
    if (F.qp) {
        rc_vkCmdResetQueryPool(cb, F.qp, pair * 2, 2);
        rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, F.qp, pair * 2);
    }
    occupancy(c, cb);
    if (F.split) {
        vkResetCommandBuffer(F.xcb[slot], 0);
        vkBeginCommandBuffer(F.xcb[slot], &bi);
        F.rec_x = F.xcb[slot];
    }
    int n = fg_record(cb, src, sw, sh, crop, k - 1, fallback - 1, out, ow, oh);
    F.rec_x = VK_NULL_HANDLE;
    if (F.split)
        vkEndCommandBuffer(F.xcb[slot]);
    if (F.qp)
        rc_vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, F.qp, pair * 2 + 1);
    F.q_mult[pair] = n;
    if (n == 0) {
        // Never submitted: the slot's fence stays signalled (and a flow
        // prepared with its copies never runs).
        vkEndCommandBuffer(cb);
        if (F.of_active) {
            F.of_active = 0;
            F.of_last_frame = 0;
            vk_of_release();
        }
        F.q_mult[pair] = 0;
        bypass_order(c);
        return 0;
    }
    int captured = fg_dump_record(c, cb, out, n, *ow, *oh, vk_fg_out_format);
    vkEndCommandBuffer(cb);
    vkResetFences(c->device, 1, &F.fence[slot]);
    VkResult r = submit_generation(c, slot);
    if (r != VK_SUCCESS) {
        rt_log("vk: frame generation: submit failed (%d)", (int)r);
        // The reset fence would never signal: the slot's next use would wait
        // out its time-out and the releases would never see the slots idle.
        vkDestroyFence(c->device, F.fence[slot], nullptr);
        F.fence[slot] = signalled_fence(c);
        if (!F.fence[slot])
            rt_fatal("vk: frame generation: no fence for a generation slot");
        F.q_mult[pair] = 0;
        F.have_prev = 0;
        // Nothing was copied into the previous-depth copy either.
        F.pd_ok = 0;
        return 0;
    }
    if (captured)
        fg_dump_write(c, F.fence[slot]);
    *step = fg_step_ns(F.interval, present_interval(), n);
    stats(n);
    return n;
}

int vk_fg_uneven(void)
{
    return fg_uneven(vk_fg_mode_live(), vk_fg_vrr_live(), fg_last_mult.load(std::memory_order_relaxed),
                     present_interval(), vk_present_refresh_hz());
}

VkQueue vk_fg_queue(void)
{
    VkCtx* c = vk_ctx();
    return F.split && c ? c->fg_queue : VK_NULL_HANDLE;
}

void vk_fg_retire(uint64_t frame, void (*fn)(void*), void* arg)
{
    FgRetired* e = (FgRetired*)calloc(1, sizeof *e);
    if (!e)
        rt_fatal("vk: out of memory");
    e->fn = fn;
    e->arg = arg;
    e->frame = frame;
    {
        // Under the list's lock: the release clears fg_tried under it before
        // its last drain, so an entry pushed here is always drained.
        std::lock_guard<std::mutex> g(retire_lk);
        if (fg_tried.load(std::memory_order_acquire)) {
            fg_retire_push(&retired, e);
            return;
        }
    }
    free(e);
    fn(arg);
}

void vk_fg_ring_write(uint64_t frame)
{
    uint64_t v = ring_read[frame % 3].load(std::memory_order_acquire);
    if (v)
        vk_sync_wait_also(ring_sem.load(std::memory_order_relaxed), v);
}

void vk_fg_release(void)
{
    VkCtx* c = vk_ctx();
    if (c && fg_tried.load()) {
        vk_queue_lock();
        for (std::atomic<uint64_t>& r : ring_read)
            r.store(0, std::memory_order_relaxed);
        ring_sem.store(VK_NULL_HANDLE, std::memory_order_relaxed);
        vkDeviceWaitIdle(c->device);
        vk_queue_unlock();
    }
    retire_drain(1, 1);
    fg_dump_release(c);
    if (c && fg_tried.load()) {
        vk_of_release();
        fg_flow_release(c);
        for (VkFence f : F.fence)
            if (f)
                vkDestroyFence(c->device, f, nullptr);
        if (F.pool)
            vkDestroyCommandPool(c->device, F.pool, nullptr);
        if (F.xsem)
            vkDestroySemaphore(c->device, F.xsem, nullptr);
        if (F.fsem)
            vkDestroySemaphore(c->device, F.fsem, nullptr);
        if (F.qp)
            vkDestroyQueryPool(c->device, F.qp, nullptr);
    }
    F = FgState{};
    fg_last_mult.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(retire_lk);
        fg_tried.store(0, std::memory_order_release);
    }
    // A release handed over while the list was drained runs now.
    retire_drain(1, 1);
}
