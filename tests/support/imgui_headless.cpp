/*
 * Runs ImGui frames with no window, so tests can inspect draw data or pixels. Each frame goes
 * begin(), then the caller's widgets, then end(); picture() may follow to turn the last draw data
 * into pixels. ImGui hands out texture requests that somebody must answer: in picture mode the SDL
 * renderer back end does so while drawing, otherwise textures_done() marks them finished. The
 * choice is held in picture_, which the constructor turns off when the software renderer can't be
 * set up.
 */
#include "imgui_headless.h"

#include <SDL3/SDL.h>
#include <string.h>

#include "imgui_impl_sdlrenderer3.h"

ImguiHeadless::ImguiHeadless(int w_, int h_, bool picture) : w(w_), h(h_), picture_(picture)
{
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2((float)w, (float)h);
    if (picture_) {
        surface_ = SDL_CreateSurface(w, h, SDL_PIXELFORMAT_RGBA32);
        renderer_ = surface_ ? SDL_CreateSoftwareRenderer(surface_) : nullptr;
        if (!renderer_ || !ImGui_ImplSDLRenderer3_Init(renderer_)) {
            if (renderer_)
                SDL_DestroyRenderer(renderer_);
            // Falling back clears picture_, so later frames take the textures_done() path and
            // picture() returns an empty vector. A surface already made stays in surface_ for the
            // destructor.
            renderer_ = nullptr;
            picture_ = false;
        }
    }
    // The back end's flag (or ours): glyphs are baked on demand and the
    // atlas reaches the renderer through texture requests.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
}

ImguiHeadless::~ImguiHeadless()
{
    // Another instance may have become current since; the back end's shutdown and GetPlatformIO()
    // work on the current context.
    ImGui::SetCurrentContext(ctx);
    if (picture_)
        ImGui_ImplSDLRenderer3_Shutdown();
    else
        for (ImTextureData* t : ImGui::GetPlatformIO().Textures)
            if (t->Status != ImTextureStatus_Destroyed) {
                t->SetTexID(ImTextureID_Invalid);
                t->SetStatus(ImTextureStatus_Destroyed);
            }
    // The back end has released its textures by now, so the renderer can go, and it goes before
    // the surface it draws into.
    if (renderer_)
        SDL_DestroyRenderer(renderer_);
    if (surface_)
        SDL_DestroySurface(surface_);
    ImGui::DestroyContext(ctx);
}

void ImguiHeadless::begin()
{
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)w, (float)h);
    io.DeltaTime = 1.0f / 60.0f;
    if (picture_)
        ImGui_ImplSDLRenderer3_NewFrame();
    ImGui::NewFrame();
}

void ImguiHeadless::textures_done()
{
    // What a renderer does with each request, minus the pixels.
    for (ImTextureData* t : ImGui::GetPlatformIO().Textures) {
        if (t->Status == ImTextureStatus_WantCreate) {
            // Nothing is uploaded, so the texture's own id serves as its handle.
            t->SetTexID((ImTextureID)(intptr_t)t->UniqueID);
            t->SetStatus(ImTextureStatus_OK);
        } else if (t->Status == ImTextureStatus_WantUpdates) {
            t->SetStatus(ImTextureStatus_OK);
        } else if (t->Status == ImTextureStatus_WantDestroy && t->UnusedFrames > 0) {
            t->SetTexID(ImTextureID_Invalid);
            t->SetStatus(ImTextureStatus_Destroyed);
        }
    }
}

ImDrawData* ImguiHeadless::end()
{
    ImGui::Render();
    // In picture mode the requests stay pending here, and RenderDrawData in picture() serves them.
    if (!picture_)
        textures_done();
    return ImGui::GetDrawData();
}

std::vector<uint8_t> ImguiHeadless::picture(uint32_t bg)
{
    std::vector<uint8_t> out;
    if (!picture_)
        return out;
    // The lowest byte is red: 0xFF336699 gives red 0x99, green 0x66, blue 0x33, alpha 0xFF.
    SDL_SetRenderDrawColor(renderer_, bg & 0xFF, (bg >> 8) & 0xFF, (bg >> 16) & 0xFF, bg >> 24);
    SDL_RenderClear(renderer_);
    ImGui_ImplSDLRenderer3_RenderDrawData(ImGui::GetDrawData(), renderer_);
    // SDL queues its drawing; without the flush the surface could be read before the frame reaches
    // it.
    SDL_FlushRenderer(renderer_);
    out.resize((size_t)w * h * 4);
    SDL_LockSurface(surface_);
    // Rows are copied singly because the surface's pitch may be larger than w * 4, while the
    // result has no padding.
    for (int y = 0; y < h; y++)
        memcpy(&out[(size_t)y * w * 4], (const uint8_t*)surface_->pixels + (size_t)y * surface_->pitch, (size_t)w * 4);
    SDL_UnlockSurface(surface_);
    return out;
}
