// Scripted and recorded input: the timed presses of QELT_INPUT_SCRIPT and of
// the control FIFO's "press" applied to the polls, and player 1's merged state
// recorded into the same text format (QELT_INPUT_RECORD), so that a recording
// replays as a script. Times are game frames (the 60 Hz tick counter) or
// milliseconds of world time since the first present.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kTouchFinger = 0x5C000000u;
constexpr int kRepeatGap = 6;   // ticks left out at the start of every repeat period

// ---- the script, under g_lock ----
PlatMutex g_lock;
ScriptEv* g_ev;
int g_n, g_cap;
int g_mixed;     // the file has timed lines: frame lines give way once world time runs
int g_loaded;

void append_locked(const ScriptEv* e)
{
    if (g_n == g_cap) {
        int cap = g_cap ? g_cap * 2 : 32;
        ScriptEv* n = (ScriptEv*)realloc(g_ev, (size_t)cap * sizeof(ScriptEv));
        if (!n)
            rt_fatal("input: out of memory (script)");
        g_ev = n;
        g_cap = cap;
    }
    g_ev[g_n++] = *e;
}

void load_locked(void)
{
    if (g_loaded)
        return;
    g_loaded = 1;
    const char* path = cfg_get("QELT_INPUT_SCRIPT");
    if (!path || !*path)
        return;
    size_t size = 0;
    char* text = (char*)plat_file_read(path, &size);
    if (!text) {
        rt_log("input: cannot open QELT_INPUT_SCRIPT %s", path);
        return;
    }
    int lineno = 0, events = 0;
    for (char* line = text; line && line < text + size;) {
        char* end = (char*)memchr(line, '\n', (size_t)(text + size - line));
        if (end)
            *end = 0;
        lineno++;
        ScriptEv e;
        char err[160];
        int r = script_parse(line, lineno, &e, err, sizeof err);
        if (r < 0) {
            rt_log("%s", err);
        } else if (r > 0) {
            append_locked(&e);
            g_mixed |= e.timed;
            events++;
        }
        line = end ? end + 1 : nullptr;
    }
    free(text);
    rt_log("input: script %s, %d events", path, events);
}

void apply_one(ScriptEv* e, uint64_t* buttons, int32_t* sl, int32_t* sr)
{
    if (e->bit >= 0) {
        *buttons |= 1ull << e->bit;
    } else if (e->stick == 1 || e->stick == 2) {
        int32_t* s = e->stick == 1 ? sl : sr;
        s[0] = e->x;
        s[1] = e->y;
    }
}

// now: the tick, or the world time in µs for a timed event.
void log_first(ScriptEv* e, uint64_t frame, uint64_t now)
{
    if (e->logged)
        return;
    e->logged = 1;
    if (e->timed)
        rt_log("input: script frame %llu at %.1f ms: %s", (unsigned long long)frame, (double)now / 1000.0, e->text);
    else
        rt_log("input: script frame %llu tick %llu: %s", (unsigned long long)frame, (unsigned long long)now, e->text);
}

// ---- the recording, under g_rec_lock ----
struct Press {
    int open;
    uint64_t tick;    // start
    int64_t world;    // start in world µs, -1 when it began before world time
};
struct StickSeg {
    int open;
    uint64_t tick;
    int64_t world;
    int32_t x, y;     // the segment's value
    int32_t last[2];  // the value last recorded
};
PlatMutex g_rec_lock;
int g_rec;   // 0 not opened yet, 1 recording, -1 off
FILE* g_rec_f;
Press g_press[16];
StickSeg g_stick[2];
int64_t g_rec_world = -1;   // world time at the previous call
int g_rec_dirty;

void rec_line(const char* what, uint64_t tick, int64_t world, uint64_t end_tick, int64_t end_world)
{
    if (world < 0) {
        uint64_t d = end_tick > tick ? end_tick - tick : 1;
        fprintf(g_rec_f, "%llu %s %llu\n", (unsigned long long)tick, what, (unsigned long long)d);
    } else {
        double d = end_world > world ? (double)(end_world - world) / 1000.0 : 1.0;
        fprintf(g_rec_f, "@%.1f %s %.1f\n", (double)world / 1000.0, what, d);
    }
    g_rec_dirty = 1;
}

void rec_close_press(int b, uint64_t tick, int64_t world)
{
    Press* p = &g_press[b];
    if (!p->open)
        return;
    rec_line(script_buttons[b], p->tick, p->world, tick, world);
    p->open = 0;
}

void rec_open_locked(void)
{
    g_rec = -1;
    const char* path = cfg_get("QELT_INPUT_RECORD");
    if (!path || !*path)
        return;
    g_rec_f = fopen(path, "w");
    if (!g_rec_f) {
        rt_log("input: cannot open QELT_INPUT_RECORD %s", path);
        return;
    }
    fputs("# Recorded input (QELT_INPUT_RECORD); frame = 60 Hz ticks of game time, @ms = world clock.\n", g_rec_f);
    fflush(g_rec_f);
    g_rec = 1;
    static int registered;
    if (!registered)
        registered = plat_exit_add(PLAT_EXIT_RECORDINGS, rec_flush_all);
    rt_log("input: recording to %s", path);
}

void rec_flush_locked(void)
{
    if (g_rec != 1)
        return;
    uint64_t t = frame_step_ticks();
    int64_t w = frame_step_world_us();
    for (int b = 0; b < 16; b++)
        rec_close_press(b, t, w);
    rec_close_stick(0, t, w);
    rec_close_stick(1, t, w);
    fflush(g_rec_f);
    g_rec_dirty = 0;
}

}  // namespace

