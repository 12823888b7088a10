// "--probe-cfg": checks the settings layer without the game, a window or a GPU,
// against fixed settings files written beside the executable.
#include "core/base/cfg.h"
#include "platform/platform.h"
#include "probes/cfg_probe_input.h"
#include "probes/probes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Runs the settings layer through load, read, set, save, reset and environment overrides, using a
// scratch ini in the executable's directory. probe_cfg takes a lock, builds the paths and calls
// the steps in a fixed order, because the steps share the layer's in-memory values: step_env
// starts from the volume step_save stored, and step_save_status expects the last save of
// step_reset to have worked. The helpers compare saved files byte for byte with the fixed texts,
// or search them for one line. A failed check adds to one counter and the run goes on; the counter
// decides the exit code at the end.
#define BOM "\xEF\xBB\xBF"

// The read test: a byte-order mark, CR LF line ends, a last line without one,
// a line without "=", a repeated key and an empty value.
const char TEXT_A[] = BOM "# comment\r\n"
                          "; another comment\r\n"
                          "[display]\r\n"
                          "  fullscreen = 0  \r\n"
                          "Picture_Fit=stretch\r\n"
                          "[Display]\r\n"
                          "GPU_name = \"My GPU 1\"\r\n"
                          "QELT_Locale = de-DE\r\n"
                          "lang =\r\n"
                          "trace = a\r\n"
                          "trace = b\r\n"
                          "no_such_setting = 1\r\n"
                          "no equals sign\r\n"
                          "last = no newline at the end";

// Start of the save test. It lacks an audio section and a final line end, and its motion line is
// only a comment, so one save has to replace a line, insert two and append a section. The
// commented rumble example must not be taken for rumble_strength, which has no example of its own
// and so goes to the end of the section.
const char TEXT_B[] = BOM "# my settings\r\n"
                          "[display]\r\n"
                          "  FULLSCREEN = 1\r\n"
                          "; keep this\r\n"
                          "\r\n"
                          "[input]\r\n"
                          "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n"
                          "# motion = 1\r\n"
                          "# rumble = 1\r\n"
                          "rumble_curve = 0.6\r\n"
                          "\r\n"
                          "[files]\r\n"
                          "romfs_mods = C:\\mods";

// Text B after the save: the changed key keeps its line, a missing key goes under
// its commented example or at the end of its section, a missing section is
// appended after one empty line, all with the file's CR LF.
const char TEXT_C[] = BOM "# my settings\r\n"
                          "[display]\r\n"
                          "  FULLSCREEN = 0\r\n"
                          "; keep this\r\n"
                          "\r\n"
                          "[input]\r\n"
                          "# Gamepad motion controls (0 = off) and vibration (0 = off).\r\n"
                          "# motion = 1\r\n"
                          "motion = 0\r\n"
                          "# rumble = 1\r\n"
                          "rumble_curve = 0.6\r\n"
                          "rumble_strength = 80\r\n"
                          "\r\n"
                          "[files]\r\n"
                          "romfs_mods = C:\\mods\r\n"
                          "\r\n"
                          "[audio]\r\n"
                          "volume = 40\r\n";

// Plain LF and no byte-order mark. It is both the start of the reset test and the exact text
// expected once a saved volume has been reset.
const char TEXT_D[] = "[audio]\n# volume = 100\n[input]\nmotion = 0\n";
// TEXT_D plus an active volume line without a value. A reset and save must turn it back into
// TEXT_D.
const char TEXT_E[] = "[audio]\n# volume = 100\nvolume =\n[input]\nmotion = 0\n";

// The position here is the index probe_cfg_text takes. Each size leaves out the terminating zero
// byte of the literal.
const struct {
    const char* text;
    size_t size;
} TEXTS[] = {
    {TEXT_A, sizeof TEXT_A - 1}, {TEXT_B, sizeof TEXT_B - 1}, {TEXT_C, sizeof TEXT_C - 1},
    {TEXT_D, sizeof TEXT_D - 1}, {TEXT_E, sizeof TEXT_E - 1},
};

