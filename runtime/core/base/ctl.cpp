// The control FIFO: tools and scripts steer a running game through a named pipe
// (QELT_CTL), one text command per line, read on the thread "ctl".
//
// Whoever can write the FIFO can write files, change settings, inject input and
// end the game, so the FIFO must be ours alone: a path that is a symbolic link,
// not a FIFO, owned by another user or writable by group or others is refused.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

CtlHooks ctl_hooks;

namespace {

// The longest line a command may take and the longest argument after its word.
// Longer ones are refused whole: cut, a command would run with an argument
// that was not sent (a path without its end).
constexpr size_t READ_MAX = 511;
constexpr size_t ARG_MAX = 399;

uint64_t frame_now() {
    return ctl_hooks.frames ? ctl_hooks.frames() : 0;
}

void refuse_long_line(const char* line) {
    rt_log("ctl: a line of more than %zu bytes is refused, not run: %.40s...", READ_MAX, line);
}

void not_available(const char* word) {
    rt_log("ctl: %s: not available in this build", word);
}

// Why the FIFO behind st may not be used, or null when it may.
const char* refusal(const struct stat& st, char* why, size_t n) {
    if (S_ISLNK(st.st_mode))
        snprintf(why, n, "a symbolic link");
    else if (!S_ISFIFO(st.st_mode))
        snprintf(why, n, "not a FIFO");
    else if (st.st_uid != geteuid())
        snprintf(why, n, "owned by uid %u, not by this user (uid %u)", (unsigned)st.st_uid, (unsigned)geteuid());
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        snprintf(why, n, "writable by group or others (mode %03o)", (unsigned)(st.st_mode & 0777));
    else
        return nullptr;
    return why;
}

// Splits arg at its first space: the head is copied to head, the tail returned
// (empty when there is no space).
const char* split(const char* arg, char* head, size_t cap) {
    const char* sp = strchr(arg, ' ');
    size_t len = sp ? (size_t)(sp - arg) : strlen(arg);
    if (len >= cap)
        len = cap - 1;
    memcpy(head, arg, len);
    head[len] = 0;
    return sp ? sp + 1 : arg + strlen(arg);
}

int int_or(const char* s, int def) {
    char* end;
    long v = strtol(s, &end, 10);
    return end == s ? def : (int)v;
}

void cmd_mem(const char* arg) {
    unsigned long long addr = 0, size = 0;
    char path[400];
    if (sscanf(arg, "%llx %llx %399[^\n]", &addr, &size, path) != 3) {
        rt_log("ctl: mem %s: needs ADDR SIZE PATH (hex) and a writable path", arg);
        return;
    }
    if (!ctl_hooks.mem_in_layout || !ctl_hooks.mem_io_read) {
        rt_log("ctl: mem %#llx: no guest memory layout in this build, refused", addr);
        return;
    }
    if (size > CTL_MEM_MAX) {
        rt_log("ctl: mem %#llx: %#llx bytes is more than the %llu MiB one dump may take, refused", addr,
               size, (unsigned long long)(CTL_MEM_MAX >> 20));
        return;
    }
    if (addr + size < addr || !ctl_hooks.mem_in_layout(addr, size)) {
        rt_log("ctl: mem %#llx: %#llx bytes lie outside the guest memory layout, refused", addr, size);
        return;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        rt_log("ctl: mem %s: needs ADDR SIZE PATH (hex) and a writable path", arg);
        return;
    }
    ctl_hooks.mem_io_read(addr, size);
    // write() copies in the kernel, so a page that is not mapped ends the dump
    // with EFAULT instead of faulting this thread.
    size_t done = 0;
    const char* src = reinterpret_cast<const char*>((uintptr_t)addr);
    int err = 0;
    while (done < size) {
        ssize_t w = write(fd, src + done, size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            err = w < 0 ? errno : ENOSPC;
            break;
        }
        done += (size_t)w;
    }
    // A file system that reports a failed write only at the close.
    if (close(fd) != 0 && !err && errno != EINTR)
        err = errno;
    if (err == EFAULT)
        rt_log("ctl: mem %#llx: %zu bytes to %s (the rest is not mapped)", addr, done, path);
    else if (err)
        rt_log("ctl: mem %#llx: cannot write %s (%s) after %zu of %llu bytes", addr, path, strerror(err), done,
               size);
    else
        rt_log("ctl: mem %#llx: %zu bytes to %s", addr, done, path);
}

void cmd_heap(const char* when) {
    uint64_t in_use = 0, free_b = 0, mapped = 0;
    uint64_t resident = 0, priv = 0;
    plat_heap_stats(&in_use, &free_b, &mapped);
    plat_process_memory(&resident, &priv);
    const double mib = 1048576.0;
    rt_log("ctl: heap %s at frame %llu: C heap in use %.1f MiB, free %.1f MiB, mapped %.1f MiB; resident %.1f MiB",
           when, (unsigned long long)frame_now(), in_use / mib, free_b / mib, mapped / mib, resident / mib);
}

}  // namespace

