// The texture worker pool: up to seven "tex par" threads that take part in one
// job at a time beside its caller. Items are claimed one at a time from a
// shared counter; the job's owner waits until every worker has left the job.
#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/tex/tex.h"
#include "gfx/nvn/tex/tex_internal.h"
#include "platform/platform.h"

namespace {

struct Pool {
    PlatOnce once;
    PlatMutex busy;     // held by the job that owns the workers, for the whole job
    PlatMutex lock;     // guards gen, active and the conditions
    PlatCond work;      // workers wait here for a new job
    PlatCond done;      // the owner waits here for the workers
    int threads;        // workers started
    uint64_t gen;       // bumped for every parallel job
    int active;         // workers not yet finished with the current job
    TexParFn* fn;
    void* ctx;
    int32_t n;
    std::atomic<int32_t> next;  // the next unclaimed item
};

Pool P;
thread_local int solo;

void run_items(TexParFn* fn, void* ctx, int32_t n)
{
    for (int32_t i = P.next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = P.next.fetch_add(1, std::memory_order_relaxed))
        fn(ctx, (uint32_t)i);
}

void worker(void*)
{
    plat_thread_background();
    plat_mutex_lock(&P.lock);
    uint64_t seen = 0;
    for (;;) {
        while (P.gen == seen)
            plat_cond_wait(&P.work, &P.lock);
        seen = P.gen;
        TexParFn* fn = P.fn;
        void* ctx = P.ctx;
        int32_t n = P.n;
        plat_mutex_unlock(&P.lock);
        run_items(fn, ctx, n);
        plat_mutex_lock(&P.lock);
        if (--P.active == 0)
            plat_cond_signal(&P.done);
    }
}

void pool_init(void*)
{
    if (rt_knob("TEX_PAR", "1") == 0) {
        rt_log("tex_par: no texture workers, every job on its caller (QELT_TEX_PAR=0)");
        return;
    }
    int want = tex_par_workers_for(plat_cpu_count());
    int started = 0;
    // Workers read P.threads only through jobs, which start after the once.
    while (started < want && plat_thread_spawn(worker, nullptr, "tex par", 0))
        started++;
    P.threads = started;
    rt_log("tex_par: %d texture workers besides the caller", started);
}

void serial(int32_t n, TexParFn* fn, void* ctx)
{
    for (int32_t i = 0; i < n; i++)
        fn(ctx, (uint32_t)i);
}

}  // namespace

int tex_par_workers_for(uint32_t cpus)
{
    if (cpus < 4)
        return 0;
    return (int)(cpus < 10 ? cpus : 10) - 3;
}

int tex_par_threads(void)
{
    plat_once(&P.once, pool_init, nullptr);
    return P.threads + 1;
}

void tex_par_solo_here(void) { solo = 1; }

void tex_par_for(int32_t n, TexParFn* fn, void* ctx)
{
    if (n >= 2 && !solo)
        plat_once(&P.once, pool_init, nullptr);
    if (n < 2 || solo || P.threads == 0 || !plat_mutex_trylock(&P.busy)) {
        serial(n, fn, ctx);
        return;
    }
    plat_mutex_lock(&P.lock);
    P.fn = fn;
    P.ctx = ctx;
    P.n = n;
    P.next.store(0, std::memory_order_relaxed);
    P.active = P.threads;
    P.gen++;
    plat_cond_broadcast(&P.work);
    plat_mutex_unlock(&P.lock);

    run_items(fn, ctx, n);

    plat_mutex_lock(&P.lock);
    while (P.active != 0)
        plat_cond_wait(&P.done, &P.lock);
    plat_mutex_unlock(&P.lock);
    plat_mutex_unlock(&P.busy);
}