// Zeroed at the start of probe_cfg and also passed by address to cfg_probe_input, so both sets of
// checks end in one count.
int fails;

// Passes go to standard output and failures to standard error. It does not stop the run, so later
// checks may fail only because an earlier one did.
void check(bool ok, const char* text) {
    if (ok) {
        printf("  ok cfg: %s\n", text);
    } else {
        fprintf(stderr, "FAIL cfg: %s\n", text);
        fails++;
    }
}

// NULL equals only NULL. An unset key therefore never passes for one with an empty text.
bool eq(const char* a, const char* b) {
    return (!a || !b) ? a == b : strcmp(a, b) == 0;
}

void set_env(const char* name, const char* value) {
    plat_setenv(name, value);
}

// Writes an empty value. The steps count on cfg_get then falling back to the file or to the
// cfg_set value, which step_read checks for the file.
void unset_env(const char* name) {
    plat_setenv(name, "");
}

bool write_text(const char* path, const char* text) {
    return plat_file_write(path, text, strlen(text)) == 1;
}

// The file's whole text, or "" when it cannot be read (free() the result).
char* read_text(const char* path, uint64_t* size) {
    uint8_t* p = plat_file_read(path, size);
    // An unreadable file becomes one zero byte with size 0, so callers can compare, search and
    // free the result without a case of their own.
    if (!p) {
        *size = 0;
        return static_cast<char*>(calloc(1, 1));
    }
    return reinterpret_cast<char*>(p);
}

// The file must be exactly text; a mismatch shows what was saved.
void check_file_is(const char* path, const char* text, const char* what, const char* also_holds = nullptr) {
    uint64_t size;
    char* got = read_text(path, &size);
    // The sizes are compared first, which keeps memcmp within both texts.
    bool ok = size == strlen(text) && memcmp(got, text, size) == 0 && (!also_holds || strstr(got, also_holds));
    check(ok, what);
    if (!ok)
        fprintf(stderr, "---- saved:\n%s\n----\n", got);
    free(got);
}

// Callers put a line end on both sides of part. That way "\nvolume = 40\n" matches only an active
// line, never a commented one such as "# volume = 40".
void check_file_holds(const char* path, const char* part, const char* what) {
    uint64_t size;
    char* got = read_text(path, &size);
    check(strstr(got, part) != nullptr, what);
    free(got);
}

// Mode bits do not bind root (or a holder of CAP_DAC_OVERRIDE), so a file made
// read-only by them is still writable. For such a user the file is also made
// immutable, or failing that covered by a read-only bind mount in a mount
// namespace of our own, so the failing save really fails.
enum Lock { LOCK_NONE, LOCK_MODE, LOCK_IMMUTABLE, LOCK_BIND };

// Reads the file's flags first and changes one bit, so its other attributes survive. The file is
// opened for reading because write access is already gone when the flag has to be cleared;
// O_NOFOLLOW refuses a symbolic link.
bool set_immutable(const char* path, bool on) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // Only the immutable bit is set or cleared in the flags just read.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// Binds the file onto itself and then makes that mount read-only. This takes two calls because a
// first bind mount ignores the read-only flag. If the second call fails, the mount is detached and
// the comma expression gives false. The caller stays in the new mount namespace afterwards,
// whatever the result.
bool bind_read_only(const char* path) {
    // Private propagation first: the read-only mount must not reach the
    // machine's own mount namespace.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(path, path, nullptr, MS_BIND, nullptr) == 0 &&
           (mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 ||
            (umount2(path, MNT_DETACH), false));
}

