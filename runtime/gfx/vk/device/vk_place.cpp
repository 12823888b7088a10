// Frame-chain thread placement: the replay thread alone on a physical core,
// the recording workers in its L3 cache, the frame's threads on the fast
// cores of a hybrid CPU. Six measurement knobs choose the policies, with
// defaults from the topology; the replay thread applies them once per
// present it handles, so A/B blocks and new threads are picked up at the next
// frame.
#include <stdio.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_place_int.h"
#include "gfx/vk/device/vk_rec.h"
#include "gfx/vk/device/vk_sync.h"
#include "platform/platform.h"

namespace {

// Placement has two halves: vk_place_decide turns the topology into a fixed decision, and
// vk_place_step compares it, the A/B block and the thread counts with the state of the step
// before, filling in actions only when something changed. vk_replay_place drives both: it decides
// on its first call, then gathers the counts, takes a step and carries out the actions. Masks hold
// one bit per CPU. The pin goes to the calling thread and the shared g_d and g_s have no lock, so
// the calls belong on the replay thread alone.
constexpr int FAST_NEEDED = 8;

int pop(uint64_t m) { return __builtin_popcountll(m); }
// The bit-scan builtins are undefined for 0, so an empty mask gives -1 instead. For 0x8080 highest
// gives 15 and lowest gives 7.
int highest(uint64_t m) { return m ? 63 - __builtin_clzll(m) : -1; }
int lowest(uint64_t m) { return m ? __builtin_ctzll(m) : -1; }

int knob_now(int mode, int ab) { return mode == 1 || (mode == 2 && ab) || (mode == 3 && !ab); }

const char* in_b(int mode) { return mode == 2 ? " in the B blocks" : ""; }

} // namespace

// The order matters: the replay core comes first because the L3 rule and the count of fast
// processors depend on it, and the chain policy is considered only when both earlier policies came
// out off.
void vk_place_decide(const PlaceTopo* t, PlaceDecision* d)
{
    *d = PlaceDecision{};
    d->all = t->all;
    d->first = t->first & t->all;
    d->fast = t->fast & t->all;
    d->c = -1;
    uint64_t all = d->all, first = d->first, fast = d->fast;
    const VkDeviceKnobs& k = vk_device_knobs();

    // The replay core.
    if (t->cores >= 2)
        d->mode = vk_knob_mode_or(k.replay_core, pop(all) > t->cores && t->cores >= 6 ? 1 : 0);
    // The default is on when there are more CPUs than physical cores (SMT) and at least six cores.
    if (d->mode) {
        uint64_t cand = fast & first;
        if (cand && cand != first) {
            int hc = highest(cand);
            // Taking a fast core must leave eight fast CPUs for the frame. Four fast cores with
            // two threads each are 8 CPUs, 6 after the loss, so the choice falls back to all
            // physical cores.
            int left = pop(fast & ~t->core_of[hc]);
            if (left < FAST_NEEDED) {
                rt_log("vk: replay core: only %d fast processors would be left besides a fast one, %d needed: the "
                       "last physical core instead (QELT_REPLAY_CORE)",
                       left, FAST_NEEDED);
                cand = first;
            }
        } else if (!cand) {
            cand = first;
        }
        // With 8 cores whose CPUs pair as i and i + 8, first is 0xFF, so the replay CPU is 7, own
        // is 0x80 and core is 0x8080.
        d->c = highest(cand);
        d->own = 1ull << d->c;
        d->core = t->core_of[d->c] | d->own;
        rt_log("vk: the replay thread alone on processor %d (the last of %d %s cores), the others off its core%s "
               "(QELT_REPLAY_CORE)",
               d->c, pop(cand), cand == first ? "physical" : "fastest", in_b(d->mode));

        d->l3 = t->l3_of[d->c] & all;
        int inside = pop(first & d->l3), outside = pop(first & ~d->l3);
        // Splitting by L3 pays only with several caches: the default wants at least four physical
        // cores on each side, as with 16 cores in two L3 groups of eight.
        int l3_def = d->l3 && d->l3 != all && inside >= 4 && outside >= 4;
        d->lmode = vk_knob_mode_or(k.replay_l3, l3_def ? 1 : 0);
        // Even a forced knob is overruled here: with an unknown L3, or one covering every CPU,
        // there is no other side for the rest of the process.
        if (!d->l3 || d->l3 == all)
            d->lmode = 0;
        d->lsib = k.replay_l3_sibling;
        d->smode = k.submit_apart;
        if (d->lmode)
            rt_log("vk: the recording on the %d cores of the replay thread's L3 (%#llx), the rest of the process on "
                   "the other %d%s (QELT_REPLAY_L3)",
                   inside, (unsigned long long)d->l3, outside, d->lmode == 2 ? ", in the B blocks" : "");
        rt_log("vk: vk submit and vk present %s (QELT_SUBMIT_APART)",
               d->smode == 0   ? "on the replay's processor"
               : d->smode == 2 ? "with the frame's threads in the B blocks, on the replay's processor in the A blocks"
                               : "with the frame's threads, off the replay's processor");
    }

    // The fast tier of a hybrid CPU.
    if (fast && fast != all) {
        int count = pop(d->mode ? fast & ~d->core : fast);
        // The test of mode comes first because c is -1 without a replay core, and a shift by -1 is
        // undefined.
        int c_fast = d->mode && (fast >> d->c & 1);
        int def = count >= FAST_NEEDED && (c_fast || !d->mode);
        d->fmode = vk_knob_mode_or(k.fast_cores, def ? 1 : 0);
        if (d->fmode) {
            char set[40] = "";
            if (k.fast_cores_text.given())
                snprintf(set, sizeof set, "=%s", k.fast_cores_text.get());
            rt_log("vk: the frame's threads on %d fast processors (%#llx, the replay core's aside), background work "
                   "on all %d (QELT_FAST_CORES%s)",
                   count, (unsigned long long)(d->mode ? fast & ~d->core : fast), pop(all), set);
        } else if (count < FAST_NEEDED) {
            rt_log("vk: the frame's threads on every processor: only %d fast ones besides the replay core, the "
                   "default needs %d (QELT_FAST_CORES=1 forces it)",
                   count, FAST_NEEDED);
        }
    }

    // The frame's chain on the fast tier.
    if (!d->mode && !d->fmode && fast && fast != all) {
        d->crest = all & ~fast & ~t->slow;
        // The rest of the process prefers the middle tier; with fewer than four such CPUs it gets
        // the slow ones as well.
        if (pop(d->crest) < 4)
            d->crest = all & ~fast;
        d->cmode = k.chain_fast;
        if (d->cmode)
            rt_log("vk: the frame's chain (replay, recorder, guest main, submit, present, completion) on the %d fast "
                   "processors (%#llx), the rest of the process on %d (%#llx)%s (QELT_CHAIN_FAST)",
                   pop(fast), (unsigned long long)fast, pop(d->crest), (unsigned long long)d->crest,
                   in_b(d->cmode));
    }
}

