// The performance overlay: the present-time accounting, the 1 % and 0.1 %
// lows over the last 1000 game frames, the frame-rate line and the full
// window of the sampler's figures.
#include <algorithm>
#include <vector>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <vulkan/vulkan.h>

#include "core/boot/boot.h"
#include "core/base/cfg.h"
#include "core/diag/diag.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "platform/platform.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"
#include "ui/text/ui_text.h"

namespace {

// Times the presented pictures and the game's own frames, and shows the result either as one line
// in the corner or as a window of figures. perf_account takes each present, follows the overlay
// setting and about twice a second rebuilds the rates and the text, which perf_draw and perf_line
// then use. The window adds a fresh snapshot from the sampler on each draw. The last 1000 game
// frame times are kept in a ring, from which the lows are sorted. perf_device has to run before
// the full mode is switched on, because the GPU is described to the sampler at that switch.
enum { RING = 1000 };
// Game frame times in microseconds. g_head is the next slot to write and g_count the number of
// valid slots, which stops growing at RING.
uint32_t g_ring[RING];
int g_head, g_count;

// Wider than the 32-bit version it is compared with, so -1 equals no real version and the first
// perf_account call reads the setting.
int64_t g_perf_ver = -1;
// 0 is off, 1 the single line, 2 the full window.
int g_perf_mode;
// A time of 0 in g_perf_last_ns or g_perf_game_ns means there is no earlier present or game frame
// to measure from.
uint64_t g_perf_last_ns, g_perf_last_frame, g_perf_game_ns, g_perf_win_ns, g_perf_max_ns;
// Presents and new game frames counted in the running half-second window.
int g_perf_frames, g_perf_game;
// Rates of the last finished window, which stay on show while the next one fills.
float g_perf_game_fps, g_perf_shown_fps;
char g_perf_text[96];
VkPhysicalDevice g_phys;
bool g_gpu_told;

// The render scale's graph: percent of the output height.
float g_up[120];
int g_up_head, g_up_count;

// Describes the device to the sampler once per process.
void describe_gpu()
{
    // Without a device nothing is marked as told, so a later switch to the full mode tries again.
    if (g_gpu_told || !g_phys)
        return;
    g_gpu_told = true;
    VkPhysicalDeviceIDProperties id{};
    id.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    VkPhysicalDevicePCIBusInfoPropertiesEXT pci{};
    pci.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT;
    bool has_pci = false;
    uint32_t n = 0;
    // The first call only asks for the count, the second fills the list.
    vkEnumerateDeviceExtensionProperties(g_phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    // Vulkan's error codes are negative, so >= 0 takes both success and VK_INCOMPLETE, whose
    // partial list is still usable.
    if (n && vkEnumerateDeviceExtensionProperties(g_phys, nullptr, &n, exts.data()) >= 0)
        for (uint32_t i = 0; i < n; i++)
            has_pci |= strcmp(exts[i].extensionName, VK_EXT_PCI_BUS_INFO_EXTENSION_NAME) == 0;
    // The PCI structure joins the chain only if the device lists its extension; otherwise pciBus
    // would keep its zero and look like a real bus number.
    id.pNext = has_pci ? &pci : nullptr;
    VkPhysicalDeviceProperties2 p{};
    p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    p.pNext = &id;
    vkGetPhysicalDeviceProperties2(g_phys, &p);
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(g_phys, &mp);
    // Sums every device-local heap, since a device can have more than one.
    uint64_t local = 0;
    for (uint32_t i = 0; i < mp.memoryHeapCount; i++)
        if (mp.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            local += mp.memoryHeaps[i].size;
    // What the device can't tell goes out as a null LUID or bus -1. The memory is turned from
    // bytes into MiB: 8589934592 >> 20 = 8192.
    perfmon_set_gpu(p.properties.deviceName, id.deviceLUIDValid ? id.deviceLUID : nullptr,
                    has_pci ? (int)pci.pciBus : -1, (int)(local >> 20));
}

}  // namespace

void perf_device(VkPhysicalDevice phys) { g_phys = phys; }

// A negative v stands for an unknown figure: it gives the placeholder text and 0, so the caller
// can dim it. Otherwise fmt must take exactly one double, and the result is 1.
int perf_cell(char* out, size_t cap, const char* fmt, double v)
{
    if (v < 0) {
        snprintf(out, cap, "%s", menu_text(UI_MENU_OV_NONE));
        return 0;
    }
    snprintf(out, cap, fmt, v);
    return 1;
}

// The old times stay in the ring, but with a count of 0 they are no longer read.
void perf_lows_reset(void) { g_head = g_count = 0; }

void perf_lows_add(uint64_t frame_ns)
{
    // Microseconds let a frame time fit in 32 bits: 16666667 ns is stored as 16666.
    g_ring[g_head] = (uint32_t)(frame_ns / 1000);
    g_head = (g_head + 1) % RING;
    if (g_count < RING)
        g_count++;
}

// Returns 0 and leaves both outputs untouched until 100 game frames are in, as one percent of
// fewer is less than a frame.
int perf_lows_fps(float* low1, float* low01)
{
    if (g_count < 100)
        return 0;
    uint32_t s[RING];
    // Until the ring is full the valid times are the first g_count slots, and afterwards all of
    // them. Their order in time doesn't matter because the copy is sorted, and the ring itself
    // must keep its order.
    memcpy(s, g_ring, sizeof(uint32_t) * (size_t)g_count);
    std::sort(s, s + g_count);
    // Sorted ascending, so the slowest frames are at the end. With 1000 frames a is s[990], the
    // tenth slowest, and b is s[999], the slowest. With 100 frames both are s[99]. A time of 20000
    // us gives 50 fps.
    uint32_t a = s[g_count - g_count / 100], b = s[g_count - 1];
    *low1 = a ? 1e6f / (float)a : 0;
    *low01 = b ? 1e6f / (float)b : 0;
    return 1;
}

int perf_mode(void) { return g_perf_mode; }

// Meant to be called once per present: each call counts as a shown picture, and a changed frame
// number also counts as a new game frame. now is in nanoseconds and must come from one steady
// clock.
void perf_account(uint64_t frame, uint64_t now)
{
    uint32_t ver = cfg_version();
    // The setting's text is looked up only after the configuration has changed, not on each
    // present.
    if ((int64_t)ver != g_perf_ver) {
        g_perf_ver = ver;
        const char* m = cfg_get("QELT_PERF_OVERLAY");
        // A missing or unknown value counts as off.
        int mode = m && strcmp(m, "full") == 0 ? 2 : m && strcmp(m, "fps") == 0 ? 1 : 0;
        if (mode != g_perf_mode) {
            g_perf_mode = mode;
            // Zeroing the last times sends the next step into the restart branch below, so time
            // spent in the old mode never enters a window.
            g_perf_last_ns = g_perf_game_ns = 0;
            g_perf_text[0] = 0;
            perf_lows_reset();
            if (mode == 2)
                describe_gpu();
            perfmon_mode(mode);
        }
    }
    if (!g_perf_mode)
        return;
    uint64_t diff = now - g_perf_last_ns;
    // The first present and one after a gap of more than 2 s start a new window instead of
    // counting the gap as a frame. Clearing g_perf_game_ns keeps a pause out of the lows too,
    // while the times already in the ring stay.
    if (!g_perf_last_ns || diff > 2000000000ull) {
        g_perf_max_ns = g_perf_win_ns = 0;
        g_perf_game = g_perf_frames = 0;
        g_perf_game_ns = 0;
    } else {
        // With generated or repeated pictures several presents carry the same frame number; only
        // the first of them marks a game frame.
        if (frame != g_perf_last_frame) {
            // The first game frame after a restart only sets the starting time; the second one
            // gives the first interval.
            if (g_perf_game_ns)
                perf_lows_add(now - g_perf_game_ns);
            g_perf_game_ns = now;
            g_perf_game++;
        }
        g_perf_win_ns += diff;
        g_perf_frames++;
        g_perf_max_ns = std::max(g_perf_max_ns, diff);
        // The window closes at the first present that reaches 500 ms, so it is usually a little
        // longer, and the rate uses its real length.
        if (g_perf_win_ns >= 500000000ull) {
            // Windows per second: with exactly 0.5 s the rate is 2, so 30 game frames and 60
            // presents give 60 and 120 fps.
            double rate = 1e9 / (double)g_perf_win_ns;
            g_perf_game_fps = (float)(g_perf_game * rate);
            g_perf_shown_fps = (float)(g_perf_frames * rate);
            const char* fg = cfg_get("QELT_FRAMEGEN");
            int n;
            if (fg && *fg && strcmp(fg, "off") != 0)
                n = snprintf(g_perf_text, sizeof g_perf_text, menu_text(UI_PERF_LINE_FPS_FG), g_perf_game_fps,
                             g_perf_shown_fps);
            else
                n = snprintf(g_perf_text, sizeof g_perf_text, menu_text(UI_PERF_LINE_FPS), g_perf_shown_fps);
            float l1, l01;
            // snprintf returns the length it wanted to write, so n is checked first; after a cut
            // text, sizeof minus n would wrap round. The lows are left out until perf_lows_fps has
            // enough frames.
            if (n >= 0 && n < (int)sizeof g_perf_text && perf_lows_fps(&l1, &l01))
                snprintf(g_perf_text + n, sizeof g_perf_text - (size_t)n, "  1%% %.0f  0.1%% %.0f", l1, l01);
            g_perf_win_ns = g_perf_max_ns = 0;
            g_perf_frames = g_perf_game = 0;
        }
    }
    // Has to come last, as the steps above compare against the previous present.
    g_perf_last_frame = frame;
    g_perf_last_ns = now;
}

// Points at the shared buffer, which is empty after a mode change until the first window closes
// and is rewritten in place after that.
const char* perf_line(void) { return g_perf_text; }

namespace {

const ImVec4 kGpuCol(0.55f, 0.83f, 0.31f, 1), kCpuCol(0.18f, 0.59f, 0.80f, 1), kRamCol(0.80f, 0.45f, 0.70f, 1),
        kWhiteCol(0.95f, 0.95f, 0.95f, 1), kWorkCol(0.93f, 0.76f, 0.33f, 1), kPicCol(0.62f, 0.70f, 0.95f, 1);

// A value cell: the figure right-aligned, "-" in the disabled colour.
void value_cell(const char* fmt, double v)
{
    char b[64];
    bool ok = perf_cell(b, sizeof b, fmt, v);
    ImGui::TableNextColumn();
    float w = ImGui::CalcTextSize(b).x;
    // Moves the cursor by the free width less the text's width, so the figure ends at the column's
    // right edge.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - w);
    if (ok)
        ImGui::TextUnformatted(b);
    else
        ImGui::TextDisabled("%s", b);
}

void text_cell(const char* text)
{
    ImGui::TableNextColumn();
    float w = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x - w);
    ImGui::TextUnformatted(text);
}

// Starts the row, so it must come before the value or text cells of that row.
void label_cell(const ImVec4& col, const char* text)
{
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextColored(col, "%s", text);
}

// The widest of "-" and the formats applied to large sample values.
float widest(std::initializer_list<const char*> fmts)
{
    // Columns sized for these samples keep their width while the live figures change, so the
    // window doesn't jitter.
    static const double kSamples[] = {100, 888.8, 8888.8, 188, 888, 8888};
    float w = ImGui::CalcTextSize(menu_text(UI_MENU_OV_NONE)).x;
    char b[64];
    for (const char* f : fmts)
        for (double v : kSamples) {
            snprintf(b, sizeof b, f, v);
            w = std::max(w, ImGui::CalcTextSize(b).x);
        }
    return w;
}

void fps_line(float scale, const MenuTarget* t)
{
    // With the menu open the line goes behind the ImGui windows so that it doesn't cover them;
    // otherwise it lies on top.
    ImDrawList* dl = menu_is_open() ? ImGui::GetBackgroundDrawList() : ImGui::GetForegroundDrawList();
    float p = 6 * scale;
    ImVec2 sz = ImGui::CalcTextSize(g_perf_text);
    // Laid out from the right edge: at width 1280 and scale 1 the box ends at 1268, and a text 100
    // wide starts it at 1156.
    float right = (float)t->width - 12 * scale, top = 12 * scale;
    ImVec2 a(right - sz.x - 2 * p, top), b(right, top + sz.y + 2 * p);
    dl->AddRectFilled(a, b, 0x96000000, 4 * scale);
    dl->AddText(ImVec2(a.x + p, a.y + p), 0xEBFFFFFF, g_perf_text);
}

void full_window(const MenuTarget* t, float scale)
{
    PerfStats st;
    memset(&st, 0, sizeof st);
    float* figs[] = {&st.fps, &st.frame_ms_avg, &st.frame_ms_max, &st.cpu_total_pct, &st.cpu_game_pct,
                     &st.cpu_temp_c, &st.ram_used_mb, &st.ram_total_mb, &st.ram_game_mb, &st.gpu_pct,
                     &st.gpu_temp_c, &st.gpu_power_w, &st.gpu_clock_mhz, &st.vram_used_mb, &st.vram_total_mb,
                     &st.replay_ms, &st.gpu_ms, &st.pipe_wait_ms, &st.tex_uploads, &st.main_cpu_ms,
                     &st.render_cpu_ms};
    // Each figure starts as unknown, so one the sampler doesn't fill is shown as the placeholder
    // and not as a zero.
    for (float* f : figs)
        *f = -1;
    st.slow_frames_min = -1;
    perfmon_snapshot(&st);
    bool open = menu_is_open();
    // The pivot (1, 0) pins the top right corner, so the auto-sized window grows to the left and
    // down.
    ImGui::SetNextWindowPos(ImVec2((float)t->width - 12 * scale, 12 * scale), ImGuiCond_Always, ImVec2(1, 0));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                         ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize |
                         (open ? ImGuiWindowFlags_NoBringToFrontOnFocus : 0);
    // ImGui wants End even when Begin returns false.
    if (!ImGui::Begin("##perf", nullptr, f)) {
        ImGui::End();
        return;
    }
    // The order is set again on each draw: behind the menu while it is open, in front of the other
    // windows when it is closed.
    if (open)
        ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
    else
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Must come before the widths are measured, since CalcTextSize uses the window's font scale.
    ImGui::SetWindowFontScale(0.72f);
    const char* pct = menu_text(UI_MENU_OV_FMT_PCT);
    const char* temp = menu_text(UI_MENU_OV_FMT_TEMP);
    const char* gb = menu_text(UI_MENU_OV_FMT_GB);
    if (ImGui::BeginTable("##perft", 4, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("l", ImGuiTableColumnFlags_WidthFixed);
        ImGui::TableSetupColumn("a", ImGuiTableColumnFlags_WidthFixed,
                                widest({pct, gb, menu_text(UI_MENU_OV_FRAME_MS)}));
        ImGui::TableSetupColumn("b", ImGuiTableColumnFlags_WidthFixed,
                                widest({temp, menu_text(UI_MENU_OV_FMT_GB_OF), menu_text(UI_MENU_OV_MAX_MS)}));
        ImGui::TableSetupColumn("c", ImGuiTableColumnFlags_WidthFixed,
                                widest({menu_text(UI_MENU_OV_FMT_POWER), menu_text(UI_MENU_OV_FMT_MHZ),
                                        menu_text(UI_MENU_OV_GAME_PCT), menu_text(UI_MENU_OV_GAME_GB)}));
        label_cell(kGpuCol, menu_text(UI_MENU_OV_GPU));
        value_cell(pct, st.gpu_pct);
        value_cell(temp, st.gpu_temp_c);
        value_cell(menu_text(UI_MENU_OV_FMT_POWER), st.gpu_power_w);
        label_cell(kGpuCol, menu_text(UI_MENU_OV_VRAM));
        // The sampler's MB become GB, 8192 giving 8, and an unknown value stays -1 so that its
        // cell shows the placeholder.
        value_cell(gb, st.vram_used_mb < 0 ? -1 : st.vram_used_mb / 1024);
        value_cell(menu_text(UI_MENU_OV_FMT_GB_OF), st.vram_total_mb < 0 ? -1 : st.vram_total_mb / 1024);
        value_cell(menu_text(UI_MENU_OV_FMT_MHZ), st.gpu_clock_mhz);
        label_cell(kCpuCol, menu_text(UI_MENU_OV_CPU));
        value_cell(pct, st.cpu_total_pct);
        value_cell(temp, st.cpu_temp_c);
        value_cell(menu_text(UI_MENU_OV_GAME_PCT), st.cpu_game_pct);
        label_cell(kRamCol, menu_text(UI_MENU_OV_RAM));
        value_cell(gb, st.ram_used_mb < 0 ? -1 : st.ram_used_mb / 1024);
        value_cell(menu_text(UI_MENU_OV_FMT_GB_OF), st.ram_total_mb < 0 ? -1 : st.ram_total_mb / 1024);
        value_cell(menu_text(UI_MENU_OV_GAME_GB), st.ram_game_mb < 0 ? -1 : st.ram_game_mb / 1024);
        char fps[64];
        const char* fg = cfg_get("QELT_FRAMEGEN");
        // With frame generation on, the game's rate and the shown rate come from perf_account;
        // before its first window closes, or with generation off, the sampler's own rate is used.
        if (fg && *fg && strcmp(fg, "off") != 0 && g_perf_shown_fps > 0)
            snprintf(fps, sizeof fps, menu_text(UI_PERF_LINE_FPS_FG), g_perf_game_fps, g_perf_shown_fps);
        else
            perf_cell(fps, sizeof fps, menu_text(UI_MENU_OV_FPS), st.fps);
        label_cell(kWhiteCol, fps);
        value_cell(menu_text(UI_MENU_OV_FRAME_MS), st.frame_ms_avg);
        value_cell(menu_text(UI_MENU_OV_MAX_MS), st.frame_ms_max);
        ImGui::EndTable();
    }
    float w = ImGui::GetContentRegionAvail().x;
    // The top of the graph is at least 50 ms, so steady short frames stay low and don't fill the
    // graph; a longer spike raises it.
    ImGui::PlotLines("##ft", st.frame_ms, 120, 0, nullptr, 0, std::max(st.frame_ms_max, 50.0f),
                     ImVec2(w, 48 * scale));
    int uw = 0, uh = 0, ow = 0, oh = 0, dflt = 0;
    char preset = 0;
    int engine = vk_tmp_upscale_sizes(&uw, &uh, &ow, &oh, &preset, &dflt);
    if (engine && oh) {
        // Rendered height against output height: 720 of 1440 is 50 percent.
        g_up[g_up_head] = (float)uh * 100.0f / (float)oh;
        g_up_head = (g_up_head + 1) % 120;
        g_up_count = std::min(g_up_count + 1, 120);
        char ov[64];
        // The head has already moved on, so head + 119, modulo 120, is the slot just written.
        snprintf(ov, sizeof ov, menu_text(UI_MENU_OV_FMT_3D_PCT), g_up[(g_up_head + 119) % 120]);
        // Passing the head as the offset draws the oldest entry at the left and the newest at the
        // right.
        ImGui::PlotLines("##up", g_up, 120, g_up_head, ov, 0, 100, ImVec2(w, 32 * scale));
    } else {
        g_up_count = 0;
    }
    const char* ms = menu_text(UI_MENU_OV_FMT_MS);
    if (ImGui::BeginTable("##perfw", 2)) {
        ImGui::TableSetupColumn("l", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthFixed,
                                widest({ms, menu_text(UI_MENU_OV_PER_FRAME), menu_text(UI_MENU_OV_PER_MIN)}));
        label_cell(kWorkCol, menu_text(UI_MENU_OV_REPLAY));
        value_cell(ms, st.replay_ms);
        label_cell(kWorkCol, menu_text(UI_MENU_OV_GPU_TIME));
        value_cell(ms, st.gpu_ms);
        label_cell(kWorkCol, menu_text(UI_MENU_OV_PIPE_WAIT));
        value_cell(ms, st.pipe_wait_ms);
        label_cell(kWorkCol, menu_text(UI_MENU_OV_TEX_UPLOADS));
        value_cell(menu_text(UI_MENU_OV_PER_FRAME), st.tex_uploads);
        label_cell(kCpuCol, menu_text(UI_MENU_OV_MAIN_CPU));
        value_cell(ms, st.main_cpu_ms);
        label_cell(kCpuCol, menu_text(UI_MENU_OV_RENDER_CPU));
        value_cell(ms, st.render_cpu_ms);
        label_cell(kWhiteCol, menu_text(UI_MENU_OV_SLOW));
        value_cell(menu_text(UI_MENU_OV_PER_MIN), st.slow_frames_min);
        ImGui::EndTable();
    }
    if (ImGui::BeginTable("##perfp", 2)) {
        // All texts are made before the columns are set up, because the value column's width comes
        // from the widest of them.
        char b[6][128];
        const char* size = menu_text(UI_MENU_OV_FMT_SIZE);
        snprintf(b[0], sizeof b[0], size, t->width, t->height);
        snprintf(b[1], sizeof b[1], size, (unsigned)t->image_w, (unsigned)t->image_h);
        const char* q = opt_value("QELT_TEMPORAL_QUALITY");
        int rw = 0, rh = 0;
        // With upscaling off the stored quality has no effect, so the size is asked for as native.
        if (strcmp(opt_value("QELT_TEMPORAL"), "off") == 0)
            q = "native";
        if (game_video_render_size(q, &rw, &rh) && rw > 0 && rh > 0)
            snprintf(b[2], sizeof b[2], size, (unsigned)rw, (unsigned)rh);
        else
            snprintf(b[2], sizeof b[2], "%s", menu_text(UI_MENU_OV_NONE));
        if (t->scaler == 2) {
            int sh = (int)lround(cfg_double("QELT_SHARPNESS"));
            snprintf(b[3], sizeof b[3], menu_text(UI_MENU_OV_FMT_FSR), sh < 0 ? 0 : sh > 100 ? 100 : sh);
        } else {
            snprintf(b[3], sizeof b[3], "%s",
                     menu_text(t->scaler == 0 ? UI_MENU_OV_SCALE_NONE : UI_MENU_OV_SCALE_BILINEAR));
        }
        const char* pm = settings_present_name(gfx_window_present_mode());
        snprintf(b[4], sizeof b[4], "%s", pm ? pm : menu_text(UI_MENU_OV_NONE));
        // Without an upscaler this text stays empty, adds nothing to the width, and its row is
        // skipped below.
        b[5][0] = 0;
        if (engine) {
            char name[64];
            if (engine == 1 && preset)
                snprintf(name, sizeof name, "DLSS %c (%s)", preset,
                         menu_text(dflt ? UI_MENU_OV_DEFAULT : UI_MENU_OV_REQUESTED));
            else
                snprintf(name, sizeof name, "%s", engine == 1 ? "DLSS" : engine == 3 ? "FSR 4" : "FSR 3.1");
            snprintf(b[5], sizeof b[5], menu_text(UI_MENU_OV_FMT_UPSCALE), name, (unsigned)uw, (unsigned)uh,
                     (unsigned)ow, (unsigned)oh);
        }
        float vw = 0;
        for (const auto& x : b)
            vw = std::max(vw, ImGui::CalcTextSize(x).x);
        ImGui::TableSetupColumn("l", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthFixed, vw);
        // The order must match the texts in b, with the upscaler last because only that row can
        // drop out.
        static const UiTextId kLabels[6] = {UI_MENU_OV_WINDOW,  UI_MENU_OV_OUTPUT,  UI_MENU_OV_INTERNAL,
                                            UI_MENU_OV_SCALING, UI_MENU_OV_PRESENT, UI_MENU_OV_UPSCALER};
        for (int i = 0; i < (engine ? 6 : 5); i++) {
            label_cell(kPicCol, menu_text(kLabels[i]));
            text_cell(b[i]);
        }
        ImGui::EndTable();
    }
    if (st.gpu_name[0])
        ImGui::TextDisabled("%s", st.gpu_name);
    if (st.cpu_name[0])
        ImGui::TextDisabled("%s", st.cpu_name);
    ImGui::End();
}

}  // namespace

void perf_draw(const MenuTarget* t, float scale)
{
    // The single line waits until there is a text, so no empty box appears in the first half
    // second.
    if (g_perf_mode == 2)
        full_window(t, scale);
    else if (g_perf_mode == 1 && g_perf_text[0])
        fps_line(scale, t);
}