// Goes from the weakest lock to the strongest and asks access() after the mode and immutable steps
// whether writing is now refused. The result tells unlock_read_only what to undo; LOCK_NONE means
// that not even the mode could be changed.
Lock lock_read_only(const char* path) {
    if (!plat_file_set_readonly(path, 1))
        return LOCK_NONE;
    if (access(path, W_OK) != 0)
        return LOCK_MODE;
    if (set_immutable(path, true) && access(path, W_OK) != 0) {
        printf("  note cfg: mode bits do not bind this user: the read-only file is made immutable too\n");
        return LOCK_IMMUTABLE;
    }
    // Takes the flag off again in case it was set but did not stop writing, so that the bind mount
    // is the only extra lock to undo.
    set_immutable(path, false);
    if (bind_read_only(path)) {
        printf("  note cfg: mode bits do not bind this user: the read-only file is covered by a read-only bind mount\n");
        return LOCK_BIND;
    }
    fprintf(stderr, "FAIL cfg: this user ignores mode bits and the file can be made neither immutable nor "
                    "read-only by a bind mount (needs CAP_LINUX_IMMUTABLE or CAP_SYS_ADMIN)\n");
    // Counted here because the caller only tests for LOCK_NONE. LOCK_MODE is still returned so
    // that the mode bits get restored.
    fails++;
    return LOCK_MODE;
}

void unlock_read_only(const char* path, Lock lock) {
    // The stronger lock has to go first: the mode of an immutable file, or of one seen through a
    // read-only mount, cannot be changed.
    if (lock == LOCK_IMMUTABLE)
        set_immutable(path, false);
    else if (lock == LOCK_BIND)
        umount2(path, MNT_DETACH);
    plat_file_set_readonly(path, 0);
}

// Loads TEXT_A and asks for its keys by their full upper-case names, though the file writes them
// in mixed case and mostly without the prefix. It ends with the file deleted and no keys in
// memory.
void step_read(const char* ini) {
    check(write_text(ini, TEXT_A), "write the probe ini");
    check(cfg_load(ini) == 1, "load the probe ini");
    check(eq(cfg_get("QELT_FULLSCREEN"), "0"), "value read, whitespace trimmed, lower-case key");
    check(eq(cfg_get("QELT_PICTURE_FIT"), "stretch"), "key without spaces, mixed case");
    check(eq(cfg_get("QELT_GPU_NAME"), "My GPU 1"), "quoted value, section ignored");
    check(eq(cfg_get("QELT_LOCALE"), "de-DE"), "QELT_ prefix accepted in the file");
    // The file does have a "lang =" line, so this tells an empty value from an absent key, and
    // both must read as NULL.
    check(cfg_get("QELT_LANG") == nullptr, "empty value is unset");
    check(eq(cfg_get("QELT_TRACE"), "b"), "later line wins");
    check(cfg_get("QELT_SHARPNESS") == nullptr, "absent key is NULL");
    check(cfg_get("QELT_comment") == nullptr, "comment is not a key");
    check(eq(cfg_get("QELT_NO_SUCH_SETTING"), "1"), "unknown key is still readable");
    // The variable is changed without a new load, so cfg_get has to look at the environment at the
    // time of the call.
    set_env("QELT_FULLSCREEN", "1");
    check(eq(cfg_get("QELT_FULLSCREEN"), "1"), "environment overrides the file");
    unset_env("QELT_FULLSCREEN");
    check(eq(cfg_get("QELT_FULLSCREEN"), "0"), "file value returns when the variable is removed");
    plat_file_delete(ini);
    // Return value 0 means there was no file. The load must still drop the keys of the previous
    // one, or the next check would find the old "0".
    check(cfg_load(ini) == 0, "missing file is not an error");
    check(cfg_get("QELT_FULLSCREEN") == nullptr, "missing file leaves no keys");
}