// Touches no thread, so tests can drive it with made-up counts. The bits sum up the policies
// active in this block; a difference in them or in a count is what makes a step act.
int vk_place_step(const PlaceDecision* d, PlaceState* s, int ab, const PlaceCounts* k, PlaceActions* a)
{
    int rc = knob_now(d->mode, ab);
    int l3 = rc && knob_now(d->lmode, ab);
    int sib = knob_now(d->lsib, ab);
    int apart = knob_now(d->smode, ab);
    int fc = knob_now(d->fmode, ab);
    int cf = knob_now(d->cmode, ab);
    if (!d->mode && !d->fmode && !d->cmode)
        return 0;   // no policy: every thread stays where the system put it
    int bits = (rc ? PLACE_CORE : 0) | (fc ? PLACE_FAST : 0) | (apart ? PLACE_APART : 0) | (l3 ? PLACE_L3 : 0) |
               (cf ? PLACE_CHAIN : 0);
    s->calls++;
    // Under the chain policy every 300th call applies everything again, even with the bits and
    // counts unchanged.
    int periodic = cf && s->calls % 300 == 0;
    if (bits == s->bits && k->sp == s->sp && k->par == s->par && (!cf || (k->chain == s->chain && !periodic)))
        return 0;

    *a = PlaceActions{};
    uint64_t frame = fc ? d->fast : d->all;
    // The replay thread's L3 group, or else just its core, is taken out of the frame's CPUs. With
    // all 0xFFFF and core 0x8080, others is 0x7F7F.
    uint64_t others = rc && l3 ? frame & ~d->l3 : rc ? frame & ~d->core : frame;
    uint64_t process = cf ? d->crest : others;
    a->frame = frame;

    if (bits != s->bits || k->par != s->par) {
        a->place_workers = 1;
        a->n = k->par < 16 ? k->par : 16;
        int i = 0;
        if (l3) {
            // One CPU per physical core of the L3, without the replay core, is handed out from the
            // highest down, so no two workers share a core through SMT.
            uint64_t one = d->first & d->l3 & frame & ~d->core;
            for (int cpu = 63; cpu >= 0 && i < a->n; cpu--)
                if (one >> cpu & 1)
                    a->masks[i++] = 1ull << cpu;
            if (sib && i < a->n) {
                // The replay core's SMT sibling is a last extra place, taken only when workers are
                // left over; with core 0x8080 and own 0x80 it is CPU 15.
                int sc = lowest(d->core & ~d->own & frame);
                if (sc >= 0)
                    a->masks[i++] = 1ull << sc;
            }
        }
        // Counts the workers that got a CPU of their own, 0 without the L3 policy; the others
        // share the process mask.
        a->active = i;
        for (; i < a->n; i++)
            a->masks[i] = process;
        s->par = k->par;
    }
    if (bits != s->bits || periodic) {
        a->apply = 1;
        a->process = process;
        a->pin = cf ? d->fast : rc ? d->own : frame;
        a->pin_is_own = !cf && rc;
    }
    // Without apart, submit and present share the replay CPU while the core policy is active. In
    // its off blocks they get the frame's CPUs again, which undoes the pin of the block before.
    if (cf)
        a->chain = d->fast;
    else if (d->mode)
        a->submit_present = apart ? others : rc ? d->own : others;
    s->bits = bits;
    s->sp = k->sp;
    s->chain = k->chain;
    return 1;
}

