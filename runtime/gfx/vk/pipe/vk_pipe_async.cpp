// Background pipeline building: the draw-time lookup that answers found,
// fast-linked or pending; the two graphics queues and the library queue run
// by up to 4 "pipe worker" threads; the waiting and give-up rules of draws;
// the "pipe lib" helpers a waiting draw starts; the drain at shutdown; and
// the compute pipelines, built at their first dispatch.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "platform/platform.h"

// A draw's request enters pipe_graphics, which looks up the entry for its state or has pipe_miss
// add one together with a job, tries to link a quick pipeline from libraries, and may then sleep
// on done_cv. Workers sleep on work_cv, take jobs from the queues, build with the lock released
// and put the result into the entry, from which waiting and later draws read it. Entries, jobs,
// queues and counters are shared under g_pipe.lock, so whatever was tested before a wait or a
// build has to be tested again after it. workers_drain empties the queues and joins the threads,
// after which the next miss can start a new set. Compute pipelines share the entry table but have
// no jobs: the calling thread builds them.
AsyncBuilds g_async;
LibQueue g_libq;
PlatCond work_cv, done_cv;
// Both the workers and the synchronous path of pipe_miss build through this pointer, so replacing
// it changes every full graphics build made here, but not the library links.
VkPipeline (*pipe_build_fn)(const VkPipeState* s, const GKey* k, const Layout* l, uint32_t fs_off) = create_graphics;

uint64_t pipe_qpc(void) { return plat_now_ns(); }
double ms_since(uint64_t t0) { return (double)(plat_now_ns() - t0) / 1e6; }

namespace {

// The workers end (workers_drain); QELT_GPL_DRAW_BUILD (-1 unread); give-ups
// and slow draw links logged so far; compute builds at dispatch so far. All
// under g_pipe.lock.
int g_stop;
int g_draw_build = -1;
uint32_t g_give_ups, g_slow_logged;
uint32_t g_cs_builds;

uint64_t now_ms(void) { return plat_now_ns() / 1000000; }

// Waits on done_cv until target_ms (monotonic ms): (target - now) whole
// milliseconds + 1.
void wait_until(uint64_t target_ms)
{
    // now_ms cuts off the fraction, so without the extra millisecond the wait could end just
    // before the target. At 1000.7 ms with target 1005 it sleeps 6 ms and wakes after 1006. A
    // target already passed still sleeps up to 1 ms. Any broadcast ends the wait early, so callers
    // test their condition in a loop.
    uint64_t now = now_ms();
    uint64_t ms = target_ms > now ? target_ms - now : 0;
    plat_cond_wait_ns(&done_cv, &g_pipe.lock, (ms + 1) * 1000000ull);
}

// out needs 65 bytes: 32 key bytes become 64 digits, high half first (0xa7 gives "a7"), then the
// terminator. A missing shader gives "none".
void key_hex(const GfxShader* s, char* out)
{
    static const char d[] = "0123456789abcdef";
    if (!s) {
        strcpy(out, "none");
        return;
    }
    const uint8_t* k = gfx_shader_key(s);
    for (int i = 0; i < 32; i++) {
        out[2 * i] = d[k[i] >> 4];
        out[2 * i + 1] = d[k[i] & 15];
    }
    out[64] = 0;
}


int mesh_cs(void) { return vk_pipe_hooks().mesh_cs_on(); }

// The layout of a state, or NULL with the reason in why; *fs_off the
// fragment stage's binding offset.
const Layout* layout_of(const VkPipeState* s, const GKey* k, uint32_t* fs_off, char* why, size_t cap)
{
    // The tables keep what the thread's previous call left in them, so the counts and masks are
    // cleared before any stage is added.
    static thread_local Bindings B, F;
    *fs_off = 0;
    B.n = 0;
    B.pc_stages = 0;
    B.bl = 0;
    F.n = 0;
    F.pc_stages = 0;
    F.bl = 0;
    Layout* l = nullptr;
    if (k->meshp) {
        VkCtx* c = vk_ctx();
        if (!c || !c->has_mesh) {
            snprintf(why, cap, "no VK_EXT_mesh_shader");
            return nullptr;
        }
        if (mesh_cs()) {
            snprintf(why, cap, "task/mesh drawn as compute (QELT_MESH_COMPUTE)");
            return nullptr;
        }
        // With a separate mesh shader, vs is the task shader and starts at 0, with the mesh shader
        // at mo. Without one, vs itself is placed at mo. *fs_off stays 0 on this path, which also
        // returns before the layout_covers check.
        uint32_t mo, fo;
        mesh_offsets(s, &mo, &fo);
        int ok = s->mesh ? add_stage(&B, s->vs, 0) && add_stage(&B, s->mesh, mo) : add_stage(&B, s->vs, mo);
        if (ok && s->fs)
            ok = add_stage(&B, s->fs, fo);
        if (!ok) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_get(&B);
        if (!l)
            snprintf(why, cap, "descriptor layout creation failed");
        return l;
    }
    // Independent stages each number their bindings from 0 in a table of their own, and
    // layout_pair joins the two. That is why *fs_off stays 0 here.
    if (k->indep) {
        if (!add_stage(&B, s->vs, 0) || (s->fs && !add_stage(&F, s->fs, 0))) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_pair(&B, &F);
    } else {
        // In a shared table the fragment bindings follow those of the vertex shader: a span of 9
        // gives offset 8. The same offset has to reach the build, so pipe_miss stores it in the
        // job next to the layout.
        if (s->fs)
            *fs_off = binding_span(s->vs) - 1;
        if (!add_stage(&B, s->vs, 0) || (s->fs && !add_stage(&B, s->fs, *fs_off))) {
            snprintf(why, cap, "too many bindings");
            return nullptr;
        }
        l = layout_get(&B);
    }
    if (!l) {
        snprintf(why, cap, "descriptor layout creation failed");
        return nullptr;
    }
    // A layout that was created can still be refused here when it does not cover what the shaders
    // use; why then holds the reason for the log.
    if (!layout_covers(s, l, *fs_off, why, cap))
        return nullptr;
    return l;
}


// ---- Queues ---------------------------------------------------------------------------

void normal_push(Job* j)
{
    // Jobs join at the tail and workers take the head, so draws are served in order of request.
    // This queue does not use prev; it is cleared because the low queue, to which the job may
    // move, does.
    j->next = nullptr;
    j->prev = nullptr;
    if (g_async.tail)
        g_async.tail->next = j;
    else
        g_async.head = j;
    g_async.tail = j;
}

// Unlinks a queued normal job (the queue is singly linked).
void normal_unlink(Job* j)
{
    // The walk finds the predecessor, which must be relinked, and moves the tail back when the
    // last job goes. A job that is not in the queue is left as it was.
    Job* prev = nullptr;
    for (Job* q = g_async.head; q; prev = q, q = q->next) {
        if (q != j)
            continue;
        if (prev)
            prev->next = j->next;
        else
            g_async.head = j->next;
        if (g_async.tail == j)
            g_async.tail = prev;
        j->next = nullptr;
        return;
    }
}

// The front is for jobs that a draw has asked for but that have lost their urgency; they still run
// before the prebuild jobs, which join at the back.
void low_push_front(Job* j)
{
    j->prev = nullptr;
    j->next = g_async.low;
    if (g_async.low)
        g_async.low->prev = j;
    else
        g_async.low_tail = j;
    g_async.low = j;
}

void low_push_back(Job* j)
{
    j->next = nullptr;
    j->prev = g_async.low_tail;
    if (g_async.low_tail)
        g_async.low_tail->next = j;
    else
        g_async.low = j;
    g_async.low_tail = j;
}

// The job must be in the low queue: a null prev or next is taken to mean that it is the head or
// the tail, so unlinking any other job would overwrite the ends of the list.
void low_unlink(Job* j)
{
    if (j->prev)
        j->prev->next = j->next;
    else
        g_async.low = j->next;
    if (j->next)
        j->next->prev = j->prev;
    else
        g_async.low_tail = j->prev;
    j->next = j->prev = nullptr;
}

// The front is for a library that was taken out and has to go back, so it does not lose its turn.
// New requests go to the tail.
void lib_push(LibJob* j, int front)
{
    if (front) {
        j->next = g_libq.head;
        g_libq.head = j;
        if (!g_libq.tail)
            g_libq.tail = j;
        return;
    }
    j->next = nullptr;
    if (g_libq.tail)
        g_libq.tail->next = j;
    else
        g_libq.head = j;
    g_libq.tail = j;
}

// ---- Workers --------------------------------------------------------------------------

void worker_main(void* arg) { pipe_worker((int)(intptr_t)arg); }

// Starts the workers up to their count; the number running. Lock held.
int start_workers(void)
{
    // The count is settled at the first successful start; a later change of the setting has no
    // effect until workers_drain has set threads back to 0.
    if (g_async.threads > 0)
        return g_async.threads;
    float used = 0, total = 0, proc = 0;
    plat_mem_info(&used, &total, &proc);
    int n = pipe_worker_count(plat_cpu_count(), total > 0 ? (uint64_t)total : 0, vk_pipe_knobs().pipe_workers);
    while (g_async.threads < n) {
        int i = g_async.threads;
        g_async.prio_low[i] = 0;
        g_async.thread[i] = plat_thread_new(worker_main, (void*)(intptr_t)i, "pipe worker");
        // Workers already started are kept when a later one fails. With none at all the result is
        // 0 and pipe_miss builds on the calling thread.
        if (!g_async.thread[i])
            break;
        g_async.threads++;
    }
    if (g_async.threads > 0)
        rt_log("vk_pipeline: %d background graphics pipeline workers", g_async.threads);
    return g_async.threads;
}

}  // namespace

