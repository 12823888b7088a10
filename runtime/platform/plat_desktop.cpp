// What the runtime asks of the user's desktop: opening folders and links,
// launcher and URL-handler entries, the clipboard and a chat client's local socket.
#include "platform/platform.h"
#include "platform/plat_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts helper programs, writes .desktop entries, sets the clipboard and talks over a Unix stream
// socket. Opening a folder or link ends in desktop_open, which builds a filtered environment in
// static buffers under a lock, spawns an opener in its own session and passes the pid to a reaper
// thread. Shortcuts and URL handlers first build their text, refusing values that would break the
// entry, then write it and run a helper to its end. The socket functions share a heap PlatIpc that
// owns the descriptor from open to close.
extern char** environ;

namespace {

// Guards the two buffers below. It is held until the spawn has returned, because the environment
// passed to the child points into them.
PlatMutex desktop_lock;
char* desktop_env[1024];
char desktop_ldpath[16384];

bool starts_with(const char* s, const char* p) { return strncmp(s, p, strlen(p)) == 0; }

// The folder of the executable, for the "lib" folder an AppImage or tarball ships.
bool exe_dir(char* out, size_t cap) {
    if (!plat_exe_path(out, cap)) return false;
    char* s = strrchr(out, '/');
    if (!s) return false;
    *s = 0;
    return true;
}

// LD_LIBRARY_PATH without the components that only make sense inside this
// program's own bundle; null when nothing remains.
const char* child_ld_path(const char* v) {
    char exelib[4200] = "";
    char dir[4096];
    if (exe_dir(dir, sizeof dir)) snprintf(exelib, sizeof exelib, "%s/lib", dir);
    const char* appdir = plat_env("APPDIR");
    size_t an = appdir ? strlen(appdir) : 0;
    size_t len = (size_t)snprintf(desktop_ldpath, sizeof desktop_ldpath, "LD_LIBRARY_PATH=");
    size_t start = len;
    // Empty components are left out, as the loader would read them as the current folder. With
    // APPDIR=/a, "/a/lib::/opt/x" becomes "LD_LIBRARY_PATH=/opt/x".
    for (const char* p = v;;) {
        const char* e = strchr(p, ':');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        char comp[4096];
        if (n > 0 && n < sizeof comp) {
            memcpy(comp, p, n);
            comp[n] = 0;
            // The byte after the APPDIR prefix must be the end or a slash: APPDIR=/a drops /a and
            // /a/lib but keeps /ab.
            bool drop = (exelib[0] && !strcmp(comp, exelib)) ||
                        (an && !strncmp(comp, appdir, an) && (comp[an] == 0 || comp[an] == '/')) ||
                        starts_with(comp, "/tmp/.mount_");
            // The 2 covers the colon and the terminator. A component that does not fit is skipped
            // whole, and a shorter one after it may still go in.
            if (!drop && len + n + 2 < sizeof desktop_ldpath) {
                if (len > start) desktop_ldpath[len++] = ':';
                memcpy(desktop_ldpath + len, comp, n);
                len += n;
                desktop_ldpath[len] = 0;
            }
        }
        if (!e) break;
        p = e + 1;
    }
    return len > start ? desktop_ldpath : nullptr;
}

void reap_thread(void* arg) { reap_main((int)(intptr_t)arg); }

int spawn_desktop(const char* const* argv) {
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // A new session takes the opener out of this program's process group, so a Ctrl-C or hangup
    // meant for that group does not end it.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], nullptr, &at, (char* const*)argv, desktop_env);
    posix_spawnattr_destroy(&at);
    if (r != 0) return -1;
    return pid;
}

// Runs a helper program to its end; its exit status or -1.
int run_wait(const char* const* argv) {
    // Runs with the unfiltered environ and so needs no desktop_lock. The caller is blocked until
    // the helper exits; a helper killed by a signal gives -1.
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, (char* const*)argv, environ) != 0) return -1;
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The four characters that Exec's double quotes would make special.
bool exe_ok(const char* exe) { return exe && !strpbrk(exe, "\"\\`$"); }

// A control character (a line break above all) would let a value start a new key.
bool plain_text(const char* s) {
    // The cast matters where char is signed: without it UTF-8 bytes would compare as negative and
    // be refused. Null is refused too.
    for (; s && *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7f) return false;
    return s != nullptr;
}

