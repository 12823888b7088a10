// Dear ImGui without a window or a GPU, for tests and benchmarks: a context
// whose renderer "has textures" (glyphs load on demand, as with the Vulkan
// back end), and, when asked, a picture of each frame drawn by the
// SDL_Renderer3 back end on SDL's software renderer.
#pragma once

#include <stdint.h>
#include <vector>

#include "imgui.h"

struct SDL_Renderer;
struct SDL_Surface;

class ImguiHeadless {
public:
    // A new context of w x h pixels made current. picture: frames can be drawn
    // into pixels (SDL_Renderer3 back end); otherwise texture requests are
    // marked done at the end of each frame.
    ImguiHeadless(int w, int h, bool picture = false);
    ~ImguiHeadless();
    ImguiHeadless(const ImguiHeadless&) = delete;
    ImguiHeadless& operator=(const ImguiHeadless&) = delete;

    // ImGui::NewFrame with the display size and a fixed time step.
    void begin();
    // ImGui::Render; the frame's texture requests are honoured (drawn into
    // the picture's textures, or marked done). The draw data stays valid
    // until the next begin().
    ImDrawData* end();
    // The last ended frame as RGBA rows (w x h x 4) on an opaque background of
    // colour bg (0xAABBGGRR); empty without picture mode.
    std::vector<uint8_t> picture(uint32_t bg = 0xFF000000);

    int w, h;
    ImGuiContext* ctx;

private:
    void textures_done();
    bool picture_ = false;
    SDL_Surface* surface_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};