// Publishes a finished build in its entry; the lock must be held. A fast-linked pipeline being
// replaced is not destroyed, because recorded command buffers may still use it and e->fast keeps
// its handle. On failure the entry keeps the pipeline it had, so a fast link goes on serving
// draws. Clearing building ends the waits; an entry with no pipeline then answers NULL without
// pending. Prebuild jobs are not noted in the keys and are counted separately.
void job_install(Job* j, VkPipeline p)
{
    Pipe* e = j->p;
    if (p) {
        if (e->info.pipeline && e->info.pipeline == e->fast)
            g_pipe.g.swaps++;
        else if (e->info.pipeline)
            vkDestroyPipeline(g_pipe.device, e->info.pipeline, nullptr);
        e->info.pipeline = p;
        g_pipe.stats.graphics++;
        g_pipe.stats.async_built++;
        if (!j->prebuild)
            keys_note(&j->s);
    } else {
        g_pipe.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: pipeline creation failed");
    }
    e->building = 0;
    e->job = nullptr;
    if (j->prebuild) {
        if (p)
            g_keys.built++;
        else
            g_keys.failed++;
        g_keys.promoted += j->demanded;
        if (g_keys.left > 0)
            g_keys.left--;
    }
}

namespace {

// Ends one graphics job after its build p (null: failed): installs it in its
// entry, counts it, wakes waiters and frees it. from_low: it was taken from
// the low queue by a worker (its low_running share). Lock held.
void job_finish(Job* j, VkPipeline p, int from_low)
{
    job_install(j, p);
    if (j->prebuild) {
        if (g_keys.left == 0 && !g_keys.loading)
            rt_log("vk_pipeline: prebuild done: %u built, %u failed, %u asked for by a draw first; %.0f ms after the "
                   "device was ready",
                   g_keys.built, g_keys.failed, g_keys.promoted, (double)plat_now_ns() / 1e6 - g_keys.t0);
    }
    // idle is signalled when the last job in flight ends, whether it succeeded or failed. A job
    // that goes back to the low queue after its fast link has not ended and stays counted.
    if (g_async.inflight > 0 && --g_async.inflight == 0)
        plat_cond_broadcast(&g_async.idle);
    if (from_low && g_async.low_running > 0)
        g_async.low_running--;
    plat_cond_broadcast(&done_cv);
    // Prebuild work that no draw asked for is left out of the count of background builds.
    if (!j->prebuild || j->demanded)
        perf_count(PERF_PIPE_BACKGROUND);
    free(j);
}

// Sets the calling worker's priority for a job of priority low.
void worker_priority(int idx, int low)
{
    // prio_low remembers the priority last set, which saves a platform call per job. pipe_graphics
    // also writes it when it raises a running worker, so both must change the thread and this
    // record together under the lock.
    if (g_async.prio_low[idx] == (uint8_t)low)
        return;
    plat_thread_priority(low ? -1 : 0);
    g_async.prio_low[idx] = (uint8_t)low;
}

// Runs one graphics job on worker idx; 0 when it went back to the low queue
// after a fast link. Lock held, released around the builds.
void run_job(int idx, Job* j, int from_low)
{
    // From here the job is in no queue. A draw that needs it sees a worker number instead of -1
    // and raises that thread instead of relinking the job.
    j->worker = idx;
    worker_priority(idx, j->low);
    Pipe* e = j->p;
    // A job that a draw is waiting for first tries the quick link, so the draw can go on before
    // the full build is done. A prebuild job that nobody asked for skips this. fast_tried is set
    // beforehand so that neither a draw nor this job's second run repeats the attempt.
    if (g_pipe.gpl && (!j->prebuild || j->demanded) && !e->info.pipeline && !e->fast_tried && e->lay) {
        e->fast_tried = 1;
        int fin = 0;
        VkPipeline fp = gpl_link(&j->s, &j->k, e->lay, 1, &fin);
        // The entry is tested again because another thread may have filled it during the link; the
        // surplus pipeline is then destroyed below.
        if (fp && !e->info.pipeline) {
            e->info.pipeline = fp;
            e->fast = fp;
            g_pipe.g.wlinks++;
            plat_cond_broadcast(&done_cv);
            // Draws can now use the entry, so the full build is no longer urgent. Setting worker
            // to -1 marks the job as queued again, and its share of low_running is given back
            // because it will be counted anew when taken. On that second run fast_tried leads
            // straight to the full build.
            j->low = 1;
            j->worker = -1;
            g_pipe.g.requeued++;
            if (from_low && g_async.low_running > 0)
                g_async.low_running--;
            low_push_front(j);
            return;
        }
        if (fp)
            vkDestroyPipeline(g_pipe.device, fp, nullptr);
    }
    // A full build can take long, and holding the lock would stop every draw's lookup. The job
    // holds its own copies of state and key and stays allocated until job_finish, so the build
    // does not depend on the caller that queued it.
    plat_mutex_unlock(&g_pipe.lock);
    if (j->prebuild)
        gfx_shader_spirv_quiet(1);
    VkPipeline p = pipe_build_fn(&j->s, &j->k, j->l, j->fs_off);
    if (j->prebuild)
        gfx_shader_spirv_quiet(0);
    plat_mutex_lock(&g_pipe.lock);
    job_finish(j, p, from_low);
}


// ---- Library waits --------------------------------------------------------------------

const char* lib_state(const void* key, uint32_t size)
{
    // A queued library is already marked as building, so job is tested first; it is cleared when a
    // thread takes the library.
    Lib* b = lib_find(key_hash(key, size), key, size);
    if (!b)
        return "absent";
    if (b->job)
        return "queued";
    if (b->building)
        return "building";
    return b->pipe ? "built" : "failed";
}

void draw_build_once(void)
{
    // The setting is read and logged once; vk_pipeline_async_enable puts back -1 so that a new
    // start does it again.
    if (g_draw_build >= 0)
        return;
    g_draw_build = vk_pipe_knobs().gpl_draw_build;
    rt_log("vk_pipeline: a draw that waits for its pipeline %s",
           !g_draw_build ? "leaves its libraries to its job"
           : g_libq.on        ? "has its libraries built in parallel on the workers, ahead of other jobs"
                         : "builds its libraries itself (QELT_PIPE_WAIT=draw)");
}

void log_give_up(const VkPipeState* s, const GKey* k, const Pipe* e, uint32_t wait_ms)
{
    // Each buffer holds 64 hex digits and the terminator. libs stays empty when pipeline libraries
    // are not in use; otherwise the library states are only looked up, and nothing is built for
    // the message.
    char vs[65], fs[65], libs[160] = "";
    key_hex(s->vs, vs);
    key_hex(s->fs, fs);
    if (g_pipe.gpl) {
        ViKey vi;
        PrKey pr;
        FsKey fk;
        FoKey fo;
        lib_keys(s, k, &vi, &pr, &fk, &fo);
        snprintf(libs, sizeof libs, "; libraries: pre-rasterization %s, fragment %s, fast link %s",
                 lib_state(&pr, sizeof pr), lib_state(&fk, sizeof fk), e->fast_tried ? "tried" : "not tried");
    }
    rt_log("vk_pipeline: a draw gave up on its pipeline after %u ms; later draws skip it until it is built. vs %s fs "
           "%s%s; workers %d (%d idle, %d on libraries), %u jobs in flight",
           wait_ms, vs, fs, libs, g_async.threads, g_libq.idle, g_libq.running, g_async.inflight);
}

// The layout of a compute shader, or NULL with the reason in why. Lock held.
const Layout* cs_layout(const GfxShader* cs, char* why, size_t cap)
{
    // Stage 5 is compute. The table is kept per thread like those of layout_of and is therefore
    // cleared before use.
    if (gfx_shader_stage(cs) != 5) {
        snprintf(why, cap, "not a compute shader");
        return nullptr;
    }
    static thread_local Bindings B;
    B.n = 0;
    B.pc_stages = 0;
    B.bl = 0;
    if (!add_stage(&B, cs, 0)) {
        snprintf(why, cap, "too many bindings");
        return nullptr;
    }
    const Layout* l = layout_get(&B);
    if (!l)
        snprintf(why, cap, "descriptor layout creation failed");
    return l;
}

CsKey cs_key(const GfxShader* cs, int first)
{
    CsKey k;
    // Keys are hashed and compared as bytes, so padding has to be zero or equal keys would differ.
    memset(&k, 0, sizeof k);
    k.cs = cs;
    // The split index is stored plus one: the whole dispatch gives 1 and the two parts 2 and 3, so
    // the three are separate entries for one shader.
    k.compute = (uint32_t)first + 1;
    return k;
}

}  // namespace