void script_apply(uint64_t* buttons, int32_t* sl, int32_t* sr, int player)
{
    ilock(&g_lock);
    load_locked();
    if (!g_n) {
        iunlock(&g_lock);
        return;
    }
    uint64_t t = frame_step_ticks();
    int64_t w = frame_step_world_us();
    uint64_t frame = gfx_counters.frames.load(std::memory_order_relaxed);
    for (int i = 0; i < g_n; i++) {
        ScriptEv* e = &g_ev[i];
        if (e->player != player || e->node[0])
            continue;
        if (e->timed ? w < 0 : g_mixed && w >= 0) {
            // An event that gives way is over: a scripted touch still down ends.
            if (e->stick == 3 && e->touching) {
                e->touching = 0;
                input_touch_event(kTouchFinger + (uint32_t)i, 0, (float)e->x, (float)e->y);
            }
            continue;
        }
        uint64_t now = e->timed ? (uint64_t)w : t;
        int active = now >= e->at && now - e->at < e->hold;
        if (e->stick == 3) {
            if (active != e->touching) {
                e->touching = active;
                input_touch_event(kTouchFinger + (uint32_t)i, active, (float)e->x, (float)e->y);
                if (active && !e->logged) {
                    e->logged = 1;
                    rt_log("input: script frame %llu: %s", (unsigned long long)frame, e->text);
                }
            }
            continue;
        }
        if (now < e->at)
            continue;
        if (active) {
            if (e->every && (now - e->at) % e->every < (uint64_t)kRepeatGap)
                continue;
            log_first(e, frame, now);
            apply_one(e, buttons, sl, sr);
        } else if (e->timed && !e->logged) {
            // A short timed press that fell between two polls still counts once.
            log_first(e, frame, now);
            apply_one(e, buttons, sl, sr);
        }
    }
    iunlock(&g_lock);
}

int input_script_inject(const char* text)
{
    if (!text)
        return 0;
    ScriptEv e;
    char err[160];
    if (script_parse(text, 0, &e, err, sizeof err) <= 0 || e.timed)
        return 0;
    ilock(&g_lock);
    load_locked();
    e.at += frame_step_ticks() + 1;
    append_locked(&e);
    iunlock(&g_lock);
    return 1;
}

void rec_close_stick(int stick, uint64_t frame, int64_t world_us)
{
    StickSeg* s = &g_stick[stick];
    if (!s->open || g_rec != 1)
        return;
    char what[32];
    snprintf(what, sizeof what, "%s %d %d", stick ? "RSTICK" : "LSTICK", (int)s->x, (int)s->y);
    rec_line(what, s->tick, s->world, frame, world_us);
    s->open = 0;
}

void rec_apply(uint64_t buttons, const int32_t* sl, const int32_t* sr)
{
    ilock(&g_rec_lock);
    if (!g_rec)
        rec_open_locked();
    if (g_rec != 1) {
        iunlock(&g_rec_lock);
        return;
    }
    uint64_t t = frame_step_ticks();
    int64_t w = frame_step_world_us();
    if (w >= 0 && g_rec_world < 0) {
        // World time begins: what is open goes out in frames and goes on in milliseconds.
        for (int b = 0; b < 16; b++) {
            if (g_press[b].open) {
                rec_close_press(b, t, w);
                g_press[b] = {1, t, w};
            }
        }
        for (int k = 0; k < 2; k++) {
            StickSeg* s = &g_stick[k];
            if (s->open) {
                rec_close_stick(k, t, w);
                s->open = 1;
                s->tick = t;
                s->world = w;
            }
        }
    }
    g_rec_world = w;
    for (int b = 0; b < 16; b++) {
        int held = (int)((buttons >> b) & 1);
        if (held && !g_press[b].open)
            g_press[b] = {1, t, w};
        else if (!held)
            rec_close_press(b, t, w);
    }
    const int32_t* v[2] = {sl, sr};
    for (int k = 0; k < 2; k++) {
        StickSeg* s = &g_stick[k];
        int32_t x = v[k][0], y = v[k][1];
        int was_centred = !s->last[0] && !s->last[1], centred = !x && !y;
        if (abs(x - s->last[0]) <= 2048 && abs(y - s->last[1]) <= 2048 && was_centred == centred)
            continue;
        rec_close_stick(k, t, w);
        s->last[0] = x;
        s->last[1] = y;
        if (!centred) {
            s->open = 1;
            s->tick = t;
            s->world = w;
            s->x = x;
            s->y = y;
        }
    }
    if (g_rec_dirty) {
        fflush(g_rec_f);
        g_rec_dirty = 0;
    }
    iunlock(&g_rec_lock);
}

void rec_flush_all(void)
{
    // Also called on the way out of a fatal error, perhaps by a thread that holds
    // the lock in a poll: wait a little for it, never for good.
    for (int i = 0; i < 50; i++) {
        if (ilock_try(&g_rec_lock)) {
            rec_flush_locked();
            iunlock(&g_rec_lock);
            return;
        }
        plat_sleep_ms(1);
    }
}

void script_test_reset(void)
{
    ilock(&g_lock);
    free(g_ev);
    g_ev = nullptr;
    g_n = g_cap = 0;
    g_mixed = 0;
    g_loaded = 0;
    iunlock(&g_lock);
}

void rec_test_reset(void)
{
    ilock(&g_rec_lock);
    if (g_rec_f)
        fclose(g_rec_f);
    g_rec_f = nullptr;
    g_rec = 0;
    memset(g_press, 0, sizeof g_press);
    memset(g_stick, 0, sizeof g_stick);
    g_rec_world = -1;
    g_rec_dirty = 0;
    iunlock(&g_rec_lock);
}
