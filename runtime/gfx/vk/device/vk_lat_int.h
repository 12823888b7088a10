// Latency measurement, the parts the tests drive on a clock of their own:
// the frame ring and its series, fed by the markers with explicit times.
// Private to the device folder (vk_lat.cpp) and its tests.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

#include <string>

// One game frame: the key is its scheduled present time (slot). All times
// are host monotonic ns; 0 means not yet.
struct LatFrame {
    uint64_t slot, read, call;
    uint64_t flip[2];   // [0] the first flip shown for the frame, [1] the game frame's own
    uint64_t id[2];     // the present ids of those flips
    uint64_t shown[2];  // when present wait reported those ids as shown
};

// The series' names, in the order of the log line.
constexpr int LAT_SERIES = 7;
constexpr int LAT_SAMPLES = 512;
constexpr int LAT_RING = 32;
constexpr int LAT_IDS = 64;
extern const char* const lat_series_name[LAT_SERIES];

// The markers with their times (the public markers pass plat_now_ns()).
// Any thread; each takes the ring's lock briefly, the input read none.
void lat_input_read_at(uint64_t now);
void lat_game_present_at(uint64_t slot, uint64_t now);
void lat_flip_at(uint64_t slot, int first, int game, uint64_t id, uint64_t now);
// What present wait reported: id shown at t (the waiting thread's work after
// a VK_SUCCESS); refresh_hz 0 leaves the step histogram alone.
void lat_shown_at(uint64_t id, uint64_t t, double refresh_hz);

// The waiting thread's work for one id: vkWaitForPresentKHR in 5 ms waits
// while it times out, at most 40 calls, each under the swapchain lock; the
// result (VK_NOT_READY: no swapchain, given up without waiting). On success
// the shown time is recorded.
VkResult lat_wait_id(uint64_t id);

// The present-id queue: the id to attach to the next present. given (a
// pacing or Reflex frame id, 0 for none) is reused as it is; without one an
// id above every id so far is minted. 0 when present wait is not in use.
uint64_t lat_next_id(uint64_t given);

// Tests: forget everything (ring, series, reads, ids, window, log); waits =
// present wait in use (no thread is started); minimised = what the window
// reports to the line.
void lat_test_reset(int waits, int minimised);
// Tests: the wait function, device and swapchain the waiting work uses.
void lat_test_wait_with(PFN_vkWaitForPresentKHR fn, VkDevice dev, VkSwapchainKHR sc);
// Tests: the last latency lines logged ("" when none).
std::string lat_test_last_line(void);
std::string lat_test_last_steps(void);
// Tests: the ring record with this slot (false when none).
bool lat_test_frame(uint64_t slot, LatFrame* out);
// Tests: the queued present ids, oldest first, into out (at most LAT_IDS);
// returns their number.
int lat_test_ids(uint64_t* out);