// Gives 2 workers for 6 or 8 processors, 3 for 12 and 4 from 16 up. Less than 14336 MiB of memory
// lowers this to 1; a total of 0 means unknown and changes nothing. A valid setting overrides
// both: "3" gives 3 and "9" gives 4, while "0", "2x" and an empty string are ignored. The limit of
// 4 must match the thread arrays.
int pipe_worker_count(uint32_t cpus, uint64_t total_mib, const char* setting)
{
    int n = cpus < 8 ? 2 : (int)(cpus / 4 < 4 ? cpus / 4 : 4);
    if (total_mib > 0 && total_mib < 14336)
        n = 1;
    if (setting && *setting) {
        char* end = nullptr;
        long v = strtol(setting, &end, 10);
        if (end != setting && *end == 0 && v > 0)
            n = v > 4 ? 4 : (int)v;
    }
    return n;
}

// Each pass takes one job and then starts again at the library queue, so libraries come before
// normal jobs and normal jobs before low ones, whatever arrived meanwhile. The lock is held
// between jobs, and g_stop is tested there, so a job that has begun is finished.
void pipe_worker(int idx)
{
    plat_thread_background();
    plat_mutex_lock(&g_pipe.lock);
    while (!g_stop) {
        if (LibJob* lj = g_libq.head) {
            g_libq.head = lj->next;
            if (!g_libq.head)
                g_libq.tail = nullptr;
            lj->next = nullptr;
            // Clearing job marks the library as taken; otherwise a waiting draw would still see it
            // as queued and try to hand it to a helper.
            lj->b->job = nullptr;
            worker_priority(idx, 0);
            g_libq.by_worker++;
            // running covers the build so that workers_drain waits for it. It is lowered before
            // the broadcast, so a woken thread reads the new count.
            g_libq.running++;
            lib_build(lj->b, lj->kind, &lj->s, &lj->k, lj->l);
            g_libq.running--;
            free(lj);
            plat_cond_broadcast(&done_cv);
            continue;
        }
        if (Job* j = g_async.head) {
            g_async.head = j->next;
            if (!g_async.head)
                g_async.tail = nullptr;
            j->next = nullptr;
            run_job(idx, j, 0);
            continue;
        }
        // With the library queue on and three or more workers, one worker is kept away from low
        // jobs so that a draw's libraries find a free thread: of 4 workers at most 3 run low jobs.
        // With 1 or 2 workers nothing is held back.
        if (g_async.low && (g_async.threads < 3 || !g_libq.on || g_async.low_running < g_async.threads - 1)) {
            Job* j = g_async.low;
            low_unlink(j);
            g_async.low_running++;
            run_job(idx, j, 1);
            continue;
        }
        // lib_wait reads idle to judge whether a worker can take a library soon, and
        // vk_pipeline_async_busy derives the busy count from it.
        g_libq.idle++;
        plat_cond_wait(&work_cv, &g_pipe.lock);
        g_libq.idle--;
    }
    plat_mutex_unlock(&g_pipe.lock);
}

