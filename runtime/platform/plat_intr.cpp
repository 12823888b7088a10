// Thread interrupts: stop a registered thread wherever it is, report its
// instruction and stack pointers, hold it, and let it go on there or elsewhere.
#include "platform/platform.h"

#include <errno.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

int intr_sig;              // 0 until the handler is installed
// Both sides spin this long (ns) before they sleep on the state word: an
// answer from another processor comes within it, and a thread waiting for
// this very processor (a busy machine puts stopper and target together) can
// answer only while the other sleeps. Spinning on would keep it off the
// processor for the whole bound, and yielding pays the scheduler with a
// place at the back of the queue.
constexpr uint64_t kSpinAlone = 20000;
constexpr uint64_t kAnswerNs = 200000;  // a stop's bound
PlatMutex intr_install;
thread_local PlatIntr* intr_me;

inline uint32_t st_load(volatile uint32_t* s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }
inline bool st_cas(volatile uint32_t* s, uint32_t from, uint32_t to) {
    return __atomic_compare_exchange_n(s, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// Sleeps while *s is v, at most rel_ns (0: no limit); raw system calls, usable
// in the handler.
void st_sleep(volatile uint32_t* s, uint32_t v, uint64_t rel_ns) {
    struct timespec ts = {(time_t)(rel_ns / 1000000000u), (long)(rel_ns % 1000000000u)};
    syscall(SYS_futex, (uint32_t*)s, FUTEX_WAIT_PRIVATE, v, rel_ns ? &ts : nullptr, nullptr, 0);
}
void st_wake(volatile uint32_t* s) { syscall(SYS_futex, (uint32_t*)s, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void intr_handler(int, siginfo_t*, void* ctx) {
    PlatIntr* me = intr_me;
    if (!me) return;
    int saved_errno = errno;
    ucontext_t* uc = (ucontext_t*)ctx;
    me->rip = (uint64_t)uc->uc_mcontext.gregs[REG_RIP];
    me->rsp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
    // A stop that timed out or a stray signal: go on undisturbed.
    if (!st_cas(&me->state, 1, 2)) {
        errno = saved_errno;
        return;
    }
    st_wake(&me->state);  // a stopper asleep on the word
    uint64_t held = plat_now_ns();
    while (st_load(&me->state) != 3) {
        if (plat_now_ns() - held < kSpinAlone)
            _mm_pause();
        else
            st_sleep(&me->state, 2, 0);
    }
    uint64_t to = __atomic_load_n(&me->to, __ATOMIC_ACQUIRE);
    if (to) uc->uc_mcontext.gregs[REG_RIP] = (greg_t)to;
    __atomic_store_n(&me->state, 0u, __ATOMIC_RELEASE);
    errno = saved_errno;
}

bool install() {
    if (__atomic_load_n(&intr_sig, __ATOMIC_ACQUIRE)) return true;
    plat_mutex_lock(&intr_install);
    bool ok = true;
    if (!intr_sig) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = intr_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        int sig = SIGRTMIN + 4;
        if (sigaction(sig, &sa, nullptr) == 0)
            __atomic_store_n(&intr_sig, sig, __ATOMIC_RELEASE);
        else
            ok = false;
    }
    plat_mutex_unlock(&intr_install);
    return ok;
}

}  // namespace

PlatIntr* plat_intr_self(void) {
    if (!install()) return nullptr;
    PlatIntr* t = (PlatIntr*)calloc(1, sizeof(PlatIntr));
    if (!t) return nullptr;
    t->pt = (unsigned long)pthread_self();
    intr_me = t;
    return t;
}

void plat_intr_free(PlatIntr* t) {
    if (!t) return;
    if (intr_me == t) {
        intr_me = nullptr;
        // A handler already running on this thread must see the clear first.
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    free(t);
}

int plat_intr_stop(PlatIntr* t, uint64_t* rip, uint64_t* rsp) {
    if (!t || !st_cas(&t->state, 0, 1)) return 0;
    __atomic_store_n(&t->to, 0ull, __ATOMIC_RELAXED);
    if (pthread_kill((pthread_t)t->pt, __atomic_load_n(&intr_sig, __ATOMIC_ACQUIRE)) != 0) {
        __atomic_store_n(&t->state, 0u, __ATOMIC_RELEASE);
        return 0;
    }
    uint64_t start = plat_now_ns();
    bool gave_up_once = false;
    while (st_load(&t->state) != 2) {
        uint64_t waited = plat_now_ns() - start;
        if (!gave_up_once && waited >= kAnswerNs) {
            // The thread never answered; a failed change means the handler has
            // just taken the stop and will report in a moment.
            if (st_cas(&t->state, 1, 0)) return 0;
            gave_up_once = true;
        }
        if (gave_up_once || waited < kSpinAlone)
            _mm_pause();
        else
            st_sleep(&t->state, 1, kAnswerNs - waited);
    }
    if (rip) *rip = t->rip;
    if (rsp) *rsp = t->rsp;
    return 1;
}

int plat_intr_resume(PlatIntr* t, uint64_t to) {
    __atomic_store_n(&t->to, to, __ATOMIC_RELEASE);
    __atomic_store_n(&t->state, 3u, __ATOMIC_RELEASE);
    st_wake(&t->state);  // a held thread asleep on the word
    return 1;
}
