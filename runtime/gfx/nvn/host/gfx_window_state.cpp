// The window state of presentation: focus, the user's pause and outside focus
// holds, the end of the run when the window closes, and the swapchain's
// re-creation mark.
#include <atomic>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "platform/platform.h"
#include "sdk/fs/fs.h"
#include "sdk/ov/ov.h"

namespace {

std::atomic<int32_t> g_focused{0};
std::atomic<int32_t> g_focus_msgs{0};
PlatMutex hold_lock;
std::atomic<int32_t> g_paused{0}, g_focus_hold{0}, g_hold_suspend{0};
// The swapchain must be made again before the next present.
std::atomic<int32_t> g_dirty{0};

// hold_lock held.
int hold_update(void)
{
    int paused = g_paused.load();
    int out = g_focus_hold.load() || paused;
    int suspend = paused ? 1 : (g_focus_hold.load() && g_hold_suspend.load());
    return oe_hold_focus(out, suspend);
}

[[noreturn]] void window_end(int restart)
{
    rt_log(restart ? "gfx: window closed; exiting to start the game again (Restart game)"
                   : "gfx: window closed; exiting");
    fs_save_flush();
    // The pipeline caches and the exit diagnostics are part of the exit work
    // that plat_exit runs (a restart ends through it too).
    rt_log_sync();
    if (restart)
        rt_restart_game();
    plat_exit(0);
}

} // namespace

void gfx_window_focus_changed(int in)
{
    g_focused.exchange(in ? 1 : 0);
    oe_set_focus(in ? 1 : 0);
    g_focus_msgs.fetch_add(1);
}

int gfx_window_focused(void) { return g_focused.load(); }

unsigned gfx_window_focus_messages(void) { return (unsigned)g_focus_msgs.load(); }

int gfx_window_pause(int on)
{
    plat_mutex_lock(&hold_lock);
    g_paused.store(on ? 1 : 0);
    int r = hold_update();
    plat_mutex_unlock(&hold_lock);
    return r;
}

int gfx_window_focus_hold(int out, int suspend)
{
    plat_mutex_lock(&hold_lock);
    out = out ? 1 : 0;
    if (g_focus_hold.exchange(out) != out)
        rt_log("gfx: a plugin %s", out ? "holds the game out of focus" : "gives the focus back to the window");
    g_hold_suspend.store(suspend ? 1 : 0);
    int r = hold_update();
    plat_mutex_unlock(&hold_lock);
    return r;
}

int gfx_window_paused(void) { return g_paused.load(); }

int gfx_window_focus_held(void) { return g_focus_hold.load() || g_paused.load(); }

void gfx_window_closed(void) { window_end(0); }

void gfx_window_closed_restart(void) { window_end(1); }

void gfx_window_mark_dirty(void) { g_dirty.exchange(1); }

int gfx_window_dirty_take(void) { return g_dirty.exchange(0); }