// Moves a queued normal job to the front of the low queue, because its draw has a linked pipeline
// or is about to try for one. A null, running or already low job is left alone, so callers need
// not check. If the link fails, pipe_graphics raises the job again.
void job_lower(Job* j)
{
    if (!j || j->worker != -1 || j->low)
        return;
    normal_unlink(j);
    j->low = 1;
    low_push_front(j);
}

// Waits until both libraries of a draw, pre-rasterization and fragment, are finished or the
// deadline passes. Missing ones are queued first. Nothing is returned: the caller learns the
// outcome by trying the link. The lock is held on entry and return but released while waiting, so
// the entry may have changed.
void lib_wait(const VkPipeState* s, const GKey* k, const Layout* l, uint64_t deadline_ms)
{
    g_libq.waits++;
    ViKey vi;
    PrKey pr;
    FsKey fk;
    FoKey fo;
    lib_keys(s, k, &vi, &pr, &fk, &fo);
    const void* key[2] = {&pr, &fk};
    const uint32_t size[2] = {(uint32_t)sizeof pr, (uint32_t)sizeof fk};
    Lib* b[2] = {nullptr, nullptr};
    int queued = 0, ok = 1;
    // A library that already exists is not queued again, whether built, failed or still under way,
    // so draws that share a half wait for the same build.
    for (int i = 0; i < 2 && ok; i++) {
        uint64_t h = key_hash(key[i], size[i]);
        b[i] = lib_find(h, key[i], size[i]);
        if (b[i])
            continue;
        if (!half_layout(const_cast<Layout*>(l), i)) {
            ok = 0;
            break;
        }
        // The job is allocated before the library is registered; a failed allocation thus leaves
        // no library marked as building without a job to finish it.
        LibJob* j = (LibJob*)calloc(1, sizeof(LibJob));
        b[i] = j ? lib_new(h, key[i], size[i]) : nullptr;
        if (!b[i]) {
            free(j);
            ok = 0;
            break;
        }
        j->b = b[i];
        j->kind = i + 1;
        j->l = const_cast<Layout*>(l);
        j->s = *s;
        j->k = *k;
        b[i]->job = j;
        lib_push(j, 0);
        g_libq.queued++;
        queued = 1;
    }
    // Two libraries may have been queued, so all workers are woken instead of one. This also
    // happens when the second half failed and the draw returns without waiting.
    if (queued)
        plat_cond_broadcast(&work_cv);
    if (!ok)
        return;
    // Workers get about a millisecond to pick up the libraries before the draw starts a thread of
    // its own. When no worker is idle, the loop below does not grant that delay.
    uint64_t helper_at = now_ms() + 1;
    while (b[0]->building || b[1]->building) {
        uint64_t now = now_ms();
        if (now >= deadline_ms) {
            g_libq.timeouts++;
            return;
        }
        // Picks a library that no thread has taken yet. When both are already being built there is
        // nothing left to speed up, and the draw sleeps until a broadcast or the deadline.
        Lib* q = b[0]->building && b[0]->job ? b[0] : b[1]->building && b[1]->job ? b[1] : nullptr;
        if (!q) {
            wait_until(deadline_ms);
            continue;
        }
        // The test allows a fourth helper but no fifth, counted over all waiting draws.
        if ((now >= helper_at || g_libq.idle == 0) && g_libq.helpers <= 3) {
            LibJob* j = lib_take(q);
            if (plat_thread_spawn(lib_helper, j, "pipe lib", 0)) {
                g_libq.stolen++;
                g_libq.helpers++;
            } else {
                // When the thread cannot be started, the library goes back to the front with its
                // job set again, so workers and other draws see it as queued.
                q->job = j;
                lib_push(j, 1);
                helper_at = deadline_ms;
            }
            continue;
        }
        // Sleeps to the earlier useful moment. With now 100, helper_at 101 and deadline 130 it
        // wakes at 101; if the library is still queued then and the helpers are used up, the next
        // sleep goes to 130.
        wait_until(now >= helper_at || helper_at > deadline_ms ? deadline_ms : helper_at);
    }
}