// Turns TEXT_B into TEXT_C with four cfg_set calls and one save, then reloads it. The variables
// are cleared first because an environment value would hide the stored one. The values left in
// memory are the start of step_env.
void step_save(const char* ini) {
    unset_env("QELT_MOTION");
    unset_env("QELT_VOLUME");
    unset_env("QELT_RUMBLE_STRENGTH");
    check(write_text(ini, TEXT_B), "write the save ini");
    check(cfg_load(ini) == 1, "load the save ini");
    uint32_t v0 = cfg_version();
    cfg_set("QELT_FULLSCREEN", "0");
    cfg_set("QELT_MOTION", "0");
    cfg_set("QELT_RUMBLE_STRENGTH", "80");
    cfg_set("QELT_VOLUME", "40");
    // Four calls must add exactly 4, so each cfg_set counts once.
    check(cfg_version() == v0 + 4, "cfg_set bumps the version");
    check(eq(cfg_get("QELT_FULLSCREEN"), "0") && eq(cfg_get("QELT_VOLUME"), "40"),
          "cfg_set values are read back at once");
    check(cfg_save_to(ini) == 1, "cfg_save_to writes");
    check_file_is(ini, TEXT_C, "saved file: changed line replaced, comments kept, missing keys under their sections");
    // Saving again must not insert motion, rumble_strength or the audio section a second time.
    check(cfg_save_to(ini) == 1, "a save with nothing changed");
    check_file_is(ini, TEXT_C, "a save with nothing changed keeps the file");
    // After the reload the values can only come from the file. The romfs_mods path shows that its
    // backslashes survive, although its line had no line end before the save.
    check(cfg_load(ini) == 1 && eq(cfg_get("QELT_FULLSCREEN"), "0") && eq(cfg_get("QELT_MOTION"), "0") &&
              eq(cfg_get("QELT_RUMBLE_STRENGTH"), "80") && eq(cfg_get("QELT_VOLUME"), "40") &&
              eq(cfg_get("QELT_ROMFS_MODS"), "C:\\mods"),
          "the saved file reads back");
}

void step_env(const char* ini) {
    // Taken before the changes on purpose. The old text "40" must outlive both the environment
    // value 70 and the cfg_set to 90.
    const char* kept = cfg_get("QELT_VOLUME");
    set_env("QELT_VOLUME", "70");
    cfg_set("QELT_VOLUME", "90");
    // The 90 is hidden by the 70, not lost: it shows up again once the variable is cleared.
    check(cfg_from_env("QELT_VOLUME") && eq(cfg_get("QELT_VOLUME"), "70"), "environment wins over cfg_set");
    check(eq(kept, "40"), "a pointer cfg_get handed out stays valid after cfg_set");
    unset_env("QELT_VOLUME");
    check(!cfg_from_env("QELT_VOLUME") && eq(cfg_get("QELT_VOLUME"), "90"),
          "cfg_set value returns without the variable");
    plat_file_delete(ini);
    // Only the volume was set since the last load, so the new file must hold that key alone,
    // although fullscreen, motion and others were loaded too. It uses plain LF, as there is no old
    // file to take the line ends from.
    check(cfg_save_to(ini) == 1, "cfg_save_to creates a missing file");
    check_file_is(ini, "[audio]\nvolume = 90\n", "new file: the section and the key");
}

// Looks up rows of the settings table with and without prefix and in either case. The expected
// defaults and choices are repeated here, so a change to one of these rows has to be made in both
// places.
void step_meta() {
    const CfgMeta* m = cfg_meta("MOTION");
    check(m && eq(m->def, "1") && m->live, "meta: motion defaults to 1 and is live");
    m = cfg_meta("ASYNC_PREEMPT");
    check(m && eq(m->values, "0|1|2") && !m->live, "meta: async_preempt takes 0|1|2 and needs a restart");
    m = cfg_meta("qelt_vk_present");
    check(m && eq(m->key, "VK_PRESENT") && eq(m->values, "mailbox|fifo|immediate") && m->live,
          "meta: prefix and case are accepted");
    m = cfg_meta("RUMBLE_STRENGTH");
    check(m && eq(m->def, "130") && eq(m->values, "0..300"), "meta: rumble strength 130 in 0..300");
    m = cfg_meta("PERF_OVERLAY");
    check(m && eq(m->def, "off") && eq(m->values, "off|fps|full") && m->live, "meta: perf_overlay is live, off by default");
    check(!cfg_meta("BIND_A") && !cfg_meta("FPS_COUNTER") && !cfg_meta("NO_SUCH"),
          "meta: keys the menu does not show are NULL");
}

