// The per-draw hooks without a device: which draws give the frame's camera
// and scene depth, which are jittered, and the viewport's shift. The camera
// buffer is host memory at its own address (the replay's guest addresses are
// the process's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"

namespace {

// Zeroed bytes that only lend the draws a non-null shader address; no shader object is ever built
// here.
alignas(16) const char kVsBytes[16] = {};
const GfxShader* const kVs = reinterpret_cast<const GfxShader*>(kVsBytes);

// Holds one executor and two fake cameras for the draw tests. A test describes a pass with
// scene(), calls vk_tmp_draw, then reads the result from vk_tmp_state(), ex->dirty and
// vk_tmp_viewport.
struct Draws : ::testing::Test {
    VkExec* ex = nullptr;
    // 608 floats of 4 bytes are 2432 bytes, the buffer size that the tests below expect to be
    // taken as the camera.
    alignas(256) float cam_a[608] = {};
    alignas(256) float cam_b[608] = {};
    void SetUp() override
    {
        // Zeroed memory without a constructor, so a field that scene() doesn't set stays 0; it is
        // paired with free() in TearDown.
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        for (int i = 0; i < 608; i++) {
            // The two cameras differ in every element but the first, so a memcmp tells which one
            // was captured.
            cam_a[i] = (float)i;
            cam_b[i] = (float)-i;
        }
        fresh();
    }
    // The state as after an upscale of 320 x 180 with DLSS.
    void fresh()
    {
        vk_tmp_test_reset();
        VkTmpState& s = vk_tmp_state();
        s.engine.store(VK_TMP_DLSS);
        s.cfg_seen = 0;   // as read: no present happens here
        // Same handle as the default image of scene(), and jw x jh is the pass size the jitter
        // cases use, so a default 320 x 180 scene matches the jitter target.
        s.jdepth = (VkImage)(uintptr_t)0xd0;
        s.jw = 320, s.jh = 180;
        // Offsets in pixels: they are added to the viewport's origin as they are, so x = 10
        // becomes 10.25.
        s.jx = 0.25f, s.jy = -1.0f / 6;
    }
    void TearDown() override
    {
        scene(VK_FORMAT_UNDEFINED, 0, 0, nullptr, 0);
        // Needs ex, so it runs before the free; the pass without depth or camera set just above is
        // what ends the jitter.
        vk_tmp_draw(ex, kVs, nullptr);   // the thread's jitter back off
        free(ex);
        vk_tmp_test_reset();
    }
    // Describes the pass and camera binding that the next vk_tmp_draw sees. A null cam with size 0
    // stands for a draw without the camera buffer.
    void scene(VkFormat depth, uint32_t w, uint32_t h, const float* cam, uint64_t size, uintptr_t image = 0xd0)
    {
        ex->pass_depth = depth;
        ex->pass_w = w, ex->pass_h = h;
        ex->depth.image = (VkImage)image;
        ex->ubo[0][1] = {0, 1, (uint64_t)(uintptr_t)cam, size};
        // Cleared so that a viewport bit seen after the draw was set by that draw.
        ex->dirty = 0;
    }
};

TEST_F(Draws, OnlyDrawsOfALargeEnoughD32PassWithTheCameraBufferCaptureAndJitter)
{
    // Each failing row changes one condition of the first. Capture and jitter are separate
    // answers: the last two rows still capture the camera but leave the draw unshifted.
    const struct {
        const char* what;
        VkFormat depth;
        uint32_t w, h;
        uint64_t size;
        int engine, debug;
        int captured, jittered;
    } cases[] = {
        {"scene pass", VK_FORMAT_D32_SFLOAT, 320, 180, 2432, VK_TMP_DLSS, 0, 1, 1},
        {"D32 with stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, 320, 180, 2432, VK_TMP_FSR3, 0, 1, 1},
        {"319 wide", VK_FORMAT_D32_SFLOAT, 319, 180, 2432, VK_TMP_DLSS, 0, 0, 0},
        {"179 high", VK_FORMAT_D32_SFLOAT, 320, 179, 2432, VK_TMP_DLSS, 0, 0, 0},
        {"D24", VK_FORMAT_D24_UNORM_S8_UINT, 320, 180, 2432, VK_TMP_DLSS, 0, 0, 0},
        {"another buffer size", VK_FORMAT_D32_SFLOAT, 320, 180, 2431, VK_TMP_DLSS, 0, 0, 0},
        {"no engine", VK_FORMAT_D32_SFLOAT, 320, 180, 2432, VK_TMP_OFF, 0, 0, 0},
        {"nojitter view", VK_FORMAT_D32_SFLOAT, 320, 180, 2432, VK_TMP_DLSS, 3, 1, 0},
        {"not the upscaled size", VK_FORMAT_D32_SFLOAT, 640, 360, 2432, VK_TMP_DLSS, 0, 1, 0},
    };
    for (const auto& c : cases) {
        fresh();
        VkTmpState& s = vk_tmp_state();
        s.engine.store(c.engine);
        s.debug = c.debug;
        scene(c.depth, c.w, c.h, cam_a, c.size);
        EXPECT_EQ(vk_tmp_draw(ex, kVs, nullptr), 1) << c.what << ": scene draws are always recorded";
        EXPECT_EQ(s.cam_ok, c.captured) << c.what;
        if (c.captured) {
            EXPECT_EQ(memcmp(s.cam, cam_a, 512), 0) << c.what << ": the first 512 bytes";
            EXPECT_EQ(s.depth.image, (VkImage)(uintptr_t)0xd0);
            EXPECT_EQ(s.depth.w, c.w);
            EXPECT_EQ(s.depth.format, c.depth);
        }
        EXPECT_EQ(vk_tmp_draw_jittered(), c.jittered) << c.what;
        EXPECT_EQ(!!(ex->dirty & VK_EXEC_DIRTY_VP), c.jittered) << c.what << ": the viewport is written again";
        // A non-zero origin shows that the jitter is added to it: y = 20 becomes 20 - 1/6, about
        // 19.83, and an unjittered draw keeps 10 and 20.
        VkViewport v{10, 20, 320, 180, 0, 1};
        vk_tmp_viewport(ex, &v);
        EXPECT_FLOAT_EQ(v.x, c.jittered ? 10.25f : 10.0f) << c.what;
        EXPECT_FLOAT_EQ(v.y, c.jittered ? 20.0f - 1.0f / 6 : 20.0f) << c.what;
        // fresh() starts the count at 0 for each row, so one draw leaves exactly 0 or 1.
        EXPECT_EQ(s.jit_draws.load(), (uint64_t)c.jittered) << c.what;
        // Ending the jitter itself sets the viewport bit. Left to the next row's draw, that would
        // break an unjittered row such as "319 wide", which expects the bit clear.
        scene(VK_FORMAT_UNDEFINED, 0, 0, nullptr, 0);
        vk_tmp_draw(ex, kVs, nullptr);   // the next case starts unjittered
    }
}

TEST_F(Draws, TheLargestScenePassGivesTheCameraAndAnEqualOneDoesNot)
{
    VkTmpState& s = vk_tmp_state();
    // Each pass gets its own image handle, so the captured depth shows which pass won as well as
    // the camera address does.
    scene(VK_FORMAT_D32_SFLOAT, 640, 360, cam_a, 2432, 0xa);
    vk_tmp_draw(ex, kVs, nullptr);
    scene(VK_FORMAT_D32_SFLOAT, 640, 360, cam_b, 2432, 0xb);
    vk_tmp_draw(ex, kVs, nullptr);
    EXPECT_EQ(s.cam_addr, (uint64_t)(uintptr_t)cam_a) << "a second pass of the same size keeps the first camera";
    EXPECT_EQ(s.depth.image, (VkImage)(uintptr_t)0xa);
    scene(VK_FORMAT_D32_SFLOAT, 1280, 720, cam_b, 2432, 0xc);
    vk_tmp_draw(ex, kVs, nullptr);
    EXPECT_EQ(s.cam_addr, (uint64_t)(uintptr_t)cam_b) << "a larger pass replaces it";
    EXPECT_EQ(memcmp(s.cam, cam_b, 512), 0);
    EXPECT_EQ(s.depth.image, (VkImage)(uintptr_t)0xc);
    EXPECT_EQ(s.depth.w, 1280u);
    // Ends the frame: camera and depth are dropped together, so the next frame's passes don't
    // compete with the 1280 x 720 one.
    vk_tmp_present(1);
    EXPECT_EQ(s.cam_ok, 0) << "the capture is per frame";
    EXPECT_EQ(s.depth.image, VK_NULL_HANDLE);
}

TEST_F(Draws, ADrawWithoutTheCameraAfterAJitteredOneIsNotShifted)
{
    scene(VK_FORMAT_D32_SFLOAT, 320, 180, cam_a, 2432);
    vk_tmp_draw(ex, kVs, nullptr);
    // An assert, because without a jittered first draw the checks below would pass or fail for the
    // wrong reason.
    ASSERT_EQ(vk_tmp_draw_jittered(), 1);
    // Depth format, size and image stay those of the jittered draw, so the missing camera buffer
    // alone makes the difference.
    scene(VK_FORMAT_D32_SFLOAT, 320, 180, nullptr, 0);   // the HUD over the scene
    vk_tmp_draw(ex, kVs, nullptr);
    EXPECT_EQ(vk_tmp_draw_jittered(), 0);
    EXPECT_TRUE(ex->dirty & VK_EXEC_DIRTY_VP) << "its viewport is written again, unshifted";
    VkViewport v{0, 0, 320, 180, 0, 1};
    vk_tmp_viewport(ex, &v);
    EXPECT_EQ(v.x, 0.0f);
}

// The engine going off (a settings change at a present) after a jittered
// draw: the next draw is no longer jittered and writes its viewport again.
TEST_F(Draws, TheEngineTurnedOffAfterAJitteredDrawUnshiftsTheNext)
{
    scene(VK_FORMAT_D32_SFLOAT, 320, 180, cam_a, 2432);
    vk_tmp_draw(ex, kVs, nullptr);
    ASSERT_EQ(vk_tmp_draw_jittered(), 1);
    vk_tmp_state().engine.store(VK_TMP_OFF);
    // scene() isn't called again here, so the bit left by the jittered draw has to be cleared by
    // hand.
    ex->dirty = 0;
    EXPECT_EQ(vk_tmp_draw(ex, kVs, nullptr), 1);
    EXPECT_EQ(vk_tmp_draw_jittered(), 0);
    EXPECT_TRUE(ex->dirty & VK_EXEC_DIRTY_VP) << "its viewport is written again, unshifted";
    // The bit belongs to the change from jittered to unjittered, so a second draw with the engine
    // off must not set it again.
    ex->dirty = 0;
    vk_tmp_draw(ex, kVs, nullptr);
    EXPECT_FALSE(ex->dirty & VK_EXEC_DIRTY_VP) << "once unshifted, a draw leaves the viewport as it is";
}

TEST(TemporalAa, TheKeyDecidesWhenItMatchesElseTheSpirvHash)
{
    static uint8_t keys[16][32];
    static int used = 0;
    // Builds a 32-byte key whose first 8 bytes are v, highest byte first: 0x8dc1048ac84eb282 gives
    // 0x8d at k[0] and 0x82 at k[7]. The storage is static, so the pointers in the table stay
    // valid.
    auto key = [](uint64_t v) {
        uint8_t* k = keys[used++];
        for (int i = 0; i < 8; i++)
            k[i] = (uint8_t)(v >> (56 - 8 * i));
        // Arbitrary filler: the rows that match by key do so on the first 8 bytes.
        for (int i = 8; i < 32; i++)
            k[i] = 0xee;
        return (const uint8_t*)k;
    };
    // An fnv of 0 leaves the key alone to decide. Where both are given, they name different roles
    // or miss by one in the last digit, so the result shows which was used.
    const struct {
        const char* what;
        const uint8_t* key;
        uint64_t fnv;
        int role;
    } cases[] = {
        {"edge pass by key", key(0x8dc1048ac84eb282ull), 0, VK_TMP_AA_PASS},
        {"blend by key", key(0x41cee8c6ac1280dfull), 0, VK_TMP_AA_BLEND},
        {"weights pass by key", key(0x6f97a82553fc9820ull), 0, VK_TMP_AA_PASS},
        {"blend by hash, unknown key", key(0x1234), 0x138f5b8eb8a6b9e0ull, VK_TMP_AA_BLEND},
        {"pass by hash, no key", nullptr, 0x68b69c76ad2d7905ull, VK_TMP_AA_PASS},
        {"pass by hash, no key", nullptr, 0x9e672c00f0cd8eb1ull, VK_TMP_AA_PASS},
        {"the key wins over the hash", key(0x8dc1048ac84eb282ull), 0x138f5b8eb8a6b9e0ull, VK_TMP_AA_PASS},
        {"a key read little-endian is not it", key(0x82b24ec88a04c18dull), 0, VK_TMP_AA_NONE},
        {"neither", key(0x41cee8c6ac1280deull), 0x138f5b8eb8a6b9e1ull, VK_TMP_AA_NONE},
        {"a hash given as a key is not it", key(0x138f5b8eb8a6b9e0ull), 0, VK_TMP_AA_NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vk_tmp_aa_role(c.key, c.fnv), c.role) << c.what;
    // A row with no key, found by its hash alone; the lookup before it is installed proves that
    // the role comes from this row.
    const VkTmpAaRow seam[] = {{0, 0xabcdef, VK_TMP_AA_BLEND}};
    EXPECT_EQ(vk_tmp_aa_role(nullptr, 0xabcdef), VK_TMP_AA_NONE) << "the product knows no test shader";
    vk_tmp_aa_seam = seam;
    vk_tmp_aa_seam_n = 1;
    EXPECT_EQ(vk_tmp_aa_role(nullptr, 0xabcdef), VK_TMP_AA_BLEND) << "a test's own blend shader";
    // The row is a local array, so the global pointer must be cleared before the test returns. The
    // checks above are EXPECTs, which don't return early, so a failure still gets here.
    vk_tmp_aa_seam = nullptr;
    vk_tmp_aa_seam_n = 0;
}

}  // namespace
