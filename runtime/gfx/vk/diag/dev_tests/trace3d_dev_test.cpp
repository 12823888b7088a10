// The 3D-image write trace (QELT_TRACE_3D) through the replay's own compute
// dispatch on lavapipe (validation on): a prepared compute shader compiled
// from GLSL in the build writes a 3D storage image, a 2D one, and reads
// another 3D one. Only the written 3D images are named, each once; the
// line's text is written out here from the fixture's own numbers and the
// FNV-1a 64 of the shader file's bytes, worked out by the test. The texels
// read back show the dispatch really wrote the volume.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/boot/boot.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/diag/vk_diag.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_draw.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "run.h"

namespace {

constexpr int NVN_RGBA8 = 37, NVN_2D = 1, NVN_3D = 2;

const GfxShader* g_cs;
const GfxShader* seam_shader(VkExec*, int st, int* present)
{
    *present = st == 5;
    return st == 5 ? g_cs : nullptr;
}

// The shader table reads QELT_SPIRV once a process: the folder is set for the
// whole binary before any test runs (no other test here loads a shader).
TempDir* g_spirv;
struct SpirvDir : ::testing::Environment {
    void SetUp() override
    {
        g_spirv = new TempDir;
        setenv("QELT_SPIRV", g_spirv->path.c_str(), 1);
    }
    void TearDown() override
    {
        delete g_spirv;
        g_spirv = nullptr;
    }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new SpirvDir);

struct Recording {
    VkExec* ex;
    std::vector<p_dispatch> dispatches;   // before each, its image slots
    std::vector<std::array<uint64_t, 3>> slots;
};
Recording* g_rec;
int record(VkCommandBuffer cb, const uint64_t*, int, uint64_t fence)
{
    VkExec* ex = g_rec->ex;
    ex->cb = cb;
    ex->fence = fence;
    for (size_t i = 0; i < g_rec->dispatches.size(); i++) {
        for (int s = 0; s < 3; s++)
            ex->img[5][s] = g_rec->slots[i][s];
        vk_exec_dispatch(ex, &g_rec->dispatches[i]);
    }
    // Through the recorder, as the dispatches were recorded.
    vk_cmd_memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
    return 1;
}

uint64_t fnv1a64(const std::vector<char>& b)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : b) {
        h ^= (uint8_t)c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string hex_key(const uint8_t* k)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

struct Trace3dDev : ::testing::Test {
    uint64_t heap = 0;
    long errors0 = 0;
    DrawB* own_b = nullptr;
    VkExec* ex = nullptr;
    prog_t prog{};

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        exec_dev::validation_on();
        setenv("QELT_TRACE_3D", "1", 1);
        unsetenv("QELT_PASS_TIMING");   // an earlier test's; its marks would need vk_pt_shutdown
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        vk_sync_start();
        exec_dev::draw_thread_up(&own_b);
        limits_init();
        ex = (VkExec*)calloc(1, sizeof(VkExec));
        prog.serial = 0x3d3d;
        prog.nstage = 1;
        ex->prog = &prog;
        ops_seam.shader = seam_shader;
        vk_exec_record_seam = record;
    }
    void TearDown() override
    {
        if (!getenv("DISPLAY"))
            return;
        vk_upload_flush(1);
        if (ex && ex->fence)
            exec_dev::retire(ex->fence);
        vk_sync_finish();
        vk_pt_shutdown();
        vk_exec_record_seam = nullptr;
        ops_seam = VkExecOpsSeam{};
        vk_exec_draw_shutdown();
        vk_exec_bind_shutdown();
        exec_dev::draw_thread_free(own_b);
        free(ex);
        vk_pipeline_shutdown();
        vk_texture_shutdown();
        exec_dev::device_down(errors0);
        unsetenv("QELT_TRACE_3D");
    }
};