// Follows one key through reset in memory, removal from the file at the next save, and the cases
// where a set or an environment value gets in between. cfg_reset returns how many keys it really
// reset.
void step_reset(const char* ini) {
    // cfg_reset is given the bare key, while cfg_set and cfg_get here use the QELT_ name.
    static const char* const keys[] = {"VOLUME"};
    unset_env("QELT_VOLUME");
    check(write_text(ini, TEXT_D), "write the reset ini");
    check(cfg_load(ini) == 1, "load the reset ini");
    cfg_set("QELT_VOLUME", "40");
    check(cfg_save_to(ini) == 1 && cfg_last_save_ok(), "reset: volume saved");
    check_file_holds(ini, "\nvolume = 40\n", "reset: the active line is in the file");
    uint32_t v = cfg_version();
    check(cfg_reset(keys, 1) == 1, "reset: one key reset");
    check(cfg_version() > v && cfg_get("QELT_VOLUME") == nullptr, "reset: the value is gone in memory, the version moved");
    // Nothing is left to reset, so the count is 0. The removal still waiting for the save must not
    // be lost by this second call.
    check(cfg_reset(keys, 1) == 0, "reset: a key already reset counts 0");
    check(cfg_save_to(ini) == 1, "reset: save");
    check_file_is(ini, TEXT_D, "reset: no active volume line, the commented example and the other keys stay",
                  "# volume = 100");
    cfg_set("QELT_VOLUME", "55");
    check(cfg_reset(keys, 1) == 1 && cfg_get("QELT_VOLUME") == nullptr, "reset: a value set after a save resets too");
    // The removal from the reset above is still pending here. The later cfg_set must cancel it, or
    // the save would delete the line instead of writing 60.
    cfg_set("QELT_VOLUME", "60");
    check(cfg_save_to(ini) == 1 && eq(cfg_get("QELT_VOLUME"), "60"), "reset then set before the save: the set wins");
    check_file_holds(ini, "\nvolume = 60\n", "reset then set: the new line is written");
    bool wrote = write_text(ini, TEXT_E);
    check(wrote && cfg_load(ini) == 1 && cfg_get("QELT_VOLUME") == nullptr, "reset: load an ini with an empty value");
    int reset = cfg_reset(keys, 1);
    // The empty value already reads as unset, so the count is 0, yet the save must still remove
    // the line and give TEXT_D.
    check(reset == 0 && cfg_save_to(ini) == 1, "reset: an empty-valued key saves");
    check_file_is(ini, TEXT_D, "reset: the empty-valued line is gone");
    cfg_set("QELT_VOLUME", "60");
    check(cfg_save_to(ini) == 1, "reset: volume 60 again for the environment case");
    check(cfg_load(ini) == 1 && eq(cfg_get("QELT_VOLUME"), "60"), "reset: reload");
    set_env("QELT_VOLUME", "70");
    // With 70 in the environment the reset must leave the stored 60 alone, both in memory and at
    // the next save.
    check(cfg_reset(keys, 1) == 0, "reset: an environment-set key is skipped");
    unset_env("QELT_VOLUME");
    check(eq(cfg_get("QELT_VOLUME"), "60"), "reset: the skipped key keeps its value");
    check(cfg_save_to(ini) == 1, "reset: save after a skip");
    check_file_holds(ini, "\nvolume = 60\n", "reset: the skipped key keeps its file line");
}