namespace {

int g_decided;
PlaceDecision g_d;
// No real configuration equals -1, so the first step with a policy always acts.
PlaceState g_s = {-1, -1, -1, -1, 0};

void fill_topo(PlaceTopo* t)
{
    *t = PlaceTopo{};
    t->cores = plat_cpu_cores(&t->all, &t->first);
    t->fast = plat_cpu_fast();
    t->slow = plat_cpu_slow();
    for (int i = 0; i < 64; i++)
        if (t->all >> i & 1) {
            t->core_of[i] = plat_cpu_core_of(i);
            t->l3_of[i] = plat_cpu_l3_of(i);
        }
}

void set_mask(PlatThread* t, uint64_t mask)
{
    if (t && mask)
        plat_thread_affinity(t, mask);
}

} // namespace

void vk_replay_place(PlatThread* present)
{
    if (!g_decided) {
        PlaceTopo t;
        fill_topo(&t);
        vk_place_decide(&t, &g_d);
        g_decided = 1;
    }
    PlatThread* submit = vk_sync_submit_thread();
    PlaceCounts k{};
    // Threads that do not exist yet are null and not counted; when one appears the count rises and
    // the next step places it.
    k.sp = (submit != nullptr) + (present != nullptr);
    k.par = vk_hook(vk_device_hooks.exec_par_threads);
    PlatThread* rec = vk_rec_thread();
    PlatThread* done = vk_sync_completion_thread();
    PlatThread* guest = kern_guest_main_thread();
    k.chain = k.sp + (rec != nullptr) + (done != nullptr) + (guest != nullptr);

    PlaceActions a;
    if (!vk_place_step(&g_d, &g_s, rt_ab(), &k, &a))
        return;
    if (a.place_workers)
        vk_hook(vk_device_hooks.exec_par_place, a.masks, a.n, a.active);
    if (a.apply && a.process) {
        // The process mask goes first, so that the narrower masks set after it for the replay,
        // submit and present threads are the ones that stand.
        plat_process_affinity(a.process);
        if (!plat_thread_affinity(nullptr, a.pin) && a.pin_is_own) {
            rt_log("vk: replay core: the replay thread could not be put on processor %d; every thread stays on the "
                   "frame's processors (QELT_REPLAY_CORE off)",
                   g_d.c);
            // Clearing the mode keeps later steps from choosing this core again. The process and
            // this thread go back to the frame's CPUs, and submit and present are not sent to the
            // CPU that refused.
            g_d.mode = 0;
            plat_process_affinity(a.frame);
            plat_thread_affinity(nullptr, a.frame);
            a.submit_present = 0;
        }
    }
    if (a.chain) {
        for (PlatThread* t : {submit, present, rec, done, guest})
            set_mask(t, a.chain);
    } else if (a.submit_present) {
        set_mask(submit, a.submit_present);
        set_mask(present, a.submit_present);
    }
}
