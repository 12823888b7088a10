// The process log: every line to standard error and, once log_open() found a
// file for this run, to logs/qelt.log (or logs/<name>.log) of the game folder.
// Lines logged before that wait in a 32 KiB early buffer.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

namespace {

constexpr size_t kLineText = 2039;           // text of one rt_log line
constexpr size_t kLineMax = 2047;            // bytes of one formatted line
constexpr size_t kEarlyCap = 32768;
constexpr uint64_t kFileCap = 64ull << 20;
constexpr char kCapNotice[] =
    "[host] log: the file reached 64 MiB, the rest of this run goes to stderr only\n";
static_assert(sizeof kCapNotice - 1 == 78, "the cap notice is 78 bytes");

// 0: not yet opened (early buffer), 1: file open, 2: standard error only.
std::atomic<int> g_log_state{0};
PlatAppend g_log_file{};
char g_log_path[4096];   // game folder (<= 3066) + "/logs/" + name
char g_log_early[kEarlyCap];
std::atomic<size_t> g_log_early_n{0};
std::atomic<size_t> g_log_early_end{0};    // end of the stored bytes
std::atomic<uint64_t> g_log_bytes{0};

void write_stderr(const char* p, size_t n)
{
    fwrite(p, 1, n, stderr);
}

void append_file(const char* p, size_t n)
{
    uint64_t before = g_log_bytes.fetch_add(n);
    if (before + n <= kFileCap)
        plat_append_write(g_log_file, p, n);
    else if (before <= kFileCap)
        plat_append_write(g_log_file, kCapNotice, sizeof kCapNotice - 1);
}

void keep_early(const char* p, size_t n)
{
    // Reserving past the end also poisons the buffer for every later line, so
    // what it holds is always a run of whole lines with no gaps.
    size_t at = g_log_early_n.fetch_add(n);
    if (at + n > kEarlyCap)
        return;
    memcpy(g_log_early + at, p, n);
    size_t end = g_log_early_end.load();
    while (end < at + n && !g_log_early_end.compare_exchange_weak(end, at + n)) {
    }
}

void crash_record_thread(void*)
{
    char rec[320];
    if (plat_last_crash_record("Qelt.exe", 72, rec, sizeof rec) && rec[0])
        rt_log("diag: Windows' newest crash record of Qelt.exe in the last 3 days: %s", rec);
}

} // namespace

void rt_log_raw(const char* bytes, size_t n)
{
    if (n == 0)
        return;
    write_stderr(bytes, n);
    switch (g_log_state.load(std::memory_order_acquire)) {
    case 1: append_file(bytes, n); break;
    case 0: keep_early(bytes, n); break;
    default: break;
    }
}

void rt_log_file_raw(const char* bytes, size_t n)
{
    if (n && g_log_state.load(std::memory_order_acquire) == 1)
        append_file(bytes, n);
}

void rt_vlogf(const char* fmt, va_list ap)
{
    char buf[kLineMax + 1];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n <= 0)
        return;
    rt_log_raw(buf, (size_t)n < kLineMax ? (size_t)n : kLineMax);
}

void rt_logf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rt_vlogf(fmt, ap);
    va_end(ap);
}

void rt_log(const char* fmt, ...)
{
    char buf[7 + kLineText + 2];
    memcpy(buf, "[host] ", 7);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + 7, kLineText + 1, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : ((size_t)n > kLineText ? kLineText : (size_t)n);
    buf[7 + len] = '\n';
    rt_log_raw(buf, 7 + len + 1);
}

void log_open(int game, const char* name)
{
    bool want = game != 0;
    if (want) {
        const char* mv = plat_env("MORVANE");
        char err[2048];
        if (!(mv && strcmp(mv, "1") == 0) && plat_stderr_path(err, sizeof err))
            want = false;
    }
    const char* dir = want ? cfg_game_dir() : "";
    if (!dir || !dir[0] || strlen(dir) > 3066)
        want = false;

    PlatAppend f{};
    char path[4096];
    if (want) {
        char logs[3080];
        snprintf(logs, sizeof logs, "%s/logs", dir);
        plat_file_mkdir_p(logs);
        if (name) {
            snprintf(path, sizeof path, "%s/%s.log", logs, name);
        } else {
            char from[4096], to[4096];
            for (int i = 3; i >= 1; i--) {
                snprintf(from, sizeof from, "%s/Qelt.%d.log", logs, i);
                snprintf(to, sizeof to, "%s/Qelt.%d.log", logs, i + 1);
                if (plat_file_exists(from))
                    plat_file_replace(from, to);
            }
            snprintf(from, sizeof from, "%s/qelt.log", logs);
            snprintf(to, sizeof to, "%s/Qelt.1.log", logs);
            if (plat_file_exists(from))
                plat_file_replace(from, to);
            snprintf(path, sizeof path, "%s/qelt.log", logs);
        }
        f = plat_append_open(path);
    }

    if (!f) {
        if (g_log_state.load() != 1)
            g_log_state.store(2, std::memory_order_release);
        return;
    }
    if (g_log_state.load() == 1)
        return; // the log has its file already; keep writing there

    g_log_file = f;
    snprintf(g_log_path, sizeof g_log_path, "%s", path);
    size_t early = g_log_early_end.load();
    if (early)
        plat_append_write(g_log_file, g_log_early, early);
    g_log_bytes.store(early);
    g_log_state.store(1, std::memory_order_release);
    rt_log("log: %s (Qelt %s)", g_log_path, rt_port_version);

    plat_thread_spawn(crash_record_thread, nullptr, "crash record", 0);

    unsigned flags = 0;
    int r = plat_shadow_stack(&flags);
    if (r == 0)
        rt_log("host: hardware stack protection %s for this process (flags 0x%x: strict %u, context IP check %u)",
               (flags & 1) ? "ON" : "off", flags, (flags >> 4) & 1, (flags >> 2) & 1);
    else if (r > 0)
        rt_log("host: hardware stack protection unknown (GetProcessMitigationPolicy error %d)", r);
}

void rt_log_sync(void)
{
    if (g_log_state.load(std::memory_order_acquire) == 1)
        plat_append_sync(g_log_file);
}

const char* rt_log_path(void)
{
    return g_log_state.load(std::memory_order_acquire) == 1 ? g_log_path : nullptr;
}