// Exec expands %-codes: a literal "%" is written "%%".
bool exec_escape(const char* s, char* out, size_t cap) {
    size_t n = 0;
    for (; *s; s++) {
        // Room for a doubled percent and the terminator is required at each step, so the writes
        // below stay within cap. "50%" comes out as "50%%".
        if (n + 3 > cap) return false;
        if (*s == '%') out[n++] = '%';
        out[n++] = *s;
    }
    out[n] = 0;
    return true;
}

bool desktop_dir(char* out, size_t cap) {
    const char* home = plat_env("HOME");
    // This default stands when user-dirs.dirs cannot be read or has no matching line.
    snprintf(out, cap, "%s/Desktop", home ? home : ".");
    char conf[4200];
    const char* xdg = plat_env("XDG_CONFIG_HOME");
    if (xdg && xdg[0])
        snprintf(conf, sizeof conf, "%s/user-dirs.dirs", xdg);
    else
        snprintf(conf, sizeof conf, "%s/.config/user-dirs.dirs", home ? home : ".");
    uint64_t size;
    char* text = (char*)plat_file_read(conf, &size);
    if (!text) return true;
    for (char* p = text; p && *p;) {
        char* nl = strchr(p, '\n');
        if (nl) *nl = 0;
        char* q;
        // The key must start the line, so a commented-out setting is passed over, and the first
        // match ends the search. With HOME=/home/u, "$HOME/Bureau" gives /home/u/Bureau, q + 5
        // stepping over "$HOME".
        if (starts_with(p, "XDG_DESKTOP_DIR=") && (q = strchr(p, '"')) != nullptr) {
            q++;
            char* end = strchr(q, '"');
            if (end) *end = 0;
            if (starts_with(q, "$HOME"))
                snprintf(out, cap, "%s%s", home ? home : "", q + 5);
            else
                snprintf(out, cap, "%s", q);
            break;
        }
        p = nl ? nl + 1 : nullptr;
    }
    free(text);
    return true;
}

}  // namespace

int desktop_open(const char* what) {
    if (!what) return 0;
    plat_mutex_lock(&desktop_lock);
    int n = 0;
    // Stopping at 1023 keeps a slot for the closing null; variables beyond that are not passed on.
    for (char** e = environ; e && *e && n < 1023; e++) {
        // The AppImage runtime sets these to describe this program's own bundle, which would
        // mislead another program.
        if (starts_with(*e, "APPDIR=") || starts_with(*e, "APPIMAGE=") || starts_with(*e, "ARGV0=") ||
            starts_with(*e, "OWD="))
            continue;
        if (starts_with(*e, "LD_LIBRARY_PATH=")) {
            const char* v = child_ld_path(*e + 16);
            if (v) desktop_env[n++] = (char*)v;
            continue;
        }
        desktop_env[n++] = *e;
    }
    desktop_env[n] = nullptr;
    const char* xdg[] = {"xdg-open", what, nullptr};
    const char* gio[] = {"gio", "open", what, nullptr};
    // Only a failed spawn leads to gio. An opener that starts and then exits with an error goes
    // unnoticed, and the result is still 1.
    int pid = spawn_desktop(xdg);
    if (pid < 0) pid = spawn_desktop(gio);
    plat_mutex_unlock(&desktop_lock);
    if (pid < 0) return 0;
    if (!plat_thread_spawn(reap_thread, (void*)(intptr_t)pid, "reap", 64 * 1024)) {
        // Without a reaper the child is waited for here rather than left a zombie.
        reap_main(pid);
    }
    return 1;
}

void reap_main(int pid) {
    int status;
    // Only EINTR repeats the wait; another error, such as a child already collected, ends it, so
    // the loop cannot spin.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int plat_spawn_in(const char* const* argv, const char* const* envp, const char* dir) {
    if (!argv || !argv[0] || !dir) {
        errno = EINVAL;
        return -1;
    }
    // The child changes folder before it starts the program: a relative
    // program path is made the caller's own first.
    char prog[4096];
    // Only the path to execute is rewritten; the child still sees argv[0] as given. PATH is not
    // searched: from /srv, "bin/game" runs /srv/bin/game.
    const char* path = argv[0];
    if (path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        if (snprintf(prog, sizeof prog, "%s/%s", cwd, path) >= (int)sizeof prog) {
            errno = ENAMETOOLONG;
            return -1;
        }
        path = prog;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    pid_t pid;
    int r = posix_spawn_file_actions_addchdir_np(&fa, dir);
    if (r == 0) r = posix_spawn(&pid, path, &fa, &at, (char* const*)argv, (char* const*)envp);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) {
        // The spawn functions return their error number instead of setting errno, so it is kept in
        // r and stored after the cleanup calls, which might disturb errno.
        errno = r;
        return -1;
    }
    // Without a reaper its end leaves a zombie until this process ends; it runs regardless.
    plat_thread_spawn(reap_thread, (void*)(intptr_t)pid, "reap", 64 * 1024);
    return pid;
}

