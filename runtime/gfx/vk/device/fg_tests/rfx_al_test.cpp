// Reflex and Anti-Lag over fake entry tables: no driver here offers
// VK_NV_low_latency2 or VK_AMD_anti_lag, so a fake vkGetDeviceProcAddr
// answers their entry points (and the semaphore and idle calls the wrapper
// makes) with functions that record each call. The state lines each start
// logs, the modes set at swapchain creation, the markers and their ids,
// detach and teardown, the sleep (its outcomes and a second one refused
// while the first waits) and the frame id chained into a submission.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_al_int.h"
#include "gfx/vk/device/vk_rfx_int.h"

namespace {

// One recorded driver call. What a, b and c hold depends on fn: a swapchain call puts the
// swapchain handle in a, while "wait_sems" puts the awaited value in a and the timeout in b, and
// "idle" leaves them zero.
struct Call {
    std::string fn;
    uint64_t a, b, c;
};
// Appended to by the Reflex fakes in the order they are called. Tests clear it between phases, so
// that a count covers just the calls made since the last clear.
std::vector<Call> g_calls;
// Read when the entry point is looked up, not when a marker is sent, so it has to be set before
// the wrapper is created.
bool g_missing_marker;
// The fakes record a call before they return its preset result, so a refused call still counts in
// g_calls.
VkResult g_mode_result = VK_SUCCESS;
VkResult g_sem_result = VK_SUCCESS;

// An arbitrary non-null handle. The fakes ignore their device argument, so it is never
// dereferenced here.
VkDevice fake_dev() { return (VkDevice)(uintptr_t)0xd1; }

VKAPI_ATTR VkResult VKAPI_CALL f_set_mode(VkDevice, VkSwapchainKHR sc, const VkLatencySleepModeInfoNV* mi)
{
    // The two mode flags are packed into b: on gives 1, on with boost gives 1 | 1 << 1 = 3, and
    // off gives 0. The minimum interval goes into c in microseconds.
    g_calls.push_back({"mode", (uint64_t)(uintptr_t)sc,
                       (uint64_t)mi->lowLatencyMode | ((uint64_t)mi->lowLatencyBoost << 1), mi->minimumIntervalUs});
    return g_mode_result;
}
VkResult g_sleep_result = VK_SUCCESS;
VKAPI_ATTR VkResult VKAPI_CALL f_sleep(VkDevice, VkSwapchainKHR sc, const VkLatencySleepInfoNV* si)
{
    // b is the value the semaphore is to reach and c the semaphore itself; the value can then be
    // matched against the one passed to the wait.
    g_calls.push_back({"sleep", (uint64_t)(uintptr_t)sc, si->value, (uint64_t)(uintptr_t)si->signalSemaphore});
    return g_sleep_result;
}
VKAPI_ATTR void VKAPI_CALL f_marker(VkDevice, VkSwapchainKHR sc, const VkSetLatencyMarkerInfoNV* mi)
{
    g_calls.push_back({"marker", (uint64_t)(uintptr_t)sc, (uint64_t)mi->marker, mi->presentID});
}
// Grows with each semaphore handed out and is not reset between tests, so no two fake semaphores
// share a handle.
uint64_t g_next_sem = 0x500;
VKAPI_ATTR VkResult VKAPI_CALL f_create_sem(VkDevice, const VkSemaphoreCreateInfo* ci, const VkAllocationCallbacks*,
                                            VkSemaphore* s)
{
    // The head of the chain is taken to be the type structure without looking at its sType. A
    // create call with no chain is recorded as 99, which is no semaphore type and so fails the
    // timeline check.
    const VkSemaphoreTypeCreateInfo* ti = (const VkSemaphoreTypeCreateInfo*)ci->pNext;
    g_calls.push_back({"create_sem", ti ? (uint64_t)ti->semaphoreType : 99, 0, 0});
    // On failure *s is left unwritten, so the caller has to go by the result and not by the
    // handle.
    if (g_sem_result != VK_SUCCESS)
        return g_sem_result;
    *s = (VkSemaphore)(uintptr_t)g_next_sem++;
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL f_destroy_sem(VkDevice, VkSemaphore s, const VkAllocationCallbacks*)
{
    g_calls.push_back({"destroy_sem", (uint64_t)(uintptr_t)s, 0, 0});
}
VkResult g_wait_result = VK_SUCCESS;
VkResult g_idle_result = VK_SUCCESS;
// A second sleep asked from inside the first one's wait, when set.
VkReflex* g_reenter_r;
VkReflexSwapchain* g_reenter_e;
// -1 until a nested sleep has run; f_wait_sems then stores that sleep's answer here.
int g_reenter_result = -1;
VKAPI_ATTR VkResult VKAPI_CALL f_wait_sems(VkDevice, const VkSemaphoreWaitInfo* wi, uint64_t timeout)
{
    // Only the first value is recorded, so the wait must name at least one semaphore.
    g_calls.push_back({"wait_sems", wi->pValues[0], timeout, 0});
    if (g_reenter_r) {
        VkReflex* r = g_reenter_r;
        // Cleared before the nested call. If the nested sleep got as far as waiting, it would
        // otherwise start another one from here, without end.
        g_reenter_r = nullptr;
        // Runs on the same thread while the outer sleep is still inside its wait, which gives an
        // overlap of two sleeps without threads or timing. A non-recursive lock held by the
        // wrapper across the wait would deadlock here.
        g_reenter_result = vk_reflex_sleep(r, g_reenter_e);
    }
    return g_wait_result;
}
VKAPI_ATTR VkResult VKAPI_CALL f_idle(VkDevice)
{
    g_calls.push_back({"idle", 0, 0, 0});
    return g_idle_result;
}

// Stands in for vkGetDeviceProcAddr. The table is built anew on each lookup, so it follows the
// current g_missing_marker; a name that is not in the table gives null, as an entry point the
// driver lacks would.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gpa(VkDevice, const char* name)
{
    struct {
        const char* name;
        PFN_vkVoidFunction fn;
    } table[] = {
        {"vkSetLatencySleepModeNV", (PFN_vkVoidFunction)f_set_mode},
        {"vkLatencySleepNV", (PFN_vkVoidFunction)f_sleep},
        {"vkSetLatencyMarkerNV", g_missing_marker ? nullptr : (PFN_vkVoidFunction)f_marker},
        {"vkCreateSemaphore", (PFN_vkVoidFunction)f_create_sem},
        {"vkDestroySemaphore", (PFN_vkVoidFunction)f_destroy_sem},
        {"vkWaitSemaphores", (PFN_vkVoidFunction)f_wait_sems},
        {"vkDeviceWaitIdle", (PFN_vkVoidFunction)f_idle},
    };
    for (auto& t : table)
        if (strcmp(t.name, name) == 0)
            return t.fn;
    return nullptr;
}

// The recorded calls of one function, in order. They are copies, so a result stays usable after
// g_calls is cleared.
std::vector<Call> of(const char* fn)
{
    std::vector<Call> v;
    for (const Call& c : g_calls)
        if (c.fn == fn)
            v.push_back(c);
    return v;
}

// Gives each test an empty call record and fakes that succeed; a test then sets just the failure
// it is about.
struct Rfx : ::testing::Test {
    void SetUp() override
    {
        g_calls.clear();
        g_missing_marker = false;
        g_mode_result = VK_SUCCESS;
        g_sem_result = VK_SUCCESS;
        g_wait_result = VK_SUCCESS;
        g_idle_result = VK_SUCCESS;
        g_sleep_result = VK_SUCCESS;
    }
    void TearDown() override
    {
        // Runs after tests that have already shut down, and after those that used the wrapper
        // directly and never initialised this layer, so shutdown has to accept both. Dropping the
        // variable keeps one test's setting out of the next.
        vk_rfx_shutdown();
        unsetenv("QELT_REFLEX");
    }
};

TEST_F(Rfx, StartLinesByWhatTheDriverOffers)
{
    // spec is the enabled revision of the extension, 0 when it is not enabled; offers says whether
    // the driver has it at all. The two together tell "no support" from "supported but off at
    // start".
    struct Row {
        uint32_t spec;
        int offers;
        bool missing_marker;
        const char* line;
        int available;
    } rows[] = {
        {0, 0, false, "reflex: the driver has no VK_NV_low_latency2: NVIDIA Reflex unavailable", 0},
        {0, 1, false,
         "reflex: off at start: VK_NV_low_latency2 not enabled (Reflex on in the menu applies after a restart)", 0},
        {2, 1, false, "reflex: VK_NV_low_latency2 revision 2 ready", 1},
        {3, 1, true, "vk: Reflex unavailable: VK_NV_low_latency2 entry points are missing (mode 1 sleep 1 marker 0)",
         0},
    };
    for (const Row& r : rows) {
        g_missing_marker = r.missing_marker;
        testing::internal::CaptureStderr();
        // Has to run inside the capture, since the state line is written to stderr during the
        // call.
        rfx_init_with(fake_dev(), r.spec, r.offers, fake_gpa);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        EXPECT_EQ(vk_rfx_available(), r.available) << r.line;
        vk_rfx_shutdown();
    }
    EXPECT_TRUE(of("marker").empty());
}

TEST_F(Rfx, SwapchainModesFromTheSetting)
{
    // The setting is put into the environment before initialisation, and each row goes through a
    // whole life: start, swapchain creation, one frame, swapchain destruction and shutdown.
    struct Row {
        const char* setting;
        uint64_t flags;   // lowLatencyMode | lowLatencyBoost << 1 of the mode call, or 9 for none
        const char* line;
    } rows[] = {
        {"boost", 3, "reflex: low-latency mode on + boost (0)"},
        {"on", 1, "reflex: low-latency mode on (0)"},
        {"off", 9, nullptr},
    };
    for (const Row& r : rows) {
        g_calls.clear();
        setenv("QELT_REFLEX", r.setting, 1);
        rfx_init_with(fake_dev(), 2, 1, fake_gpa);
        VkSwapchainLatencyCreateInfoNV st{};
        // With nothing to chain behind it, the structure itself becomes the head of the chain.
        // Latency mode is enabled on the swapchain for "off" as well, so this step does not depend
        // on the setting.
        EXPECT_EQ(vk_rfx_swapchain_pnext(&st, nullptr), &st);
        EXPECT_EQ(st.latencyModeEnable, VK_TRUE);
        VkSwapchainKHR sc = (VkSwapchainKHR)(uintptr_t)0x77;
        testing::internal::CaptureStderr();
        vk_rfx_swapchain_created(sc);
        std::string err = testing::internal::GetCapturedStderr();
        auto modes = of("mode");
        auto sems = of("create_sem");
        // The timeline semaphore is made for "off" too; what that setting leaves out is the mode
        // call.
        ASSERT_EQ(sems.size(), 1u);
        EXPECT_EQ(sems[0].a, (uint64_t)VK_SEMAPHORE_TYPE_TIMELINE);
        // 9 cannot clash with a real value, as two flag bits reach 3 at most.
        if (r.flags == 9) {
            EXPECT_TRUE(modes.empty()) << r.setting;
        } else {
            ASSERT_EQ(modes.size(), 1u) << r.setting;
            EXPECT_EQ(modes[0].b, r.flags) << r.setting;
            EXPECT_EQ(modes[0].c, 0u);
            EXPECT_NE(err.find(r.line), std::string::npos) << err;
        }
        // Markers only while a mode is set; frame id 0 sends none.
        g_calls.clear();
        // One frame's sequence, with one marker expected from each of these five calls. The start
        // calls return the id that their end calls take, and a returned 0 means that no marker was
        // sent.
        vk_rfx_submitted(41);
        uint64_t id = vk_rfx_present_start(41);
        vk_rfx_present_end(id);
        uint64_t oob = vk_rfx_oob_present_start(41);
        vk_rfx_oob_present_end(oob);
        // Sent while a mode may be set, so a marker for id 0 would show up as a sixth entry in the
        // count below.
        EXPECT_EQ(vk_rfx_present_start(0), 0u);
        auto marks = of("marker");
        if (r.flags == 9) {
            EXPECT_EQ(id, 0u);
            EXPECT_TRUE(marks.empty());
        } else {
            EXPECT_EQ(id, 41u);
            const VkLatencyMarkerNV want[] = {
                VK_LATENCY_MARKER_RENDERSUBMIT_END_NV, VK_LATENCY_MARKER_PRESENT_START_NV,
                VK_LATENCY_MARKER_PRESENT_END_NV, VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_START_NV,
                VK_LATENCY_MARKER_OUT_OF_BAND_PRESENT_END_NV};
            // Stops the test on a wrong count, because the loop below indexes five entries.
            ASSERT_EQ(marks.size(), 5u);
            for (int i = 0; i < 5; i++) {
                EXPECT_EQ(marks[(size_t)i].b, (uint64_t)want[i]);
                EXPECT_EQ(marks[(size_t)i].c, 41u);
                EXPECT_EQ(marks[(size_t)i].a, 0x77u);
            }
        }
        // Destroying the swapchain switches low latency off and frees the
        // semaphore; markers stop.
        g_calls.clear();
        vk_rfx_swapchain_destroying(sc);
        modes = of("mode");
        // One mode call is expected for "off" as well: destruction sends the switch-off whether or
        // not a mode was set before.
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0].b, 0u);
        EXPECT_EQ(of("destroy_sem").size(), 1u);
        EXPECT_EQ(vk_rfx_present_start(42), 0u);
        EXPECT_TRUE(of("marker").empty());
        vk_rfx_shutdown();
    }
}

