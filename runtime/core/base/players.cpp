// Player profiles: one save folder per person on one installation. The first
// player owns the profile base itself; the others live in base/players/<n>.
#include "core/base/cfg.h"
#include "core/base/host.h"
#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Limits the numbered players to 15, so with the first player a full list has 16 entries. The ids
// array in Numbers must have at least this many slots, since number_cb checks only this limit
// before it stores.
constexpr int MAX_NUMBERED = 15;
constexpr size_t NAME_BYTES = 32;
constexpr int NAME_CHARS = 10;
constexpr size_t PATH_CAP = 2048;

struct Numbers {
    int ids[16];
    int n;
};

// 1 to 6 decimal digits whose value is not 0.
int valid_id(const char* id) {
    // Null counts as invalid, so player_active_dir can pass an unset QELT_PLAYER straight in.
    if (!id)
        return 0;
    size_t len = strlen(id);
    if (len < 1 || len > 6)
        return 0;
    // Six digits give at most 999999, so v cannot overflow. "0" and "000" pass the digit test and
    // are refused by the final check on the value.
    int v = 0;
    for (size_t i = 0; i < len; i++) {
        if (id[i] < '0' || id[i] > '9')
            return 0;
        v = v * 10 + (id[i] - '0');
    }
    return v != 0;
}

int number_cb(const char* name, int kind, uint64_t size, void* ctx) {
    Numbers* s = static_cast<Numbers*>(ctx);
    // The folder "deleted", which player_remove creates beside the numbered ones, is left out here
    // because its name is not made of digits.
    if (kind == 1 && valid_id(name) && s->n < MAX_NUMBERED)
        s->ids[s->n++] = atoi(name);
    return 1;
}

int by_number(const void* a, const void* b) {
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}

Numbers numbered(const char* base) {
    // Starts with n at 0, so a listing that yields nothing gives an empty, still sortable result.
    // player_create relies on the ascending order to find the highest id at the end.
    Numbers s{};
    char dir[PATH_CAP];
    snprintf(dir, sizeof dir, "%s/players", base);
    plat_fs_list(dir, number_cb, &s);
    qsort(s.ids, s.n, sizeof s.ids[0], by_number);
    return s;
}

// Length of the UTF-8 sequence starting at p (0 when none starts there).
int utf8_len(const unsigned char* p) {
    int len;
    if (p[0] < 0x80)
        return 1;
    if (p[0] >= 0xC0 && p[0] <= 0xDF)
        len = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        len = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF7)
        len = 4;
    else
        return 0;
    // A string that ends in mid-sequence is caught here: its zero byte is no continuation byte, so
    // the loop returns before it reads past the terminator.
    for (int i = 1; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return len;
}

int write_name(const char* dir, const char* name) {
    char clean[NAME_BYTES + 1];
    player_name_clean(name, clean);
    // A name with nothing left after cleaning is refused before the file is touched, so the old
    // nickname stays.
    if (!clean[0])
        return 0;
    char path[PATH_CAP];
    // snprintf returns the length it wanted, and a negative error turns into a huge size_t, so
    // this one comparison catches both a cut path and a failure.
    if ((size_t)snprintf(path, sizeof path, "%s/nickname.txt", dir) >= sizeof path)
        return 0;
    return plat_file_write_atomic(path, clean, strlen(clean));
}

}  // namespace

size_t player_dir(const char* base, const char* id, char* out, size_t cap) {
    int n = (!id || !id[0]) ? snprintf(out, cap, "%s", base) : snprintf(out, cap, "%s/players/%s", base, id);
    return n < 0 ? 0 : (size_t)n;
}

void player_name_clean(const char* name, char* out) {
    out[0] = 0;
    if (!name)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    while (*p == ' ')
        p++;
    size_t at = 0;
    int chars = 0;
    while (*p && chars < NAME_CHARS) {
        int len = utf8_len(p);
        if (len == 0) {
            // Skips one byte only, so the valid characters after a broken sequence are still kept.
            p++;
            continue;
        }
        if (len == 1 && *p < 0x20) {
            p++;
            continue;
        }
        // Stops before a character that would not fit whole. Of ten four-byte characters, eight
        // fill the 32 bytes and the ninth would need 36, so the name ends after eight.
        if (at + len > NAME_BYTES)
            break;
        memcpy(out + at, p, len);
        at += len;
        p += len;
        chars++;
    }
    // Runs after the cut, because the cut itself can leave a space at the end: "Christina Maria"
    // stops after ten characters as "Christina " and becomes "Christina".
    while (at > 0 && out[at - 1] == ' ')
        at--;
    out[at] = 0;
}

