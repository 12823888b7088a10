// Thread start and end, background threads and affinity, the priority scale,
// the one real-time thread and the preparation for re-executing the program.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// Runs threads through a heap record that the creator fills and thread_main() works from. The
// field end_ settles who frees it: the body and plat_thread_detach() each try to change it from 0,
// and whichever comes second frees the record; without a detach, a join does. Background threads
// are listed under bg_lock so that plat_process_affinity() passes them over. Priorities map onto
// nice values, and rt_tid admits one real-time thread at a time, with a signal handler that
// demotes it on overrun. Descriptors noted before main() let plat_exec_fresh() mark the later ones
// close-on-exec.
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "PlatThread keeps pthread_t as unsigned long");

namespace {

constexpr size_t DEFAULT_STACK = 16u << 20;
constexpr size_t ALT_STACK = 64u << 10;
constexpr int BG_MAX = 256;

size_t tls_reserve;   // 0 until computed

PlatMutex bg_lock;
uint32_t bg_tid[BG_MAX];
int bg_n;
cpu_set_t bg_set;
int bg_set_known;
thread_local int bg_self;

thread_local void* own_alt;   // the alternate stack this layer mapped for the thread

int32_t rt_tid;               // 0 none, a thread id, -1 after an overrun
struct sigaction rt_old_xcpu;
struct rlimit rt_old_rttime;

int lowest_nice = 100;        // 100: not yet computed

uint64_t born_fd[1024 / 64];

int tls_cb(struct dl_phdr_info* info, size_t, void* data) {
    size_t* sum = (size_t*)data;
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_TLS) *sum += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    return 0;
}

// glibc carves the static TLS blocks out of the requested stack: without this
// reserve a thread of a library with large TLS gets less stack than asked for.
size_t tls_extra() {
    size_t r = __atomic_load_n(&tls_reserve, __ATOMIC_RELAXED);
    if (r) return r;
    long pg = sysconf(_SC_PAGESIZE);
    size_t page = pg > 0 ? (size_t)pg : 4096;
    size_t sum = 0;
    dl_iterate_phdr(tls_cb, &sum);
    // Rounded up plus one spare page: a sum of 5000 with 4096-byte pages gives 8192 + 4096 =
    // 12288. The result is never 0, so 0 can mean not computed.
    r = (sum + page - 1) / page * page + page;
    __atomic_store_n(&tls_reserve, r, __ATOMIC_RELAXED);
    return r;
}

void capture_bg_set_locked() {
    // The caller holds bg_lock, and the capture must come before this layer first changes a mask.
    // getpid() names the main thread, so its mask is taken whichever thread asks.
    if (bg_set_known) return;
    CPU_ZERO(&bg_set);
    if (sched_getaffinity(getpid(), sizeof bg_set, &bg_set) != 0) {
        long on = sysconf(_SC_NPROCESSORS_ONLN);
        int n = on > 0 ? (on < 1024 ? (int)on : 1024) : 1;
        for (int i = 0; i < n; i++) CPU_SET(i, &bg_set);
    }
    bg_set_known = 1;
}

bool bg_registered_locked(uint32_t tid) {
    for (int i = 0; i < bg_n; i++)
        if (bg_tid[i] == tid) return true;
    return false;
}

void bg_unregister() {
    if (!bg_self) return;
    uint32_t me = plat_thread_id();
    plat_mutex_lock(&bg_lock);
    for (int i = 0; i < bg_n; i++) {
        if (bg_tid[i] != me) continue;
        // The last entry fills the gap: removing 7 from 7, 8, 9 leaves 9, 8. An entry must not
        // outlive its thread, since the kernel may give the id to another thread, which process
        // affinity would then skip.
        bg_tid[i] = bg_tid[--bg_n];
        break;
    }
    plat_mutex_unlock(&bg_lock);
    bg_self = 0;
}

void drop_alt_stack() {
    if (!own_alt) return;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    // Disabled before it is unmapped, so no signal can land on freed memory; if disabling fails,
    // the mapping is kept.
    if (sigaltstack(&ss, nullptr) == 0) munmap(own_alt, ALT_STACK);
    own_alt = nullptr;
}

void* thread_main(void* p) {
    PlatThread* t = (PlatThread*)p;
    alt_stack();
    t->tid = plat_thread_id();
    if (t->name[0]) pthread_setname_np(pthread_self(), t->name);
    if (t->bg) plat_thread_background();
    t->fn(t->arg);
    bg_unregister();
    // The thread's own alternate stack would otherwise outlive it.
    drop_alt_stack();
    int expect = 0;
    // If detach got here first, end_ is 1 and the exchange fails, leaving the record to this
    // thread. Otherwise end_ becomes 2 and the record must not be touched again, as a join or
    // detach may free it.
    if (!__atomic_compare_exchange_n(&t->end_, &expect, 2, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) free(t);
    return nullptr;
}

cpu_set_t set_of(uint64_t mask) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int i = 0; i < 64; i++)
        if (mask >> i & 1) CPU_SET(i, &s);
    return s;
}

