// The in-game menu overlay: what the rest of the runtime calls of it.
// (A least form for now: runtime/ui/menu/menu_standin.cpp.)
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <vulkan/vulkan.h>

typedef struct VmaAllocator_T* VmaAllocator;

// Opens the menu when closed, closes it when open; tells input (input_menu).
// Any thread; never called with input's locks held.
void menu_toggle(void);
// 1 while the menu is open; a lock-free read.
int menu_is_open(void);
// Cycles the performance overlay.
void menu_perf_cycle(void);
// A host action pressed on a controller while the menu is closed (bit 24 MUTE).
void menu_host_press(uint64_t buttons);

// Shows text (UTF-8) over the game for that many seconds, whether the menu is
// open or not; a new notice replaces the one showing. Any thread; copies text.
void menu_notice(const char* text, int seconds);
// The notice last raised: its text into out (cap bytes, zero-terminated) and
// its end time on the monotonic clock in ns as the result, 0 when none was
// raised yet. For tests and self-tests; any thread.
uint64_t menu_notice_text(char* out, size_t cap);

// What the present hands the overlay each frame (written by the present, read
// by menu_overlay_frame during the call).
struct MenuTarget {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    VkFormat format;          // what the menu draws in (R8G8B8A8_UNORM on HDR swapchains)
    uint32_t width, height;   // swapchain image size
    int image_w, image_h;     // the game's picture after cropping
    int scaler;               // how the previous present scaled (0 copy, 1 blit, 2 FSR 1)
    int picture[4];           // x, y, w, h of the picture inside the swapchain image
    int hdr;                  // the swapchain is HDR10
    VmaAllocator vma;
};
// Once per present with a source image, on the present thread: 1 when the
// overlay draws this frame; *shot = a PNG path to write of it, or null.
int menu_overlay_frame(uint64_t frame, const MenuTarget* t, const char** shot);
// Records the frame's overlay into cb inside the present's rendering pass.
void menu_overlay_draw(VkCommandBuffer cb);
// Shuts the overlay's Vulkan side down before the swapchain or device goes.
void menu_vk_release(void);
