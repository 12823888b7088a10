// The input-script line parser: one timed press, stick or touch per line.
// Pure: it reads only its arguments, so the fuzz target builds it alone.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "input/input_internal.h"

// The position is the button's number: script_parse stores it in ev->bit, so "A" gives 0 and
// "DOWN" 15, and reordering the list changes what scripts press.
const char* const script_buttons[16] = {"A",  "B",  "X",    "Y",     "LCLICK", "RCLICK", "L",     "R",
                                        "ZL", "ZR", "PLUS", "MINUS", "LEFT",   "UP",     "RIGHT", "DOWN"};

namespace {

constexpr size_t kLineMax = 255;
constexpr double kTimeMax = 1e15;   // far beyond any run; keeps the rounding exact

int blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The next blank-separated token of *p, or NULL at the end.
const char* token(char** p)
{
    char* s = *p;
    while (*s && blank(*s))
        s++;
    // *p stays put at the end of the text, so a further call returns NULL again.
    if (!*s)
        return nullptr;
    char* t = s;
    while (*s && !blank(*s))
        s++;
    // The separator is overwritten to end the token in place, so the text must be writable and
    // must outlive the tokens.
    if (*s)
        *s++ = 0;
    *p = s;
    return t;
}

// A decimal number, not negative: digits with an optional fraction. 1 when
// the whole text is one.
int decimal(const char* s, double* out)
{
    double v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; s++, digits++)
        v = v * 10 + (*s - '0');
    if (*s == '.') {
        double scale = 0.1;
        for (s++; *s >= '0' && *s <= '9'; s++, digits++, scale /= 10)
            v += (*s - '0') * scale;
    }
    // The negated comparison also refuses infinity from a very long run of digits. "5." and ".5"
    // pass; "." fails for want of a digit.
    if (*s || !digits || !(v <= kTimeMax))
        return 0;
    *out = v;
    return 1;
}

// A whole integer within lo..hi.
int integer(const char* s, int lo, int hi, int32_t* out)
{
    // A missing token counts as a failure, so the caller can fetch x and y before checking either.
    if (!s)
        return 0;
    int neg = *s == '-';
    if (neg || *s == '+')
        s++;
    long v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; s++, digits++) {
        v = v * 10 + (*s - '0');
        // Stopping here keeps a long run of digits from overflowing v.
        if (v > 1000000)
            return 0;
    }
    if (*s || !digits)
        return 0;
    if (neg)
        v = -v;
    if (v < lo || v > hi)
        return 0;
    *out = (int32_t)v;
    return 1;
}

// Frames or milliseconds to the event's unit, rounded half up.
uint64_t to_unit(double v, int timed) { return (uint64_t)floor((timed ? v * 1000.0 : v) + 0.5); }

// An optional label directly followed by '+': 1 with the label copied and *s
// moved past the '+'.
int label(const char** s, char* node)
{
    const char* p = *s;
    if (!(*p >= 'A' && *p <= 'Z'))
        return 0;
    size_t n = 0;
    while ((p[n] >= 'A' && p[n] <= 'Z') || (p[n] >= 'a' && p[n] <= 'z') || (p[n] >= '0' && p[n] <= '9') ||
           p[n] == '_')
        n++;
    // node needs room for 40 bytes: 39 characters and the zero. A refusal leaves *s alone, so the
    // caller can go on to try '@'.
    if (n > 39 || p[n] != '+')
        return 0;
    memcpy(node, p, n);
    node[n] = 0;
    *s = p + n + 1;
    return 1;
}

}  // namespace

// Returns 1 with ev filled, 0 when the line is blank or its time or item is missing or unreadable
// as a time, and -1 with a message in err for a bad item. For example, "p2 Menu+30 A 8" gives
// player 1, node "Menu", at 30, bit 0 and hold 8.
int script_parse(const char* line, int lineno, ScriptEv* ev, char* err, size_t n)
{
    char buf[kLineMax + 1];
    size_t len = strnlen(line, kLineMax);
    memcpy(buf, line, len);
    buf[len] = 0;
    if (char* hash = strchr(buf, '#'))
        *hash = 0;
    if (n)
        err[0] = 0;
    memset(ev, 0, sizeof *ev);
    // Zero is a real button, "A", so -1 stands for none.
    ev->bit = -1;

    char* p = buf;
    const char* t = token(&p);
    if (!t)
        return 0;
    if (t[0] == 'p' && t[1] >= '1' && t[1] <= '8' && !t[2]) {
        ev->player = t[1] - '1';
        t = token(&p);
        if (!t)
            return 0;
    }
    if (!label(&t, ev->node) && *t == '@') {
        ev->timed = 1;
        t++;
    }
    double at;
    if (!decimal(t, &at))
        return 0;
    const char* item = token(&p);
    if (!item)
        return 0;
    // "@16.6667" becomes floor(16666.7 + 0.5) = 16667; a plain "2.5" becomes 3.
    ev->at = to_unit(at, ev->timed);
    // The default press is 4 frames or, when timed, 66667 microseconds, which is 4/60 of a second.
    ev->hold = ev->timed ? 66667 : 4;

    char prefix[16] = "";
    if (ev->player)
        snprintf(prefix, sizeof prefix, "p%d ", ev->player + 1);

    int is_stick = !strcmp(item, "LSTICK") || !strcmp(item, "RSTICK");
    int is_touch = !strcmp(item, "TOUCH");
    if (is_stick || is_touch) {
        const char* xs = token(&p);
        const char* ys = token(&p);
        int ok = is_stick ? integer(xs, -32767, 32767, &ev->x) && integer(ys, -32767, 32767, &ev->y)
                          : integer(xs, 0, 1279, &ev->x) && integer(ys, 0, 719, &ev->y);
        if (!ok) {
            if (is_stick)
                snprintf(err, n, "input: script line %d: %s needs x y [hold]", lineno, item);
            else
                snprintf(err, n, "input: script line %d: TOUCH needs x y [hold] on the 1280x720 panel", lineno);
            return -1;
        }
        ev->stick = is_touch ? 3 : item[0] == 'L' ? 1 : 2;
        snprintf(ev->text, sizeof ev->text, "%s%s %d %d", prefix, item, (int)ev->x, (int)ev->y);
    } else {
        for (int b = 0; b < 16; b++)
            if (!strcmp(item, script_buttons[b]))
                ev->bit = b;
        if (ev->bit < 0) {
            snprintf(err, n, "input: script line %d: unknown button %.64s", lineno, item);
            return -1;
        }
        snprintf(ev->text, sizeof ev->text, "%s%s", prefix, item);
    }

    double v;
    const char* hold = token(&p);
    // A hold that does not parse or rounds to zero, such as 0.4 of a frame, keeps the default.
    if (hold && decimal(hold, &v) && to_unit(v, ev->timed) > 0)
        ev->hold = to_unit(v, ev->timed);
    // Repeats are for buttons counted in frames; the interval is the number after the hold and
    // must be at least 7 after rounding.
    if (!ev->stick && !ev->timed) {
        const char* every = token(&p);
        if (every && decimal(every, &v) && to_unit(v, 0) > 6)
            ev->every = to_unit(v, 0);
    }
    return 1;
}