uint64_t mask_of(const cpu_set_t& s) {
    uint64_t m = 0;
    for (int i = 0; i < 64; i++)
        if (CPU_ISSET(i, &s)) m |= 1ull << i;
    return m;
}

int compute_lowest_nice() {
    int lowest;
    struct rlimit rl;
    // A limit of 30 allows nice values down to 20 - 30 = -10; a limit of 0 gives 20, which permits
    // no lowering.
    if (getrlimit(RLIMIT_NICE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        lowest = -20;
    else
        lowest = 20 - (int)rl.rlim_cur;
    errno = 0;
    int cur = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && lowest >= cur && cur > -20) {
        // The privilege to lower nice values is not visible in the limit: try one step.
        if (setpriority(PRIO_PROCESS, 0, cur - 1) == 0) {
            setpriority(PRIO_PROCESS, 0, cur);
            lowest = -20;
        }
    }
    return lowest;
}

void renice(uint32_t tid, int prio) {
    if ((int32_t)tid < 1) return;
    int low = __atomic_load_n(&lowest_nice, __ATOMIC_RELAXED);
    if (low == 100) {
        low = compute_lowest_nice();
        __atomic_store_n(&lowest_nice, low, __ATOMIC_RELAXED);
    }
    int target = plat_prio_nice(prio);
    // Nothing is changed unless nice 0 can be reached again, or a thread made weaker could not
    // come back. Targets out of reach are ignored, not clamped: with low at -5, priority 15 asks
    // for -10 and has no effect.
    if (low <= 0 && target >= low) setpriority(PRIO_PROCESS, (id_t)tid, target);
}

const char RT_MSG[] = "platform: a real-time thread ran 100 ms without sleeping: back to normal priority\n";

void xcpu_handler(int sig, siginfo_t*, void*) {
    int saved = errno;
    int32_t t = __atomic_load_n(&rt_tid, __ATOMIC_ACQUIRE);
    if (t == 0) {
        // Not ours: the process itself ran over a CPU limit.
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGXCPU, &dfl, nullptr);
        raise(SIGXCPU);
    } else if (t > 0 && __atomic_compare_exchange_n(&rt_tid, &t, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // The exchange to -1 lets one run do the demotion and bars real-time for good, as a new
        // claim needs 0. The signal may arrive on another thread, so the owner is also addressed
        // by its id.
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &sp);
        if (sched_setscheduler((pid_t)t, SCHED_OTHER | SCHED_RESET_ON_FORK, &sp) == 0) {
            ssize_t w = write(2, RT_MSG, sizeof RT_MSG - 1);
            (void)w;
        }
    }
    errno = saved;
}

// The kernel's real-time CPU limit: 100 ms without a blocking call raises SIGXCPU,
// which demotes the thread; the hard limit stays above so the process is not killed.
bool set_rttime_limit() {
    if (getrlimit(RLIMIT_RTTIME, &rt_old_rttime) != 0) return false;
    const rlim_t soft = 100000;  // µs
    struct rlimit rl = rt_old_rttime;
    // With both limits at 50000 the soft one stays 50000 and the hard one becomes 200000, which
    // takes privilege. If that is refused, the hard limit stays 50000 and the soft one becomes
    // 25000.
    rl.rlim_cur = rt_old_rttime.rlim_cur < soft ? rt_old_rttime.rlim_cur : soft;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= rl.rlim_cur) rl.rlim_max = 2 * soft;
    if (setrlimit(RLIMIT_RTTIME, &rl) == 0) return true;
    // Without the privilege to raise the hard limit, stay below it.
    if (rt_old_rttime.rlim_max == RLIM_INFINITY || rt_old_rttime.rlim_max < 2) return false;
    rl.rlim_max = rt_old_rttime.rlim_max;
    rl.rlim_cur = rl.rlim_max / 2;
    return setrlimit(RLIMIT_RTTIME, &rl) == 0;
}

}  // namespace

int plat_prio_nice(int prio) {
    static const int levels[7] = {-15, -2, -1, 0, 1, 2, 15};
    static const int nices[7] = {19, 4, 2, 0, -2, -5, -10};
    int best = 0;
    for (int i = 1; i < 7; i++) {
        // The nearest level wins: 8 is 6 away from 2 and 7 from 15, so it gives nice -5. The long
        // type keeps the subtraction from overflowing at extreme priorities.
        long d = labs((long)prio - levels[i]), b = labs((long)prio - levels[best]);
        if (d < b) best = i;
    }
    return nices[best];
}