int plat_open_folder(const char* path) { return plat_dir_exists(path) ? desktop_open(path) : 0; }

int plat_open_url(const char* url) {
    if (!url || !(starts_with(url, "http://") || starts_with(url, "https://") || starts_with(url, "steam://")))
        return 0;
    return desktop_open(url);
}

// ---- Desktop entries --------------------------------------------------------------

int desktop_entry_text(char* out, size_t cap, const char* name, const char* exe, const char* dir) {
    if (!exe_ok(exe) || !plain_text(name) || !plain_text(exe) || !plain_text(dir)) return 0;
    // Only Exec expands percent codes, so name and dir are written unchanged: /g/50%/run turns
    // into /g/50%%/run in Exec, while Path keeps /g/50%.
    char ex[4200];
    if (!exec_escape(exe, ex, sizeof ex)) return 0;
    int k = snprintf(out, cap,
                     "[Desktop Entry]\nType=Application\nName=%s\nExec=\"%s\"\nPath=%s\n"
                     "Icon=applications-games\nTerminal=false\nCategories=Game;\n",
                     name, ex, dir);
    // snprintf returns the length it wanted, so k equal to cap already means the last character
    // was cut.
    return k > 0 && (size_t)k < cap;
}

int url_entry_text(char* out, size_t cap, const char* scheme, const char* label, const char* exe, const char* arg) {
    if (!exe_ok(exe) || !plain_text(scheme) || !plain_text(label) || !plain_text(exe) || !plain_text(arg)) return 0;
    char ex[4200], ar[4200];
    if (!exec_escape(exe, ex, sizeof ex) || !exec_escape(arg, ar, sizeof ar)) return 0;
    // "%%u" prints as the %u code, which the desktop replaces with the link. arg stands outside
    // the quotes, so spaces in it separate arguments.
    int k = snprintf(out, cap,
                     "[Desktop Entry]\nType=Application\nName=%s\nExec=\"%s\" %s %%u\nNoDisplay=true\n"
                     "Terminal=false\nMimeType=x-scheme-handler/%s;\n",
                     label, ex, ar, scheme);
    return k > 0 && (size_t)k < cap;
}

int write_desktop_entry(const char* path, const char* name, const char* exe, const char* dir) {
    char text[16384];
    // Each failure here removes the file at path, even one left by an earlier successful call, so
    // a stale or partial entry does not remain.
    if (!desktop_entry_text(text, sizeof text, name, exe, dir)) {
        unlink(path);
        return 0;
    }
    if (!plat_file_write(path, text, strlen(text))) {
        unlink(path);
        return 0;
    }
    if (chmod(path, 0755) != 0) {
        unlink(path);
        return 0;
    }
    return 1;
}

int plat_desktop_shortcut(const char* name, const char* exe, const char* dir, char* out, size_t cap) {
    char folder[4096];
    desktop_dir(folder, sizeof folder);
    plat_file_mkdir_p(folder);
    char path[4400];
    snprintf(path, sizeof path, "%s/%s.desktop", folder, name);
    if (!write_desktop_entry(path, name, exe, dir)) return 0;
    // GNOME reads this mark before it lets a desktop file launch. The result is ignored, since the
    // shortcut is already written and other desktops may lack gio.
    const char* gio[] = {"gio", "set", path, "metadata::trusted", "true", nullptr};
    run_wait(gio);
    const char* home = plat_env("HOME");
    if (home) {
        char apps[4200], p2[4400];
        snprintf(apps, sizeof apps, "%s/.local/share/applications", home);
        plat_file_mkdir_p(apps);
        snprintf(p2, sizeof p2, "%s/%s.desktop", apps, name);
        // The menu copy is best effort: the return value and out speak only for the file in the
        // desktop folder.
        write_desktop_entry(p2, name, exe, dir);
    }
    if (out && cap) snprintf(out, cap, "%s", path);
    return 1;
}

