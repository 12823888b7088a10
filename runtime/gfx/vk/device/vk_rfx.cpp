// NVIDIA Reflex through VK_NV_low_latency2: a wrapper of the extension
// (per-swapchain state, a sleep semaphore, safe detach and teardown) and the
// frame layer tied to the runtime's one swapchain, which sets the low-latency
// mode from QELT_REFLEX when the swapchain is made and sends the submit and
// present markers.
#include <vulkan/vulkan.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_fg_knobs.h"
#include "gfx/vk/device/vk_rfx_int.h"
#include "platform/platform.h"

// Drives the driver's low-latency calls for swapchains and orders them against teardown. A wrapper
// holds one entry per attach; detach moves the entry from the attached list to the retired one,
// and destroying the wrapper frees it. Mode, marker and sleep calls are bracketed by enter and
// leave, so that detach can wait for those in flight. The frame layer keeps one wrapper and its
// current entry in L, and shutdown waits for the callers counted by Admit before it destroys them.
// Where locks nest, the order is L.lk, then the external lock, then the wrapper's own lock.
struct VkReflexSwapchain {
    VkReflexSwapchain* next;
    VkReflex* owner;
    VkSwapchainKHR swapchain;
    VkSemaphore sleep_semaphore;
    // The last value asked of the timeline semaphore. It goes up by one per request, because a
    // timeline semaphore may only be signalled with rising values.
    uint64_t sleep_value;
    int mode;
    // Guarded by the owner's lock, as are closing and sleep_busy; detach waits until it is back at
    // 0.
    uint32_t active_calls;
    int sleep_busy, closing, sleep_signal_pending;
    PlatEvent idle;   // auto-reset: set by the last call leaving a closing entry
};

struct VkReflex {
    VkDevice device;
    uint32_t spec_version;
    PFN_vkSetLatencySleepModeNV set_mode;
    PFN_vkLatencySleepNV latency_sleep;
    PFN_vkSetLatencyMarkerNV marker;
    PFN_vkCreateSemaphore create_sem;
    PFN_vkDestroySemaphore destroy_sem;
    PFN_vkWaitSemaphores wait_sems;
    PFN_vkDeviceWaitIdle wait_idle;
    PlatMutex lock;
    VkReflexSwapchain* attached;
    // Detached entries, kept allocated until vk_reflex_destroy so that a caller still holding the
    // pointer cannot meet a new entry at the same address.
    VkReflexSwapchain* retired;
    // Each is raised with exchange(1), so a failure that repeats every frame is logged once per
    // wrapper.
    std::atomic<int> timeout_logged, sleep_error_logged, mode_error_logged, detach_error_logged;
};

