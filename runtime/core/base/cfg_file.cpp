// The settings file qelt.ini and the game folder: reading the file into the
// overlay, the overlay's writers, and the saver that edits the player's file in
// place (comments, blank lines, unknown keys, order, byte-order mark and line
// ends stay) instead of writing a fresh one.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/base/cfg.h"
#include "core/base/host.h"

namespace {

// The longest game folder a request may name, in UTF-8 bytes.
const int kGameDirMax = 768;

char g_ini_path[3072];     // the active settings file
char g_launcher_ini[3072]; // qelt.ini beside the executable
char g_game_dir[2048];
int g_game_dir_invalid;
std::atomic<int> g_init_done{0};

const char kBom[] = "\xEF\xBB\xBF";

struct Lock {
    PlatMutex* m;
    explicit Lock(PlatMutex* mu) : m(mu) { plat_mutex_lock(m); }
    ~Lock() { plat_mutex_unlock(m); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

char* dup_text(const char* s)
{
    char* d = strdup(s);
    if (!d)
        rt_fatal("cfg: out of memory (settings overlay)");
    return d;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
}

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c;
}

int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int is_trail(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The key of a name or file key: cut to 63 bytes, upper case, prefix removed.
void key_of(const char* name, char* out)
{
    char buf[CFG_KEY_MAX + 1];
    size_t n = 0;
    for (; name[n] && n < CFG_KEY_MAX; n++)
        buf[n] = upper(name[n]);
    buf[n] = 0;
    strcpy(out, strncmp(buf, "QELT_", 5) == 0 ? buf + 5 : buf);
}

// ---- The overlay ---------------------------------------------------------------

int find_entry(const char* key)
{
    CfgOverlay* o = cfg_overlay();
    int n = o->n_entries.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++) {
        const char* k = o->entries[i].key.load(std::memory_order_relaxed);
        if (k && strcmp(k, key) == 0)
            return i;
    }
    return -1;
}

// Appends an entry, fully written before the count includes it; -1 when full.
int append_entry(const char* key, const char* value, int dirty, int removed)
{
    CfgOverlay* o = cfg_overlay();
    int n = o->n_entries.load(std::memory_order_relaxed);
    if (n >= CFG_MAX_ENTRIES)
        return -1;
    CfgEntry& e = o->entries[n];
    e.key.store(dup_text(key), std::memory_order_relaxed);
    e.value.store(value ? dup_text(value) : nullptr, std::memory_order_relaxed);
    e.dirty = dirty;
    e.removed = removed;
    o->n_entries.store(n + 1, std::memory_order_release);
    return n;
}

// Frees every entry's texts. Only while no reader runs (start-up, self-test).
void overlay_clear(void)
{
    CfgOverlay* o = cfg_overlay();
    int n = o->n_entries.load(std::memory_order_relaxed);
    o->n_entries.store(0, std::memory_order_release);
    for (int i = 0; i < n; i++) {
        CfgEntry& e = o->entries[i];
        free(e.key.exchange(nullptr));
        free(e.value.exchange(nullptr));
        e.dirty = 0;
        e.removed = 0;
    }
}

// A file line's value: the last line of a key wins. Only while no reader runs,
// because the text it replaces is freed.
void load_entry(const char* key, const char* value)
{
    int i = find_entry(key);
    if (i >= 0) {
        free(cfg_overlay()->entries[i].value.exchange(dup_text(value), std::memory_order_release));
        return;
    }
    append_entry(key, value, 0, 0);
}

// ---- One classifier for the reader and the saver -----------------------------
//
// The reader and the saver must agree on every line: a line the saver edits as
// key K has to read back as key K, or a save that reports success loses the
// change. Both therefore split the same text (up to the first NUL byte) at LF
// and ask classify() what each line is.

enum { LINE_OTHER = 0, LINE_KEY = 1, LINE_COMMENTED_KEY = 2, LINE_SECTION = 3, LINE_NO_EQ = 4 };

struct LineInfo {
    int kind;
    int empty;            // nothing but white space
    const char* text;     // the trimmed line (not NUL-terminated)
    size_t text_n;
    const char* key;      // LINE_KEY: the key as written, without the prefix
    size_t key_n;
    const char* value;    // LINE_KEY: the value, trimmed, quotes still on
    size_t value_n;
    char name[128];       // commented key (upper case, no prefix) or section (lower case)
};

// The length of the settings text: a NUL byte ends it.
size_t text_length(const char* text, size_t size)
{
    const void* nul = memchr(text, 0, size);
    return nul ? (size_t)((const char*)nul - text) : size;
}

int has_prefix(const char* s, size_t n)
{
    return n >= 5 && upper(s[0]) == 'Q' && upper(s[1]) == 'E' && upper(s[2]) == 'L' && upper(s[3]) == 'T' &&
           s[4] == '_';
}

// The key of a commented-out line (after "#" or ";" and blanks): 1 to 127
// letters, digits or "_" before "=", so that prose in a comment is no key.
void commented_key(const char* b, const char* e, LineInfo* li)
{
    const char* eq = (const char*)memchr(b, '=', (size_t)(e - b));
    if (!eq || b == e || *b == '#' || *b == ';' || *b == '[')
        return;
    const char* ke = eq;
    while (ke > b && is_blank(ke[-1]))
        ke--;
    size_t kl = (size_t)(ke - b);
    if (kl < 1 || kl > 127)
        return;
    for (size_t i = 0; i < kl; i++) {
        char c = b[i];
        int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return;
        li->name[i] = upper(c);
    }
    li->name[kl] = 0;
    if (has_prefix(li->name, kl))
        memmove(li->name, li->name + 5, kl - 5 + 1);
    li->kind = LINE_COMMENTED_KEY;
}

// What one line is. s/len: the line with its line end; first: the file's first
// line, the only one whose byte-order mark is skipped.
void classify(const char* s, size_t len, int first, LineInfo* li)
{
    memset(li, 0, sizeof *li);
    const char* b = s;
    const char* e = s + len;
    if (first && len >= 3 && memcmp(b, kBom, 3) == 0)
        b += 3;
    while (b < e && is_blank(*b))
        b++;
    while (e > b && is_trail(e[-1]))
        e--;
    li->text = b;
    li->text_n = (size_t)(e - b);
    li->empty = b == e;
    if (b == e)
        return;
    if (*b == '[') {
        const char* c = b + 1;
        const char* close = (const char*)memchr(c, ']', (size_t)(e - c));
        const char* ce = close ? close : e;
        while (c < ce && is_blank(*c))
            c++;
        while (ce > c && is_trail(ce[-1]))
            ce--;
        size_t cl = (size_t)(ce - c) < sizeof li->name - 1 ? (size_t)(ce - c) : sizeof li->name - 1;
        for (size_t i = 0; i < cl; i++)
            li->name[i] = lower(c[i]);
        li->name[cl] = 0;
        li->kind = LINE_SECTION;
        return;
    }
    if (*b == '#' || *b == ';') {
        const char* c = b + 1;
        while (c < e && is_blank(*c))
            c++;
        commented_key(c, e, li);
        return;
    }
    const char* eq = (const char*)memchr(b, '=', (size_t)(e - b));
    if (!eq) {
        li->kind = LINE_NO_EQ;
        return;
    }
    const char* ke = eq;
    while (ke > b && is_trail(ke[-1]))
        ke--;
    const char* k = b;
    if (has_prefix(k, (size_t)(ke - k)))
        k += 5;
    if (k == ke)
        return; // an empty key is no setting
    const char* v = eq + 1;
    while (v < e && is_blank(*v))
        v++;
    li->kind = LINE_KEY;
    li->key = k;
    li->key_n = (size_t)(ke - k);
    li->value = v;
    li->value_n = (size_t)(e - v);
}

// 1 when a key line's key is key (upper case, no prefix).
int line_has_key(const LineInfo& li, const char* key)
{
    if (li.kind != LINE_KEY || strlen(key) != li.key_n)
        return 0;
    for (size_t i = 0; i < li.key_n; i++)
        if (upper(li.key[i]) != key[i])
            return 0;
    return 1;
}

// ---- Reading ---------------------------------------------------------------------

typedef void (*IniVisit)(const char* key, const char* value, int line, void* ctx);

// Walks the KEY=VALUE lines of a text, editing it in place. Keys reach the
// visitor upper-cased without the prefix, values without quotes.
void read_ini(char* text, size_t size, IniVisit visit, void* ctx)
{
    size_t n = text_length(text, size);
    int line = 0;
    for (size_t pos = 0; pos < n;) {
        char* s = text + pos;
        const char* lf = (const char*)memchr(s, '\n', n - pos);
        size_t len = lf ? (size_t)(lf + 1 - s) : n - pos;
        pos += len;
        LineInfo li;
        classify(s, len, line++ == 0, &li);
        if (li.kind == LINE_NO_EQ) {
            ((char*)li.text)[li.text_n] = 0;
            rt_log("cfg: qelt.ini line %d: no '=' in '%s'", line, li.text);
            continue;
        }
        if (li.kind != LINE_KEY)
            continue;
        // The spans end before "=" and at the line's end: NULs there touch nothing
        // the walk still needs.
        char* key = (char*)li.key;
        key[li.key_n] = 0;
        for (char* c = key; *c; c++)
            *c = upper(*c);
        char* v = (char*)li.value;
        size_t vl = li.value_n;
        if (vl >= 2 && v[0] == '"' && v[vl - 1] == '"') {
            v++;
            vl -= 2;
        }
        v[vl] = 0;
        visit(key, v, line, ctx);
    }
}

int read_file(const char* path, IniVisit visit, void* ctx)
{
    uint64_t size = 0;
    uint8_t* buf = plat_file_read(path, &size);
    if (!buf)
        return 0;
    read_ini((char*)buf, (size_t)size, visit, ctx);
    free(buf);
    return 1;
}

void add_visit(const char* key, const char* value, int line, void* ctx)
{
    if (!cfg_row(key))
        rt_log("cfg: qelt.ini line %d: '%s' is not one of the settings' keys: still read as QELT_%s "
               "(a misspelt name does nothing)",
               line, key, key);
    if (!*value)
        return; // an empty value neither sets nor clears
    load_entry(key, value);
}

struct ReloadCtx {
    const char* key;
    char* last;
};

void reload_visit(const char* key, const char* value, int line, void* ctx)
{
    ReloadCtx* r = (ReloadCtx*)ctx;
    if (*value && strcmp(key, r->key) == 0) {
        free(r->last);
        r->last = dup_text(value);
    }
}

// ---- Game folder -----------------------------------------------------------------

const char* last_sep(const char* s)
{
    const char* a = strrchr(s, '/');
    const char* b = strrchr(s, '\\');
    return a > b ? a : b;
}

// A request made absolute (relative ones against the folder of the qelt.ini
// beside the executable); 0 when it is empty, has a line feed or is too long.
int resolve_game_dir(const char* req, char* out, size_t cap)
{
    if (!req || !*req || strchr(req, '\n'))
        return 0;
    int n;
    if (req[0] == '/' || req[0] == '\\' || req[1] == ':') {
        n = snprintf(out, cap, "%s", req);
    } else {
        const char* sep = last_sep(g_launcher_ini);
        if (!sep)
            return 0;
        n = snprintf(out, cap, "%.*s/%s", (int)(sep - g_launcher_ini), g_launcher_ini, req);
    }
    return n > 0 && n <= kGameDirMax && (size_t)n < cap;
}

void find_ini(void)
{
    char exe[2048];
    if (cfg_exe_path_override) {
        if (snprintf(exe, sizeof exe, "%s", cfg_exe_path_override) >= (int)sizeof exe)
            return;
    } else if (!plat_exe_path(exe, sizeof exe)) {
        return;
    }
    const char* sep = last_sep(exe);
    if (!sep)
        return;
    size_t dir_len = (size_t)(sep - exe);
    char ini[2048];
    if (snprintf(ini, sizeof ini, "%.*sqelt.ini", (int)(dir_len + 1), exe) >= (int)sizeof ini)
        return;
    snprintf(g_ini_path, sizeof g_ini_path, "%s", ini);
    snprintf(g_launcher_ini, sizeof g_launcher_ini, "%s", ini);
    // An executable in the root folder keeps "/" as its folder.
    snprintf(g_game_dir, sizeof g_game_dir, "%.*s", (int)(dir_len ? dir_len : 1), exe);
}

// ---- Saving ----------------------------------------------------------------------

struct Out {
    char* p;
    size_t n, cap;
};

void out_put(Out* o, const char* s, size_t n)
{
    if (o->n + n + 1 > o->cap) {
        size_t cap = o->cap ? o->cap : 4096;
        while (cap < o->n + n + 1)
            cap *= 2;
        char* p = (char*)realloc(o->p, cap);
        if (!p)
            rt_fatal("cfg: out of memory writing qelt.ini");
        o->p = p;
        o->cap = cap;
    }
    memcpy(o->p + o->n, s, n);
    o->n += n;
}

void out_str(Out* o, const char* s)
{
    out_put(o, s, strlen(s));
}

int out_ends_lf(const Out* o)
{
    return o->n && o->p[o->n - 1] == '\n';
}

void* alloc_or_die(size_t n, size_t size)
{
    void* p = calloc(n ? n : 1, size);
    if (!p)
        rt_fatal("cfg: out of memory writing qelt.ini");
    return p;
}

struct Line {
    size_t start, len; // len includes the line end
};

// A value is written bare unless the reader would then see another value: with
// blanks at either end, or inside a pair of quotes, it goes in quotes, which
// the reader removes again. GAME_DIR is always quoted.
void put_value(Out* o, const char* key, const char* value)
{
    const char* v = value ? value : "";
    size_t n = strlen(v);
    int quote = strcmp(key, "GAME_DIR") == 0 || (n && (is_blank(v[0]) || is_blank(v[n - 1]))) ||
                (n >= 2 && v[0] == '"' && v[n - 1] == '"');
    if (quote)
        out_str(o, "\"");
    out_put(o, v, n);
    if (quote)
        out_str(o, "\"");
}

void put_entry(Out* o, const char* key, const char* value, const char* eol)
{
    char low[CFG_KEY_MAX + 1];
    size_t n = 0;
    for (; key[n] && n < CFG_KEY_MAX; n++)
        low[n] = lower(key[n]);
    low[n] = 0;
    out_str(o, low);
    out_str(o, " = ");
    put_value(o, key, value);
    out_str(o, eol);
}

// Where a new key goes when the file has no line of it: after a commented-out
// line of the key inside its section, else after the section's last non-empty
// line (the header when there is none); -1 for the end of the file.
int insertion_point(const LineInfo* info, size_t n_lines, const char* key)
{
    const CfgRow* row = cfg_row(key);
    if (!row || !row->section || n_lines == 0)
        return -1;
    int inside = 0, cand = -1, pref = -1;
    for (size_t j = 0; j < n_lines; j++) {
        const LineInfo& li = info[j];
        if (li.kind == LINE_SECTION) {
            inside = strcmp(li.name, row->section) == 0;
            if (inside)
                cand = (int)j;
            continue;
        }
        if (!inside || li.empty)
            continue;
        cand = (int)j;
        if (li.kind == LINE_COMMENTED_KEY && strcmp(li.name, key) == 0)
            pref = (int)j;
    }
    return pref >= 0 ? pref : cand;
}

int save_locked(const char* path)
{
    CfgOverlay* o = cfg_overlay();
    int n = o->n_entries.load(std::memory_order_relaxed);
    int pending = 0;
    for (int i = 0; i < n; i++)
        pending |= o->entries[i].dirty | o->entries[i].removed;
    if (!pending)
        return 1;

    uint64_t size = 0;
    uint8_t* old = plat_file_read(path, &size);
    if (!old) {
        if (plat_file_size(path) > 0) {
            rt_log("cfg: cannot read %s, nothing written", path);
            return 0;
        }
        size = 0;
    }
    const char* text = old ? (const char*)old : "";
    // A NUL byte ends the settings for the reader, so nothing after it is edited
    // or classified: those bytes are kept as they are, after everything written.
    size_t whole = (size_t)size;
    size = text_length(text, whole);
    if (size < whole)
        rt_log("cfg: %s has a NUL byte at offset %llu: the settings end there; the %llu bytes from it are "
               "kept as they are",
               path, (unsigned long long)size, (unsigned long long)(whole - size));

    size_t n_lines = 0;
    for (size_t i = 0; i < size; i++)
        n_lines += text[i] == '\n';
    if (size && text[size - 1] != '\n')
        n_lines++;
    Line* lines = (Line*)alloc_or_die(n_lines, sizeof(Line));
    for (size_t i = 0, start = 0, k = 0; i < size; i++) {
        if (text[i] == '\n' || i + 1 == size) {
            lines[k].start = start;
            lines[k].len = i + 1 - start;
            k++;
            start = i + 1;
        }
    }
    const char* eol = memmem(text, size, "\r\n", 2) ? "\r\n" : "\n";

    LineInfo* info = (LineInfo*)alloc_or_die(n_lines, sizeof(LineInfo));
    for (size_t j = 0; j < n_lines; j++)
        classify(text + lines[j].start, lines[j].len, j == 0, &info[j]);
    char* drop = (char*)alloc_or_die(n_lines, 1);
    int* rewrite = (int*)alloc_or_die(n_lines, sizeof(int));
    for (size_t j = 0; j < n_lines; j++)
        rewrite[j] = -1;
    // Per entry: -2 not written, -1 at the end, else the line it follows.
    int* at = (int*)alloc_or_die((size_t)n, sizeof(int));

    for (int i = 0; i < n; i++) {
        const CfgEntry& e = o->entries[i];
        const char* key = e.key.load(std::memory_order_relaxed);
        at[i] = -2;
        if (e.removed) {
            for (size_t j = 0; j < n_lines; j++)
                if (line_has_key(info[j], key))
                    drop[j] = 1;
        } else if (e.dirty) {
            // The reader skips empty values, so an empty one written over the last
            // line alone would bring back an earlier line's value: then every
            // line of the key takes it.
            const char* v = e.value.load(std::memory_order_relaxed);
            int every = !v || !*v;
            int last = -1;
            for (size_t j = 0; j < n_lines; j++)
                if (line_has_key(info[j], key)) {
                    last = (int)j;
                    if (every)
                        rewrite[j] = i;
                }
            if (last >= 0)
                rewrite[last] = i;
            else
                at[i] = insertion_point(info, n_lines, key);
        }
    }

    Out out = {nullptr, 0, 0};
    out_put(&out, "", 0);
    for (size_t j = 0; j < n_lines; j++) {
        const char* s = text + lines[j].start;
        size_t len = lines[j].len;
        if (drop[j]) {
            // dropped: nothing of it is kept but the file's byte-order mark
            if (j == 0 && len >= 3 && memcmp(s, kBom, 3) == 0)
                out_put(&out, s, 3);
        } else if (rewrite[j] >= 0) {
            const CfgEntry& e = o->entries[rewrite[j]];
            const char* eq = (const char*)memchr(s, '=', len);
            size_t k = (size_t)(eq - s);
            while (k > 0 && is_blank(s[k - 1]))
                k--;
            out_put(&out, s, k);
            out_str(&out, " = ");
            put_value(&out, e.key.load(std::memory_order_relaxed), e.value.load(std::memory_order_relaxed));
            if (s[len - 1] == '\n')
                out_str(&out, eol);
        } else {
            out_put(&out, s, len);
        }
        for (int i = 0; i < n; i++) {
            if (at[i] != (int)j)
                continue;
            if (!out_ends_lf(&out))
                out_str(&out, eol);
            const CfgEntry& e = o->entries[i];
            put_entry(&out, e.key.load(std::memory_order_relaxed), e.value.load(std::memory_order_relaxed), eol);
        }
    }

    int any_end = 0;
    for (int i = 0; i < n; i++)
        any_end |= at[i] == -1;
    if (any_end && out.n && !out_ends_lf(&out))
        out_str(&out, eol);
    for (int i = 0; i < n; i++) {
        if (at[i] != -1)
            continue;
        const CfgEntry& e = o->entries[i];
        const char* key = e.key.load(std::memory_order_relaxed);
        const CfgRow* row = cfg_row(key);
        const char* sec = row ? row->section : nullptr;
        if (sec) {
            if (out.n)
                out_str(&out, eol);
            out_str(&out, "[");
            out_str(&out, sec);
            out_str(&out, "]");
            out_str(&out, eol);
        }
        put_entry(&out, key, e.value.load(std::memory_order_relaxed), eol);
        at[i] = -2;
        if (!sec)
            continue;
        // Later new keys of the same section go under the one header.
        for (int k = i + 1; k < n; k++) {
            if (at[k] != -1)
                continue;
            const char* key2 = o->entries[k].key.load(std::memory_order_relaxed);
            const CfgRow* row2 = cfg_row(key2);
            if (row2 && row2->section && strcmp(row2->section, sec) == 0) {
                put_entry(&out, key2, o->entries[k].value.load(std::memory_order_relaxed), eol);
                at[k] = -2;
            }
        }
    }

    if (whole > size)
        out_put(&out, text + size, whole - size);

    int ok = plat_file_write_atomic(path, out.p ? out.p : "", out.n);
    if (ok) {
        for (int i = 0; i < n; i++) {
            o->entries[i].dirty = 0;
            o->entries[i].removed = 0;
        }
    } else {
        rt_log("cfg: cannot write %s", path);
    }
    free(out.p);
    free(at);
    free(rewrite);
    free(drop);
    free(info);
    free(lines);
    free(old);
    return ok;
}

} // namespace

const char* cfg_exe_path_override = nullptr;

void cfg_init(void)
{
    if (g_init_done.exchange(1))
        return;
    CfgOverlay* o = cfg_overlay();
    find_ini();
    if (g_ini_path[0]) {
        overlay_clear();
        if (read_file(g_ini_path, add_visit, nullptr)) {
            int n = o->n_entries.load(std::memory_order_relaxed);
            rt_log("cfg: read %s: %d keys", g_ini_path, n);
            for (int i = 0; i < n; i++) {
                char name[5 + CFG_KEY_MAX + 64];
                snprintf(name, sizeof name, "QELT_%s", o->entries[i].key.load(std::memory_order_relaxed));
                if (plat_env(name))
                    rt_log("cfg: %s is set in the environment and overrides qelt.ini", name);
            }
        } else {
            rt_log("cfg: no settings file at %s", g_ini_path);
        }
    }

    const char* req = cfg_get("QELT_GAME_DIR");
    if (!req || !*req) {
        req = plat_env("MORVANE_DATA");
        if (req && !*req)
            req = nullptr;
    }
    if (req) {
        char dir[1024];
        if (!resolve_game_dir(req, dir, sizeof dir)) {
            g_game_dir_invalid = 1;
            rt_log("cfg: invalid game directory: maximum %d UTF-8 bytes, no newlines; using %s", kGameDirMax,
                   g_game_dir);
        } else if (strcmp(dir, g_game_dir) != 0) {
            snprintf(g_game_dir, sizeof g_game_dir, "%s", dir);
            snprintf(g_ini_path, sizeof g_ini_path, "%s/qelt.ini", dir);
            overlay_clear();
            read_file(g_ini_path, add_visit, nullptr);
            load_entry("GAME_DIR", g_game_dir);
            rt_log("cfg: game directory %s (settings %s)", g_game_dir, g_ini_path);
        }
    }

    if (cfg_device_profile() == CFG_PROFILE_DECK)
        rt_log("cfg: device profile Steam Deck: defaults for the keys qelt.ini does not set "
               "(QELT_DEVICE_PROFILE=desktop turns it off)");
}

int cfg_load(const char* path)
{
    overlay_clear();
    return path ? read_file(path, add_visit, nullptr) : 0;
}

void cfg_set(const char* name, const char* value)
{
    if (!name || !value || strncmp(name, "QELT_", 5) != 0)
        return;
    // qelt.ini holds one setting per line: a line break would end the value
    // there and start a line of its own.
    if (strpbrk(value, "\r\n")) {
        rt_log("cfg: %.80s refused: its value holds a line break", name);
        return;
    }
    char key[CFG_KEY_MAX + 1];
    size_t n = 0;
    for (const char* s = name + 5; s[n] && n < CFG_KEY_MAX; n++)
        key[n] = upper(s[n]);
    key[n] = 0;
    if (!key[0])
        return;
    // The saver writes the key as it is and the reader takes the text before
    // "=", trimmed, less one QELT_: any other key would come back as another
    // setting (or as a comment or a section) at the next start.
    int plain = !has_prefix(key, n);
    for (size_t k = 0; k < n && plain; k++)
        plain = (key[k] >= 'A' && key[k] <= 'Z') || (key[k] >= '0' && key[k] <= '9') || key[k] == '_';
    if (!plain) {
        rt_log("cfg: %.80s refused: a key is letters, digits and '_' only, without a second QELT_", name);
        return;
    }
    CfgOverlay* o = cfg_overlay();
    Lock lock(&o->set_lock);
    int i = find_entry(key);
    if (i >= 0) {
        CfgEntry& e = o->entries[i];
        const char* cur = e.value.load(std::memory_order_relaxed);
        if (!cur || strcmp(cur, value) != 0) {
            // The old text is left alive: a reader may still hold it.
            e.value.store(dup_text(value), std::memory_order_release);
            e.dirty = 1;
        }
        e.removed = 0;
    } else {
        append_entry(key, value, 1, 0);
    }
    o->version.fetch_add(1, std::memory_order_acq_rel);
}

int cfg_reset(const char* const* keys, int n)
{
    if (!keys || n <= 0)
        return 0;
    CfgOverlay* o = cfg_overlay();
    Lock lock(&o->set_lock);
    int count = 0;
    for (int k = 0; k < n; k++) {
        if (!keys[k])
            continue;
        char key[CFG_KEY_MAX + 1];
        key_of(keys[k], key);
        if (!key[0])
            continue;
        char name[5 + CFG_KEY_MAX + 1];
        snprintf(name, sizeof name, "QELT_%s", key);
        if (plat_env(name))
            continue; // the environment pins it
        int i = find_entry(key);
        if (i < 0) {
            // No value to drop, but the next save still deletes its lines.
            append_entry(key, nullptr, 0, 1);
            continue;
        }
        CfgEntry& e = o->entries[i];
        if (e.value.load(std::memory_order_relaxed)) {
            e.value.store(nullptr, std::memory_order_release);
            e.dirty = 0;
            count++;
        }
        e.removed = 1;
    }
    if (count)
        o->version.fetch_add(1, std::memory_order_acq_rel);
    return count;
}

int cfg_reload_key(const char* name)
{
    if (!name)
        return 0;
    char key[CFG_KEY_MAX + 1];
    const char* rest = strncasecmp(name, "QELT_", 5) == 0 ? name + 5 : name;
    if (strlen(rest) > CFG_KEY_MAX)
        return 0;
    key_of(rest, key);
    if (!key[0])
        return 0;
    CfgOverlay* o = cfg_overlay();
    Lock lock(&o->set_lock);
    ReloadCtx ctx = {key, nullptr};
    if (!g_ini_path[0] || !read_file(g_ini_path, reload_visit, &ctx) || !ctx.last) {
        rt_log("cfg: could not reload %s from %s; keeping its previous value", name, g_ini_path);
        free(ctx.last);
        return 0;
    }
    int i = find_entry(key);
    if (i >= 0) {
        CfgEntry& e = o->entries[i];
        const char* cur = e.value.load(std::memory_order_relaxed);
        if (!cur || strcmp(cur, ctx.last) != 0) {
            e.value.store(ctx.last, std::memory_order_release);
            o->version.fetch_add(1, std::memory_order_acq_rel);
        } else {
            free(ctx.last);
        }
        // The entry mirrors the file again: nothing of it is pending.
        e.dirty = 0;
        e.removed = 0;
        return 1;
    }
    int added = append_entry(key, ctx.last, 0, 0);
    free(ctx.last);
    if (added < 0)
        return 0;
    o->version.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

int cfg_save(void)
{
    if (!g_ini_path[0]) {
        cfg_overlay()->save_ok.store(0);
        return 0;
    }
    return cfg_save_to(g_ini_path);
}

int cfg_save_to(const char* path)
{
    if (!path || !*path) {
        cfg_overlay()->save_ok.store(0);
        return 0;
    }
    CfgOverlay* o = cfg_overlay();
    Lock lock(&o->set_lock);
    int ok = save_locked(path);
    o->save_ok.store(ok);
    return ok;
}

int cfg_last_save_ok(void)
{
    return cfg_overlay()->save_ok.load();
}

const char* cfg_game_dir(void)
{
    if (!g_game_dir[0])
        cfg_init();
    return g_game_dir;
}

int cfg_game_dir_invalid(void)
{
    return g_game_dir_invalid;
}

int cfg_select_game_dir(const char* path)
{
    cfg_init();
    if (plat_env("QELT_GAME_DIR"))
        return 0;
    char dir[1024];
    // A CR is a line break to qelt.ini as much as a line feed (cfg_set refuses it).
    if (!resolve_game_dir(path, dir, sizeof dir) || strchr(dir, '\r')) {
        g_game_dir_invalid = 1;
        rt_log("cfg: game directory rejected: maximum %d UTF-8 bytes, no newlines", kGameDirMax);
        return 0;
    }
    g_game_dir_invalid = 0;
    CfgOverlay* o = cfg_overlay();
    if (!g_launcher_ini[0]) {
        o->save_ok.store(0);
        return 0;
    }
    if (!cfg_save())
        return 0;

    int had;
    char* old_value = nullptr;
    int old_dirty = 0, old_removed = 0;
    {
        Lock lock(&o->set_lock);
        int i = find_entry("GAME_DIR");
        had = i >= 0;
        if (had) {
            old_value = o->entries[i].value.load(std::memory_order_relaxed);
            old_dirty = o->entries[i].dirty;
            old_removed = o->entries[i].removed;
        }
    }
    cfg_set("QELT_GAME_DIR", dir);
    if (cfg_save_to(g_launcher_ini))
        return 1;

    Lock lock(&o->set_lock);
    int i = find_entry("GAME_DIR");
    if (i >= 0) {
        CfgEntry& e = o->entries[i];
        if (had) {
            e.value.store(old_value, std::memory_order_release);
            e.dirty = old_dirty;
            e.removed = old_removed;
        } else {
            // The appended entry stays where readers may have found it, without a
            // value: to readers and to the saver that is the same as no entry.
            // Dropping it would give its slot to the next key under their eyes.
            e.value.store(nullptr, std::memory_order_release);
            e.dirty = 0;
            e.removed = 0;
        }
    }
    o->version.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

void cfg_test_reset(void)
{
    overlay_clear();
    g_ini_path[0] = 0;
    g_launcher_ini[0] = 0;
    g_game_dir[0] = 0;
    g_game_dir_invalid = 0;
    g_init_done.store(0);
    cfg_overlay()->save_ok.store(1);
    cfg_profile_forget();
}