int plat_nice_prio(int nice) {
    // Undoes plat_prio_nice() exactly for its seven results; values between them go to a
    // neighbouring level, such as 10 to -2 or -3 to 2.
    if (nice > 18) return -15;
    if (nice >= 4) return -2;
    if (nice >= 2) return -1;
    if (nice >= 0) return 0;
    if (nice >= -2) return 1;
    if (nice >= -5) return 2;
    return 15;
}

// ---- Start and end ---------------------------------------------------------------

PlatThread* plat_thread_new_ex(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    // Zeroed memory matters: end_ starts at 0 for the ownership exchange, and tid is 0 until the
    // thread fills it in.
    PlatThread* t = (PlatThread*)calloc(1, sizeof(PlatThread));
    if (!t) return nullptr;
    t->fn = fn;
    t->arg = arg;
    t->bg = bg_self;
    if (name) {
        strncpy(t->name, name, 15);
        t->name[15] = 0;
    }
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, (stack ? stack : DEFAULT_STACK) + tls_extra());
    pthread_t pt;
    int r = pthread_create(&pt, &at, thread_main, t);
    pthread_attr_destroy(&at);
    if (r != 0) {
        free(t);
        return nullptr;
    }
    t->t = (unsigned long)pt;
    return t;
}

PlatThread* plat_thread_new(PlatThreadFn fn, void* arg, const char* name) {
    return plat_thread_new_ex(fn, arg, name, 0);
}

int plat_thread_detach(PlatThread* t) {
    if (!t) return EINVAL;
    pthread_t pt = (pthread_t)t->t;
    int expect = 0;
    // Detach comes before the exchange: once end_ is 1 the thread may free the record. The caller
    // must not use it after this call either.
    int r = pthread_detach(pt);
    if (!__atomic_compare_exchange_n(&t->end_, &expect, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        free(t);  // the body already finished: nobody else frees the record
    return r;
}

int plat_thread_spawn(PlatThreadFn fn, void* arg, const char* name, size_t stack) {
    PlatThread* t = plat_thread_new_ex(fn, arg, name, stack);
    if (!t) return 0;
    plat_thread_detach(t);
    return 1;
}

void plat_thread_join(PlatThread* t) {
    if (!t) return;
    pthread_join((pthread_t)t->t, nullptr);
    free(t);
}

int plat_thread_join_ns(PlatThread* t, uint64_t ns) {
    if (!t) return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The join wants an absolute wall-clock deadline. With 900000000 ns on the clock and 300000000
    // to wait, the division carries one second and leaves 200000000. After a timeout the record
    // can be joined again.
    uint64_t at = (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec + ns;
    ts.tv_sec = (time_t)(at / 1000000000ull);
    ts.tv_nsec = (long)(at % 1000000000ull);
    if (pthread_timedjoin_np((pthread_t)t->t, nullptr, &ts) != 0) return 0;
    free(t);
    return 1;
}

void alt_stack(void) {
    stack_t cur;
    // A stack installed by other code is kept and own_alt stays null, so drop_alt_stack() will not
    // unmap it.
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp) return;
    void* p = mmap(nullptr, ALT_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = p;
    ss.ss_size = ALT_STACK;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(p, ALT_STACK);
        return;
    }
    own_alt = p;
}

// ---- Background threads and affinity ------------------------------------------------

void plat_thread_background(void) {
    if (bg_self) return;
    bool reg = false;
    cpu_set_t set;
    plat_mutex_lock(&bg_lock);
    capture_bg_set_locked();
    // When all 256 places are taken, the thread stays an ordinary one, affinity included, and may
    // ask again later.
    if (bg_n < BG_MAX) {
        bg_tid[bg_n++] = plat_thread_id();
        bg_self = 1;
        reg = true;
    }
    set = bg_set;
    plat_mutex_unlock(&bg_lock);
    if (reg) sched_setaffinity(0, sizeof set, &set);
}

int plat_process_affinity(uint64_t mask) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    cpu_set_t set = set_of(mask);
    int ok = 1;
    // The lock is held for the whole walk so that no thread can register after it was checked and
    // then be pinned.
    plat_mutex_lock(&bg_lock);
    capture_bg_set_locked();
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] == '.') continue;
        char* end;
        unsigned long tid = strtoul(de->d_name, &end, 10);
        if (*end || tid == 0) continue;
        if (bg_registered_locked((uint32_t)tid)) continue;
        // A thread that ended after the directory was read is no failure.
        if (sched_setaffinity((pid_t)tid, sizeof set, &set) != 0 && errno != ESRCH) ok = 0;
    }
    plat_mutex_unlock(&bg_lock);
    closedir(d);
    return ok;
}

