// The process log: every line to standard error and, once log_open() found a
// file for this run, to logs/qelt.log (or logs/<name>.log) of the game folder.
// Lines logged before that wait in a 32 KiB early buffer.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/log_seam.h"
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
std::atomic<size_t> g_log_early_n{0};      // bytes reserved (kEarlyClosed added once handed over)
std::atomic<size_t> g_log_early_done{0};   // reserved bytes within the buffer whose writer is done
// One bit per byte of the early buffer: the first and the last byte of each
// line whose copy is complete. Writers reserve in one order and finish in
// another; only marked lines go to the file.
std::atomic<uint64_t> g_log_early_head[kEarlyCap / 64];
std::atomic<uint64_t> g_log_early_tail[kEarlyCap / 64];
std::atomic<uint64_t> g_log_bytes{0};

// Added to the reserved count when log_open takes the buffer: every later
// reservation lands past its end.
constexpr size_t kEarlyClosed = SIZE_MAX / 2;
// How long log_open waits for early writers still copying their line.
constexpr uint64_t kEarlyWaitNs = 250'000'000;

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

void mark(std::atomic<uint64_t>* map, size_t at)
{
    map[at / 64].fetch_or(uint64_t(1) << (at % 64), std::memory_order_release);
}

bool marked(const std::atomic<uint64_t>* map, size_t at)
{
    return map[at / 64].load(std::memory_order_acquire) >> (at % 64) & 1;
}

void keep_early(const char* p, size_t n)
{
    // Reserving past the end also poisons the buffer for every later line, so
    // the lines it keeps are those logged before the first that did not fit.
    size_t at = g_log_early_n.fetch_add(n);
    if (at >= kEarlyCap) {
        // Taken by log_open after this writer saw it open: the file is the
        // place now, if log_open has finished with it.
        if (at >= kEarlyClosed && g_log_state.load(std::memory_order_acquire) == 1)
            append_file(p, n);
        return;
    }
    if (at + n > kEarlyCap) {
        // The line that crosses the end: the rest of the buffer stays unused.
        g_log_early_done.fetch_add(kEarlyCap - at, std::memory_order_release);
        return;
    }
    if (log_seam.reserved)
        log_seam.reserved();
    memcpy(g_log_early + at, p, n);
    mark(g_log_early_tail, at + n - 1);
    mark(g_log_early_head, at);
    g_log_early_done.fetch_add(n, std::memory_order_release);
}

// Takes the early buffer and writes its complete lines to the file, in
// buffer order; returns the number of bytes written. A writer still copying
// is waited for a moment; a line not complete by then stays on standard
// error only.
size_t write_early()
{
    size_t reserved = g_log_early_n.fetch_add(kEarlyClosed);
    size_t limit = reserved < kEarlyCap ? reserved : kEarlyCap;
    uint64_t deadline = plat_now_ns() + kEarlyWaitNs;
    while (g_log_early_done.load(std::memory_order_acquire) < limit && plat_now_ns() < deadline) {
        if (log_seam.waiting)
            log_seam.waiting();
        plat_yield();
    }
    size_t written = 0, run_at = 0, run_end = 0;   // whole lines next to each other, written at once
    auto flush = [&] {
        if (run_end > run_at)
            plat_append_write(g_log_file, g_log_early + run_at, run_end - run_at);
        written += run_end - run_at;
    };
    for (size_t at = 0; at < limit; at++) {
        if (!marked(g_log_early_head, at))
            continue;
        // The line's last byte was marked before its first.
        size_t last = at;
        while (last < limit && !marked(g_log_early_tail, last))
            last++;
        if (last == limit)
            break;
        if (at != run_end) {
            flush();
            run_at = at;
        }
        run_end = last + 1;
        at = last;
    }
    flush();
    return written;
}

void crash_record_thread(void*)
{
    char rec[320];
    if (plat_last_crash_record("Qelt.exe", 72, rec, sizeof rec) && rec[0])
        rt_log("diag: Windows' newest crash record of Qelt.exe in the last 3 days: %s", rec);
}

} // namespace

LogSeam log_seam;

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
    g_log_bytes.store(write_early());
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
