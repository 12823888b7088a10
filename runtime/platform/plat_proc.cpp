// Process identity, environment, locale and time facts, random bytes, libraries,
// running a second copy of the program, and the load and memory figures.
#include "platform/platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

// Answers questions about the running process and its machine by reading /proc, /sys and /etc, by
// calling libc, and by spawning child processes. Many figures pass through read_small, whose
// bounded, zero-terminated text is then parsed by proc_kb, read_u64_file or sscanf; a source that
// can't be read ends as a 0, -1 or empty result. plat_env and plat_setenv meet on env_lock. Exit
// work sits in one sorted list that runs once, whether the process leaves through plat_exit or by
// returning from main. CPU percentages need two calls on the same PlatLoad, because each is a
// difference against the counters the call before stored in it.
extern char** environ;

namespace {

// 0 means not asked yet on this thread; Linux gives no thread the id 0, so the two can't be
// confused.
thread_local uint32_t cached_tid;

// Reads at most cap - 1 bytes of a small file into out; -1 when unreadable.
ssize_t read_small(const char* path, char* out, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    // A read may deliver less than asked, so this goes on until the end of the file or a full
    // buffer. A longer file is cut at cap - 1 bytes without any sign of it.
    while (got + 1 < cap) {
        ssize_t r = read(fd, out + got, cap - 1 - got);
        if (r < 0 && errno == EINTR) continue;
        // An error ends the loop like the end of the file, and an empty file gives 0, which is why
        // callers test for <= 0 and not just for -1.
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    out[got] = 0;
    return (ssize_t)got;
}

// The number after "key:" in a /proc file of "key: value kB" lines; -1 when missing.
int64_t proc_kb(const char* text, const char* key) {
    size_t k = strlen(key);
    for (const char* p = text; p && *p;) {
        // The colon must follow the key directly, so a key that is only the start of a longer one
        // doesn't match. For "MemTotal:   2048 kB", strtoll skips the blanks and stops before
        // "kB", giving 2048.
        if (!strncmp(p, key, k) && p[k] == ':') return strtoll(p + k + 1, nullptr, 10);
        p = strchr(p, '\n');
        if (p) p++;
    }
    return -1;
}

// Turns a POSIX locale name into a language tag: "de_DE.UTF-8" becomes "de-DE" and "sr_RS@latin"
// becomes "sr-RS". Unset, "C", "C.UTF-8" and "POSIX" name no language and give an empty tag.
void locale_tag(const char* v, char out[32]) {
    out[0] = 0;
    if (!v || !v[0] || !strcmp(v, "C") || !strncmp(v, "C.", 2) || !strcmp(v, "POSIX")) return;
    int n = 0;
    for (; v[n] && v[n] != '.' && v[n] != '@' && n < 31; n++) out[n] = v[n] == '_' ? '-' : v[n];
    out[n] = 0;
}

// The locale tag of the first of a, b and LANG that is set. Read once: the
// callers keep the answer (the menu language is asked from several threads).
struct LocaleTag {
    char s[32];
};

LocaleTag locale_of(const char* a, const char* b) {
    const char* v = nullptr;
    const char* names[3] = {a, b, "LANG"};
    for (const char* n : names) {
        const char* e = plat_env(n);
        // An empty variable counts as unset and the search goes on, but "C" ends it: with a empty,
        // b "C" and LANG "fr_FR", the tag is empty and not "fr-FR".
        if (e && e[0]) {
            v = e;
            break;
        }
    }
    LocaleTag t;
    locale_tag(v, t.s);
    return t;
}

long ticks_per_second() {
    long t = sysconf(_SC_CLK_TCK);
    // sysconf may return -1; the fallback keeps the divisions by this value valid.
    return t > 0 ? t : 100;
}

}  // namespace

// Accepts a file only when its whole content is one decimal number with optional blanks around it:
// "45000\n" gives 45000, while "12 34", "0x10" and an empty file fail. On failure *v is left as it
// was, so a caller can preset a default.
int read_u64_file(const char* path, uint64_t* v) {
    char buf[64];
    if (read_small(path, buf, sizeof buf) <= 0) return 0;
    const char* p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') p++;
    // strtoull would accept a minus sign and wrap the value round, so the first character has to
    // be a digit.
    if (*p < '0' || *p > '9') return 0;
    char* end;
    // strtoull reports overflow through errno but doesn't clear it on success, so an older error
    // would look like a failure here.
    errno = 0;
    unsigned long long x = strtoull(p, &end, 10);
    if (errno) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
    if (*end) return 0;
    *v = x;
    return 1;
}

// ---- Identity and environment ---------------------------------------------------

int plat_exe_path(char* out, size_t cap) {
    if (!out || cap < 3) return 0;
    ssize_t n = readlink("/proc/self/exe", out, cap - 1);
    // readlink neither terminates the text nor reports a cut. A result that fills all cap - 1
    // bytes may be cut and is refused: with cap 10, paths of up to 8 bytes pass.
    if (n < 1 || (size_t)n > cap - 2) return 0;
    out[n] = 0;
    return 1;
}

uintptr_t plat_exe_base(void) {
    Dl_info info;
    // Looking up this function's own address finds the module that contains this code.
    if (!dladdr((void*)&plat_exe_base, &info)) return 0;
    return (uintptr_t)info.dli_fbase;
}

int plat_module_of(uintptr_t addr, char* name, size_t cap, uintptr_t* base) {
    Dl_info info;
    if (!dladdr((void*)addr, &info) || !info.dli_fname) return 0;
    const char* f = strrchr(info.dli_fname, '/');
    f = f ? f + 1 : info.dli_fname;
    // Filled before the name is checked, so a caller that passes no name still gets the base,
    // although the call then returns 0.
    if (base) *base = (uintptr_t)info.dli_fbase;
    size_t n = strlen(f);
    if (!name || n + 1 > cap) return 0;
    memcpy(name, f, n + 1);
    return 1;
}

// getenv walks the environment array that setenv may move: readers share this
// lock, writers hold it alone. A plain POSIX lock: PlatMutex's contended path
// reads a setting itself.
pthread_rwlock_t env_lock = PTHREAD_RWLOCK_INITIALIZER;

const char* plat_env(const char* name) {
    pthread_rwlock_rdlock(&env_lock);
    const char* v = getenv(name);
    pthread_rwlock_unlock(&env_lock);
    return v;
}

// Copies the value out and returns its length. Unset, empty and too long for cap all give 0 and
// leave out untouched, so a caller can't tell them apart.
size_t plat_getenv(const char* name, char* out, size_t cap) {
    const char* v = plat_env(name);
    if (!v || !v[0]) return 0;
    size_t n = strlen(v);
    if (n >= cap) return 0;
    memcpy(out, v, n + 1);
    return n;
}

// Lets a caller that keeps parsed settings notice a change by comparing numbers instead of reading
// the variables again.
std::atomic<uint32_t> env_version{0};

int plat_setenv(const char* name, const char* value) {
    pthread_rwlock_wrlock(&env_lock);
    // A null or empty value removes the variable; otherwise an existing value is replaced.
    int ok = !value || !value[0] ? unsetenv(name) == 0 : setenv(name, value, 1) == 0;
    // Counted even when the change failed, which costs a reader at most one needless reload. The
    // release pairs with the acquire in plat_env_version, so whoever sees the new number also sees
    // what was written before it.
    env_version.fetch_add(1, std::memory_order_release);
    pthread_rwlock_unlock(&env_lock);
    return ok;
}

uint32_t plat_env_version(void) { return env_version.load(std::memory_order_acquire); }

uint32_t plat_thread_id(void) {
    if (!cached_tid) cached_tid = (uint32_t)syscall(SYS_gettid);
    return cached_tid;
}

uint32_t plat_process_id(void) { return (uint32_t)getpid(); }

// Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means it
// exists but belongs to someone else. A child that has ended but hasn't been waited for still
// counts as alive.
int plat_process_alive(uint32_t pid) { return kill((pid_t)pid, 0) == 0 || errno == EPERM; }

namespace {

constexpr int EXIT_MAX = 32;
struct ExitEntry {
    int step;
    void (*fn)(void);
};
// Guards exit_list, exit_n and exit_hooked; exit_runner is handled with atomics instead.
PlatMutex exit_lock;
ExitEntry exit_list[EXIT_MAX];
int exit_n;
bool exit_hooked;
uint32_t exit_runner;  // the thread running the exit work, 0 before

void exit_work(void) {
    uint32_t me = plat_thread_id(), none = 0;
    // The first thread to swap 0 for its own id does the work. On failure none holds the id of
    // that thread: the same thread comes back here when an entry calls exit or plat_exit, and
    // returning lets that call finish. Any other thread is parked so that it can't end the process
    // halfway through.
    if (!__atomic_compare_exchange_n(&exit_runner, &none, me, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        if (none == me)
            return;  // an entry ends the process itself
        for (;;)     // another thread ends it once its work is done
            pause();
    }
    plat_mutex_lock(&exit_lock);
    // The entries run from a copy with the lock released, so an entry may call plat_exit_add
    // without blocking on itself. What it adds then isn't run, since n is already fixed.
    ExitEntry list[EXIT_MAX];
    int n = exit_n;
    memcpy(list, exit_list, sizeof list);
    plat_mutex_unlock(&exit_lock);
    for (int i = 0; i < n; i++)
        list[i].fn();
}

}  // namespace

// Registers fn to run at exit, lower steps first. A step outside the known range is moved to the
// nearest end; a null fn or a full list gives 0.
int plat_exit_add(int step, void (*fn)(void)) {
    if (!fn)
        return 0;
    if (step < PLAT_EXIT_SAVES)
        step = PLAT_EXIT_SAVES;
    if (step > PLAT_EXIT_RECORDINGS)
        step = PLAT_EXIT_RECORDINGS;
    plat_mutex_lock(&exit_lock);
    if (exit_n == EXIT_MAX) {
        plat_mutex_unlock(&exit_lock);
        return 0;
    }
    int at = exit_n;
    // Insertion from the back keeps the list sorted. The strict comparison leaves equal steps in
    // the order they were added: a new 2 put into 1, 2, 3 lands after the old 2 and before the 3.
    while (at > 0 && exit_list[at - 1].step > step) {
        exit_list[at] = exit_list[at - 1];
        at--;
    }
    exit_list[at] = {step, fn};
    exit_n++;
    // A return from main ends the process through exit(): the list runs there too.
    bool hook = !exit_hooked;
    // Set under the lock, so of several threads adding at once only one registers the atexit
    // handler.
    exit_hooked = true;
    plat_mutex_unlock(&exit_lock);
    if (hook)
        atexit(exit_work);
    return 1;
}

void plat_exit(int code) {
    // When an entry itself calls plat_exit, this returns at once and the process ends with that
    // entry's code, without the entries still waiting.
    exit_work();
    plat_exit_now(code);
}

void plat_exit_now(int code) {
    fflush(stdout);
    fflush(stderr);
    // _exit skips the atexit handlers, so the list can't start again, but it also skips the stdio
    // flush; hence the two explicit ones above.
    _exit(code);
}

// Gives a path only when standard error goes to a regular file; a terminal, pipe or device gives
// 0.
int plat_stderr_path(char* out, size_t cap) {
    struct stat st;
    if (!out || cap < 3 || fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    ssize_t n = readlink("/proc/self/fd/2", out, cap - 1);
    if (n < 1 || (size_t)n > cap - 2) return 0;
    out[n] = 0;
    const char* base = strrchr(out, '/');
    base = base ? base + 1 : out;
    // These are logs shared by the whole desktop session, not a file of this program. Comparing
    // only the start also covers names with a suffix, such as ".xsession-errors.old".
    if (!strncmp(base, ".xsession-errors", 16) || !strncmp(base, ".wayland-errors", 15)) return 0;
    return 1;
}

// ---- Locale, fonts and the system -------------------------------------------------

const char* plat_ui_language(void) {
    // A local static is initialised once even when several threads arrive together, and the
    // returned pointer stays valid. A later plat_setenv doesn't change the answer.
    static const LocaleTag t = locale_of("LC_ALL", "LC_MESSAGES");
    return t.s;
}
const char* plat_user_locale(void) {
    static const LocaleTag t = locale_of("LC_ALL", "LC_TIME");
    return t.s;
}

int plat_font_path(const char* lang, char* out, size_t cap) {
    static const char* const cjk[] = {
        "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    };
    static const char* const thai[] = {
        "/usr/share/fonts/noto/NotoSansThai-Regular.ttf",
        "/usr/share/fonts/noto/NotoSansThai[wdth,wght].ttf",
        "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf",
        "/usr/share/fonts/google-noto/NotoSansThai-Regular.ttf",
        "/usr/share/fonts/opentype/noto/NotoSansThai-Regular.otf",
    };
    // The language must match exactly: "ja" finds a list, "ja-JP" doesn't. A language without a
    // list returns 0, as does one whose fonts aren't installed.
    if (!lang) return 0;
    const char* const* list = nullptr;
    if (!strcmp(lang, "ja") || !strcmp(lang, "ko") || !strcmp(lang, "zh-Hans") || !strcmp(lang, "zh-Hant"))
        list = cjk;
    else if (!strcmp(lang, "th"))
        list = thai;
    if (!list) return 0;
    // Both lists hold five paths and this bound relies on it, so a list that grows or shrinks must
    // take the bound and the other list with it.
    for (int i = 0; i < 5; i++) {
        if (!plat_file_exists(list[i])) continue;
        size_t n = strlen(list[i]);
        if (n + 1 > cap) return 0;
        memcpy(out, list[i], n + 1);
        return 1;
    }
    return 0;
}

int plat_os_version(char* out, size_t cap) {
    // Stays "Linux" when the file is missing or has no usable PRETTY_NAME.
    char name[128] = "Linux";
    char text[8192];
    if (read_small("/etc/os-release", text, sizeof text) > 0) {
        for (const char* p = text; p && *p;) {
            if (!strncmp(p, "PRETTY_NAME=", 12)) {
                p += 12;
                // The quotes are optional in this file, so the value ends at a quote or at the
                // line end, whichever comes first.
                if (*p == '"') p++;
                size_t n = 0;
                while (p[n] && p[n] != '"' && p[n] != '\n' && n < 127) n++;
                if (n) {
                    memcpy(name, p, n);
                    name[n] = 0;
                }
                break;
            }
            p = strchr(p, '\n');
            if (p) p++;
        }
    }
    struct utsname u;
    int k = uname(&u) == 0 ? snprintf(out, cap, "%s (Linux %s)", name, u.release) : snprintf(out, cap, "%s", name);
    // snprintf returns the length it wanted, so a cut text gives 0 although out then holds the
    // part that fitted.
    return k >= 0 && (size_t)k < cap;
}

// Takes the zone name from the symlink target: "../usr/share/zoneinfo/Europe/Paris" gives
// "Europe/Paris". Where /etc/localtime is a plain file there is no name to find, and the result is
// 0.
int plat_time_zone(char* out, size_t cap) {
    char link[256];
    ssize_t n = readlink("/etc/localtime", link, 255);
    if (n <= 0) return 0;
    link[n] = 0;
    const char* z = strstr(link, "zoneinfo/");
    if (!z || !z[9]) return 0;
    z += 9;
    size_t len = strlen(z);
    if (len + 1 > cap) return 0;
    memcpy(out, z, len + 1);
    return 1;
}

long plat_tz_west(void) {
    // timezone is only valid after tzset. It counts seconds west of UTC without daylight saving,
    // so a zone one hour east gives -3600.
    tzset();
    return timezone;
}

uint64_t plat_unix_time_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void plat_local_time(struct tm* out) {
    time_t t = time(nullptr);
    localtime_r(&t, out);
}

// Shared by both conversions below, which refuse times before 1970 or beyond this limit and then
// leave out untouched.
static bool time_in_range(int64_t s) { return s >= 0 && s <= 32535215999ll; }

int plat_localtime(int64_t unix_s, struct tm* out) {
    if (!time_in_range(unix_s)) return 0;
    time_t t = (time_t)unix_s;
    return localtime_r(&t, out) != nullptr;
}

int plat_gmtime(int64_t unix_s, struct tm* out) {
    if (!time_in_range(unix_s)) return 0;
    time_t t = (time_t)unix_s;
    return gmtime_r(&t, out) != nullptr;
}

uint64_t plat_process_cpu_ns(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t plat_process_uptime_ns(void) {
    char buf[1024];
    if (read_small("/proc/self/stat", buf, sizeof buf) <= 0) return 0;
    // The name in parentheses may hold blanks: count fields after the last ")".
    const char* p = strrchr(buf, ')');
    if (!p) return 0;
    p++;
    // p stands just before field 3 here. Each round skips blanks and then one field, and the last
    // round stops at the start of field 22, the start time in clock ticks since boot.
    for (int field = 3; field <= 22; field++) {
        while (*p == ' ') p++;
        if (field == 22) break;
        while (*p && *p != ' ') p++;
    }
    if (*p < '0' || *p > '9') return 0;
    unsigned long long start = strtoull(p, nullptr, 10);
    struct timespec ts;
    // The boot clock goes on during suspend, as the start time does; the monotonic clock would
    // give too short an uptime after a sleep. A start of 12345 ticks at 100 per second is 123.45
    // s, so at 200 s since boot the uptime is 76.55 s.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
    long double now = (long double)ts.tv_sec * 1e9L + ts.tv_nsec;
    long double at = (long double)start * 1e9L / ticks_per_second();
    return now > at ? (uint64_t)(now - at) : 0;
}

int plat_random(void* out, size_t n) {
    uint8_t* p = (uint8_t*)out;
    while (n > 0) {
        // getrandom may return fewer bytes than asked for large requests, so the rest is asked for
        // again. After a result of 0 the buffer may be partly filled and must not be used.
        ssize_t r = getrandom(p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

// ---- Libraries ------------------------------------------------------------------

void* plat_lib_open(const char* name) { return name ? dlopen(name, RTLD_NOW) : nullptr; }

// The check on lib matters: dlsym takes a null handle as a search through all loaded libraries, so
// a failed open could otherwise yield an unrelated symbol.
void* plat_lib_sym(void* lib, const char* name) { return lib && name ? dlsym(lib, name) : nullptr; }

// ---- A second copy of the program ---------------------------------------------------

namespace {
// The argv built in plat_run_self points into this buffer, so it must stay unchanged until the
// spawn is done, and only one call at a time can use it.
char self_args[16384];
}

// Runs path without arguments and waits for it; a timeout of 0 waits without limit. Gives the exit
// code, 128 plus the signal number, PLAT_RUN_TIMED_OUT, or -1 when the start or the wait failed.
int plat_run_wait(const char* path, uint32_t timeout_ms) {
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // The child leads a process group of its own, so that a timeout can kill the processes it
    // started as well.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid;
    int r = posix_spawn(&pid, path, nullptr, &at, argv, environ);
    posix_spawnattr_destroy(&at);
    if (r != 0) return -1;
    int status = 0;
    bool late = false;
    if (timeout_ms) {
        uint64_t deadline = plat_now_ns() + (uint64_t)timeout_ms * 1000000ull;
        // The descriptor becomes readable when the child ends, so poll can wait for that and the
        // deadline together. Kernels without this call return -1, which selects the slower branch
        // below.
        int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
        for (;;) {
            uint64_t now = plat_now_ns();
            if (now >= deadline) {
                late = true;
                break;
            }
            // Rounded up: with 1 ns left this waits 1 ms, where rounding down would give 0 and
            // spin until the deadline.
            int left_ms = (int)((deadline - now + 999999) / 1000000);
            if (pfd >= 0) {
                struct pollfd pf = {pfd, POLLIN, 0};
                if (poll(&pf, 1, left_ms) > 0) break;
            } else {
                // Without process descriptors: look again every 20 ms.
                pid_t w = waitpid(pid, &status, WNOHANG);
                // This waitpid has already collected the child, so a second one would fail; the
                // jump goes past it with status filled.
                if (w == pid) goto ended;
                plat_sleep_ms(left_ms < 20 ? (uint32_t)left_ms : 20);
            }
        }
        if (pfd >= 0) close(pfd);
        // A negative id addresses the whole group. The child hasn't been waited for yet, so its
        // number can't have passed to another process.
        if (late) kill(-pid, SIGKILL);
    }
    // Collects the child after it ended or was killed; without a timeout this is the entire wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
ended:
    if (late) return PLAT_RUN_TIMED_OUT;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL, number 9, gives 137, as a shell would report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

// Starts this program again with the same arguments plus one environment variable, and collects
// its standard output and error together in out. A child killed at the timeout shows as 137, not
// as PLAT_RUN_TIMED_OUT.
int plat_run_self(const char* env_name, const char* env_value, char* out, size_t cap, uint32_t timeout_ms) {
    ssize_t n = read_small("/proc/self/cmdline", self_args, sizeof self_args);
    if (n <= 0) return -1;
    char* argv[256];
    int argc = 0;
    // The arguments lie one after another, each with its zero byte: "prog" and "-x" take 8 bytes
    // and start at 0 and 5. The zero added by read_small stops strlen inside the buffer even when
    // the last argument was cut.
    for (ssize_t i = 0; i < n && argc < 255;) {
        argv[argc++] = self_args + i;
        i += (ssize_t)strlen(self_args + i) + 1;
    }
    argv[argc] = nullptr;
    char exe[4096];
    ssize_t e = readlink("/proc/self/exe", exe, 4094);
    if (e <= 0 || e >= 4094) return -1;
    exe[e] = 0;
    int fds[2];
    // Both ends close by themselves in the child at exec. The copies made onto 1 and 2 don't
    // inherit that flag and stay open.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // The child gets the current environment, so the variable has to be set before the spawn and
    // is taken away again right after it.
    setenv(env_name, env_value ? env_value : "", 1);
    pid_t pid;
    int r = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
    unsetenv(env_name);
    posix_spawn_file_actions_destroy(&fa);
    // While this process held a write end, the read below would never see the end of the output.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        return -1;
    }
    size_t got = 0;
    if (out && cap) out[0] = 0;
    uint64_t deadline = timeout_ms ? plat_now_ns() + (uint64_t)timeout_ms * 1000000ull : 0;
    bool killed = false;
    for (;;) {
        if (deadline) {
            struct pollfd pf = {fds[0], POLLIN, 0};
            // Waiting in slices of 10 ms lets the deadline be checked even when the child prints
            // nothing.
            int pr = poll(&pf, 1, 10);
            if (pr == 0 || (pr < 0 && errno == EINTR)) {
                if (!killed && plat_now_ns() >= deadline) {
                    kill(pid, SIGKILL);
                    killed = true;
                }
                // Reading goes on after the kill until the pipe closes, so output already written
                // is still collected.
                continue;
            }
        }
        char tmp[4096];
        ssize_t k = read(fds[0], tmp, sizeof tmp);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        // Once out is full the output is still read but dropped; otherwise the child would block
        // on a full pipe and never end. With cap 10, the first 9 bytes are kept.
        if (out && cap > 1 && got < cap - 1) {
            size_t take = (size_t)k < cap - 1 - got ? (size_t)k : cap - 1 - got;
            memcpy(out + got, tmp, take);
            got += take;
            out[got] = 0;
        }
        if (killed) continue;
        // A child that prints without pause never reaches the timeout branch above, so the
        // deadline is tested after each read too.
        if (deadline && plat_now_ns() >= deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(fds[0]);
    int status = 0;
    if (deadline) {
        // The pipe may close before the child ends (it can close its output).
        for (;;) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) return -1;
            if (!killed && plat_now_ns() >= deadline) {
                kill(pid, SIGKILL);
                killed = true;
            }
            plat_sleep_ms(10);
        }
    } else {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 128;
}

// ---- Load and memory figures -----------------------------------------------------

namespace {

// Returned by value from the C library's mallinfo2, so the order and type of the fields must match
// the library's own struct.
struct MallInfo2 {
    size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
typedef MallInfo2 (*MallInfo2Fn)(void);
MallInfo2Fn mallinfo2_fn;
// Kept apart from the pointer because a null pointer is also a valid outcome: looked up and not
// there.
int mallinfo2_looked;

bool read_text(const char* path, char* buf, size_t cap) { return read_small(path, buf, cap) > 0; }

}  // namespace

// Picks the temperature sensor and the graphics card once, so that the load calls only read known
// paths. calloc matters: an empty path means none was found, and a zero counter means no earlier
// sample. The caller releases the result with plat_load_close.
PlatLoad* plat_load_open(const uint8_t* gpu_luid) {
    PlatLoad* l = (PlatLoad*)calloc(1, sizeof(PlatLoad));
    if (!l) return nullptr;
    DIR* d = opendir("/sys/class/hwmon");
    if (d) {
        char fallback[256] = "";
        struct dirent* de;
        while ((de = readdir(d)) != nullptr) {
            if (de->d_name[0] == '.') continue;
            char p[512], name[64];
            // Measured against l->temp and not against p, so the path is certain to fit when it is
            // copied there.
            if (snprintf(p, sizeof p, "/sys/class/hwmon/%s/temp1_input", de->d_name) >= (int)sizeof l->temp ||
                access(p, R_OK) != 0)
                continue;
            char np[512];
            snprintf(np, sizeof np, "/sys/class/hwmon/%s/name", de->d_name);
            if (read_small(np, name, sizeof name) > 0) {
                char* nl = strchr(name, '\n');
                if (nl) *nl = 0;
                // These drivers report the processor's own temperature, so a match ends the
                // search; otherwise the first readable sensor serves as the fallback.
                if (!strcmp(name, "k10temp") || !strcmp(name, "coretemp") || !strcmp(name, "zenpower")) {
                    memcpy(l->temp, p, strlen(p) + 1);
                    break;
                }
            }
            if (!fallback[0]) memcpy(fallback, p, strlen(p) + 1);
        }
        closedir(d);
        if (!l->temp[0]) snprintf(l->temp, sizeof l->temp, "%s", fallback);
    }
    d = opendir("/sys/class/drm");
    if (d) {
        uint64_t best = 0;
        bool have = false;
        struct dirent* de;
        while ((de = readdir(d)) != nullptr) {
            // "card0" is a card, while names such as "card0-DP-1" are its connectors and have no
            // load files of their own.
            if (strncmp(de->d_name, "card", 4) || strchr(de->d_name, '-')) continue;
            char dev[300], p[400];
            if (snprintf(dev, sizeof dev, "/sys/class/drm/%s/device", de->d_name) >= (int)sizeof l->gpu) continue;
            snprintf(p, sizeof p, "%s/gpu_busy_percent", dev);
            uint64_t v;
            if (!read_u64_file(p, &v)) continue;
            snprintf(p, sizeof p, "%s/mem_info_vram_used", dev);
            uint64_t used = 0;
            read_u64_file(p, &used);
            // The card with the most video memory in use wins, as the one most likely doing the
            // work: 300 MiB against 2000 MiB picks the second. A card without that figure counts
            // as 0, and have lets such a card still be chosen when it is the first.
            if (!have || used > best) {
                best = used;
                have = true;
                memcpy(l->gpu, dev, strlen(dev) + 1);
            }
        }
        closedir(d);
    }
    return l;
}

void plat_load_close(PlatLoad* l) { free(l); }

// Each figure stays -1 when it can't be had, and any pointer may be null. The first call on a
// PlatLoad only stores counters, so its percentages are -1; later ones cover the time since the
// call before.
void plat_cpu_load(PlatLoad* l, float* total_pct, float* proc_pct, float* temp_c) {
    if (total_pct) *total_pct = -1;
    if (proc_pct) *proc_pct = -1;
    if (temp_c) *temp_c = -1;
    if (!l) return;
    char buf[512];
    if (read_text("/proc/stat", buf, sizeof buf)) {
        unsigned long long v[10] = {};
        int k = sscanf(buf, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                       &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
        if (k >= 8) {
            // The last two columns, guest time, are already contained in the first two and would
            // be counted twice. Busy is the total without idle and waiting for I/O.
            uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
            uint64_t busy = total - v[3] - v[4];
            uint64_t pns = plat_process_cpu_ns();
            // Without an earlier sample or a tick in between there is nothing to divide by. From
            // total 1000 to 1400 and busy 200 to 300, the load is 100 of 400, or 25 percent.
            if (l->total && l->total < total) {
                uint64_t dt = total - l->total;
                if (total_pct) *total_pct = (float)((double)(busy - l->busy) * 100.0 / (double)dt);
                // The ticks add up over all processors, so this is a share of the whole machine:
                // on 8 processors one second is 800 ticks at 100 per second, and one fully busy
                // thread gives 12.5 percent.
                if (proc_pct)
                    *proc_pct = (float)((double)(pns - l->proc_ns) * 100.0 /
                                        ((double)dt * 1e9 / (double)ticks_per_second()));
            }
            l->total = total;
            l->busy = busy;
            l->proc_ns = pns;
        }
    }
    uint64_t t;
    // The sensor file counts thousandths of a degree, so 45000 is 45 degrees.
    if (temp_c && l->temp[0] && read_u64_file(l->temp, &t)) *temp_c = (float)t / 1000.0f;
}

void plat_gpu_load(PlatLoad* l, float* load_pct, float* vram_used_mib) {
    if (load_pct) *load_pct = -1;
    if (vram_used_mib) *vram_used_mib = -1;
    if (!l || !l->gpu[0]) return;
    char p[400];
    uint64_t v;
    snprintf(p, sizeof p, "%s/gpu_busy_percent", l->gpu);
    // The whole card's load is the first answer; it is replaced below by this process's own share
    // when the driver reports engine times.
    if (load_pct && read_u64_file(p, &v)) *load_pct = (float)v;
    uint64_t engine = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d) {
        struct dirent* de;
        while ((de = readdir(d)) != nullptr) {
            if (de->d_name[0] == '.') continue;
            char lp[300], target[256];
            snprintf(lp, sizeof lp, "/proc/self/fd/%s", de->d_name);
            ssize_t n = readlink(lp, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strncmp(target, "/dev/dri", 8)) continue;
            char info[4096];
            snprintf(lp, sizeof lp, "/proc/self/fdinfo/%s", de->d_name);
            if (!read_text(lp, info, sizeof info)) continue;
            uint64_t sum = 0;
            for (const char* q = info; q && *q;) {
                unsigned long long x;
                if (sscanf(q, "drm-engine-gfx: %llu ns", &x) == 1 || sscanf(q, "drm-engine-compute: %llu ns", &x) == 1)
                    sum += x;
                q = strchr(q, '\n');
                if (q) q++;
            }
            // Duplicated descriptors report the same running total, so the largest is taken;
            // adding them up would count the same work more than once.
            if (sum > engine) engine = sum;
        }
        closedir(d);
    }
    uint64_t now = plat_now_ns();
    // Needs engine time from two calls: 5 ms of engine time within 20 ms is 25 percent. Graphics
    // and compute can run side by side and exceed the elapsed time, hence the cap at 100.
    if (engine && l->gpu_ns && now > l->gpu_at && load_pct) {
        double pct = (double)(engine - l->gpu_ns) * 100.0 / (double)(now - l->gpu_at);
        *load_pct = (float)(pct > 100 ? 100 : pct);
    }
    l->gpu_ns = engine;
    l->gpu_at = now;
    snprintf(p, sizeof p, "%s/mem_info_vram_used", l->gpu);
    if (vram_used_mib && read_u64_file(p, &v)) *vram_used_mib = (float)(v >> 20);
}

uint64_t plat_gpu_vram_mib(uint32_t vendor, uint32_t device, const uint8_t* luid) {
    DIR* d = opendir("/sys/class/drm");
    if (!d) return 0;
    uint64_t mib = 0;
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        if (strncmp(de->d_name, "card", 4) || strchr(de->d_name, '-')) continue;
        char p[400], buf[32];
        snprintf(p, sizeof p, "/sys/class/drm/%s/device/vendor", de->d_name);
        // The id files hold text such as "0x1002"; base 16 accepts the prefix and stops at the
        // line end.
        if (read_small(p, buf, sizeof buf) <= 0 || strtoul(buf, nullptr, 16) != vendor) continue;
        snprintf(p, sizeof p, "/sys/class/drm/%s/device/device", de->d_name);
        if (read_small(p, buf, sizeof buf) <= 0 || strtoul(buf, nullptr, 16) != device) continue;
        snprintf(p, sizeof p, "/sys/class/drm/%s/device/mem_info_vram_total", de->d_name);
        uint64_t v;
        // Bytes to MiB. The result stays 0 when no card matches or the driver doesn't offer this
        // file.
        if (read_u64_file(p, &v)) mib = v >> 20;
    }
    closedir(d);
    return mib;
}

uint64_t plat_gpu_process_vram_mib(void) { return 0; }

void plat_mem_info(float* used_mib, float* total_mib, float* proc_mib) {
    if (used_mib) *used_mib = -1;
    if (total_mib) *total_mib = -1;
    if (proc_mib) *proc_mib = -1;
    char buf[8192];
    if (read_text("/proc/meminfo", buf, sizeof buf)) {
        int64_t total = proc_kb(buf, "MemTotal"), avail = proc_kb(buf, "MemAvailable");
        if (total >= 0) {
            if (total_mib) *total_mib = (float)(total >> 10);
            // Subtracting the available memory, not the free memory, keeps cache that the kernel
            // can give back from counting as used. The file counts in kB, so a shift by 10 gives
            // MiB.
            if (avail >= 0 && used_mib) *used_mib = (float)((total - avail) >> 10);
        }
    }
    if (read_text("/proc/self/statm", buf, sizeof buf)) {
        unsigned long long size, res;
        // The second number is the resident size in pages: 2560 pages of 4096 bytes are 10 MiB.
        if (sscanf(buf, "%llu %llu", &size, &res) == 2 && proc_mib)
            *proc_mib = (float)((res * (unsigned long long)sysconf(_SC_PAGESIZE)) >> 20);
    }
}

// Unknown figures are 0 here, not -1 as in plat_mem_info, because the results are unsigned.
void plat_commit_info(uint64_t* used_mib, uint64_t* limit_mib) {
    if (used_mib) *used_mib = 0;
    if (limit_mib) *limit_mib = 0;
    char buf[8192];
    if (!read_text("/proc/meminfo", buf, sizeof buf)) return;
    int64_t used = proc_kb(buf, "Committed_AS"), limit = proc_kb(buf, "CommitLimit");
    if (used_mib && used > 0) *used_mib = (uint64_t)used >> 10;
    if (limit_mib && limit > 0) *limit_mib = (uint64_t)limit >> 10;
}

void plat_process_memory(uint64_t* resident, uint64_t* priv) {
    if (resident) *resident = 0;
    if (priv) *priv = 0;
    char buf[8192];
    if (!read_text("/proc/self/status", buf, sizeof buf)) return;
    // RssAnon covers only anonymous pages that are in memory now, so mapped files and swapped-out
    // pages aren't part of priv. The shift by 10 turns kB into bytes.
    int64_t rss = proc_kb(buf, "VmRSS"), anon = proc_kb(buf, "RssAnon");
    if (resident && rss > 0) *resident = (uint64_t)rss << 10;
    if (priv && anon > 0) *priv = (uint64_t)anon << 10;
}

void plat_heap_trim(void) { malloc_trim(0); }

void plat_heap_stats(uint64_t* in_use, uint64_t* free_bytes, uint64_t* mapped) {
    if (!__atomic_load_n(&mallinfo2_looked, __ATOMIC_ACQUIRE)) {
        // Looked up by name: older C libraries have no mallinfo2.
        mallinfo2_fn = (MallInfo2Fn)dlsym(RTLD_DEFAULT, "mallinfo2");
        __atomic_store_n(&mallinfo2_looked, 1, __ATOMIC_RELEASE);
    }
    MallInfo2 mi{};
    if (mallinfo2_fn) mi = mallinfo2_fn();
    // Large blocks get mappings of their own outside the arenas, so hblkhd is added on both sides.
    // With arenas of 10 MiB, 6 used and 4 free, plus 3 MiB of such blocks, the results are 9 in
    // use, 4 free and 13 mapped. Without mallinfo2 all three are 0.
    if (in_use) *in_use = mi.hblkhd + mi.uordblks;
    if (free_bytes) *free_bytes = mi.fordblks;
    if (mapped) *mapped = mi.arena + mi.hblkhd;
}

size_t plat_private_census(char* out, size_t cap) {
    if (out && cap) out[0] = 0;
    return 0;
}

// Fills out with up to cap threads and returns how many. A thread that ends between the reads is
// skipped: n only moves on once both files were read, so the next thread overwrites its slot.
int plat_threads_cpu(PlatThreadCpu* out, int cap) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    int n = 0;
    struct dirent* de;
    while (n < cap && (de = readdir(d)) != nullptr) {
        char* end;
        unsigned long tid = strtoul(de->d_name, &end, 10);
        // Drops "." and "..", which don't parse as a number.
        if (*end || tid == 0) continue;
        char p[300], text[128];
        snprintf(p, sizeof p, "/proc/self/task/%lu/comm", tid);
        if (read_small(p, text, sizeof text) <= 0) continue;
        PlatThreadCpu& t = out[n];
        size_t len = strcspn(text, "\n");
        if (len >= sizeof t.name) len = sizeof t.name - 1;
        memcpy(t.name, text, len);
        t.name[len] = 0;
        snprintf(p, sizeof p, "/proc/self/task/%lu/schedstat", tid);
        unsigned long long ns;
        // The first number in schedstat is the time spent on a processor, in nanoseconds.
        if (read_small(p, text, sizeof text) <= 0 || sscanf(text, "%llu", &ns) != 1) continue;
        t.tid = (uint32_t)tid;
        t.cpu_ns = ns;
        n++;
    }
    closedir(d);
    return n;
}

// Adds up the processor time of the living threads with exactly this name; -1 means there is none,
// 0 that they have used no time yet. Linux keeps at most 15 characters of a thread name, so a
// longer one never matches.
int64_t plat_threads_cpu_ns_named(const char* name) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int64_t sum = -1;
    struct dirent* de;
    while ((de = readdir(d)) != nullptr) {
        if (de->d_name[0] == '.') continue;
        char p[300], comm[64];
        snprintf(p, sizeof p, "/proc/self/task/%s/comm", de->d_name);
        if (read_small(p, comm, sizeof comm) <= 0) continue;
        char* nl = strchr(comm, '\n');
        if (nl) *nl = 0;
        if (strcmp(comm, name)) continue;
        char st[1024];
        snprintf(p, sizeof p, "/proc/self/task/%s/stat", de->d_name);
        if (read_small(p, st, sizeof st) <= 0) continue;
        // A thread name may itself hold blanks and parentheses, so the fields are counted from the
        // last one.
        const char* q = strrchr(st, ')');
        if (!q) continue;
        q++;
        unsigned long long ut = 0, stime = 0;
        // Fields 3..13 precede utime (14) and stime (15).
        if (sscanf(q, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stime) != 2) continue;
        if (sum < 0) sum = 0;
        // Both times are in clock ticks: 250 + 50 ticks at 100 per second are 3 s, or 3000000000
        // ns.
        sum += (int64_t)((long double)(ut + stime) * 1e9L / ticks_per_second());
    }
    closedir(d);
    return sum;
}
