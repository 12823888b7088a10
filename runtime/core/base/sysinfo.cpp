// The system-info report the player copies from the menu into a problem report,
// and the folder of this run's log for the menu's "open folder".
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <cpuid.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Null until the back end sets it; sysinfo_text then prints a placeholder line instead.
size_t (*sysinfo_gpu_lines)(char* out, size_t n);

namespace {

// at is the length of the text so far and stays at most n - 1, which leaves room for the
// terminator and keeps n - at from wrapping.
struct Out {
    char* buf;
    size_t n;
    size_t at;
};

__attribute__((format(printf, 2, 3))) size_t put(Out* o, const char* fmt, ...) {
    if (o->n - o->at < 2)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(o->buf + o->at, o->n - o->at, fmt, ap);
    va_end(ap);
    if (w <= 0)
        return 0;
    size_t adv = (size_t)w;
    // vsnprintf returns the length it wanted, not what it stored. With n 16, at 10 and w 9, only 5
    // characters fit, so at stops at 15.
    if (o->at + adv > o->n - 1)
        adv = o->n - 1 - o->at;
    o->at += adv;
    return adv;
}

struct Settings {
    Out* o;
    int added;
};

void put_setting(const char* key, const char* value, int from_env, void* ctx) {
    Settings* s = static_cast<Settings*>(ctx);
    if (from_env)
        put(s->o, "  QELT_%s=%s (environment)\n", key, value);
    else
        put(s->o, "  %s = %s\n", key, value);
    s->added++;
}

// The folder part of path into out: the root ("/", "C:\") stays a root.
int folder_of(const char* path, char* out, size_t n) {
    const char* a = strrchr(path, '/');
    const char* b = strrchr(path, '\\');
    const char* sep = a > b ? a : b;
    if (!sep)
        return 0;
    size_t len = (size_t)(sep - path);
    // "/run.log" gives length 0 and keeps one character, "/"; "C:\run.log" gives 2 and keeps
    // three, "C:\". Without this the root would come out as "" or "C:".
    bool after_drive = len == 2 && path[1] == ':';
    if (len == 0 || after_drive)
        len++;
    // A folder that does not fit is refused, since a cut path would name a different folder.
    if (len >= n)
        return 0;
    memcpy(out, path, len);
    out[len] = 0;
    return 1;
}

}  // namespace

void sysinfo_cpu_name(char* out, size_t n) {
    if (n == 0)
        return;
    out[0] = 0;
    unsigned r[12];
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u)
        return;
    for (unsigned i = 0; i < 3; i++)
        __cpuid(0x80000002u + i, r[i * 4], r[i * 4 + 1], r[i * 4 + 2], r[i * 4 + 3]);
    // The three leaves fill 48 bytes, and the text may use them all, so the 49th holds the
    // terminator.
    char brand[49];
    memcpy(brand, r, 48);
    brand[48] = 0;
    const char* s = brand;
    while (*s == ' ')
        s++;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == ' ')
        len--;
    if (len >= n)
        len = n - 1;
    memcpy(out, s, len);
    out[len] = 0;
}

size_t sysinfo_text(char* buf, size_t n) {
    if (n == 0)
        return 0;
    Out o{buf, n, 0};
    buf[0] = 0;
    put(&o, "Qelt system info\n");
    char os[256];
    put(&o, "OS: %s\n", plat_os_version(os, sizeof os) ? os : "unknown");
    char cpu[64];
    sysinfo_cpu_name(cpu, sizeof cpu);
    put(&o, "CPU: %s, %u logical processors\n", cpu[0] ? cpu : "unknown", plat_cpu_count());
    // The negative presets mean unknown: if total is not filled in, the RAM line is left out.
    float used = -1, total = -1, proc = -1;
    plat_mem_info(&used, &total, &proc);
    if (total > 0)
        put(&o, "RAM: %.1f GB, %.1f GB in use, the game %.1f GB\n", total / 1024.0, used / 1024.0, proc / 1024.0);
    if (sysinfo_gpu_lines) {
        if (o.n - o.at >= 2) {
            sysinfo_gpu_lines(buf + o.at, o.n - o.at);
            // The hook's return value is not used. Ending the buffer here and measuring the text
            // keeps at within bounds even if the hook reports the length it wanted.
            buf[o.n - 1] = 0;
            o.at += strlen(buf + o.at);
        }
    } else
        put(&o, "GPU: no Vulkan device yet\n");
    put(&o, "Settings with a value:\n");
    Settings s{&o, 0};
    cfg_each_active(put_setting, &s);
    if (!s.added)
        put(&o, "  none\n");
    return o.at;
}

int sysinfo_log_folder(char* out, size_t n) {
    char path[4096];
    const char* log = rt_log_path();
    // Tries the open log file first, then the file standard error goes to, and last the logs
    // folder under the game folder.
    if (log)
        return folder_of(log, out, n);
    if (plat_stderr_path(path, sizeof path))
        return folder_of(path, out, n);
    const char* game = cfg_game_dir();
    if (!game || !game[0])
        return 0;
    return (size_t)snprintf(out, n, "%s/logs", game) < n;
}