// The 3D images a dispatch writes are named once each, with the frame, size,
// format, slot id, view, shader, slot, group counts and call site; a 2D
// image written and a 3D image only read are never named.
TEST_F(Trace3dDev, WrittenVolumesAreNamedOnceEach)
{
    std::ifstream in(TRACE3D_SPV, std::ios::binary);
    std::vector<char> spv((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(spv.empty()) << TRACE3D_SPV;
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x3d + 5 * i);
    const std::string name = g_spirv->file(hex_key(key));
    std::ofstream(name + ".spv", std::ios::binary).write(spv.data(), (std::streamsize)spv.size());
    // Image slots live at driver-constant bank 2, bytes 288 + 8 x slot:
    // vol at slot 2, plane at slot 0, src at slot 1; flags 4: written.
    write_text(name + ".res.json",
               "{\"stage\":\"cs\",\"cs_table\":\"0,0,0,0,0,0,0\",\"images\":["
               "{\"binding\":1,\"type\":4,\"flags\":4,\"cbuf_slot\":2,\"handle\":76,\"format\":\"R8G8B8A8Unorm\"},"
               "{\"binding\":2,\"type\":3,\"flags\":4,\"cbuf_slot\":2,\"handle\":72,\"format\":\"R8G8B8A8Unorm\"},"
               "{\"binding\":3,\"type\":4,\"flags\":0,\"cbuf_slot\":2,\"handle\":74,\"format\":\"R8G8B8A8Unorm\"}]}");
    g_cs = gfx_shader_load_input(key);
    ASSERT_NE(g_cs, nullptr);

    // GPU-only textures (no pool): vol 4x4x4, plane 4x4, src 4x4x4, and a
    // second volume 4x4x2 registered with a view.
    const uint64_t W = 0x8000200000ull;
    tex_t vol = exec_dev::texture_rec(nullptr, W, NVN_RGBA8, 4, 4, 1, NVN_3D, 4);
    tex_t flat = exec_dev::texture_rec(nullptr, W + 0x10000, NVN_RGBA8, 4, 4, 1, NVN_2D);
    tex_t src = exec_dev::texture_rec(nullptr, W + 0x20000, NVN_RGBA8, 4, 4, 1, NVN_3D, 4);
    tex_t vol2 = exec_dev::texture_rec(nullptr, W + 0x30000, NVN_RGBA8, 4, 4, 1, NVN_3D, 2);
    for (tex_t* t : {&vol, &flat, &src, &vol2})
        t->magic = 1;
    view_t plain{};
    vk_texture_register(11, &vol, nullptr);
    vk_texture_register(12, &flat, nullptr);
    vk_texture_register(13, &src, nullptr);
    vk_texture_register(14, &vol2, &plain);

    const uint64_t c1 = 0x7100004321ull, c2 = 0x7100008765ull;
    Recording rec{ex, {}, {}};
    // slots 0, 1, 2: plane, src, the volume written.
    rec.dispatches = {{1, 1, 4, c1}, {1, 1, 4, c1 + 8}, {1, 1, 2, c2}};
    rec.slots = {{12, 13, 11}, {12, 13, 11}, {12, 13, 14}};
    g_rec = &rec;
    const uint64_t frame = gfx_counters.frames.load() + 1;
    std::string log = capture_stderr([&] {
        uint64_t f = vk_sync_submit(nullptr, 0);
        ASSERT_EQ(vk_sync_fence_wait(f, 10000000000ull), 1);
    });
    g_rec = nullptr;

    const uint64_t h = fnv1a64(spv);
    char want1[300], want2[300];
    snprintf(want1, sizeof want1,
             "vk: frame %llu: 3D image 4x4x4 fmt 37 (tex 11, view 0) written by cs %016llx slot 2, dispatch 1x1x4, "
             "caller 0x7100004321\n",
             (unsigned long long)frame, (unsigned long long)h);
    snprintf(want2, sizeof want2,
             "vk: frame %llu: 3D image 4x4x2 fmt 37 (tex 14, view 1) written by cs %016llx slot 2, dispatch 1x1x2, "
             "caller 0x7100008765\n",
             (unsigned long long)frame, (unsigned long long)h);
    EXPECT_NE(log.find(want1), std::string::npos) << want1 << "in:\n" << log;
    EXPECT_NE(log.find(want2), std::string::npos) << want2 << "in:\n" << log;
    EXPECT_EQ(count_in(log, ": 3D image "), 2) << "the repeat and the other images are not named:\n" << log;

    // The volume as the GPU left it: texel (x, y, z) = (16x+1, 16y+2, 16z+3, 255).
    std::vector<uint8_t> px(4 * 4 * 4 * 4, 0);
    NVNcopyRegion all{0, 0, 0, 4, 4, 4};
    ASSERT_EQ(vk_texture_read_image(&vol, nullptr, &all, px.data(), 16, 64), 1);
    int wrong = 0;
    for (int z = 0; z < 4; z++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const uint8_t* p = &px[(size_t)(64 * z + 16 * y + 4 * x)];
                const uint8_t want[4] = {(uint8_t)(16 * x + 1), (uint8_t)(16 * y + 2), (uint8_t)(16 * z + 3), 255};
                if (memcmp(p, want, 4) != 0 && wrong++ < 4)
                    ADD_FAILURE() << "texel " << x << "," << y << "," << z << ": " << (int)p[0] << " " << (int)p[1]
                                  << " " << (int)p[2] << " " << (int)p[3];
            }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