int plat_url_scheme(const char* scheme, const char* label, const char* exe, const char* arg) {
    const char* home = plat_env("HOME");
    if (!home || !exe_ok(exe)) return 0;
    char text[16384];
    if (!url_entry_text(text, sizeof text, scheme, label, exe, arg)) return 0;
    char folder[4200], path[4400], file[512], mime[512];
    snprintf(folder, sizeof folder, "%s/.local/share/applications", home);
    snprintf(file, sizeof file, "%s-url.desktop", scheme);
    if (snprintf(path, sizeof path, "%s/%s", folder, file) >= (int)sizeof path) return 0;
    uint64_t size = 0;
    uint8_t* old = plat_file_read(path, &size);
    // Comparing sizes first keeps memcmp inside both buffers. An identical entry returns before
    // xdg-mime runs, so a default handler the user has since changed is not taken back.
    bool same = old && size == strlen(text) && !memcmp(old, text, size);
    free(old);
    if (same) return 1;
    plat_file_mkdir_p(folder);
    if (!plat_file_write_atomic(path, text, strlen(text))) return 0;
    snprintf(mime, sizeof mime, "x-scheme-handler/%s", scheme);
    // xdg-mime expects the entry's file name, not its path. Its exit status is not checked, so 1
    // means the entry was written.
    const char* argv[] = {"xdg-mime", "default", file, mime, nullptr};
    run_wait(argv);
    return 1;
}

// ---- Clipboard --------------------------------------------------------------------

int plat_clipboard_set(const char* utf8) {
    // The window library is linked into the executable, not into this layer:
    // found at run time, absent in tool builds.
    typedef bool (*SetClip)(const char*);
    // Looked up once, on the first call; a null result is kept as well, and later calls then
    // return 0.
    static SetClip fn = (SetClip)dlsym(RTLD_DEFAULT, "SDL_SetClipboardText");
    return fn && utf8 && fn(utf8) ? 1 : 0;
}

// ---- Local IPC socket -------------------------------------------------------------

PlatIpc* plat_ipc_open(const char* name) {
    if (!name || !name[0]) return nullptr;
    const char* roots[] = {plat_env("XDG_RUNTIME_DIR"), plat_env("TMPDIR"), plat_env("TMP"), "/tmp"};
    // The chat client's Flatpak and Snap packages keep their socket in a folder of their own.
    const char* subs[] = {"", "app/com.discordapp.Discord/", "snap.discord/"};
    // Roots are tried in order, each with all its subfolders before the next root, and the first
    // socket that accepts wins. Unset or empty variables are skipped.
    for (const char* r : roots) {
        if (!r || !r[0]) continue;
        for (const char* s : subs) {
            struct sockaddr_un sa;
            memset(&sa, 0, sizeof sa);
            sa.sun_family = AF_UNIX;
            int k = snprintf(sa.sun_path, sizeof sa.sun_path, "%s/%s%s", r, s, name);
            // sun_path holds 108 bytes on Linux, so 107 characters plus the terminator is the
            // longest usable path. A longer one was truncated and could name a different socket.
            if (k < 1 || k > 107) continue;
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return nullptr;
            int c;
            do c = connect(fd, (struct sockaddr*)&sa, sizeof sa);
            while (c != 0 && errno == EINTR);
            if (c == 0) {
                PlatIpc* p = (PlatIpc*)malloc(sizeof(PlatIpc));
                if (!p) {
                    close(fd);
                    return nullptr;
                }
                p->fd = fd;
                return p;
            }
            close(fd);
        }
    }
    return nullptr;
}

int plat_ipc_send(PlatIpc* c, const void* data, size_t n) {
    if (!c || n == 0) return 0;
    const uint8_t* p = (const uint8_t*)data;
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. send may take only part of the data, hence the loop; a 0 result can
        // therefore follow a partly sent message.
        ssize_t r = send(c->fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

int64_t plat_ipc_recv(PlatIpc* c, void* buf, size_t cap) {
    if (!c || cap == 0) return c ? 0 : -1;
    for (;;) {
        // Never blocks. The result is a byte count, 0 when nothing is waiting, or -1 when the
        // connection is finished; recv's own 0 means the peer closed, so it is mapped to -1. A
        // stream keeps no message bounds, so the caller must reassemble.
        ssize_t r = recv(c->fd, buf, cap, MSG_DONTWAIT);
        if (r > 0) return r;
        if (r == 0) return -1;
        if (errno == EINTR) continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

// Frees c as well as closing its descriptor, so the pointer must not be used afterwards.
void plat_ipc_close(PlatIpc* c) {
    if (!c) return;
    close(c->fd);
    free(c);
}
