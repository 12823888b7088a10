// The process-wide handler for synchronous faults (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE): the write watch, the guest memory's fault hook, per-thread guards and
// the crash hook are asked in that order. Also re-execution of the process.
//
// Everything the handler does must be safe inside a signal handler: output goes
// through write(2) only, backtrace() is warmed at installation (its first call
// loads libgcc_s), and a per-thread depth counter stops a hook that faults again
// from recursing on the alternate stack.
#include "platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

thread_local int plat_fault_write = 0;
thread_local uint64_t plat_fault_pc = 0;
thread_local uint64_t plat_fault_ret = 0;

namespace {

const int kSignals[4] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

struct Guard {
    sigjmp_buf jb;
    Guard* prev;
    int depth;  // fault_depth when the guard was entered
    PlatCrash why;
};

int (*fault_hook)(uint64_t) = nullptr;
void (*crash_fn)(const PlatCrash*) = nullptr;
pthread_once_t install_once = PTHREAD_ONCE_INIT;
uintptr_t exe_base = 0;
int exe_known = 0;

thread_local Guard* guard_top = nullptr;
thread_local int fault_depth = 0;  // handler invocations on this thread not yet returned
thread_local int in_crash = 0;     // this thread is inside the crash hook

// ---- Output that is safe in a signal handler ---------------------------------

struct Line {
    char b[512];
    size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof b - 1) b[n++] = *s++;
    }
    void hex(uint64_t v, bool prefix) {
        char t[17];
        int k = 0;
        do {
            t[k++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v);
        if (prefix) put("0x");
        while (k > 0 && n < sizeof b - 1) b[n++] = t[--k];
    }
    // printf's %#lx: "0" for zero, else 0x-prefixed.
    void alt_hex(uint64_t v) {
        if (v == 0) put("0");
        else hex(v, true);
    }
    // printf's %p: "(nil)" for null.
    void ptr(uint64_t v) {
        if (v == 0) put("(nil)");
        else hex(v, true);
    }
    void dec(int64_t v) {
        char t[21];
        int k = 0;
        uint64_t u = v < 0 ? (uint64_t)-v : (uint64_t)v;
        do {
            t[k++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) put("-");
        while (k > 0 && n < sizeof b - 1) b[n++] = t[--k];
    }
    void emit() {
        size_t off = 0;
        while (off < n) {
            ssize_t w = write(2, b + off, n - off);
            if (w <= 0) {
                if (w < 0 && errno == EINTR) continue;
                break;
            }
            off += (size_t)w;
        }
    }
};

const char* base_name(const char* p) {
    const char* s = strrchr(p, '/');
    return s ? s + 1 : p;
}

// The word at sp without faulting; 0 when sp is not a plausible stack address.
uint64_t stack_word(uint64_t sp) {
    if (sp == 0 || (sp & 7) != 0 || sp > ~0ull - 8) return 0;
    uint64_t w = 0;
    struct iovec local = {&w, 8}, remote = {(void*)sp, 8};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 8) return 0;
    return w;
}