// Builds one library and ends. It owns the job and frees it. It is started while the draw holds
// the lock, so it begins once the draw goes to sleep. helpers is lowered before the broadcast
// because workers_drain waits for that count to reach 0.
void lib_helper(void* arg)
{
    LibJob* j = (LibJob*)arg;
    plat_mutex_lock(&g_pipe.lock);
    lib_build(j->b, j->kind, &j->s, &j->k, j->l);
    g_libq.helpers--;
    plat_cond_broadcast(&done_cv);
    plat_mutex_unlock(&g_pipe.lock);
    free(j);
}

// Adds the entry for a state that has none; the lock is held. Mode 0 builds on this thread, 1
// queues a normal job and 2 a prebuild job. The entry is added even when nothing could be built,
// so a failure is remembered and logged once instead of being retried by each draw. NULL means
// that the entry itself could not be added.
Pipe* pipe_miss(const VkPipeState* s, const GKey* k, uint64_t h, int mode, int* queued)
{
    if (queued)
        *queued = 0;
    char why[160] = "";
    const Layout* l = nullptr;
    uint32_t fs_off = 0;
    if (gfx_shader_stage(s->vs) != 0 || (s->fs && gfx_shader_stage(s->fs) != 4))
        snprintf(why, sizeof why, "stage mismatch");
    else if (k->topo_class == 3)
        snprintf(why, sizeof why, "patches need tessellation stages, which are not translated");
    else
        l = layout_of(s, k, &fs_off, why, sizeof why);
    Job* j = nullptr;
    if (mode && l) {
        // Without a worker, or without memory for the job, j stays null and the code below builds
        // on this thread.
        if (start_workers() == 0)
            rt_log("vk_pipeline: cannot start pipeline workers; building synchronously");
        else if ((j = (Job*)calloc(1, sizeof(Job))) != nullptr) {
            j->l = l;
            j->fs_off = fs_off;
            j->worker = -1;
            j->low = j->prebuild = (uint8_t)(mode == 2);
            // State and key are copied because the caller's records may change or go away before a
            // worker reads them.
            j->s = *s;
            j->k = *k;
        }
    }
    VkPipeline p = VK_NULL_HANDLE;
    if (l && !j) {
        p = pipe_build_fn(s, k, l, fs_off);
        if (p) {
            g_pipe.stats.graphics++;
            if (mode != 2)
                keys_note(s);
        } else {
            snprintf(why, sizeof why, "pipeline creation failed");
        }
    }
    if (!p && !j) {
        g_pipe.stats.failures++;
        rt_log("vk_pipeline: graphics pipeline not built: %s", why);
    }
    uint32_t vs_in = pipe_shader_query.inputs(s->vs, nullptr);
    // The entry can be found from here on, so another draw with the same state finds it in
    // building and does not queue a second job. For a queued job p is still null.
    Pipe* e = pipe_add(k, sizeof *k, h, p, l, l ? l->pb : nullptr, VK_PIPELINE_BIND_POINT_GRAPHICS, vs_in);
    // The job is not in any queue yet, so it can simply be freed.
    if (!e) {
        if (p)
            vkDestroyPipeline(g_pipe.device, p, nullptr);
        free(j);
        return nullptr;
    }
    if (j) {
        j->p = e;
        e->building = 1;
        e->job = j;
        if (j->prebuild) {
            low_push_back(j);
            g_keys.left++;
        } else {
            normal_push(j);
        }
        g_async.inflight++;
        plat_cond_signal(&work_cv);
        if (queued)
            *queued = 1;
    }
    return e;
}