void player_name(const char* dir, char* out) {
    char path[PATH_CAP];
    out[0] = 0;
    if ((size_t)snprintf(path, sizeof path, "%s/nickname.txt", dir) < sizeof path) {
        uint64_t size = 0;
        char* text = reinterpret_cast<char*>(plat_file_read(path, &size));
        if (text) {
            // Only the first line counts; an ending added by a text editor is dropped.
            text[strcspn(text, "\r\n")] = 0;
            player_name_clean(text, out);
            free(text);
        }
    }
    // Covers a missing file, a path that is too long and a name that cleans to nothing, so callers
    // get a name they can show.
    if (!out[0])
        snprintf(out, NAME_BYTES + 1, "Player");
}

int players_list(const char* base, Player* out, int cap) {
    if (cap < 1)
        return 0;
    out[0].id[0] = 0;
    player_name(base, out[0].name);
    int filled = 1;
    Numbers s = numbered(base);
    // Slot 0 is taken, so the numbered player at index i lands in out[i + 1]. With cap 3 and five
    // numbered players, the first player and the two lowest ids are returned.
    for (int i = 0; i < s.n && filled < cap; i++, filled++) {
        snprintf(out[filled].id, sizeof out[filled].id, "%d", s.ids[i]);
        char dir[PATH_CAP];
        player_dir(base, out[filled].id, dir, sizeof dir);
        player_name(dir, out[filled].name);
    }
    return filled;
}

int player_create(const char* base, const char* name, char* id_out, size_t cap) {
    char clean[NAME_BYTES + 1];
    player_name_clean(name, clean);
    Numbers s = numbered(base);
    if (s.n >= MAX_NUMBERED || !clean[0])
        return 0;
    char id[12];
    // One above the highest id, or 2 when there is none. Gaps are not filled: 2 and 5 give 6.
    snprintf(id, sizeof id, "%d", s.n ? s.ids[s.n - 1] + 1 : 2);
    char dir[PATH_CAP];
    // Past 999999 the number has seven digits: a player nobody could list,
    // choose or remove.
    size_t len = player_dir(base, id, dir, sizeof dir);
    if (!valid_id(id) || len >= sizeof dir) {
        rt_log("players: cannot make %s", dir);
        return 0;
    }
    plat_file_mkdir_p(dir);
    // Success is judged by whether the folder is there afterwards, not by the result of the mkdir
    // call.
    if (!plat_dir_exists(dir) || !write_name(dir, clean)) {
        rt_log("players: cannot make %s", dir);
        return 0;
    }
    if (id_out && cap)
        snprintf(id_out, cap, "%s", id);
    rt_log("players: new player %s in %s", id, dir);
    return 1;
}

int player_rename(const char* base, const char* id, const char* name) {
    char dir[PATH_CAP];
    size_t len = player_dir(base, id, dir, sizeof dir);
    if (len < sizeof dir) {
        if (!plat_dir_exists(dir))
            plat_file_mkdir_p(dir);
        if (plat_dir_exists(dir) && write_name(dir, name))
            return 1;
    }
    rt_log("players: cannot name player '%s' in %s", id ? id : "", dir);
    return 0;
}

int player_remove(const char* base, const char* id) {
    if (!valid_id(id))
        return 0;
    // The id check above also refuses the empty id, which player_dir would turn into the profile
    // base, the first player's own folder.
    char from[PATH_CAP], deleted[PATH_CAP], to[PATH_CAP];
    player_dir(base, id, from, sizeof from);
    snprintf(deleted, sizeof deleted, "%s/players/deleted", base);
    // The time in seconds keeps apart folders removed under the same number, since player_create
    // can hand out the highest number again after its removal.
    int len = snprintf(to, sizeof to, "%s/%s-%lld", deleted, id, (long long)(plat_unix_time_ns() / 1000000000ull));
    // This check covers from as well: it is shorter than to, so it fits whenever to does.
    if (len < 0 || (size_t)len >= sizeof to) {
        rt_log("players: cannot move %s to %s (%d, OS error %d)", from, deleted, PLAT_FS_OTHER, 0);
        return 0;
    }
    plat_file_mkdir_p(deleted);
    int code = plat_fs_rename(from, to, 1);
    if (code != PLAT_FS_OK) {
        rt_log("players: cannot move %s to %s (%d, OS error %d)", from, to, code, plat_fs_os_error());
        return 0;
    }
    rt_log("players: player %s moved to %s", id, to);
    return 1;
}

void player_active_dir(const char* base, char* out, size_t cap) {
    const char* want = cfg_get("QELT_PLAYER");
    // An unset or malformed setting falls through to the base without a log line; only a valid id
    // without a usable folder is reported.
    if (valid_id(want)) {
        char dir[PATH_CAP];
        if (player_dir(base, want, dir, sizeof dir) < sizeof dir && plat_dir_exists(dir)) {
            snprintf(out, cap, "%s", dir);
            return;
        }
        rt_log("players: QELT_PLAYER=%s has no folder (%s): the first player plays", want, dir);
    }
    snprintf(out, cap, "%s", base);
}