// Makes a save fail twice, once through a directory that does not exist and once through a
// read-only file, and checks that the value in memory survives both.
void step_save_status(const char* ini, const char* missing) {
    check(cfg_last_save_ok() == 1, "save status: ok after a good save");
    cfg_set("QELT_VOLUME", "20");
    check(cfg_save_to(missing) == 0 && cfg_last_save_ok() == 0 && eq(cfg_get("QELT_VOLUME"), "20"),
          "save status: an unwritable path fails, the value stays");
    // Set before the file is rewritten with TEXT_D, so 21 exists only in memory and is still to be
    // saved when the file gets locked.
    cfg_set("QELT_VOLUME", "21");
    check(write_text(ini, TEXT_D), "write the read-only ini");
    Lock lock = lock_read_only(ini);
    check(lock != LOCK_NONE, "set the file read-only");
    check(cfg_save_to(ini) == 0 && cfg_last_save_ok() == 0 && eq(cfg_get("QELT_VOLUME"), "21"),
          "save status: a read-only file fails, cfg_get returns the new value");
    unlock_read_only(ini, lock);
    // No new cfg_set comes before this retry, so the failed save must have kept the change
    // pending.
    check(cfg_save_to(ini) == 1 && cfg_last_save_ok() == 1, "save status: the retry after the failure works");
    check_file_holds(ini, "\nvolume = 21\n", "save status: the retried save wrote the value");
    plat_file_delete(ini);
    // The file is gone by now, so this load empties the keys in memory.
    cfg_load(ini);
}

// Loads a name expected not to exist, so that neither a file nor an earlier cfg_set hides the
// defaults.
void step_defaults() {
    cfg_load("cfg-probe-missing.ini");
    unset_env("QELT_PIPE_PREBUILD");
    unset_env("QELT_MOUSE_SENS");
    unset_env("QELT_FREE_CORES");
    check(cfg_bool("QELT_PIPE_PREBUILD") == 1, "default: unset PIPE_PREBUILD is on");
    check(eq(cfg_value("QELT_VK_PRESENT"), "mailbox") && cfg_int("QELT_SPLIT_DRAWS") == 64, "default: text and integer");
    set_env("QELT_MOUSE_SENS", "2.5");
    check(cfg_double("QELT_MOUSE_SENS") == 2.5, "double: the environment value");
    set_env("QELT_MOUSE_SENS", "fast");
    check(cfg_double("QELT_MOUSE_SENS") == 1.0, "double: a value that does not parse gives the default");
    unset_env("QELT_MOUSE_SENS");
    cfg_set("QELT_MOUSE_SENS", "3");
    // The one text "3" is read both as a floating-point number and as an integer.
    check(cfg_double("QELT_MOUSE_SENS") == 3.0 && cfg_int("QELT_MOUSE_SENS") == 3, "a cfg_set value beats the default");
    check(cfg_bool("QELT_FREE_CORES") == 0, "free_cores unset: off");
    set_env("QELT_FREE_CORES", "0");
    check(cfg_bool("QELT_FREE_CORES") == 0, "free_cores 0 gives the same as unset");
    set_env("QELT_FREE_CORES", "1");
    check(cfg_bool("QELT_FREE_CORES") == 1, "free_cores 1: on");
    unset_env("QELT_FREE_CORES");
    // Drops the mouse sensitivity 3 set above. step_walk would otherwise read it in place of a
    // table default.
    cfg_load("cfg-probe-missing.ini");
}

// A default must be one of its row's choices, or lie in its range.
bool default_allowed(const CfgMeta* m) {
    // Two forms exist: a range such as "0..300" and a list such as "off|fps|full". The caller has
    // made sure that values is not NULL.
    const char* range = strstr(m->values, "..");
    if (range) {
        // strtol stops at the first dot, so "0..300" gives 0 and the text after the dots gives
        // 300; a default of 130 lies inside. The limits are read as whole numbers, while the
        // default may have a fraction.
        double lo = strtol(m->values, nullptr, 10), hi = strtol(range + 2, nullptr, 10);
        double d = strtod(m->def, nullptr);
        return d >= lo && d <= hi;
    }
    size_t len = strlen(m->def);
    for (const char* p = m->values;;) {
        const char* bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        // Both length and bytes must match. For "fps" in "off|fps|full" the first item fails and
        // the second matches, while a default of "f" would match none. An empty item never
        // matches.
        if (n == len && n > 0 && memcmp(p, m->def, n) == 0)
            return true;
        if (!bar)
            return false;
        p = bar + 1;
    }
}