VkPipeline pipe_graphics(const VkPipeState* s, const VkPipeInfo** info, int async, int* pending, uint32_t wait_ms,
                         int low)
{
    // Cleared first so that each early return reads as NULL with pending 0, which tells the caller
    // to drop the draw, not to retry it.
    if (info)
        *info = nullptr;
    if (pending)
        *pending = 0;
    if (!s->vs || !ensure_init())
        return VK_NULL_HANDLE;
    GKey k;
    gkey_fill(s, &k);
    uint64_t h = key_hash(&k, sizeof k);
    plat_mutex_lock(&g_pipe.lock);
    Pipe* e = pipe_find(&k, sizeof k, h);
    if (e) {
        if (!e->building)
            g_pipe.stats.hits++;
    } else {
        // A low request first queues a normal job and then lowers it, all under one hold of the
        // lock, so no worker can take it in between. It lands ahead of the prebuild jobs.
        int q = 0;
        e = pipe_miss(s, &k, h, async ? 1 : 0, &q);
        if (e && low && q && e->job && e->job->worker < 0 && !e->job->low) {
            job_lower(e->job);
            g_pipe.g.requeued++;
        }
    }
    if (!e) {
        plat_mutex_unlock(&g_pipe.lock);
        return VK_NULL_HANDLE;
    }
    draw_build_once();
    // One draw has already waited in vain for this entry; later ones do not wait again until it
    // has a pipeline.
    if (e->gave_up && e->building && !e->info.pipeline)
        wait_ms = 0;
    // The deadline is fixed before the link attempt, so time spent on libraries counts against the
    // same wait_ms.
    uint64_t deadline = wait_ms ? now_ms() + wait_ms : 0;
    // An attempt is worthwhile while the full build is pending, nothing usable exists and no
    // earlier attempt was final. Mesh draws do not take this path.
    if (e->building && g_pipe.gpl && !k.meshp && !e->info.pipeline && !e->fast_tried && e->lay) {
        uint64_t pt = perf_begin();
        uint64_t t0 = pipe_qpc();
        int waiting = wait_ms > 0 && g_draw_build;
        int fin = 0;
        VkPipeline fp;
        // There are three ways to link. With the library queue on, the full build is lowered, the
        // libraries are awaited and the draw links what is there, unless a worker filled the entry
        // meanwhile. With it off, a waiting draw builds the libraries itself. A draw that may not
        // wait links only if they are ready.
        if (waiting && g_libq.on) {
            job_lower(e->job);
            lib_wait(s, &k, e->lay, deadline);
            fp = e->info.pipeline ? VK_NULL_HANDLE : gpl_link(s, &k, e->lay, 0, &fin);
        } else if (waiting) {
            e->fast_tried = 1;
            fp = gpl_link(s, &k, e->lay, 1, &fin);
        } else {
            fp = gpl_link(s, &k, e->lay, 0, &fin);
        }
        perf_end(PERF_PIPELINE, pt);
        if (waiting) {
            double ms = ms_since(t0);
            g_pipe.g.dlinks++;
            g_pipe.g.dlink_ms += ms;
            if (ms > g_pipe.g.dlink_max)
                g_pipe.g.dlink_max = ms;
            if (ms > 5.0) {
                g_pipe.g.slow++;
                if (g_slow_logged < 16) {
                    g_slow_logged++;
                    rt_log("vk_pipeline: gpl: a waiting draw %s its libraries in %.1f ms",
                           g_libq.on ? "got" : "built", ms);
                }
            }
        }
        // fin marks the attempt as final. Otherwise fast_tried stays clear and a later draw can
        // try again once more libraries exist.
        if (fin)
            e->fast_tried = 1;
        if (fp) {
            // Another thread may have installed a pipeline during the link; that one is kept and
            // this one, which no draw has seen, is destroyed.
            if (e->info.pipeline) {
                vkDestroyPipeline(g_pipe.device, fp, nullptr);
            } else {
                e->info.pipeline = fp;
                e->fast = fp;
            }
            // The draw is served, so the full build can wait; the broadcast wakes other draws
            // waiting for the same entry.
            job_lower(e->job);
            plat_cond_broadcast(&done_cv);
        }
    }
    // This draw still has nothing and its job is low, either as a prebuild or because it was
    // lowered for a link that failed. A queued job moves to the normal queue and a worker is
    // woken. For a running job its thread's priority is raised instead. demanded lets a prebuild
    // job try the fast link and be counted as asked for.
    if (!low && e->building && !e->info.pipeline && e->job && e->job->low) {
        Job* j = e->job;
        j->low = 0;
        j->demanded = 1;
        if (j->worker == -1) {
            low_unlink(j);
            normal_push(j);
            plat_cond_signal(&work_cv);
        } else if (j->worker >= 0 && j->worker < g_async.threads && g_async.prio_low[j->worker]) {
            plat_thread_set_priority(g_async.thread[j->worker], 0);
            g_async.prio_low[j->worker] = 0;
        }
    }
    if (wait_ms > 0 && e->building && !e->info.pipeline) {
        uint64_t pt = perf_begin();
        // done_cv is broadcast for every finished job and library, so a wake-up says nothing about
        // this entry. A failed build clears building and ends the loop too.
        while (e->building && !e->info.pipeline && now_ms() < deadline)
            wait_until(deadline);
        perf_end(PERF_PIPELINE, pt);
        if (e->info.pipeline)
            perf_count(PERF_PIPE_WAITED);
    }
    if (e->building && !e->info.pipeline) {
        g_pipe.stats.pending_skips++;
        // Only a wait of at least 5000 ms marks the entry as given up; a draw with a short limit
        // that runs out leaves later draws free to wait.
        if (wait_ms >= 5000 && !e->gave_up) {
            e->gave_up = 1;
            if (g_give_ups < 8) {
                g_give_ups++;
                log_give_up(s, &k, e, wait_ms);
            }
        }
        plat_mutex_unlock(&g_pipe.lock);
        perf_count(PERF_DRAW_SKIPPED);
        if (pending)
            *pending = 1;
        return VK_NULL_HANDLE;
    }
    // Reached with a pipeline, possibly a fast-linked one whose full build still runs, or with
    // null after a failed build, where pending stays 0. *info points into the entry itself, so a
    // later job_install shows through it.
    VkPipeline p = e->info.pipeline;
    if (p && info)
        *info = &e->info;
    plat_mutex_unlock(&g_pipe.lock);
    return p;
}