namespace {

// Process-wide, not per wrapper. While they are null, ext_lock and ext_unlock do nothing.
void (*g_ext_lock)(void);
void (*g_ext_unlock)(void);

void ext_lock(void)
{
    if (g_ext_lock)
        g_ext_lock();
}
void ext_unlock(void)
{
    if (g_ext_unlock)
        g_ext_unlock();
}

// Admits a call on entry e: attached to r and not closing; raises its
// active calls. lock not held.
bool enter(VkReflex* r, VkReflexSwapchain* e)
{
    if (!r || !e)
        return false;
    plat_mutex_lock(&r->lock);
    bool ok = false;
    // The walk compares addresses and does not read e; closing is read only once e was found in
    // the list.
    for (VkReflexSwapchain* s = r->attached; s; s = s->next)
        ok = ok || s == e;
    ok = ok && !e->closing;
    if (ok)
        e->active_calls++;
    plat_mutex_unlock(&r->lock);
    return ok;
}

// Count and event change under the lock where detach sets closing and samples the count. So detach
// either sees 0 and does not wait, or sees calls left and the last of them sets the event.
void leave(VkReflex* r, VkReflexSwapchain* e)
{
    plat_mutex_lock(&r->lock);
    if (--e->active_calls == 0 && e->closing)
        plat_event_set(&e->idle);
    plat_mutex_unlock(&r->lock);
}

// The device idle, under the queue lock (every device-wide wait is made so).
VkResult wait_idle(VkReflex* r)
{
    vk_queue_lock();
    // A missing entry point counts as a failed wait, so the callers keep a pending semaphore
    // instead of destroying it.
    VkResult res = r->wait_idle ? r->wait_idle(r->device) : VK_ERROR_DEVICE_LOST;
    vk_queue_unlock();
    return res;
}

// A pending sleep signal: cleared when the semaphore reached its value.
void test_signalled(VkReflex* r, VkReflexSwapchain* e)
{
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &e->sleep_semaphore;
    wi.pValues = &e->sleep_value;
    // A timeout of 0 polls without blocking. Any result but success leaves the signal pending,
    // which keeps the semaphore from being destroyed.
    if (r->wait_sems && r->wait_sems(r->device, &wi, 0) == VK_SUCCESS)
        e->sleep_signal_pending = 0;
}

// Asks for the count first and then for the records. A failure or an empty list gives 0.
int offered(VkPhysicalDevice phys, const char* name)
{
    uint32_t n = 0;
    if (!phys || vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr) != VK_SUCCESS || !n)
        return 0;
    VkExtensionProperties* e = new VkExtensionProperties[n];
    int has = 0;
    // This call sets n to the number of records written, so the loop reads filled ones only.
    // VK_INCOMPLETE is not success and gives 0.
    if (vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, e) == VK_SUCCESS)
        for (uint32_t i = 0; i < n && !has; i++)
            has = strcmp(e[i].extensionName, name) == 0;
    delete[] e;
    return has;
}

}  // namespace

// ---- The wrapper -----------------------------------------------------------------------

VkReflex* vk_reflex_create_with(VkDevice device, uint32_t spec_version, PFN_vkGetDeviceProcAddr gpa)
{
    if (!device || !spec_version) {
        rt_log("vk: Reflex unavailable: VK_NV_low_latency2 was not enabled");
        return nullptr;
    }
    // The parentheses zero the struct, so both lists start empty and the logged flags start at 0.
    VkReflex* r = new (std::nothrow) VkReflex();
    if (!r) {
        rt_log("vk: Reflex unavailable: cannot allocate its state");
        return nullptr;
    }
    r->device = device;
    r->spec_version = spec_version;
    r->set_mode = (PFN_vkSetLatencySleepModeNV)gpa(device, "vkSetLatencySleepModeNV");
    r->latency_sleep = (PFN_vkLatencySleepNV)gpa(device, "vkLatencySleepNV");
    r->marker = (PFN_vkSetLatencyMarkerNV)gpa(device, "vkSetLatencyMarkerNV");
    r->create_sem = (PFN_vkCreateSemaphore)gpa(device, "vkCreateSemaphore");
    r->destroy_sem = (PFN_vkDestroySemaphore)gpa(device, "vkDestroySemaphore");
    r->wait_sems = (PFN_vkWaitSemaphores)gpa(device, "vkWaitSemaphores");
    r->wait_idle = (PFN_vkDeviceWaitIdle)gpa(device, "vkDeviceWaitIdle");
    // Only the extension's own three entry points are required here. The semaphore and idle
    // functions may be null and are tested where they are called.
    if (!r->set_mode || !r->latency_sleep || !r->marker) {
        rt_log("vk: Reflex unavailable: VK_NV_low_latency2 entry points are missing (mode %d sleep %d marker %d)",
               r->set_mode != nullptr, r->latency_sleep != nullptr, r->marker != nullptr);
        delete r;
        return nullptr;
    }
    rt_log("vk: Reflex enabled through VK_NV_low_latency2 revision %u; explicit submission attribution %s",
           spec_version, spec_version >= 3 ? "available" : "unavailable (revision below 3)");
    return r;
}

VkReflex* vk_reflex_create(VkDevice device, uint32_t spec_version)
{
    return vk_reflex_create_with(device, spec_version, vkGetDeviceProcAddr);
}