TEST_F(Rfx, WrapperRefusesWhatItCannotDo)
{
    testing::internal::CaptureStderr();
    VkReflex* r = vk_reflex_create_with(fake_dev(), 3, fake_gpa);
    ASSERT_NE(r, nullptr);
    VkReflexSwapchain* e = vk_reflex_swapchain_attach(r, (VkSwapchainKHR)(uintptr_t)0x88);
    ASSERT_NE(e, nullptr);
    // Mode 3 lies outside the modes 0 to 2 used in these tests and is refused, with a different
    // error from the one for a missing wrapper below.
    EXPECT_EQ(vk_reflex_set_mode(r, e, 3, 0), VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(vk_reflex_set_mode(nullptr, e, 1, 0), VK_ERROR_FEATURE_NOT_PRESENT);
    g_mode_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    // The same failure twice in a row: both calls must report it to the caller, while the log
    // check at the end allows one line for the two.
    EXPECT_EQ(vk_reflex_set_mode(r, e, 1, 100), VK_ERROR_OUT_OF_HOST_MEMORY);
    EXPECT_EQ(vk_reflex_set_mode(r, e, 1, 100), VK_ERROR_OUT_OF_HOST_MEMORY);
    g_mode_result = VK_SUCCESS;
    EXPECT_EQ(vk_reflex_set_mode(r, e, 1, 100), VK_SUCCESS);
    // The interval reaches the driver unchanged, 100 in and 100 out.
    EXPECT_EQ(of("mode").back().c, 100u);
    // The entry is passed to the wrapper again after this, so its memory must outlive the detach;
    // the wrapper is destroyed at the end of the test.
    vk_reflex_swapchain_detach(r, e);
    // A detached entry is refused and sends nothing.
    EXPECT_EQ(vk_reflex_set_mode(r, e, 1, 0), VK_ERROR_FEATURE_NOT_PRESENT);
    g_calls.clear();
    vk_reflex_marker(r, e, VK_LATENCY_MARKER_PRESENT_START_NV, 5);
    EXPECT_TRUE(of("marker").empty());
    // A failed semaphore leaves the swapchain without Reflex.
    g_sem_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    EXPECT_EQ(vk_reflex_swapchain_attach(r, (VkSwapchainKHR)(uintptr_t)0x89), nullptr);
    vk_reflex_destroy(r);
    std::string err = testing::internal::GetCapturedStderr();
    // The mode failure is logged once.
    size_t first = err.find("vk: Reflex could not set mode 1 (-1)");
    // The second search starts one character past the first hit, so it finds nothing unless the
    // line was written again. The numbers in the messages are the VkResult values: -1 for host
    // memory, -2 for device memory.
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("vk: Reflex could not set mode", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("vk: Reflex swapchain unavailable: timeline semaphore creation failed (-2)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("explicit submission attribution available"), std::string::npos) << err;
}

TEST_F(Rfx, DetachWithAPendingSleepSignal)
{
    // A pending sleep signal keeps its semaphore until the device was idle
    // and the semaphore is seen signalled; otherwise it is left for device
    // destruction and said so.
    struct Row {
        VkResult idle, wait;
        bool destroyed;
        const char* line;   // at detach or teardown, or null
    } rows[] = {
        {VK_SUCCESS, VK_SUCCESS, true, nullptr},
        {VK_SUCCESS, VK_TIMEOUT, false, "vk: Reflex semaphore for a detached swapchain was left for device destruction"},
        {VK_ERROR_DEVICE_LOST, VK_SUCCESS, false,
         "vk: Reflex could not wait for device idle during teardown (-4); a pending sleep semaphore is retained"},
    };
    for (const Row& r : rows) {
        g_calls.clear();
        g_idle_result = r.idle;
        g_wait_result = r.wait;
        testing::internal::CaptureStderr();
        VkReflex* rx = vk_reflex_create_with(fake_dev(), 2, fake_gpa);
        ASSERT_NE(rx, nullptr);
        VkReflexSwapchain* e = vk_reflex_swapchain_attach(rx, (VkSwapchainKHR)(uintptr_t)0x90);
        ASSERT_NE(e, nullptr);
        // Puts the entry in the state a sleep leaves when its signal has not been seen, with 7 as
        // the awaited value, without making a sleep call.
        rfx_test_mark_pending(e, 7);
        vk_reflex_swapchain_detach(rx, e);
        EXPECT_EQ(of("idle").size(), 1u);
        // After a failed idle the test makes no demand on the wait; it checks that the semaphore
        // is kept and the reason logged.
        if (r.idle == VK_SUCCESS) {
            ASSERT_FALSE(of("wait_sems").empty());
            // The value tested is the pending 7, and the timeout of 0 makes the wait a mere query:
            // VK_TIMEOUT then means not yet signalled.
            EXPECT_EQ(of("wait_sems")[0].a, 7u);
            EXPECT_EQ(of("wait_sems")[0].b, 0u) << "tested without waiting";
        }
        EXPECT_EQ(of("destroy_sem").size(), r.destroyed ? 1u : 0u);
        // The destroy count is checked before and after this call, so teardown may neither free a
        // semaphore that detach kept nor free one twice. The log is read afterwards because the
        // line may come from either step.
        vk_reflex_destroy(rx);
        std::string err = testing::internal::GetCapturedStderr();
        if (r.line)
            EXPECT_NE(err.find(r.line), std::string::npos) << err;
        EXPECT_EQ(of("destroy_sem").size(), r.destroyed ? 1u : 0u);
    }
}

// ---- Anti-Lag ---------------------------------------------------------------------

std::vector<VkAntiLagDataAMD> g_al;
// The presentation info is copied separately because the update holds just a pointer to it, which
// need not be valid once the call has returned. Tests read this list and not the pointer kept in
// g_al.
std::vector<VkAntiLagPresentationInfoAMD> g_al_pi;
VKAPI_ATTR void VKAPI_CALL f_al_update(VkDevice, const VkAntiLagDataAMD* d)
{
    g_al.push_back(*d);
    if (d->pPresentationInfo)
        g_al_pi.push_back(*d->pPresentationInfo);
}

TEST(AntiLag, StartLinesAndPresents)
{
    // enabled is whether the extension was turned on at device creation and offers whether the
    // driver has it; update decides if the entry point is passed or null.
    struct Row {
        int enabled, offers;
        bool update;
        const char* line;
    } rows[] = {
        {0, 0, false, "antilag: the driver has no VK_AMD_anti_lag: AMD Anti-Lag 2 unavailable"},
        {0, 1, false, "antilag: VK_AMD_anti_lag left out (QELT_ANTILAG off at start): AMD Anti-Lag 2 after a restart"},
        {1, 1, false, "antilag: VK_AMD_anti_lag enabled, but the driver gives no vkAntiLagUpdateAMD"},
        {1, 1, true, "antilag: VK_AMD_anti_lag ready"},
    };
    for (const Row& r : rows) {
        g_al.clear();
        testing::internal::CaptureStderr();
        al_init_with(fake_dev(), r.enabled, r.offers, r.update ? f_al_update : nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.line), std::string::npos) << err;
        // Nothing in the run switches Anti-Lag on: presents send nothing.
        vk_al_present(10);
        EXPECT_TRUE(g_al.empty()) << r.line;
        vk_al_shutdown();
    }
    // Switched on from frame 20: earlier ids and id 0 send nothing, later
    // ones a present-stage update with their id; after shutdown nothing.
    g_al.clear();
    g_al_pi.clear();
    al_init_with(fake_dev(), 1, 1, f_al_update);
    // Sets the first frame id that may send an update. Of the ids 0, 19, 20 and 21 below, two
    // qualify, which gives two updates with frame indices 20 and 21.
    al_test_switch_on(20);
    for (uint64_t id : {0ull, 19ull, 20ull, 21ull})
        vk_al_present(id);
    ASSERT_EQ(g_al.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(g_al[i].mode, VK_ANTI_LAG_MODE_ON_AMD);
        EXPECT_EQ(g_al[i].maxFPS, 0u);
        EXPECT_EQ(g_al_pi[i].stage, VK_ANTI_LAG_STAGE_PRESENT_AMD);
        EXPECT_EQ(g_al_pi[i].frameIndex, 20 + i);
    }
    vk_al_shutdown();
    // 30 is past the starting frame, so it is the shutdown and not the id that keeps the count at
    // 2.
    vk_al_present(30);
    EXPECT_EQ(g_al.size(), 2u);
}

TEST_F(Rfx, SleepAsksTheDriverAndWaitsAtMost100Ms)
{
    // Each row pairs the driver's answers to the request and to the wait with the outcome
    // expected. pending is true where the request was accepted but the signal was not seen, as
    // after a timeout or a failed wait.
    struct Row {
        const char* what;
        int mode;
        VkResult sleep, wait;
        int want;
        bool asked, pending;   // a sleep call; the signal left pending (detach waits for idle)
        const char* line;
    } rows[] = {
        {"mode off: at once", 0, VK_SUCCESS, VK_SUCCESS, VK_REFLEX_SLEEP_OK, false, false, nullptr},
        {"signalled", 1, VK_SUCCESS, VK_SUCCESS, VK_REFLEX_SLEEP_OK, true, false, nullptr},
        {"timed out", 2, VK_SUCCESS, VK_TIMEOUT, VK_REFLEX_SLEEP_TIMEOUT, true, true,
         "vk: Reflex sleep timed out after"},
        {"the wait failed", 1, VK_SUCCESS, VK_ERROR_DEVICE_LOST, VK_REFLEX_SLEEP_ERROR, true, true, nullptr},
        {"the request refused: nothing will signal", 1, VK_ERROR_OUT_OF_HOST_MEMORY, VK_SUCCESS,
         VK_REFLEX_SLEEP_ERROR, true, false, "vk: Reflex sleep request failed (-1); input continues"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        g_calls.clear();
        g_sleep_result = r.sleep;
        g_wait_result = VK_SUCCESS;
        VkReflex* rx = vk_reflex_create_with(fake_dev(), 3, fake_gpa);
        ASSERT_NE(rx, nullptr);
        VkReflexSwapchain* e = vk_reflex_swapchain_attach(rx, (VkSwapchainKHR)(uintptr_t)0x91);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(vk_reflex_set_mode(rx, e, r.mode, 0), VK_SUCCESS);
        // Drops the calls made by attaching and setting the mode, so the counts below belong to
        // the sleep alone.
        g_calls.clear();
        g_wait_result = r.wait;
        testing::internal::CaptureStderr();
        EXPECT_EQ(vk_reflex_sleep(rx, e), r.want);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(of("sleep").size(), r.asked ? 1u : 0u);
        if (r.asked) {
            EXPECT_EQ(of("sleep")[0].a, 0x91u);
            EXPECT_EQ(of("sleep")[0].b, 1u) << "the first value asked";
        }
        // The wait follows only an accepted request. After a refused one nothing would signal the
        // semaphore, and waiting would just spend the whole timeout.
        if (r.asked && r.sleep == VK_SUCCESS) {
            ASSERT_EQ(of("wait_sems").size(), 1u);
            EXPECT_EQ(of("wait_sems")[0].a, 1u);
            // The timeout is in nanoseconds: 100,000,000 ns is 100 ms.
            EXPECT_EQ(of("wait_sems")[0].b, 100000000u);
        } else {
            EXPECT_TRUE(of("wait_sems").empty());
        }
        if (r.line)
            EXPECT_NE(err.find(r.line), std::string::npos) << err;
        g_calls.clear();
        // Lets the semaphore be seen as signalled during detach, whatever the row's wait result
        // was. The idle call then shows from outside whether the wrapper still held a pending
        // signal.
        g_wait_result = VK_SUCCESS;
        vk_reflex_swapchain_detach(rx, e);
        EXPECT_EQ(of("idle").size(), r.pending ? 1u : 0u) << "detach waits for a pending signal only";
        vk_reflex_destroy(rx);
    }
}

TEST_F(Rfx, ASecondSleepWhileOneWaitsIsRefusedBusy)
{
    VkReflex* rx = vk_reflex_create_with(fake_dev(), 3, fake_gpa);
    ASSERT_NE(rx, nullptr);
    VkReflexSwapchain* e = vk_reflex_swapchain_attach(rx, (VkSwapchainKHR)(uintptr_t)0x92);
    ASSERT_EQ(vk_reflex_set_mode(rx, e, 1, 0), VK_SUCCESS);
    // Arms f_wait_sems for one nested sleep on the same entry. It disarms itself, so the second
    // outer sleep below runs without one.
    g_reenter_r = rx;
    g_reenter_e = e;
    // The outer sleep must still succeed: the refused one inside it may not disturb its state.
    EXPECT_EQ(vk_reflex_sleep(rx, e), VK_REFLEX_SLEEP_OK);
    EXPECT_EQ(g_reenter_result, VK_REFLEX_SLEEP_BUSY);
    EXPECT_EQ(vk_reflex_sleep(rx, e), VK_REFLEX_SLEEP_OK) << "free again after the first";
    // The first sleep asked for value 1 and this one asks for 2, so the refused sleep used up no
    // value.
    EXPECT_EQ(of("sleep").back().b, 2u);
    vk_reflex_swapchain_detach(rx, e);
    vk_reflex_destroy(rx);
}

TEST_F(Rfx, SubmissionsNameTheirFrameFromRevision3)
{
    struct Row {
        uint32_t revision;
        uint64_t frame;
        int chained;
    } rows[] = {{3, 41, 1}, {4, 42, 1}, {2, 41, 0}, {3, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "revision " << r.revision << " frame " << r.frame);
        VkReflex* rx = vk_reflex_create_with(fake_dev(), r.revision, fake_gpa);
        ASSERT_NE(rx, nullptr);
        // Just an address to stand for a chain that is already there; its value is never read.
        int before = 7;
        const void* pnext = &before;
        VkLatencySubmissionPresentIdNV storage{};
        // On success the storage is put in front: pnext goes from &before to &storage, and
        // storage.pNext takes over &before, so the caller's earlier chain is kept. The storage has
        // to live until the submission is made.
        EXPECT_EQ(vk_reflex_chain_submission(rx, r.frame, &storage, &pnext), r.chained);
        if (r.chained) {
            EXPECT_EQ(pnext, &storage);
            EXPECT_EQ(storage.sType, VK_STRUCTURE_TYPE_LATENCY_SUBMISSION_PRESENT_ID_NV);
            EXPECT_EQ(storage.presentID, r.frame);
            EXPECT_EQ(storage.pNext, &before);
        } else {
            EXPECT_EQ(pnext, &before);
        }
        vk_reflex_destroy(rx);
    }
    // Without a wrapper the answer is 0 and the null storage and chain pointers must not be
    // touched, so a caller need not check for Reflex first.
    EXPECT_EQ(vk_reflex_chain_submission(nullptr, 5, nullptr, nullptr), 0);
}

}  // namespace