void default_action(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

const char* what_of(int sig) {
    switch (sig) {
        case SIGSEGV: return "access violation";
        case SIGBUS: return "bus error";
        case SIGILL: return "illegal instruction";
        default: return "arithmetic exception";
    }
}

int access_of(int sig, uint64_t err) {
    if (sig != SIGSEGV && sig != SIGBUS) return -1;
    if (err & 0x10) return 8;
    return (err & 0x2) ? 1 : 0;
}

enum Where { kNoModule, kExe, kGame, kOther };

Where where_of(uintptr_t rip, Dl_info* di, int* found) {
    *found = dladdr((void*)rip, di) != 0 && di->dli_fbase != nullptr;
    if (!*found) return kNoModule;
    if (exe_known && (uintptr_t)di->dli_fbase == exe_base) return kExe;
    if (di->dli_fname && strcmp(base_name(di->dli_fname), "qeltgame.so") == 0) return kGame;
    return kOther;
}

void fill(PlatCrash* c, int sig, uintptr_t rip, uint64_t addr, uint64_t err, uint64_t sp, const Dl_info& di,
          int found, Where w, bool guard) {
    memset(c, 0, sizeof *c);
    c->what = what_of(sig);
    c->code = (uint32_t)sig;
    c->rip = rip;
    c->offset = found ? rip - (uintptr_t)di.dli_fbase : 0;
    c->access = access_of(sig, err);
    c->addr = addr;
    if (guard) {
        c->module = w == kNoModule ? "no module" : w == kExe ? "Qelt" : "plugin";
        return;
    }
    c->module = w == kNoModule ? "no module" : w == kExe ? "Qelt" : "qeltgame";
    c->ret = w == kNoModule ? stack_word(sp) : 0;
}

// A fault while this thread is already inside the handler: a hook faulted.
void nested(int sig, uintptr_t rip, uint64_t addr, uint64_t err, uint64_t sp) {
    if (fault_depth == 2 && in_crash && crash_fn) {
        // The crash report handles a fault inside itself (it writes one line and
        // ends the process); let it see this one, and only this one.
        Dl_info di;
        memset(&di, 0, sizeof di);
        int found = 0;
        Where w = where_of(rip, &di, &found);
        PlatCrash c;
        fill(&c, sig, rip, addr, err, sp, di, found, w, false);
        crash_fn(&c);
    } else {
        Line l;
        l.put("[host] fatal signal ");
        l.dec(sig);
        l.put(" inside the fault handler at ");
        l.alt_hex(rip);
        l.put(" addr ");
        l.ptr(addr);
        l.put("\n");
        l.emit();
    }
    // The faulting instruction runs again and ends the process.
    default_action(sig);
}

void handler(int sig, siginfo_t* si, void* ctxv) {
    ucontext_t* uc = (ucontext_t*)ctxv;
    uint64_t err = (uint64_t)uc->uc_mcontext.gregs[REG_ERR];
    uintptr_t rip = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
    uint64_t sp = (uint64_t)uc->uc_mcontext.gregs[REG_RSP];
    bool memfault = sig == SIGSEGV || sig == SIGBUS;
    uint64_t addr = memfault ? (uint64_t)(uintptr_t)si->si_addr : 0;

    if (++fault_depth > 1) {
        nested(sig, rip, addr, err, sp);
        fault_depth--;
        return;
    }

    if (sig == SIGSEGV && (err & 0x2)) {
        int handled = 0;
        if (ww_call_watch(addr, rip, &handled) && handled) {
            fault_depth--;
            return;
        }
    }

    plat_fault_write = memfault && (err & 0x2) ? 1 : 0;
    plat_fault_pc = rip;
    plat_fault_ret = stack_word(sp);

    if (sig == SIGSEGV) {
        int (*hook)(uint64_t) = __atomic_load_n(&fault_hook, __ATOMIC_ACQUIRE);
        if (hook && hook(addr)) {
            fault_depth--;
            return;
        }
    }

    Dl_info di;
    memset(&di, 0, sizeof di);
    int found = 0;
    Where w = where_of(rip, &di, &found);

    if (Guard* g = guard_top) {
        fill(&g->why, sig, rip, addr, err, sp, di, found, w, true);
        guard_top = g->prev;
        fault_depth = g->depth;
        siglongjmp(g->jb, 1);
    }

    void (*crash)(const PlatCrash*) = __atomic_load_n(&crash_fn, __ATOMIC_ACQUIRE);
    // Without the executable's own base nothing found can be told apart.
    bool reportable = !found || (exe_known && w != kOther);
    if (crash && reportable) {
        PlatCrash c;
        fill(&c, sig, rip, addr, err, sp, di, found, w, false);
        in_crash = 1;
        crash(&c);
        in_crash = 0;
        default_action(sig);
        fault_depth--;
        return;
    }

    Line l;
    l.put("[host] fatal signal ");
    l.dec(sig);
    l.put(" at ");
    l.alt_hex(rip);
    l.put(" (");
    l.put(found && di.dli_fname ? di.dli_fname : "?");
    l.put("+");
    l.alt_hex(rip - (found ? (uintptr_t)di.dli_fbase : 0));
    l.put(", ");
    l.put(found && di.dli_sname ? di.dli_sname : "?");
    l.put(") addr ");
    l.ptr(addr);
    l.put(" err ");
    l.alt_hex(err);
    l.put("\n");
    l.emit();
    void* frames[32];
    int k = backtrace(frames, 32);
    backtrace_symbols_fd(frames, k, 2);
    default_action(sig);
    fault_depth--;
}

void fault_install(void) {
    alt_stack();  // threads started by the platform layer have theirs already
    void* warm[4];
    backtrace(warm, 4);
    Dl_info di;
    if (dladdr((void*)&handler, &di) != 0 && di.dli_fbase) {
        exe_base = (uintptr_t)di.dli_fbase;
        exe_known = 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

}  // namespace

void plat_mem_fault_hook(int (*fn)(uint64_t fault_address)) {
    __atomic_store_n(&fault_hook, fn, __ATOMIC_RELEASE);
    pthread_once(&install_once, fault_install);
}

void plat_crash_hook(void (*fn)(const PlatCrash* c)) {
    __atomic_store_n(&crash_fn, fn, __ATOMIC_RELEASE);
    pthread_once(&install_once, fault_install);
}

int plat_guard_run(void (*fn)(void*), void* arg, PlatCrash* why) {
    // A guard means nothing without the handler behind it.
    pthread_once(&install_once, fault_install);
    Guard g;
    g.prev = guard_top;
    g.depth = fault_depth;
    memset(&g.why, 0, sizeof g.why);
    if (sigsetjmp(g.jb, 1) == 0) {
        guard_top = &g;
        fn(arg);
        guard_top = g.prev;
        return 1;
    }
    guard_top = g.prev;
    fault_depth = g.depth;
    if (why) *why = g.why;
    return 0;
}

int plat_start_again(void) {
    static char buf[16384];
    size_t len = 0;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (len < sizeof buf - 1) {
            ssize_t r = read(fd, buf + len, sizeof buf - 1 - len);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            len += (size_t)r;
        }
        close(fd);
    }
    buf[len] = 0;
    char* argv[256];
    int argc = 0;
    for (size_t i = 0; i < len && argc < 255; i += strlen(buf + i) + 1) argv[argc++] = buf + i;
    argv[argc] = nullptr;
    fflush(stdout);
    fflush(stderr);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "re-running the process failed (%s)\n", strerror(errno));
    return -1;
}

void plat_reexec(void) {
    plat_start_again();
    static const char msg[] = "FATAL: re-running the process failed\n";
    ssize_t w = write(2, msg, sizeof msg - 1);
    (void)w;
    _exit(70);
}

void plat_run_again(void) { plat_reexec(); }

int plat_shadow_stack(unsigned* flags) {
    (void)flags;
    return -1;
}

void plat_wait_process(uint32_t pid, uint32_t timeout_ms) {
    (void)pid;
    (void)timeout_ms;
}