// latency_sleep is not part of this test; vk_reflex_sleep checks it for itself.
int vk_reflex_available(VkReflex* r) { return r && r->set_mode && r->marker; }

// Change the pair only while no call is between ext_lock and ext_unlock, or the unlock would go to
// a different lock than the one taken.
void vk_reflex_set_external_lock(void (*lock)(void), void (*unlock)(void))
{
    g_ext_lock = lock;
    g_ext_unlock = unlock;
}

// The returned chain points into storage, so storage must stay alive until the swapchain has been
// created with it.
const void* vk_reflex_swapchain_pnext(VkReflex* r, VkSwapchainLatencyCreateInfoNV* storage, const void* next,
                                      int allow)
{
    if (!vk_reflex_available(r) || !allow || !storage)
        return next;
    *storage = VkSwapchainLatencyCreateInfoNV{};
    storage->sType = VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV;
    storage->pNext = next;
    storage->latencyModeEnable = VK_TRUE;
    return storage;
}

VkReflexSwapchain* vk_reflex_swapchain_attach(VkReflex* r, VkSwapchainKHR sc)
{
    if (!vk_reflex_available(r) || !sc)
        return nullptr;
    VkReflexSwapchain* e = new (std::nothrow) VkReflexSwapchain();
    if (!e) {
        rt_log("vk: Reflex swapchain unavailable: cannot allocate its state");
        return nullptr;
    }
    plat_event_init(&e->idle, 0, 0);
    VkSemaphoreTypeCreateInfo ti{};
    ti.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // Starting at 0 leaves the first sleep's value, 1, unsignalled until the driver signals it.
    ti.initialValue = 0;
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    si.pNext = &ti;
    VkResult res = r->create_sem ? r->create_sem(r->device, &si, nullptr, &e->sleep_semaphore)
                                 : VK_ERROR_INITIALIZATION_FAILED;
    if (res != VK_SUCCESS) {
        rt_log("vk: Reflex swapchain unavailable: timeline semaphore creation failed (%d)", (int)res);
        delete e;
        return nullptr;
    }
    e->owner = r;
    e->swapchain = sc;
    // Linked last: once the entry is in the list, enter admits calls on it, so its semaphore,
    // owner and swapchain must be set by then.
    plat_mutex_lock(&r->lock);
    e->next = r->attached;
    r->attached = e;
    plat_mutex_unlock(&r->lock);
    return e;
}