uint64_t plat_thread_affinity(PlatThread* t, uint64_t mask) {
    pid_t tid = t ? (pid_t)t->tid : 0;
    cpu_set_t old;
    CPU_ZERO(&old);
    if (sched_getaffinity(tid, sizeof old, &old) != 0) return 0;
    cpu_set_t set = set_of(mask);
    if (sched_setaffinity(tid, sizeof set, &set) != 0) return 0;
    return mask_of(old);
}

// ---- Priorities ----------------------------------------------------------------------

void plat_thread_priority(int prio) { renice(plat_thread_id(), prio); }
void plat_thread_set_priority(PlatThread* t, int prio) { renice(t ? t->tid : 0, prio); }
void plat_thread_set_priority_tid(uint32_t tid, int prio) { renice(tid, prio); }

int plat_thread_priority_get(void) {
    // -1 is a legal nice value, so only errno tells a failure apart; a failure reports priority 0.
    errno = 0;
    int n = getpriority(PRIO_PROCESS, 0);
    if (errno) return 0;
    return plat_nice_prio(n);
}

int plat_thread_realtime(void) {
    int32_t me = (int32_t)plat_thread_id();
    int32_t expect = 0;
    if (!__atomic_compare_exchange_n(&rt_tid, &expect, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = xcpu_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The handler must be in place before the limit, because SIGXCPU ends the process by default.
    sigaction(SIGXCPU, &sa, &rt_old_xcpu);
    // The limit comes first so the thread never runs real-time without its safety net.
    bool limited = set_rttime_limit();
    if (limited) {
        struct sched_param sp;
        memset(&sp, 0, sizeof sp);
        int lo = sched_get_priority_min(SCHED_FIFO), hi = sched_get_priority_max(SCHED_FIFO);
        sp.sched_priority = 10 < lo ? lo : (10 > hi ? hi : 10);
        sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
    }
    // The policy in force decides, so a thread that was already real-time counts as success.
    int pol = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (pol == SCHED_FIFO || pol == SCHED_RR) return 1;
    // Undone in reverse order, with the claim released last, so the handler still finds an owner
    // until it is removed.
    if (limited) setrlimit(RLIMIT_RTTIME, &rt_old_rttime);
    sigaction(SIGXCPU, &rt_old_xcpu, nullptr);
    expect = me;
    __atomic_compare_exchange_n(&rt_tid, &expect, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return 0;
}

void plat_thread_realtime_end(void) {
    int32_t me = (int32_t)plat_thread_id();
    __atomic_compare_exchange_n(&rt_tid, &me, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void plat_yield(void) { sched_yield(); }

// ---- Re-execution ----------------------------------------------------------------------

__attribute__((constructor)) static void note_born_fds(void) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    int own = dirfd(d);
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] == '.') continue;
        int fd = atoi(de->d_name);
        // Descriptor 70 sets bit 6 of word 1. The directory's own descriptor is left out, since
        // its number can be reused later.
        if (fd >= 3 && fd < 1024 && fd != own) born_fd[fd / 64] |= 1ull << (fd % 64);
    }
    closedir(d);
}

void plat_exec_fresh(void) {
    DIR* d = opendir("/proc/self/fd");
    if (d) {
        int own = dirfd(d);
        struct dirent* de;
        while ((de = readdir(d)) != nullptr) {
            if (de->d_name[0] == '.') continue;
            int fd = atoi(de->d_name);
            if (fd < 3 || fd == own) continue;
            if (fd < 1024 && (born_fd[fd / 64] >> (fd % 64) & 1)) continue;
            int fl = fcntl(fd, F_GETFD);
            // Marked, not closed, so the program keeps its files if the exec fails. Descriptors
            // from 1024 up were never recorded and are marked too.
            if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
        }
        closedir(d);
    }
    plat_mutex_lock(&bg_lock);
    // The CPU mask survives an exec, so the calling thread goes back to the one captured before
    // this layer changed it.
    if (bg_set_known) sched_setaffinity(0, sizeof bg_set, &bg_set);
    plat_mutex_unlock(&bg_lock);
}

uint64_t plat_self_cpu_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t plat_thread_cpu_ns(uint32_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%u/schedstat", tid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    unsigned long long v = 0;
    // The first field is the time spent on a CPU in nanoseconds; an ended thread or absent file
    // gives 0.
    int k = fscanf(f, "%llu", &v);
    fclose(f);
    return k == 1 ? v : 0;
}