VkPipeline vk_pipeline_graphics_async(const VkPipeState* s, const VkPipeInfo** info, int* pending, uint32_t wait_ms)
{
    return pipe_graphics(s, info, g_async.on, pending, wait_ms, 0);
}

VkPipeline vk_pipeline_graphics_async_low(const VkPipeState* s, const VkPipeInfo** info, int* pending)
{
    // Passes no wait and low 1, so a request made ahead of need does not displace the jobs of
    // draws.
    return pipe_graphics(s, info, g_async.on, pending, 0, 1);
}

void vk_pipeline_async_enable(void)
{
    const VkPipeKnobs& k = vk_pipe_knobs();
    plat_mutex_lock(&g_pipe.lock);
    // With this off, a draw that waits builds its libraries itself in pipe_graphics. With
    // g_async.on off, a graphics miss is built by the caller and no job is made.
    g_libq.on = !k.pipe_wait_draw;
    g_async.on = !k.pipe_sync;
    // A start after a shutdown reads QELT_GPL_DRAW_BUILD and logs its
    // give-ups and slow links as the first start does.
    g_draw_build = -1;
    g_give_ups = g_slow_logged = 0;
    plat_mutex_unlock(&g_pipe.lock);
}

void vk_pipeline_async_busy(unsigned* inflight, int* busy)
{
    plat_mutex_lock(&g_pipe.lock);
    if (inflight)
        *inflight = g_async.inflight;
    // With 4 workers of which 1 sleeps the answer is 3; the difference is kept from going below 0.
    if (busy)
        *busy = g_async.threads - g_libq.idle > 0 ? g_async.threads - g_libq.idle : 0;
    plat_mutex_unlock(&g_pipe.lock);
}

void workers_drain(void)
{
    // Low jobs and queued libraries are dropped, while normal jobs and whatever has been taken are
    // finished. Only then are the threads told to stop, since a worker that sees g_stop leaves its
    // queues untouched.
    plat_mutex_lock(&g_pipe.lock);
    while (Job* j = g_async.low) {
        low_unlink(j);
        Pipe* e = j->p;
        // Clearing building lets a draw that waits for this entry leave its loop. The entry keeps
        // a fast-linked pipeline if it has one.
        e->building = 0;
        e->job = nullptr;
        if (j->prebuild && g_keys.left > 0)
            g_keys.left--;
        if (g_async.inflight > 0)
            g_async.inflight--;
        free(j);
    }
    while (LibJob* lj = g_libq.head) {
        g_libq.head = lj->next;
        lj->b->job = nullptr;
        lj->b->building = 0;
        free(lj);
    }
    g_libq.tail = nullptr;
    g_keys.loading = 0;
    plat_cond_broadcast(&done_cv);
    if (g_async.inflight == 0)
        plat_cond_broadcast(&g_async.idle);
    // Normal jobs already queued are finished; the waits are bounded so that
    // a library build that ends without a broadcast is still seen.
    while (g_async.inflight > 0 || g_libq.running > 0 || g_libq.helpers > 0)
        plat_cond_wait_ns(&done_cv, &g_pipe.lock, 20000000ull);
    g_stop = 1;
    plat_cond_broadcast(&work_cv);
    // The handles are copied under the lock but joined without it, because a worker needs the lock
    // to return from its wait and leave its loop.
    int n = g_async.threads;
    PlatThread* t[4];
    for (int i = 0; i < n; i++)
        t[i] = g_async.thread[i];
    plat_mutex_unlock(&g_pipe.lock);
    for (int i = 0; i < n; i++)
        plat_thread_join(t[i]);
    plat_mutex_lock(&g_pipe.lock);
    for (int i = 0; i < 4; i++) {
        g_async.thread[i] = nullptr;
        g_async.prio_low[i] = 0;
    }
    // Zero threads make the next start_workers start a new set. g_stop is cleared after the joins;
    // any earlier, a worker might miss it and sleep on.
    g_async.threads = 0;
    g_async.low_running = 0;
    g_stop = 0;
    plat_mutex_unlock(&g_pipe.lock);
}

// ---- Compute pipelines ----------------------------------------------------------------

VkPipeline compute_create(const GfxShader* cs, const Layout* l, uint32_t first)
{
    // Creates the pipeline without touching the entry table, so vk_pipeline_compute_first can call
    // it with the lock held and vk_pipeline_compute_warm without. NULL means no device, no SPIR-V
    // or a failed creation.
    VkCtx* c = vk_ctx();
    uint64_t words = 0;
    const uint32_t* w = gfx_shader_spirv(cs, &words);
    if (!c || !w)
        return VK_NULL_HANDLE;
    // A compute program the driver hangs on (the pairs prewarm's stuck list)
    // can be made to hang here.
    pipe_test_stall(cs, nullptr);
    VkShaderModule m = make_module(w, (size_t)words);
    if (!m)
        return VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo st{};
    st.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    st.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    st.module = m;
    st.pName = "main";
    VkSpecializationMapEntry me{};
    // The split index reaches the shader as this specialisation constant. It is attached only when
    // non-zero, so the whole dispatch runs with the module's own default.
    me.constantID = 32752;
    me.offset = 0;
    me.size = 4;
    uint32_t val = first;
    VkSpecializationInfo si{};
    si.mapEntryCount = 1;
    si.pMapEntries = &me;
    si.dataSize = 4;
    si.pData = &val;
    if (first)
        st.pSpecializationInfo = &si;
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo rs{};
    pin_subgroup32(&st, &rs, w, (size_t)words);
    // The wide subgroup size applies only if pin_subgroup32 has not chained a size already; both
    // use the same structure.
    if (!st.pNext && vk_caps.cs_wide) {
        rs.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
        rs.requiredSubgroupSize = vk_caps.cs_wide;
        st.pNext = &rs;
    }
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // st is copied here, so its specialisation and subgroup settings must be complete by this
    // point. The structures it points to must live until the create call.
    ci.stage = st;
    ci.layout = l->layout;
    if (c->has_exec_stats) {
        ci.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
        const char* isa = vk_pipe_knobs().spec_isa;
        if (isa && *isa)
            ci.flags |= VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR;
    }
    uint64_t id = cache_id_cs(cs, first);
    VkPipelineCache cache = cache_for(id);
    VkPipelineCreationFeedback fb{};
    VkPipelineCreationFeedbackCreateInfo fci{};
    ci.pNext = cache_feedback(&fci, &fb, nullptr);
    VkPipeline p = VK_NULL_HANDLE;
    VkResult r = vkCreateComputePipelines(c->device, cache, 1, &ci, nullptr, &p);
    // Vulkan lets a shader module go once the pipeline is created, so it is destroyed on success
    // and failure alike.
    vkDestroyShaderModule(c->device, m, nullptr);
    if (r != VK_SUCCESS)
        return VK_NULL_HANDLE;
    cache_built(id, cache, &fb);
    if (c->has_exec_stats) {
        // log_stats takes a graphics state, so the compute shader is passed in its vs field.
        VkPipeState s{};
        s.vs = cs;
        log_stats(p, &s);
    }
    if (c->set_name) {
        char name[24];
        const uint8_t* kb = gfx_shader_key(cs);
        snprintf(name, sizeof name, "cs %02x%02x%02x%02x%02x%02x%02x%02x", kb[0], kb[1], kb[2], kb[3], kb[4], kb[5],
                 kb[6], kb[7]);
        VkDebugUtilsObjectNameInfoEXT ni{};
        ni.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
        ni.objectType = VK_OBJECT_TYPE_PIPELINE;
        ni.objectHandle = (uint64_t)p;
        ni.pObjectName = name;
        c->set_name(c->device, &ni);
    }
    return p;
}