VkResult vk_reflex_set_mode(VkReflex* r, VkReflexSwapchain* e, int mode, uint32_t min_interval_us)
{
    // The owner is read before enter admits the call, so e must still be allocated. A detached
    // entry is, until the wrapper is destroyed.
    if (!vk_reflex_available(r) || !e || e->owner != r)
        return VK_ERROR_FEATURE_NOT_PRESENT;
    if (mode < 0 || mode > VK_REFLEX_BOOST)
        return VK_ERROR_INITIALIZATION_FAILED;
    ext_lock();
    if (!enter(r, e)) {
        ext_unlock();
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    VkLatencySleepModeInfoNV mi{};
    mi.sType = VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV;
    // Mode 1 sets lowLatencyMode alone, mode 2 sets the boost as well, and mode 0 clears both and
    // drops the interval to 0.
    mi.lowLatencyMode = mode != 0;
    mi.lowLatencyBoost = mode == VK_REFLEX_BOOST;
    mi.minimumIntervalUs = mode ? min_interval_us : 0;
    VkResult res = r->set_mode(r->device, e->swapchain, &mi);
    // The mode is kept only when the driver took it, since vk_reflex_sleep decides by it whether a
    // request is made.
    if (res == VK_SUCCESS)
        e->mode = mode;
    else if (!r->mode_error_logged.exchange(1))
        rt_log("vk: Reflex could not set mode %d (%d)", mode, (int)res);
    leave(r, e);
    ext_unlock();
    return res;
}

void vk_reflex_marker(VkReflex* r, VkReflexSwapchain* e, VkLatencyMarkerNV marker, uint64_t frame_id)
{
    if (!frame_id || !vk_reflex_available(r))
        return;
    ext_lock();
    // A null, closing or detached entry is refused here and the marker is dropped without a log
    // line.
    if (enter(r, e)) {
        VkSetLatencyMarkerInfoNV mi{};
        mi.sType = VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV;
        mi.presentID = frame_id;
        mi.marker = marker;
        r->marker(r->device, e->swapchain, &mi);
        leave(r, e);
    }
    ext_unlock();
}

// Closes the entry to new calls, waits for those running, settles a pending sleep signal, turns
// the mode off and then releases the semaphore. The swapchain must still exist, because the driver
// is called on it. A second detach of the same entry returns at once and does not wait for the
// first.
void vk_reflex_swapchain_detach(VkReflex* r, VkReflexSwapchain* e)
{
    if (!r || !e)
        return;
    plat_mutex_lock(&r->lock);
    if (e->closing) {
        plat_mutex_unlock(&r->lock);
        return;
    }
    e->closing = 1;
    for (VkReflexSwapchain** p = &r->attached; *p; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            break;
        }
    e->next = r->retired;
    r->retired = e;
    // Sampled under the lock after closing was set, so no further call can be admitted. The wait
    // itself is made without the lock, since leave needs it.
    bool busy = e->active_calls != 0;
    plat_mutex_unlock(&r->lock);
    if (busy)
        plat_event_wait(&e->idle);
    // A sleep that timed out may still be signalled by the driver. Once the device is idle the
    // semaphore is polled again, and only a reached value clears the flag.
    if (e->sleep_signal_pending) {
        VkResult res = wait_idle(r);
        if (res == VK_SUCCESS)
            test_signalled(r, e);
        else if (!r->detach_error_logged.exchange(1))
            rt_log("vk: Reflex could not wait for device idle during teardown (%d); a pending sleep semaphore is "
                   "retained",
                   (int)res);
    }
    // The zeroed record means low latency off. The driver is called directly, because
    // vk_reflex_set_mode would be refused now that the entry is closing.
    VkLatencySleepModeInfoNV off{};
    off.sType = VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV;
    ext_lock();
    VkResult res = r->set_mode(r->device, e->swapchain, &off);
    ext_unlock();
    if (res != VK_SUCCESS && !r->detach_error_logged.exchange(1))
        rt_log("vk: Reflex could not disable low latency for a retiring swapchain (%d)", (int)res);
    e->mode = 0;
    // Vulkan forbids destroying a semaphore that pending work still uses, so an unsettled one is
    // left for vk_reflex_destroy. Clearing the handle stops that function from destroying it
    // twice.
    if (!e->sleep_signal_pending && e->sleep_semaphore && r->destroy_sem) {
        r->destroy_sem(r->device, e->sleep_semaphore, nullptr);
        e->sleep_semaphore = VK_NULL_HANDLE;
    }
}

// No other call on r may be running or follow: the lists are walked without the lock and r is
// freed. The device must still exist.
void vk_reflex_destroy(VkReflex* r)
{
    if (!r)
        return;
    // Each detach unlinks the head of the list, so the loop ends with every entry retired.
    while (r->attached)
        vk_reflex_swapchain_detach(r, r->attached);
    bool pending = false;
    for (VkReflexSwapchain* e = r->retired; e; e = e->next)
        pending = pending || (e->sleep_signal_pending && e->sleep_semaphore);
    // A second chance for semaphores whose signal was still pending after detach; one idle wait
    // serves them all.
    if (pending && wait_idle(r) == VK_SUCCESS)
        for (VkReflexSwapchain* e = r->retired; e; e = e->next)
            if (e->sleep_signal_pending && e->sleep_semaphore)
                test_signalled(r, e);
    while (VkReflexSwapchain* e = r->retired) {
        r->retired = e->next;
        if (e->sleep_semaphore && !e->sleep_signal_pending && r->destroy_sem)
            r->destroy_sem(r->device, e->sleep_semaphore, nullptr);
        else if (e->sleep_semaphore)
            rt_log("vk: Reflex semaphore for a detached swapchain was left for device destruction after an idle "
                   "wait failed");
        delete e;
    }
    delete r;
}

VkReflexSleepResult vk_reflex_sleep(VkReflex* r, VkReflexSwapchain* e)
{
    if (!vk_reflex_available(r) || !r->latency_sleep)
        return VK_REFLEX_SLEEP_ERROR;
    ext_lock();
    if (!enter(r, e)) {
        ext_unlock();
        return VK_REFLEX_SLEEP_ERROR;
    }
    // Test and set happen in one hold of the lock, so one caller gets the sleep. The loser leaves
    // without clearing the flag, which belongs to the winner.
    plat_mutex_lock(&r->lock);
    bool busy = e->sleep_busy != 0;
    e->sleep_busy = 1;
    plat_mutex_unlock(&r->lock);
    if (busy) {
        leave(r, e);
        ext_unlock();
        return VK_REFLEX_SLEEP_BUSY;
    }
    VkReflexSleepResult out = VK_REFLEX_SLEEP_OK;
    bool wait = false;
    uint64_t value = 0;
    // Read under the external lock, which vk_reflex_set_mode also holds while it changes the mode.
    if (e->mode != 0) {
        // With sleep_value at 4 this asks for 5. A refused request still uses up its number, and
        // the next one asks for 6.
        value = ++e->sleep_value;
        e->sleep_signal_pending = 1;
        VkLatencySleepInfoNV si{};
        si.sType = VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV;
        si.signalSemaphore = e->sleep_semaphore;
        si.value = value;
        VkResult res = r->latency_sleep(r->device, e->swapchain, &si);
        if (res != VK_SUCCESS) {
            // Nothing will signal this value: teardown need not wait for it.
            e->sleep_signal_pending = 0;
            if (!r->sleep_error_logged.exchange(1))
                rt_log("vk: Reflex sleep request failed (%d); input continues", (int)res);
            out = VK_REFLEX_SLEEP_ERROR;
        } else {
            wait = true;
        }
    }
    // The wait holds no lock: presents and markers go on meanwhile.
    ext_unlock();
    if (wait) {
        uint64_t t0 = plat_now_ns();
        VkSemaphoreWaitInfo wi{};
        wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
        wi.semaphoreCount = 1;
        wi.pSemaphores = &e->sleep_semaphore;
        wi.pValues = &value;
        // 100000000 ns is 100 ms. The entry stays counted as active during the wait, so a detach
        // meanwhile waits for this call to leave.
        VkResult res = r->wait_sems ? r->wait_sems(r->device, &wi, 100000000ull) : VK_ERROR_DEVICE_LOST;
        if (res == VK_SUCCESS) {
            // Cleared on success alone: after a timeout or an error the signal may still come, and
            // detach has to settle it.
            e->sleep_signal_pending = 0;
        } else if (res == VK_TIMEOUT) {
            if (!r->timeout_logged.exchange(1))
                rt_log("vk: Reflex sleep timed out after %.3f ms; input continues and the semaphore is retained "
                       "through idle teardown",
                       (double)(plat_now_ns() - t0) / 1e6);
            out = VK_REFLEX_SLEEP_TIMEOUT;
        } else {
            out = VK_REFLEX_SLEEP_ERROR;
        }
    }
    // The flag is cleared before leave, because once the call is no longer counted, detach and
    // destroy may go on and free the entry.
    plat_mutex_lock(&r->lock);
    e->sleep_busy = 0;
    plat_mutex_unlock(&r->lock);
    leave(r, e);
    return out;
}

int vk_reflex_chain_submission(VkReflex* r, uint64_t frame_id, VkLatencySubmissionPresentIdNV* storage,
                               const void** pnext)
{
    if (!vk_reflex_available(r) || r->spec_version < 3 || !frame_id || !storage || !pnext)
        return 0;
    *storage = VkLatencySubmissionPresentIdNV{};
    storage->sType = VK_STRUCTURE_TYPE_LATENCY_SUBMISSION_PRESENT_ID_NV;
    // The old chain hangs behind storage, so storage must live until the submission that uses
    // *pnext has been made.
    storage->pNext = *pnext;
    storage->presentID = frame_id;
    *pnext = storage;
    return 1;
}

// Sets the fields without a lock or a driver request, so that a following detach takes the path
// through the idle wait and the poll.
void rfx_test_mark_pending(VkReflexSwapchain* e, uint64_t value)
{
    e->sleep_value = value;
    e->sleep_signal_pending = 1;
}

// ---- The frame layer -------------------------------------------------------------------

namespace {

// lk guards sc, sc_handle and mode while calls are admitted. r is written only by rfx_init_with
// and vk_rfx_shutdown, with closing at 1.
struct RfxFrame {
    VkReflex* r;
    VkReflexSwapchain* sc;
    VkSwapchainKHR sc_handle;
    int mode;
    PlatMutex lk;
    std::atomic<int> users;
    std::atomic<int> closing;
};
RfxFrame L;

// Counts its scope as a user of L. The count goes up before closing is read; the other way round,
// shutdown could find no users between the check and the count. A refused call is counted too,
// until its scope ends.
struct Admit {
    bool ok;
    Admit()
    {
        L.users.fetch_add(1, std::memory_order_acq_rel);
        ok = !L.closing.load(std::memory_order_acquire) && L.r;
    }
    ~Admit() { L.users.fetch_sub(1, std::memory_order_acq_rel); }
};

// A marker for the attached swapchain while a mode is set; 1 when sent.
int send(VkLatencyMarkerNV m, uint64_t frame)
{
    Admit in;
    if (!in.ok || !frame)
        return 0;
    // Held only to copy the entry. Swapchain code takes L.lk while under the swapchain lock, and
    // vk_reflex_marker takes the swapchain lock, so keeping L.lk over that call could deadlock. If
    // the entry is detached in between, enter refuses it.
    plat_mutex_lock(&L.lk);
    VkReflexSwapchain* e = L.mode ? L.sc : nullptr;
    plat_mutex_unlock(&L.lk);
    if (!e)
        return 0;
    vk_reflex_marker(L.r, e, m, frame);
    return 1;
}

const char* mode_word(int m) { return m == 2 ? "on + boost" : m == 1 ? "on" : "off"; }

}  // namespace

// Admission is closed while the fields are reset and opened again even without a wrapper; Admit
// then refuses because L.r is null.
void rfx_init_with(VkDevice dev, uint32_t spec, int driver_offers, PFN_vkGetDeviceProcAddr gpa)
{
    L.closing.store(1, std::memory_order_release);
    L.r = nullptr;
    L.sc = nullptr;
    L.sc_handle = VK_NULL_HANDLE;
    L.mode = 0;
    if (dev && spec) {
        L.r = vk_reflex_create_with(dev, spec, gpa);
        // From here on the wrapper's driver calls exclude whatever else runs under the swapchain
        // lock.
        vk_reflex_set_external_lock(gfx_swapchain_lock, gfx_swapchain_unlock);
        rt_log("reflex: VK_NV_low_latency2 revision %u %s", spec, L.r ? "ready" : "could not be set up");
    } else if (driver_offers) {
        rt_log("reflex: off at start: VK_NV_low_latency2 not enabled (Reflex on in the menu applies after a "
               "restart)");
    } else {
        rt_log("reflex: the driver has no VK_NV_low_latency2: NVIDIA Reflex unavailable");
    }
    L.closing.store(0, std::memory_order_release);
}

void vk_rfx_init(uint32_t low_latency2_spec)
{
    VkCtx* c = vk_ctx();
    if (!c)
        return;
    // An enabled extension must be offered, so the driver is asked only when the revision is 0.
    // The answer just picks the log line.
    int has = low_latency2_spec ? 1 : offered(c->phys, VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    rfx_init_with(c->device, low_latency2_spec, has, vkGetDeviceProcAddr);
}

int vk_rfx_available(void)
{
    Admit in;
    return in.ok && vk_reflex_available(L.r);
}

const void* vk_rfx_swapchain_pnext(VkSwapchainLatencyCreateInfoNV* storage, const void* next)
{
    Admit in;
    if (!in.ok)
        return next;
    // Allowed whatever mode is wanted, so the swapchain is made for low latency even if the mode
    // then stays off.
    return vk_reflex_swapchain_pnext(L.r, storage, next, 1);
}

// Replaces L.sc without detaching what was there, so vk_rfx_swapchain_destroying has to come first
// for the previous swapchain.
void vk_rfx_swapchain_created(VkSwapchainKHR sc)
{
    Admit in;
    if (!in.ok)
        return;
    plat_mutex_lock(&L.lk);
    L.sc = vk_reflex_swapchain_attach(L.r, sc);
    L.sc_handle = L.sc ? sc : VK_NULL_HANDLE;
    L.mode = 0;
    int want = vk_rfx_mode_live();
    if (L.sc && want != L.mode) {
        VkResult res = vk_reflex_set_mode(L.r, L.sc, want, 0);
        // After a failure L.mode stays 0, and send then sends no markers for this swapchain.
        if (res == VK_SUCCESS)
            L.mode = want;
        rt_log("reflex: low-latency mode %s (%d)", mode_word(want), (int)res);
    }
    plat_mutex_unlock(&L.lk);
}

// Must run before the swapchain is destroyed, as detach still makes a driver call on it. A handle
// other than the attached one changes nothing.
void vk_rfx_swapchain_destroying(VkSwapchainKHR sc)
{
    Admit in;
    if (!in.ok || !sc)
        return;
    plat_mutex_lock(&L.lk);
    VkReflexSwapchain* e = nullptr;
    if (L.sc && L.sc_handle == sc) {
        e = L.sc;
        L.sc = nullptr;
        L.sc_handle = VK_NULL_HANDLE;
        L.mode = 0;
    }
    plat_mutex_unlock(&L.lk);
    // Made after L.lk is released, because detach may block on running calls and on the idle
    // device.
    if (e)
        vk_reflex_swapchain_detach(L.r, e);
}

void vk_rfx_submitted(uint64_t frame) { send(VK_LATENCY_MARKER_RENDERSUBMIT_END_NV, frame); }

// The result is the id to hand to vk_rfx_present_end. Frame 7 gives 7 while a mode is set; with
// the mode off it gives 0, and the end marker is skipped too.
uint64_t vk_rfx_present_start(uint64_t frame)
{
    return send(VK_LATENCY_MARKER_PRESENT_START_NV, frame) ? frame : 0;
}

void vk_rfx_present_end(uint64_t id)
{
    if (id)
        send(VK_LATENCY_MARKER_PRESENT_END_NV, id);
}

// Same pairing through the returned id as vk_rfx_present_start, with the out-of-band markers.
uint64_t vk_rfx_oob_present_start(uint64_t frame)
{
    return send(VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV, frame) ? frame : 0;
}

void vk_rfx_oob_present_end(uint64_t id)
{
    if (id)
        send(VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_END_NV, id);
}

// Must run before the device is destroyed. closing stays 1 afterwards, so later calls are refused
// until rfx_init_with runs again.
void vk_rfx_shutdown(void)
{
    L.closing.store(1, std::memory_order_release);
    // The first waiting message comes after 500 ms and further ones a second apart, while the
    // count is polled about every millisecond.
    uint64_t t0 = plat_now_ns(), next = t0 + 500000000ull;
    while (int u = L.users.load(std::memory_order_acquire)) {
        uint64_t now = plat_now_ns();
        if (now >= next) {
            rt_log("reflex: waiting for %d admitted call(s) before device destruction", u);
            next = now + 1000000000ull;
        }
        plat_sleep_ns(1000000ull);
    }
    if (L.r) {
        if (L.sc)
            vk_reflex_swapchain_detach(L.r, L.sc);
        vk_reflex_destroy(L.r);
    }
    L.r = nullptr;
    L.sc = nullptr;
    L.sc_handle = VK_NULL_HANDLE;
    L.mode = 0;
}