void ctl_run(const char* line) {
    if (strnlen(line, READ_MAX + 1) > READ_MAX) {
        refuse_long_line(line);
        return;
    }
    // The word (cut to 15 characters), then the argument: the rest of the line
    // after the white space that follows the word.
    char word[16] = "", arg[ARG_MAX + 1] = "";
    int word_end = 0;
    if (sscanf(line, "%15s%n", word, &word_end) < 1)
        return;
    const char* a = line + word_end;
    while (isspace((unsigned char)*a))
        a++;
    size_t arg_len = strcspn(a, "\n");
    if (arg_len > ARG_MAX) {
        rt_log("ctl: %s: an argument of %zu bytes is refused, not run (at most %zu)", word, arg_len, ARG_MAX);
        return;
    }
    memcpy(arg, a, arg_len);
    arg[arg_len] = 0;
    const bool has = arg_len > 0;
    const unsigned long long fr = frame_now();

    if (has && !strcmp(word, "shot")) {
        if (!ctl_hooks.shot)
            return not_available(word);
        ctl_hooks.shot(arg);
        rt_log("ctl: shot %s queued at frame %llu", arg, fr);
    } else if (has && !strcmp(word, "set")) {
        char key[400];
        const char* value = split(arg, key, sizeof key);
        cfg_set(key, value);
        rt_log("ctl: set %s = %s at frame %llu", key, value, fr);
    } else if (has && !strcmp(word, "screen")) {
        if (!ctl_hooks.screen)
            return not_available(word);
        ctl_hooks.screen(arg);
        rt_log("ctl: screen %s queued at frame %llu", arg, fr);
    } else if (has && !strcmp(word, "dump")) {
        if (!ctl_hooks.dump)
            return not_available(word);
        char name[400];
        const char* opt = split(arg, name, sizeof name);
        int ubo = !strcmp(opt, "ubo"), luts = !strcmp(opt, "lut"), log_n = 0;
        if (!strncmp(opt, "log ", 4))
            log_n = int_or(opt + 4, 0);
        const int r = ctl_hooks.dump(name, ubo, luts, log_n);
        if (r > 0)
            rt_log("ctl: dump %s queued at frame %llu", name, fr);
        else if (r == 0)
            rt_log("ctl: dump %s refused: one is pending (frame %llu)", name, fr);
        else
            rt_log("ctl: dump %s refused: cannot write to the folder", name);
    } else if (!strcmp(word, "threads")) {
        if (!ctl_hooks.threads)
            return not_available(word);
        ctl_hooks.threads();
    } else if (!strcmp(word, "flight")) {
        if (!ctl_hooks.flight || !ctl_hooks.flight_on)
            return not_available(word);
        if (!*ctl_hooks.flight_on) {
            rt_log("ctl: flight refused: QELT_FLIGHT is off");
            return;
        }
        ctl_hooks.flight();
        rt_log("ctl: flight queued at frame %llu", fr);
    } else if (!strcmp(word, "press")) {
        if (!ctl_hooks.press)
            return not_available(word);
        if (ctl_hooks.press(arg))
            rt_log("ctl: press %s queued at frame %llu", arg, fr);
        else
            rt_log("ctl: press %s: bad line (frame %llu)", arg, fr);
    } else if (has && !strcmp(word, "tex")) {
        if (!ctl_hooks.tex)
            return not_available(word);
        ctl_hooks.tex(strtoull(arg, nullptr, 0));
    } else if (has && !strcmp(word, "mem")) {
        cmd_mem(arg);
    } else if (has && !strcmp(word, "capture")) {
        if (!ctl_hooks.capture)
            return not_available(word);
        char dir[400];
        const char* rest = split(arg, dir, sizeof dir);
        int frames = int_or(rest, 2);
        int r = ctl_hooks.capture(dir, frames);
        if (r > 0)
            rt_log("ctl: capture %s (%d frames) queued at frame %llu", dir, frames, fr);
        else if (r < 0)
            rt_log("ctl: capture refused: one is pending");
        else
            rt_log("ctl: capture refused: the run needs QELT_CAPTURE=1");
    } else if (!strcmp(word, "drawstacks")) {
        if (!ctl_hooks.drawstacks)
            return not_available(word);
        ctl_hooks.drawstacks(int_or(arg, 1));
    } else if (!strcmp(word, "pause") || !strcmp(word, "resume") || !strcmp(word, "step")) {
        if (!ctl_hooks.freeze)
            return not_available(word);
        if (word[0] == 'p')
            ctl_hooks.freeze(1, 0);
        else if (word[0] == 'r')
            ctl_hooks.freeze(0, 0);
        else
            ctl_hooks.freeze(1, int_or(arg, 1));
    } else if (!strcmp(word, "vram")) {
        if (!ctl_hooks.vram_log || !ctl_hooks.vram_full)
            return not_available(word);
        ctl_hooks.vram_log();
        rt_log("ctl: vram at frame %llu%s", fr,
               ctl_hooks.vram_full() ? ": full, at or past the driver's budget (the menu's note under the resolution)"
                                     : "");
    } else if (!strcmp(word, "menu")) {
        if (!ctl_hooks.menu_test)
            return not_available(word);
        if (has)
            cfg_set("QELT_MENU_TEST_DIR", arg);
        ctl_hooks.menu_test();
        rt_log("ctl: menu walk from frame %llu", fr);
    } else if (!strcmp(word, "trim")) {
        if (!ctl_hooks.relieve || !ctl_hooks.vram_log)
            return not_available(word);
        unsigned long long mib = (unsigned long long)int_or(arg, 1024);
        rt_log("ctl: trim %llu MiB at frame %llu", mib, fr);
        ctl_hooks.vram_log();
        ctl_hooks.relieve(mib << 20, "ctl trim");
        ctl_hooks.vram_log();
    } else if (!strcmp(word, "heap")) {
        cmd_heap("now");
        uint64_t t0 = plat_now_ns();
        plat_heap_trim();
        double ms = (plat_now_ns() - t0) / 1e6;
        cmd_heap("after the trim");
        rt_log("ctl: heap trim took %.2f ms", ms);
    } else if (!strcmp(word, "frame")) {
        rt_log("ctl: frame %llu", fr);
    } else if (!strcmp(word, "exit")) {
        if (!ctl_hooks.exit)
            return not_available(word);
        ctl_hooks.exit();
        rt_log("ctl: exit at the next present (frame %llu)", fr);
    } else if (!strcmp(word, "restart")) {
        if (!ctl_hooks.restart)
            return not_available(word);
        ctl_hooks.restart();
        rt_log("ctl: restart (Restart game) at frame %llu", fr);
    } else if (has && !strcmp(word, "focus") && (arg[0] == '0' || arg[0] == '1')) {
        if (!ctl_hooks.focus)
            return not_available(word);
        ctl_hooks.focus(arg[0] == '1');
        rt_log("ctl: focus %c at frame %llu", arg[0], fr);
    } else {
        rt_log("ctl: unknown command: %s", line);
    }
}