VkPipeline vk_pipeline_compute_first(const GfxShader* cs, int first, const VkPipeInfo** info)
{
    if (info)
        *info = nullptr;
    if (!cs || !ensure_init())
        return VK_NULL_HANDLE;
    // Lookup, build and insertion happen under one hold of the lock, so two dispatches cannot
    // build the same pipeline twice; other requests wait meanwhile.
    CsKey key = cs_key(cs, first);
    uint64_t h = key_hash(&key, sizeof key);
    plat_mutex_lock(&g_pipe.lock);
    Pipe* e = pipe_find(&key, sizeof key, h);
    if (e) {
        g_pipe.stats.hits++;
    } else {
        char why[160] = "";
        const Layout* l = cs_layout(cs, why, sizeof why);
        VkPipeline p = VK_NULL_HANDLE;
        if (l) {
            uint64_t pt = perf_begin();
            uint64_t t0 = pipe_qpc();
            p = compute_create(cs, l, (uint32_t)first);
            perf_end(PERF_PIPELINE, pt);
            uint32_t n = ++g_cs_builds;
            // Logs the first 32 builds and then those whose number is a power of two: 64 & 63 is 0
            // and is logged, 48 & 47 is 32 and is not.
            if (n <= 32 || (n & (n - 1)) == 0) {
                const uint8_t* kb = gfx_shader_key(cs);
                rt_log("vk_pipeline: compute pipeline cs %02x%02x%02x%02x (split %u) built at its dispatch in %.1f ms "
                       "(%u so far)",
                       kb[0], kb[1], kb[2], kb[3], (unsigned)first, ms_since(t0), n);
            }
            if (p)
                g_pipe.stats.compute++;
            else
                snprintf(why, sizeof why, "pipeline creation failed");
        }
        if (!p) {
            g_pipe.stats.failures++;
            rt_log("vk_pipeline: compute pipeline not built: %s", why);
        }
        // A failed build is entered too, with a null pipeline, so later dispatches get NULL at
        // once without another attempt or log line.
        e = pipe_add(&key, sizeof key, h, p, l, l ? l->pb : nullptr, VK_PIPELINE_BIND_POINT_COMPUTE, 0);
        if (!e && p)
            vkDestroyPipeline(g_pipe.device, p, nullptr);
    }
    VkPipeline p = e ? e->info.pipeline : VK_NULL_HANDLE;
    if (p && info)
        *info = &e->info;
    plat_mutex_unlock(&g_pipe.lock);
    return p;
}

VkPipeline vk_pipeline_compute(const GfxShader* cs, const VkPipeInfo** info)
{
    return vk_pipeline_compute_first(cs, 0, info);
}

int vk_pipeline_compute_warm(const GfxShader* cs, int first)
{
    // The caller must hold the pipeline lock. It is released for the build and held again on
    // return, so anything the caller read before is out of date. The result is 1 when an entry
    // exists afterwards, even one that records an earlier failure.
    if (!cs)
        return 0;
    CsKey key = cs_key(cs, first);
    uint64_t h = key_hash(&key, sizeof key);
    if (pipe_find(&key, sizeof key, h))
        return 1;
    char why[160] = "";
    const Layout* l = cs_layout(cs, why, sizeof why);
    if (!l)
        return 0;
    plat_mutex_unlock(&g_pipe.lock);
    VkPipeline p = compute_create(cs, l, (uint32_t)first);
    pairs_build_returned();
    plat_mutex_lock(&g_pipe.lock);
    // A dispatch may have built the same pipeline while the lock was free. Its entry stays and the
    // copy made here is destroyed.
    if (pipe_find(&key, sizeof key, h)) {
        if (p)
            vkDestroyPipeline(g_pipe.device, p, nullptr);
        return 1;
    }
    // A failure here is not entered in the table, unlike in vk_pipeline_compute_first, so the
    // first dispatch still makes its own attempt.
    if (!p)
        return 0;
    g_pipe.stats.compute++;
    if (!pipe_add(&key, sizeof key, h, p, l, l->pb, VK_PIPELINE_BIND_POINT_COMPUTE, 0)) {
        vkDestroyPipeline(g_pipe.device, p, nullptr);
        return 0;
    }
    return 1;
}