void step_walk() {
    int walked = 0;
    // The table has no count here; the first NULL row ends the walk.
    for (int i = 0;; i++) {
        const CfgMeta* m = cfg_meta_at(i);
        if (!m)
            break;
        // A row without a default has nothing to compare, and it does not count towards the
        // minimum below.
        if (!m->def || !m->def[0])
            continue;
        walked++;
        char name[80];
        snprintf(name, sizeof name, "QELT_%s", m->key);
        // A value in the environment would be returned in place of the default. The variable stays
        // cleared afterwards.
        unset_env(name);
        if (!eq(cfg_value(name), m->def))
            check(false, "cfg_value returns the table default");
        if (m->values && !default_allowed(m)) {
            fprintf(stderr, "FAIL cfg: default '%s' of %s is not one of its values '%s'\n", m->def, m->key, m->values);
            fails++;
        }
    }
    // Without a minimum, a table that ended early would pass with hardly a row tested.
    check(walked >= 30, "the defaults table was walked");
}

}  // namespace

// Valid indexes are 0 to 4. For another index it returns NULL and leaves *size alone, so a caller
// can count up until NULL. The text is static and must not be freed.
const char* probe_cfg_text(int which, size_t* size) {
    if (which < 0 || which >= (int)(sizeof TEXTS / sizeof TEXTS[0]))
        return nullptr;
    *size = TEXTS[which].size;
    return TEXTS[which].text;
}

// Returns 0 when all checks pass, and 1 when one fails or the paths cannot be built.
int probe_cfg(void) {
    char ini[1024], missing[1100];
    if (!plat_exe_path(ini, sizeof ini))
        return 1;
    // Every run of this executable writes the same file beside it: two runs at
    // once (parallel test rows) would read each other's saves. The lock on the
    // executable itself makes them take turns and leaves nothing behind.
    int exe_lock = open(ini, O_RDONLY | O_CLOEXEC);
    // A wait interrupted by a signal is tried again. If the executable cannot be opened or the
    // lock fails for another reason, the run goes on without taking turns.
    if (exe_lock >= 0)
        while (flock(exe_lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    char* a = strrchr(ini, '/');
    char* b = strrchr(ini, '\\');
    // Picks the later of the last slash and the last backslash, so either style of path works.
    char* sep = a > b ? a : b;
    if (sep) {
        // Cuts ini down to its directory, which the next line needs as the start of the missing
        // path. The ini name is only added after that.
        sep[1] = 0;
        snprintf(missing, sizeof missing, "%sno-such-dir/cfg-probe.ini", ini);
    }
    // snprintf returns the length it needed, so a result as large as the room left means the name
    // was cut off.
    if (!sep ||
        (size_t)snprintf(sep + 1, sizeof ini - (sep + 1 - ini), "cfg-probe.ini") >= sizeof ini - (sep + 1 - ini)) {
        if (exe_lock >= 0)
            close(exe_lock);
        return 1;
    }
    fails = 0;
    // step_read expects these four to come from the file or to be unset, so values from the
    // caller's environment have to go.
    unset_env("QELT_LOCALE");
    unset_env("QELT_FULLSCREEN");
    unset_env("QELT_PICTURE_FIT");
    unset_env("QELT_SHARPNESS");

    step_read(ini);
    step_save(ini);
    step_env(ini);
    step_meta();
    step_reset(ini);
    step_save_status(ini, missing);
    cfg_probe_input(&fails);
    step_defaults();
    step_walk();

    printf("probe-cfg: %s\n", fails ? "FAIL" : "ok");
    fflush(stdout);
    // Closing gives up the lock, so it comes after the last use of the shared ini.
    if (exe_lock >= 0)
        close(exe_lock);
    return fails ? 1 : 0;
}
