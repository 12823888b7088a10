// The game's video options: its script-data file is recognised and patched so
// that the game's Graphics option shows and uses the PC settings, and the live
// script image is rewritten at a present whenever those settings change.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "cpu/cpu.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "ui/menu/menu.h"


// Patches the script image in place when it is read, then keeps it in step with the settings.
// game_video_file checks a whole read against fixed bytes, then writes sizes, divisors, row text
// and the marker intervals 76 to 79. When the running script passes a marker, game_video_interval
// works out where that image lies in memory. game_video_present uses the address to rewrite the
// image after a settings or window change, and swaps one instruction to make the set-up run again.
// V and the g_ variables carry this state from one call to the next.
int (*game_video_lines_hook)(void);

namespace {

constexpr uint64_t kScriptSize = 2812656;
constexpr uint32_t kRowName = 269352, kRowText = 269368;
constexpr size_t kRowMax = 711;
constexpr uint32_t kSetUp = 855969;
constexpr uint32_t kFps[2] = {856041, 857092};

// In the image an instruction is op, var, a zero byte, then a 32-bit operand at offset at + 3;
// known_file expects was there and write_modes overwrites it.
struct Const {
    uint32_t at;
    uint8_t op, var;
    uint32_t was;
};
struct Mode {
    Const sx, sy, w, h, dw, dh;
};

constexpr uint32_t k2f = 0x40000000, k3f = 0x40400000;
#define QV_MODE(sx, v, sy, w, wv, h, hv, dw, dwv, dh, dhv) \
    {{sx, 0x26, 0x06, v}, {sy, 0x26, 0x05, v}, {w, 0x24, 0x48, wv}, {h, 0x24, 0x49, hv}, {dw, 0x24, 0x4a, dwv}, {dh, 0x24, 0x4b, dhv}}
const Mode kModes[5] = {
    QV_MODE(856504, k2f, 856511, 856530, 1920, 856537, 1080, 856544, 1920, 856551, 1080),
    QV_MODE(856579, k2f, 856586, 856605, 1600, 856612, 900, 856544, 1920, 856551, 1080),
    QV_MODE(856638, k3f, 856645, 856664, 2560, 856671, 1440, 856678, 2560, 856685, 1440),
    QV_MODE(856883, k3f, 856890, 856839, 1920, 856846, 1080, 856853, 3840, 856860, 2160),
    QV_MODE(857030, k3f, 857037, 857056, 3840, 857063, 2160, 857070, 3840, 857077, 2160),
};
#undef QV_MODE

// Fixed bytes of the known file, checked before anything is patched.
struct Bytes {
    uint32_t at;
    const char* b;
    size_t n;
};
#define QV_B(at, s) {at, s, sizeof(s) - 1}
const Bytes kKnown[] = {
    QV_B(857436, "\x09\x01\x00\x00\x00"),
    QV_B(857384, "\x09\x02\x00\x00\x00"),
    QV_B(855969, "\x07\x00\x00\x59\x08"),
    QV_B(856909, "\x26\x50\x00\x00\x00\x00\x40"),
    QV_B(856038, "\x24\x4e\x00\x00\x00\x00\x00"),
    QV_B(857089, "\x24\x4e\x00\x01\x00\x00\x00"),
    QV_B(164684, "\x2e"),
    QV_B(166730, "\x0c"), QV_B(166751, "\x0c"), QV_B(166826, "\x0c"), QV_B(166847, "\x0c"),
    QV_B(166887, "\x0c"), QV_B(166908, "\x0c"), QV_B(166929, "\x0c"),
    QV_B(167564, "\x21"),
    QV_B(167603, "\x12"),
    QV_B(166963, "\x08"),
};
// What the file patch writes besides the mode operands and the words below.
const Bytes kPatch[] = {
    QV_B(856909, "\x05\x66\x00\x18\x18\x18\x18"),
    QV_B(kRowName, "pc settings\0\0\0\0\0"),
    QV_B(164684, "\x09\x4d\x00\x00\x00\x0b\x1c\xa6\x32\x01\x00\x00\x00\x00\x00\x24\x00\x00\x01\x00\x00\x00\x2e\xfc"
                 "\xff\x01\x00\x28\x00\x2e\x01\x00\x03\x00\x30\x00\x31\x00\x00\x03\x00\x14\x00\x18\x18\x18\x18\x18"),
    QV_B(165018, "\x31\x02\x00\x0b\x00\x14\x00\x31\x02\x00\x0b\x00\x10\x00\x05\x26\x00\x18\x18\x18\x18"),
    QV_B(166963, "\x21\x01\x00\xf3\x8f\x01\x00\x05\x41\x01\x18\x18\x18\x18\x18"),
    QV_B(167288, "\x05\xb0\x00\x09\x4c\x00\x00\x00\x0b\x1c\x77\x28\x01\x00\x00\x00\x00\x00\x05\xbe\xfe\x18\x18\x18"),
    QV_B(167604, "\x01"),
};
#undef QV_B
struct Word {
    uint32_t at, v;
};
// 78 and 79 replace the operands 1 and 2 that kKnown expects, so game_video_interval can tell
// these calls from the game's own and give 1 and 2 back.
const Word kWords[] = {
    {857437, 78}, {857385, 79},
    {166731, 0x190ec}, {166752, 0x190d7}, {166827, 0x1908c}, {166848, 0x19077},
    {166888, 0x1904f}, {166909, 0x1903a}, {166930, 0x19025},
    {167567, 0x18d9a},
};

// The live state.
struct Live {
    uint8_t* base;
    uint8_t* main;
    uint8_t* menu;
    // Address of a slot that holds an object pointer; the pointer is read afresh at each present
    // that handles a change, and may be null.
    uint64_t saved;
    int applied, forced;
    uint32_t seen;
    int lines;
} V;
GameVideo g_now;
std::atomic<int> g_set_up;
std::atomic<int> g_tested;
std::atomic<int> g_patched;

// Operands lie at odd offsets such as 857437, so the copy goes through memcpy rather than a
// uint32_t pointer.
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint32_t float_bits(float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    return v;
}

int window_lines()
{
    if (game_video_lines_hook)
        return game_video_lines_hook();
    return gfx_window_lines();
}

const char* setting(const char* name)
{
    const char* v = cfg_get(name);
    return v && *v ? v : cfg_value(name);
}

double share_of(const char* q)
{
    if (strcmp(q, "native") == 0)
        return 1.0;
    if (strcmp(q, "quality") == 0)
        return 2.0 / 3.0;
    if (strcmp(q, "balanced") == 0)
        return 1.0 / 1.7;
    if (strcmp(q, "performance") == 0)
        return 0.5;
    return 1.0 / 3.0;
}

// The output height; *known 1 when QELT_RESOLUTION or the window gave it.
int output_height(int lines, int* known)
{
    const char* r = setting("QELT_RESOLUTION");
    char* end = nullptr;
    long v = strtol(r, &end, 10);
    // Text such as auto leaves end at r, and a number outside 360 to 2160 is ignored; both fall
    // through to the window height.
    if (end != r && v >= 360 && v <= 2160) {
        *known = 1;
        return (int)v;
    }
    *known = lines > 0;
    // No window height, or one above 1440, takes 2160; the others round up to the next step: 800
    // gives 1080 and 1200 gives 1440.
    if (lines == 0 || lines > 1440)
        return 2160;
    if (lines > 1080)
        return 1440;
    if (lines > 720)
        return 1080;
    return 720;
}

// 16 * h / 9 by multiply and shift, since 58255 / 2^19 is just over 1/9: 900 gives 14400 and then
// 1600. Heights up to 2160 keep 16 * h within the 16-bit mask.
int output_width(int h) { return (int)((((uint32_t)(16 * h) & 0xffffu) * 58255u) >> 19); }

void wanted(int lines, GameVideo* g, float* fx, float* fy)
{
    const char* q = setting("QELT_QUALITY");
    g->mode = strcmp(q, "low") == 0 ? 2 : strcmp(q, "medium") == 0 ? 3 : strcmp(q, "high") == 0 ? 4 : 5;
    g->fps = strcmp(setting("QELT_FPS"), "30") == 0 ? 30 : 60;
    int known;
    g->out_h = output_height(lines, &known);
    g->out_w = output_width(g->out_h);
    double share = share_of(setting("QELT_TEMPORAL_QUALITY"));
    // The wanted size is rounded to the nearest pixel, and the divisor is then chosen so that the
    // division below truncates to a whole size that multiplies back to the full one.
    float sx = game_video_divisor(g->out_w, (int)trunc(share * g->out_w + 0.5));
    float sy = game_video_divisor(g->out_h, (int)trunc(share * g->out_h + 0.5));
    g->render_w = (int)truncf((float)g->out_w / sx);
    g->render_h = (int)truncf((float)g->out_h / sy);
    *fx = sx;
    *fy = sy;
}

void write_modes(uint8_t* img, const GameVideo& g, float fx, float fy)
{
    for (const Mode& m : kModes) {
        put32(img + m.sx.at + 3, float_bits(fx));
        put32(img + m.sy.at + 3, float_bits(fy));
        put32(img + m.w.at + 3, (uint32_t)g.out_w);
        put32(img + m.dw.at + 3, (uint32_t)g.out_w);
        put32(img + m.h.at + 3, (uint32_t)g.out_h);
        put32(img + m.dh.at + 3, (uint32_t)g.out_h);
    }
    for (uint32_t at : kFps)
        put32(img + at, g.fps == 30 ? 1 : 0);
}

void write_row_text(uint8_t* img, const GameVideo& g)
{
    static const char* const kLevel[] = {"Low", "Medium", "High", "Ultra"};
    const char* t = setting("QELT_TEMPORAL");
    const char* up = strcmp(t, "fsr3") == 0   ? "AMD FSR 3.1"
                     : strcmp(t, "fsr4") == 0 ? "AMD FSR 4"
                     : strcmp(t, "dlss") == 0 ? "NVIDIA DLSS"
                                              : "Off";
    // An engine is named only when it can run: its library was found (and,
    // with a device, it loaded); otherwise the game's own upscaling runs.
    if (vk_tmp_menu_state("QELT_TEMPORAL") != 0)
        up = "Off";
    const char* level = g.mode >= 2 && g.mode <= 5 ? kLevel[g.mode - 2] : "Ultra";
    char text[1024];
    int n = snprintf(text, sizeof text,
                     "\xe2\x80\xa2 Output %d x %d\n\xe2\x80\xa2 Render %d x %d\n\xe2\x80\xa2 Upscaler: %s\n"
                     "\xe2\x80\xa2 Quality: %s\n\xe2\x80\xa2 %d fps\n\n<q0.75>Press A to change</q>",
                     g.out_w, g.out_h, g.render_w, g.render_h, up, level, g.fps);
    // snprintf returns the full length, so a text that would not fit is dropped and the row keeps
    // its old one. The + 1 below copies the terminator.
    if (n < 0 || (size_t)n > kRowMax)
        return;
    memcpy(img + kRowText, text, (size_t)n + 1);
}

// Compares raw bytes, so wanted() must set each field of GameVideo or equal settings would look
// changed.
bool same(const GameVideo& a, const GameVideo& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Reads at fixed offsets with no bounds check: the caller must have matched kScriptSize first. A
// patched image no longer passes.
int known_file(const uint8_t* d)
{
    for (const Bytes& b : kKnown)
        if (memcmp(d + b.at, b.b, b.n) != 0)
            return 0;
    for (const Mode& m : kModes)
        for (const Const* c : {&m.sx, &m.sy, &m.w, &m.h, &m.dw, &m.dh})
            if (d[c->at] != c->op || d[c->at + 1] != c->var || d[c->at + 2] != 0 || get32(d + c->at + 3) != c->was)
                return 0;
    static const char kMethod[] = QELT_GAME_SCRIPT_METHOD;
    return memcmp(d + 243194, kMethod, sizeof kMethod) == 0;
}

// ---- host functions at the patch page ----
struct Entry {
    uint32_t kind, pad;
    uint64_t texture;
    uint32_t frames, pad2;
};
static_assert(sizeof(Entry) == 24);

// Drops the entries for texture by moving the last one into the gap, so order is not kept. i stays
// put after a move because the moved entry is still unchecked: with A, B, A and texture A, entry 0
// becomes A, then B, and one entry (24 bytes) is left.
void give_back(Cpu* c, uint64_t record, uint64_t texture)
{
    Entry* e = *(Entry**)(uintptr_t)(record + 8);
    uint64_t n = *(uint64_t*)(uintptr_t)(record + 16) / sizeof(Entry);
    for (uint64_t i = 0; i < n;) {
        if (e[i].texture == texture)
            e[i] = e[--n];
        else
            i++;
    }
    *(uint64_t*)(uintptr_t)(record + 16) = n * sizeof(Entry);
    c->x[8] = n * sizeof(Entry);
}

void host_give_back(Cpu* c) { give_back(c, c->x[21], c->x[19]); }
void host_give_back_target(Cpu* c) { give_back(c, c->x[19], c->x[22]); }

void host_frame_skip(Cpu* c)
{
    uint8_t* obj = (uint8_t*)(uintptr_t)c->x[19];
    uint32_t r = frame_step_draw(get32(obj + 100), (uint32_t)c->x[8]);
    put32(obj + 104, r);
}

} // namespace

// Finds a float b near full / w for which full / b truncates to w and b * w truncates back to
// full. It tries up to four float steps each side of the quotient, nearest first, then a size one
// pixel larger, so the result may exceed want. 1920 and 1280 give 1.5 at once.
float game_video_divisor(int full, int want)
{
    if (want > full)
        return 1.0f;
    static const int kSteps[] = {0, 1, -1, 2, -2, 3, -3, 4, -4};
    for (int w = want; w <= full; w++) {
        if (w <= 0)
            continue;
        uint32_t bits = float_bits((float)full / (float)w);
        for (int s : kSteps) {
            uint32_t cb = bits + (uint32_t)s;
            float b;
            memcpy(&b, &cb, 4);
            float q = truncf((float)full / b);
            if ((int)q == w && (int)truncf(b * q) == full)
                return b;
        }
    }
    return 1.0f;
}

void game_video_wanted(int lines, GameVideo* out, float* sx, float* sy)
{
    float a, b;
    wanted(lines, out, sx ? sx : &a, sy ? sy : &b);
}

void game_video_file(const uint8_t* data, uint64_t offset, uint64_t size)
{
    if (!data || offset != 0 || size != kScriptSize || memcmp(data, QELT_GAME_SCRIPT_MAGIC, 4) != 0)
        return;
    // Set after the size and magic checks, so partial or other reads do not use up the one try; an
    // unknown file does.
    if (g_tested.exchange(1))
        return;
    if (!known_file(data)) {
        rt_log("video: the game's scripts are not the known ones: its own Graphics option stays");
        return;
    }
    uint8_t* d = (uint8_t*)data;
    int lines = window_lines();
    GameVideo g;
    float fx, fy;
    wanted(lines, &g, &fx, &fy);
    write_modes(d, g, fx, fy);
    for (const Bytes& b : kPatch)
        memcpy(d + b.at, b.b, b.n);
    for (const Word& w : kWords)
        put32(d + w.at, w.v);
    V.base = d;
    g_now = g;
    write_row_text(d, g);
    V.lines = lines;
    // Stored after the writes above: the release pairs with the acquire in game_video_interval, so
    // a marker is acted on only once V and the image are written.
    g_patched.store(1, std::memory_order_release);
    rt_log("video: the game's Graphics option is the PC settings");
}

uint32_t game_video_interval(Cpu* c, uint32_t interval)
{
    // Without the patch these values are the game's own intervals.
    if (interval < 76 || interval > 79 || !g_patched.load(std::memory_order_acquire))
        return interval;
    put32((uint8_t*)(uintptr_t)(c->x[0] - 25960), 0);
    // The script position was saved just below x29; subtracting a marker's known offset gives the
    // image start.
    uint64_t ip = *(uint64_t*)(uintptr_t)(c->x[29] - 8);
    if (interval == 76 || interval == 77) {
        V.menu = (uint8_t*)(uintptr_t)(ip - (interval == 76 ? 167297 : 164690));
        if (interval == 77)
            menu_open_graphics(c);
        return 0;
    }
    if (!V.main) {
        uint64_t list = *(uint64_t*)(uintptr_t)c->x[24];
        uint64_t top = *(uint64_t*)(uintptr_t)c->x[25];
        int64_t at = *(int32_t*)(uintptr_t)c->x[23];
        V.saved = *(uint64_t*)(uintptr_t)(list + (top - (uint64_t)at) * 4 - 164);
        V.main = (uint8_t*)(uintptr_t)(ip - (interval == 78 ? 857444 : 857392));
        // One behind the current version, so the next present applies the settings even if none
        // changed.
        V.seen = cfg_version() - 1;
    }
    g_set_up.store(1);
    return interval == 78 ? 1 : 2;
}

void game_video_present(void)
{
    if (!V.main)
        return;
    // Must come before the early return below, or unchanged settings would leave the set-up
    // instruction replaced.
    if (V.forced && g_set_up.load()) {
        memcpy(V.main + kSetUp, "\x07\x00\x00\x59\x08", 5);
        V.forced = 0;
    }
    uint32_t ver = cfg_version();
    int lines = window_lines();
    if (ver == V.seen && lines == V.lines)
        return;
    V.seen = ver;
    V.lines = lines;
    GameVideo g;
    float fx, fy;
    wanted(lines, &g, &fx, &fy);
    if (V.menu)
        write_row_text(V.menu, g);
    V.base = V.main;
    write_modes(V.main, g, fx, fy);
    if (V.saved) {
        uint64_t obj = *(uint64_t*)(uintptr_t)V.saved;
        if (obj)
            put32((uint8_t*)(uintptr_t)(obj + 16), (uint32_t)g.mode);
    }
    // A change that leaves sizes, quality and rate alone, such as another upscaler, can update the
    // row text but does not run the set-up again.
    if (V.applied && same(g, g_now))
        return;
    g_now = g;
    V.applied = 1;
    // Cleared before the swap so that a marker from an earlier run does not put the instruction
    // back too soon.
    g_set_up.store(0);
    memcpy(V.main + kSetUp, "\x07\x00\x00\x05\x00", 5);
    V.forced = 1;
    rt_log("video: output %dx%d, 3D picture %dx%d, quality %s, %d fps", g.out_w, g.out_h, g.render_w, g.render_h,
           setting("QELT_QUALITY"), g.fps);
}

void game_video_hosts(uint64_t page)
{
    rt_register_host(page + 256, host_give_back);
    rt_register_host(page + 272, host_give_back_target);
    rt_register_host(page + 288, host_frame_skip);
}

// Returns 0 when the height is a fallback, with neither setting nor window behind it; w and h are
// set even then. A null quality counts as one third.
int game_video_render_size(const char* quality, int* w, int* h)
{
    int known;
    int oh = output_height(window_lines(), &known);
    int ow = output_width(oh);
    double share = share_of(quality ? quality : "");
    *w = (int)trunc(share * ow + 0.5);
    *h = (int)trunc(share * oh + 0.5);
    return known;
}

void game_video_now(GameVideo* out) { *out = g_now; }

// Leaves game_video_lines_hook as it is; a test sets and clears that itself.
void game_video_test_reset(void)
{
    V = Live{};
    g_now = GameVideo{};
    g_set_up.store(0);
    g_tested.store(0);
    g_patched.store(0);
}