void ctl_main(void* arg) {
    const char* path = static_cast<const char*>(arg);
    // Read and write, so the FIFO never reports an end of file when a writer
    // closes; no links followed, so a planted link cannot redirect us.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        rt_log("ctl: cannot open %s (%s)", path, strerror(errno));
        return;
    }
    // The checks of ctl_init are repeated on what was opened: the path may have
    // been replaced in between.
    struct stat st;
    char why[128];
    const char* bad = fstat(fd, &st) != 0 ? strerror(errno) : refusal(st, why, sizeof why);
    if (bad) {
        rt_log("ctl: %s refused: %s", path, bad);
        close(fd);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // A write may carry several lines, and a line may arrive in pieces: keep the
    // unfinished tail. A line longer than the limit is refused, and the rest of
    // it, up to its line end, dropped unread.
    char line[READ_MAX + 1];
    size_t have = 0;
    bool skipping = false;
    for (;;) {
        char buf[READ_MAX];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        for (ssize_t i = 0; i < r; i++) {
            char c = buf[i];
            if (c == '\n' || c == '\r') {
                if (!skipping && have) {
                    line[have] = 0;
                    ctl_run(line);
                }
                have = 0;
                skipping = false;
            } else if (!skipping) {
                if (have == READ_MAX) {
                    line[have] = 0;
                    refuse_long_line(line);
                    have = 0;
                    skipping = true;
                } else {
                    line[have++] = c;
                }
            }
        }
    }
    close(fd);
    rt_log("ctl: %s closed", path);
}

void ctl_init(void) {
    const char* value = cfg_get("QELT_CTL");
    if (!value || !value[0])
        return;
    // The thread outlives every settings change, so it keeps its own copy.
    char* path = strdup(value);
    if (!path)
        rt_fatal("ctl: out of memory (path)");
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT || mkfifo(path, 0600) != 0 || lstat(path, &st) != 0) {
            rt_log("ctl: %s is not a FIFO and cannot be made one, off", path);
            free(path);
            return;
        }
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISLNK(st.st_mode)) {
        rt_log("ctl: %s is not a FIFO and cannot be made one, off", path);
        free(path);
        return;
    }
    char why[128];
    if (refusal(st, why, sizeof why)) {
        rt_log("ctl: %s refused: %s; off", path, why);
        free(path);
        return;
    }
    // Said before the thread starts: its first command may be logged at once,
    // and the thread owns the path from then on.
    rt_log("ctl: reading commands from %s", path);
    if (!plat_thread_spawn(ctl_main, path, "ctl", 0)) {
        rt_log("ctl: cannot start its thread");
        free(path);
    }
}
