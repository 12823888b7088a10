// The overlay's CPU cost on lavapipe. Nothing shown: menu_overlay_frame
// against an empty Dear ImGui frame (target: at most 0.05 times). The open
// graphics tab, layout and recording (menu_overlay_frame and
// menu_overlay_draw into a command buffer), against the same window with its
// 25 rows as plain ImGui widgets laid out and recorded by the same Vulkan back
// end with the same fonts (target: at most 2 times). Needs lavapipe (run under test.sh's
// environment); nothing is submitted.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "backends/imgui_impl_vulkan.h"
#include "core/base/cfg.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "imgui.h"
#include "imgui_headless.h"
#include "qelt_test_paths.h"
#include "vk_offscreen.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_internal.h"

namespace {

constexpr uint32_t W = 1920, H = 1080;

struct Offscreen {
    VkOffscreen o;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    MenuTarget t{};
};

Offscreen* up()
{
    static Offscreen o;
    static bool done;
    if (done)
        return o.o.img ? &o : nullptr;
    done = true;
    setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
    vk_set_offscreen();
    if (!vk_init() || !o.o.make(VK_FORMAT_R8G8B8A8_UNORM, W, H, 4))
        return nullptr;
    VkCtx* c = vk_ctx();
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = o.o.pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    vkAllocateCommandBuffers(c->device, &cai, &o.cb);
    MenuTarget& t = o.t;
    t.instance = c->instance;
    t.phys = c->phys;
    t.device = c->device;
    t.queue_family = c->gfx_family;
    t.queue = c->gfx_queue;
    t.format = VK_FORMAT_R8G8B8A8_UNORM;
    t.width = W;
    t.height = H;
    t.image_w = (int)W;
    t.image_h = (int)H;
    t.vma = c->vma;
    return &o;
}

// Records fn inside a rendering pass on the offscreen image (never submitted).
template <class F>
void record(Offscreen* o, F fn)
{
    vkResetCommandBuffer(o->cb, 0);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(o->cb, &bi);
    o->o.begin_rendering(o->cb, o->o.view, VK_ATTACHMENT_LOAD_OP_LOAD);
    fn(o->cb);
    vkCmdEndRendering(o->cb);
    vkEndCommandBuffer(o->cb);
}

uint64_t g_frame = 1;

void BM_NothingShown(benchmark::State& s)
{
    Offscreen* o = up();
    if (!o) {
        s.SkipWithError("no Vulkan device");
        return;
    }
    menu_set_open(0);
    cfg_set("QELT_PERF_OVERLAY", "off");
    const char* shot = nullptr;
    for (auto _ : s)
        benchmark::DoNotOptimize(menu_overlay_frame(g_frame++, &o->t, &shot));
}
BENCHMARK(BM_NothingShown);

// The baseline: an empty frame of a headless context.
void BM_EmptyImGuiFrame(benchmark::State& s)
{
    ImGuiContext* keep = ImGui::GetCurrentContext();
    {
        ImguiHeadless h((int)W, (int)H);
        h.begin();
        h.end();
        for (auto _ : s) {
            h.begin();
            benchmark::DoNotOptimize(h.end());
        }
    }
    ImGui::SetCurrentContext(keep);
}
BENCHMARK(BM_EmptyImGuiFrame);

void BM_GraphicsTabOpen(benchmark::State& s)
{
    Offscreen* o = up();
    if (!o) {
        s.SkipWithError("no Vulkan device");
        return;
    }
    const char* shot = nullptr;
    menu_set_open(1);
    settings_select(0);
    for (int i = 0; i < 5; i++)
        menu_overlay_frame(g_frame++, &o->t, &shot);   // fonts and textures made
    for (auto _ : s) {
        if (menu_overlay_frame(g_frame++, &o->t, &shot))
            record(o, [](VkCommandBuffer cb) { menu_overlay_draw(cb); });
    }
    vkDeviceWaitIdle(o->t.device);
    menu_set_open(0);
}
BENCHMARK(BM_GraphicsTabOpen);

// The same menu window the plain way: the dimmed picture, the title line, a
// tab bar of four tabs, the graphics tab's 25 rows as plain widgets (4 group
// titles, 2 text lines, 2 toggles, 14 choices, 3 sliders) beside a wrapped
// description, and the three buttons, with the menu's fonts, drawn by
// ImGui's own Vulkan back end.
void plain_rows()
{
    static bool b[2];
    static int choice[14];
    static float slider[3] = {50, 80, 8};
    static const char* items[] = {"off", "AMD FSR 3.1", "NVIDIA DLSS", "1920 x 1080", "2560 x 1440"};
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2((float)W, (float)H), 0x78000000);
    ImGui::SetNextWindowPos(ImVec2(W * 0.5f, H * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(1400, 820));
    ImGui::Begin("##plain", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextColored(ImVec4(1.0f, 0.54f, 0.2f, 1), "Settings");
    ImGui::SameLine(1200);
    ImGui::TextDisabled("Qelt 1.0.3 for 1.2.0");
    if (ImGui::BeginTabBar("##tabs")) {
        static const char* const kTabs[] = {"  Graphics  ", "  Sound  ", "  Controls  ", "  General  "};
        for (int t = 0; t < 4; t++) {
            if (!ImGui::BeginTabItem(kTabs[t]))
                continue;
            ImGui::BeginChild("##rows", ImVec2(800, 700));
            int c = 0, sl = 0;
            for (int g = 0; g < 4; g++) {
                ImGui::PushID(g);
                ImGui::TextUnformatted("Group title");
                if (g == 0)
                    ImGui::Checkbox("Full screen", &b[0]);
                if (g == 1)
                    ImGui::TextWrapped("The video memory is full: lower the resolution.");
                for (int k = 0; k < (g == 3 ? 2 : 4) && c < 14; k++, c++) {
                    ImGui::PushID(c);
                    ImGui::Combo("Choice row", &choice[c], items, 5);
                    ImGui::PopID();
                }
                if (g < 3 && sl < 3) {
                    ImGui::PushID(100 + sl);
                    ImGui::SliderFloat("Slider row", &slider[sl++], 0, 100, "%.0f %%");
                    ImGui::PopID();
                }
                if (g == 3) {
                    ImGui::Checkbox("Another toggle", &b[1]);
                    ImGui::TextWrapped("Frame generation does not fit the refresh rate.");
                }
                ImGui::PopID();
            }
            ImGui::EndChild();
            ImGui::SameLine();
            ImGui::BeginChild("##desc", ImVec2(0, 700));
            ImGui::TextWrapped("Shows the game in a window or on the whole screen. The window keeps the size "
                               "chosen below.");
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    for (const char* l : {"Continue", "Restart", "Quit"}) {
        ImGui::SameLine();
        ImGui::Button(l, ImVec2(160, 0));
    }
    ImGui::End();
}

void BM_GraphicsTabPlainWidgets(benchmark::State& s)
{
    Offscreen* o = up();
    if (!o) {
        s.SkipWithError("no Vulkan device");
        return;
    }
    ImGuiContext* keep = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2((float)W, (float)H);
    io.DeltaTime = 1.0f / 60;
    menu_look_fonts(1.0f);
    static VkFormat fmt = VK_FORMAT_R8G8B8A8_UNORM;
    ImGui_ImplVulkan_InitInfo ii{};
    ii.ApiVersion = VK_API_VERSION_1_3;
    ii.Instance = o->t.instance;
    ii.PhysicalDevice = o->t.phys;
    ii.Device = o->t.device;
    ii.QueueFamily = o->t.queue_family;
    ii.Queue = o->t.queue;
    ii.DescriptorPoolSize = 16;
    ii.UseDynamicRendering = true;
    ii.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ii.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    ii.PipelineRenderingCreateInfo.pColorAttachmentFormats = &fmt;
    ii.MinImageCount = 2;
    ii.ImageCount = 9;
    ii.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    ii.MinAllocationSize = 1024 * 1024;
    if (!ImGui_ImplVulkan_Init(&ii)) {
        s.SkipWithError("the Vulkan back end did not start");
        ImGui::DestroyContext(ctx);
        ImGui::SetCurrentContext(keep);
        return;
    }
    auto frame = [&](bool textures) {
        ImGui_ImplVulkan_NewFrame();
        ImGui::NewFrame();
        plain_rows();
        ImGui::Render();
        ImDrawData* dd = ImGui::GetDrawData();
        if (!textures)
            dd->Textures = nullptr;   // as the menu records: textures were made before
        // Texture uploads submit and wait: under the queue lock, as the menu's.
        if (textures)
            vk_queue_lock();
        record(o, [&](VkCommandBuffer cb) { ImGui_ImplVulkan_RenderDrawData(dd, cb); });
        if (textures)
            vk_queue_unlock();
    };
    for (int i = 0; i < 5; i++)
        frame(true);
    vkDeviceWaitIdle(o->t.device);
    for (auto _ : s)
        frame(false);
    vkDeviceWaitIdle(o->t.device);
    ImGui_ImplVulkan_Shutdown();
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(keep);
}
BENCHMARK(BM_GraphicsTabPlainWidgets);

}  // namespace

BENCHMARK_MAIN();
