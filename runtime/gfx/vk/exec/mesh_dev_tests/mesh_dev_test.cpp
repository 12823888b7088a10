// Task/mesh draws on lavapipe (validation and synchronization validation
// on), which runs VK_EXT_mesh_shader natively: the same submissions drawn
// with mesh shaders and as compute passes give the same pixels, and as many as the meshlets cover by hand
// count; the compaction kernel's map and arguments over fabricated task
// records; the scratch ranges, chunks and spares; the decision. The
// programs are the test's own in the prepared-shader formats (control block,
// SPIR-V named by the program key, reflection text, the compute form in
// ".cs.spv"), their GLSL compiled and checked by spirv-val at build time.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "colour_frag.h"
#include "core/base/host.h"
#include "direct_mesh.h"
#include "gfx/nvn/api/nvn_api.h"
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_sync.h"
#include "gfx/vk/exec/dev_fixture/exec_dev_fixture.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "gfx/vk/exec/vk_exec_knobs.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"
#include "mesh_cs_vs_vert.h"
#include "mesh_form_comp.h"
#include "meshlets_task.h"
#include "platform/platform.h"
#include "run.h"
#include "task_form_comp.h"
#include "tasked_mesh.h"

namespace {

using exec_dev::MiB;
// The pixel counts rely on this size. The largest picture, 1000 direct meshlets, covers 667 * 9 +
// 333 * 6 = 8001 of the 16384 pixels, so a much smaller target could not hold it without overlap.
constexpr int W = 128, H = 128;
constexpr uint64_t kWait = 30000000000ull;

// ---- The prepared programs ------------------------------------------------------------------------
std::string hex(const uint8_t* k)
{
    // The high half of a byte comes first, so 32 key bytes give 64 lowercase digits and 0x7f
    // becomes "7f". These digits are the base name of a stage's files in the prepared folder.
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

// ASSERT_* needs a void function and returns from this one only, so a caller carries on after a
// failed write. SetUp() wraps prepared_folder() in ASSERT_NO_FATAL_FAILURE, which is what ends the
// test.
void put_file(const std::string& path, const void* data, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(data, 1, n, f), n) << path;
    fclose(f);
}

void put_text(const std::string& path, const std::string& s) { put_file(path, s.data(), s.size()); }

// One program stage as the game hands it over: its control block (stage at
// byte 86, code size at 68) and 64 bytes of code ended by a zero unit.
struct Stage {
    uint8_t ctl[216];
    alignas(256) uint8_t code[256];
    Stage(int stage, uint8_t salt)
    {
        // Both buffers are cleared before anything is set, so that no indeterminate byte can reach
        // the key; the same stage and salt give the same bytes on each run.
        memset(ctl, 0, sizeof ctl);
        // The size counts the 64 filled code bytes and 16 of the zero bytes after them, 80 in all.
        uint32_t magic = 0x98761234, size = 80;
        memcpy(ctl, &magic, 4);
        // The salt shifts these 24 bytes, so two stages of the same kind still have different
        // control blocks. Salt 2 writes 26 at byte 24 and salt 3 writes 27.
        for (int i = 24; i < 48; i++)
            ctl[i] = (uint8_t)(salt + i);
        memcpy(ctl + 68, &size, 4);
        uint16_t st = (uint16_t)stage;
        memcpy(ctl + 86, &st, 2);
        memset(code, 0, sizeof code);
        // This has to follow the clearing of the whole array: bytes 64 to 255 must stay zero to
        // end the code.
        memset(code, 0x11 + salt, 64);
    }
    // The key is computed from the bytes as they are now. Changing ctl or code after
    // prepared_folder() has run would leave the stage with a key that no file is named after.
    std::string key() const
    {
        uint8_t k[32];
        nvn2_program_key(ctl, code, k);
        return hex(k);
    }
};

// Holds pointers into the Stage objects and copies nothing, so a stage must outlive each program
// it was added to. The stages used here are globals, while the programs are members of the
// fixture.
struct Prog {
    prog_t p{};
    void add(const Stage& s)
    {
        p.magic = NVN_MAGIC_PROG;
        p.sd[p.nstage].control = s.ctl;
        p.sd[p.nstage].data = (uint64_t)(uintptr_t)s.code;
        p.nstage++;
        // Each added stage takes a fresh serial, so the finished program does not share one with
        // its half-built state.
        p.serial = nvn_new_serial();
    }
};

// Both mesh stages are written with this text and with the same compute form, mesh_form_comp;
// their SPIR-V differs.
const char* kMeshRes = "{\n  \"stage\":\"mesh\",\n  \"mesh_output\":\"64,32,68\"\n}\n";

// The salts 1 to 4 must stay distinct. g_direct and g_tasked are both stage 7, so only the salt
// tells their control blocks and code apart, and with them their file names.
Stage g_task(6, 1), g_direct(7, 2), g_tasked(7, 3), g_fs(1, 4);
std::string g_dir;

// The prepared folder, written once per process.
void prepared_folder()
{
    // A non-empty g_dir means the files exist. The tests that follow in the same process reuse
    // them, and the stage keys do not change in between.
    if (!g_dir.empty())
        return;
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qelt-mesh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    // Writes the files of one stage under its key: the SPIR-V, the reflection text and, when cs is
    // not null, the compute form. The sizes are in bytes, taken with sizeof from the embedded
    // arrays.
    auto stage = [&](const Stage& s, const uint32_t* spv, size_t n, const char* res, const uint32_t* cs,
                     size_t ncs) {
        std::string k = d + "/" + s.key();
        put_file(k + ".spv", spv, n);
        put_text(k + ".res.json", res);
        if (cs)
            put_file(k + ".cs.spv", cs, ncs);
    };
    stage(g_task, meshlets_task, sizeof meshlets_task, "{\n  \"stage\":\"task\"\n}\n", task_form_comp,
          sizeof task_form_comp);
    stage(g_direct, direct_mesh, sizeof direct_mesh, kMeshRes, mesh_form_comp, sizeof mesh_form_comp);
    stage(g_tasked, tasked_mesh, sizeof tasked_mesh, kMeshRes, mesh_form_comp, sizeof mesh_form_comp);
    // The fragment stage has no compute form, so no ".cs.spv" is written for it.
    stage(g_fs, colour_frag, sizeof colour_frag, "{\n  \"stage\":\"ps\"\n}\n", nullptr, 0);
    // This key is 32 literal characters, the same 16 twice, and is not computed from a control
    // block as the others are. hex() turns it into a name that starts with "71656c2d", the codes
    // of "qel-".
    const uint8_t* vs_key = (const uint8_t*)"qel-mesh-cs-vs-1qel-mesh-cs-vs-1";
    put_file(d + "/" + hex(vs_key) + ".spv", mesh_cs_vs_vert, sizeof mesh_cs_vs_vert);
    put_text(d + "/" + hex(vs_key) + ".res.json", "{\n  \"stage\":\"vs\"\n}\n");
    // Set last, because a non-empty value makes later calls return at once.
    g_dir = d;
}

// Pixels a list of meshlet ids covers: a quad 9, a triangle (id % 3 == 2) 6.
uint64_t covered(const std::vector<uint32_t>& ids)
{
    // Adds up the meshlets one by one, which equals the pixel count only while no two overlap. Ids
    // 0 to 4 give 9 + 9 + 6 + 9 + 9 = 42.
    uint64_t n = 0;
    for (uint32_t id : ids)
        n += id % 3 == 2 ? 6 : 9;
    return n;
}
std::vector<uint32_t> ids_direct(uint32_t count)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; i++)
        v.push_back(i);
    return v;
}
// Task t launches t % 4 mesh groups with ids from 3 * t on. As it launches at most three, the ids
// of two tasks never collide. Six tasks give 3, then 6 and 7, then 9, 10 and 11, then 15: seven
// meshlets and 60 pixels, with tasks 0 and 4 adding none.
std::vector<uint32_t> ids_tasked(uint32_t count)
{
    std::vector<uint32_t> v;
    for (uint32_t t = 0; t < count; t++)
        for (uint32_t i = 0; i < t % 4; i++)
            v.push_back(3 * t + i);
    return v;
}

// ---- The fixture ------------------------------------------------------------------------------------
struct MeshDev : ::testing::Test {
    uint64_t heap = 0;
    pool_t pool{};
    tex_t target{};
    // The count of validation errors before the test, so that TearDown() blames a test only for
    // errors raised during it.
    long errors0 = 0;
    Prog direct, tasked;

    void SetUp() override
    {
        EXEC_DEV_NEEDS_DISPLAY();
        ASSERT_NO_FATAL_FAILURE(prepared_folder());
        exec_dev::validation_on();
        // The environment has to be complete before vk_init() below, since layers read their
        // settings when the instance is made.
        setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
        setenv("QELT_SPIRV", g_dir.c_str(), 1);
        setenv("QELT_PIPE_SYNC", "1", 1);   // pipelines are built at the draw, none skipped
        rt_config()->gpu = "vulkan";
        gfx_backend_test_set(&gfx_vulkan_backend);
        ASSERT_NO_FATAL_FAILURE(exec_dev::guest_heap(&heap));
        // Taken before vk_init(), so errors raised while the device comes up count against the
        // test too.
        errors0 = vk_validation_errors_total();
        ASSERT_EQ(vk_init(), 1);
        ASSERT_NO_FATAL_FAILURE(exec_dev::cpu_pool(pool, heap + MiB, 8 * MiB));
        // The texture lies at the start of the pool memory set up just above, one MiB into the
        // guest heap.
        target = exec_dev::texture_rec(&pool, heap + MiB, 37, W, H);
        target.magic = NVN_MAGIC_TEX;
        target.serial = 0x4d455348;
        // The mesh-only program has two stages and the tasked one three. They share g_fs, so a
        // given meshlet id goes through the same fragment code in both.
        direct.add(g_direct);
        direct.add(g_fs);
        tasked.add(g_task);
        tasked.add(g_tasked);
        tasked.add(g_fs);
        // Fatal, because without native mesh shaders the comparison would have no reference
        // picture.
        ASSERT_EQ(vk_ctx()->has_mesh, 1) << "lavapipe draws mesh shaders natively";
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown() even when SetUp() skipped or failed, so without a display
        // this returns before it touches the backend.
        if (!getenv("DISPLAY"))
            return;
        gfx_vulkan_backend.finish();
        // The device stays up past the test: the direct-store check its
        // ASTC set-up started must not outlive the process's static state.
        vk_astc_store_check_wait();
        // submission() clears the seam itself; this covers a test that ended early, as does the
        // next line for a forced draw path, so neither leaks into the next test.
        vk_exec_record_seam = nullptr;
        vk_mesh_cs_set(-1);
        EXPECT_EQ(vk_validation_errors_total(), errors0) << "validation errors";
    }

    // The program is referenced, not owned, and has to stay alive until picture() has returned.
    struct Draw {
        const Prog* prog;
        p_draw_mesh d;
    };
    // Clears the target, runs the draws in one submission (compute: as
    // compute passes) and reads the target back.
    std::vector<uint32_t> picture(const std::vector<Draw>& draws, int compute)
    {
        // The path is forced before the submission is made: 0 draws with mesh shaders, 1 with
        // compute passes.
        vk_mesh_cs_set(compute);
        // One static buffer serves all calls. It is rewritten only on the next call, after the
        // fence wait below has ended the previous submission.
        alignas(8) static uint8_t ops[8192];
        VkOpStream s(ops, sizeof ops);
        s.begin();
        p_set_rt* rt = s.put<p_set_rt>(OP_SET_RT);
        rt->n = 1;
        rt->color[0] = &target;
        // The op is of variable size: 8 bytes for first and n, then 24 bytes for the six floats of
        // one viewport.
        auto* vp = (p_viewports*)s.put(OP_VIEWPORTS, nvn_op_size(8 + 24));
        vp->first = 0;
        vp->n = 1;
        const float v[6] = {0, 0, (float)W, (float)H, 0, 1};
        memcpy(vp->v[0], v, sizeof v);
        *s.put<p_scissor>(OP_SCISSOR) = p_scissor{0, 0, W, H};
        *s.put<p_clear_color>(OP_CLEAR_COLOR) = p_clear_color{0, 0xF, {0.0f, 0.0f, 0.0f, 0.0f}};
        // The clear to zero above is what lets drawn() count a covered pixel as any non-zero one.
        // Each draw binds its own program, so draws of different programs can share a submission.
        for (const Draw& d : draws) {
            *s.put<p_bind_program>(OP_BIND_PROGRAM) = p_bind_program{&d.prog->p, 0xc2};
            *s.put<p_draw_mesh>(OP_DRAW_MESH) = d.d;
        }
        s.end();
        uint64_t h = s.handle();
        uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        // The read-back below needs finished pixels, so the wait comes first.
        EXPECT_EQ(gfx_vulkan_backend.fence_wait(f, kWait), 1);
        std::vector<uint32_t> px((size_t)W * H);
        NVNcopyRegion r{0, 0, 0, W, H, 1};
        // Rows are tightly packed: 4 * 128 = 512 bytes each, 65536 in all, exactly the size of px.
        gfx_vulkan_backend.read_texels(&target, nullptr, &r, (uint8_t*)px.data(), 4 * W, 4ull * W * H);
        return px;
    }
    // Waits until every completion callback added for fence so far has run.
    static void retire(uint64_t fence)
    {
        std::atomic<int> ran{0};
        vk_completion_add(fence, [](void* a) { ((std::atomic<int>*)a)->store(1); }, &ran);
        // Polls with a 1 ms sleep for up to 30000 rounds, so a callback that never comes fails the
        // test after roughly half a minute and does not hang it.
        for (int i = 0; i < 30000 && !ran.load(); i++)
            plat_sleep_ms(1);
        ASSERT_EQ(ran.load(), 1) << "the completions of fence " << fence << " did not run";
    }
    // Runs body in the record step of one submission and waits for its
    // completions; the fence it was recorded for.
    uint64_t submission(std::function<void(VkCommandBuffer, uint64_t)> body)
    {
        // The seam lambda captures nothing, so the body reaches it through this static. Only one
        // submission() can be under way at a time.
        static std::function<void(VkCommandBuffer, uint64_t)> g_body;
        g_body = std::move(body);
        vk_exec_record_seam = [](VkCommandBuffer cb, const uint64_t*, int, uint64_t fence) {
            g_body(cb, fence);
            return 1;
        };
        // The stream holds no op between begin() and end(); whatever this submission records comes
        // from the body.
        alignas(8) static uint8_t ops[64];
        VkOpStream s(ops, sizeof ops);
        s.begin();
        s.end();
        uint64_t h = s.handle();
        uint64_t f = gfx_vulkan_backend.submit(&h, 1);
        EXPECT_EQ(gfx_vulkan_backend.fence_wait(f, kWait), 1);
        vk_exec_record_seam = nullptr;
        // A signalled fence does not yet mean that its callbacks have run. The scratch test reads
        // the number of spares right after this returns, so the wait belongs here.
        retire(f);
        return f;
    }
};

uint64_t drawn(const std::vector<uint32_t>& px)
{
    uint64_t n = 0;
    for (uint32_t v : px)
        n += v != 0;
    return n;
}

// ---- Native and compute draw the same pixels -----------------------------------------------------
TEST_F(MeshDev, NativeAndComputeDrawTheSamePixels)
{
    struct Case {
        const char* what;
        std::vector<Draw> draws;
        std::vector<uint32_t> ids;   // the meshlets drawn
    };
    // Takes the first list by value, so the caller's list stays as it was.
    auto cat = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Case> cases = {
        {"mesh shader only, two work groups", {{&direct, {0, 2}}}, ids_direct(2)},
        {"a first group of 3 is drawn from group 0", {{&direct, {3, 5}}}, ids_direct(5)},
        {"task and mesh shaders, six task work groups", {{&tasked, {0, 6}}}, ids_tasked(6)},
        {"task work groups that launch no mesh work group", {{&tasked, {0, 1}}}, {}},
        {"no work groups at all", {{&direct, {0, 0}}, {&tasked, {0, 0}}}, {}},
        {"two draws of two programs in one submission", {{&direct, {0, 3}}, {&tasked, {0, 6}}},
         cat(ids_direct(3), ids_tasked(6))},
        // 1000 groups of 64 vertices of 272 bytes: 17 MB of vertices, more
        // than one standard scratch chunk.
        {"more meshlets than one scratch chunk holds", {{&direct, {0, 1000}}}, ids_direct(1000)},
        // 40 task groups: 1280 mesh slots, 22 MB of vertices.
        {"task draw whose slots outgrow a chunk", {{&tasked, {0, 40}}}, ids_tasked(40)},
        // lavapipe dispatches at most 65535 compute groups and launches at
        // most 65536 mesh groups: neither way draws this one.
        {"more groups than the device takes", {{&direct, {0, 65537}}}, {}},
    };
    // Two checks back each other up. The hand count catches both paths being wrong in the same
    // way, and the pixel comparison catches a right number of pixels in the wrong place or colour.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> native = picture(c.draws, 0);
        std::vector<uint32_t> compute = picture(c.draws, 1);
        EXPECT_EQ(drawn(native), covered(c.ids)) << "pixels the native draw covered";
        uint64_t differ = 0;
        int first = -1;
        for (size_t i = 0; i < native.size(); i++)
            if (native[i] != compute[i]) {
                differ++;
                if (first < 0)
                    first = (int)i;
            }
        // The index is turned back into a position: 300 is x 44, y 2, since 300 = 2 * 128 + 44.
        EXPECT_EQ(differ, 0u) << "first at (" << first % W << ", " << first / W << "): native " << std::hex
                              << (first >= 0 ? native[first] : 0) << ", compute " << (first >= 0 ? compute[first] : 0);
    }
}

// ---- The compaction kernel -------------------------------------------------------------------------
TEST_F(MeshDev, CompactionListsLaunchedGroupsAndTheirArguments)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> launches;   // word 1024 of each task record
        uint32_t primitives;
        std::vector<uint32_t> map;        // expected, by hand
    };
    // Builds the expected entries of one task: the task index shifted up by five bits, with the
    // launch index, 0 to 31, below it. Task 3 with launch 2 gives 98.
    auto run = [](uint32_t t, uint32_t from, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = from; i < from + n; i++)
            v.push_back(t << 5 | i);
        return v;
    };
    // Task 0 gives entries 0 and 1, task 1 its 32 clamped ones, 32 to 63, and task 2 none: 34
    // entries in task order.
    std::vector<uint32_t> big = {0, 1};
    std::vector<uint32_t> r1 = run(1, 0, 32);
    big.insert(big.end(), r1.begin(), r1.end());
    std::vector<Case> cases = {
        {"2, 40 and 0 launches: 40 is clamped to 32", {2, 40, 0}, 64, big},
        {"no task launches anything", {0, 0, 0, 0, 0}, 64, {}},
        {"a launch of exactly 32", {32}, 5, run(0, 0, 32)},
        {"launches after empty tasks keep their task index", {0, 1, 0, 3}, 7, {1 << 5, 3 << 5, 3 << 5 | 1, 3 << 5 | 2}},
        {"a count far past 32", {0xffffffffu, 1}, 1, [&] {
             std::vector<uint32_t> v = run(0, 0, 32);
             v.push_back(1 << 5);
             return v;
         }()},
    };
    VkCtx* c = vk_ctx();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A record is 1025 words, or 4100 bytes, and each task has room for 32 map entries. Three
        // tasks put the map at byte 12300 and the arguments 384 bytes later, at 12684.
        uint32_t tasks = (uint32_t)k.launches.size();
        // One host buffer reached by device address holds the records from
        // 0, then the map and the arguments the kernel writes.
        const VkDeviceSize rec_bytes = 4100ull * tasks, map_at = rec_bytes, ind_at = map_at + 32 * 4 * tasks;
        VkBuffer hb = VK_NULL_HANDLE;
        VmaAllocation ha = nullptr;
        VmaAllocationInfo hi{};
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = ind_at + 32;
        bi.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO;
        ai.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        ASSERT_EQ(vmaCreateBuffer(c->vma, &bi, &ai, &hb, &ha, &hi), VK_SUCCESS);
        uint32_t* host = (uint32_t*)hi.pMappedData;
        // The pattern marks words nobody wrote; the check behind the last map entry looks for it.
        memset(host, 0xee, bi.size);
        // The 1024 words before the count hold filler, so a kernel reading the count from a wrong
        // place would take a huge number and fail the comparison.
        for (uint32_t t = 0; t < tasks; t++) {
            for (uint32_t w = 0; w < 1024; w++)
                host[t * 1025 + w] = 0x5a5a5a5a;
            host[t * 1025 + 1024] = k.launches[t];
        }
        // The mapped memory may not be coherent, so the records are flushed before the device
        // reads them, and invalidated after the submission before the host reads the results.
        vmaFlushAllocation(c->vma, ha, 0, VK_WHOLE_SIZE);
        VkBufferDeviceAddressInfo di{};
        di.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
        di.buffer = hb;
        const VkDeviceAddress base = vkGetBufferDeviceAddress(c->device, &di);

        // The body captures locals by reference, which holds because submission() returns only
        // after the recorded work and its completions are done.
        submission([&](VkCommandBuffer cb, uint64_t) {
            VkPipelineLayout layout = VK_NULL_HANDLE;
            VkPipeline p = vk_mesh_cs_compact_pipeline(&layout);
            ASSERT_NE(p, VK_NULL_HANDLE);
            // The layout must match the kernel's push constants: three 8-byte addresses, then two
            // 4-byte counts, 32 bytes without padding.
            struct {
                uint64_t records, map, indirect;
                uint32_t tasks, primitives;
            } pc{base, base + map_at, base + ind_at, tasks, k.primitives};
            static_assert(sizeof pc == 32);
            rc_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p);
            rc_vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, &pc);
            rc_vkCmdDispatch(cb, 1, 1, 1);
            // Waiting for the fence does not by itself make shader writes visible to the host;
            // this barrier does.
            VkMemoryBarrier2 mbar{};
            mbar.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
            mbar.srcStageMask = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
            mbar.srcAccessMask = VK_ACCESS_2_SHADER_WRITE_BIT;
            mbar.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
            mbar.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
            VkDependencyInfo dep{};
            dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
            dep.memoryBarrierCount = 1;
            dep.pMemoryBarriers = &mbar;
            rc_vkCmdPipelineBarrier2(cb, &dep);
        });
        vmaInvalidateAllocation(c->vma, ha, 0, VK_WHOLE_SIZE);
        uint32_t n = (uint32_t)k.map.size();
        const uint32_t* map = host + map_at / 4;
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(map[i], k.map[i]) << "map entry " << i;
        // With a full map there is no free entry to look at. One task launching 32 fills all 32,
        // and the next word already belongs to the arguments.
        if (n < 32 * tasks)
            EXPECT_EQ(map[n], 0xeeeeeeeeu) << "nothing written past the last entry";
        const uint32_t* ind = host + ind_at / 4;
        // The first three words are a dispatch of n groups, the other five an indexed draw of one
        // instance. For the first case n is 34, so the index count is 34 * 64 * 3 = 6528; with no
        // launches both counts are 0.
        const uint32_t want[8] = {n, 1, 1, n * k.primitives * 3, 1, 0, 0, 0};
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(ind[i], want[i]) << "argument word " << i;
        vmaDestroyBuffer(c->vma, hb, ha);
    }
}

// ---- Scratch ----------------------------------------------------------------------------------------
TEST_F(MeshDev, ScratchRangesChunksAndSpares)
{
    struct Got {
        VkBuffer b;
        VkDeviceSize off;
        VkDeviceAddress addr;
    };
    std::vector<Got> got;
    // A failed ASSERT_EQ leaves only this lambda and adds no entry, so the size check after the
    // submission is what keeps the indexing below in range.
    auto alloc = [&](uint64_t fence, uint64_t size) {
        Got g{};
        ASSERT_EQ(vk_mesh_cs_alloc(fence, size, &g.b, &g.off, &g.addr), 1) << size;
        got.push_back(g);
    };
    vk_mesh_cs_shutdown();   // no spares, no chunks counted: as on a new device
    const int spares0 = vk_mesh_cs_spares();
    ASSERT_EQ(spares0, 0);
    std::string log = capture_stderr([&] {
        submission([&](VkCommandBuffer, uint64_t fence) {
            alloc(fence, 100);             // 0: offset 0 of a new chunk
            alloc(fence, 100);             // 1: 256 on
            alloc(fence, 1);               // 2: 512 on
            alloc(fence, 20 * MiB);        // 3: a chunk of its own
            // By size alone this would fit behind request 2, as 768 + 16 MiB - 768 is exactly one
            // chunk. A new chunk is expected all the same, because the 20 MiB request came in
            // between and the first chunk is not gone back to.
            alloc(fence, 16 * MiB - 768);  // 4: a new standard chunk
            alloc(fence, 256);             // 5: fills it exactly
            VkBuffer b = VK_NULL_HANDLE;
            VkDeviceSize off = 0;
            VkDeviceAddress addr = 0;
            EXPECT_EQ(vk_mesh_cs_alloc(fence, (1ull << 30) + 1, &b, &off, &addr), 0) << "more than 1 GiB at once";
        });
    });
    ASSERT_EQ(got.size(), 6u);
    const struct {
        int i, same_as;   // same buffer as entry same_as (-1: a buffer of its own)
        VkDeviceSize off;
    } want[] = {{0, -1, 0}, {1, 0, 256}, {2, 0, 512}, {3, -1, 0}, {4, -1, 0}, {5, 4, 16 * MiB - 768}};
    // Offsets step in units of 256, so the 100-byte requests put their successors at 256 and 512.
    // The last row starts 768 bytes before the end of its chunk, where request 4 ended.
    for (const auto& w : want) {
        SCOPED_TRACE(w.i);
        EXPECT_EQ(got[w.i].off, w.off);
        if (w.same_as >= 0) {
            EXPECT_EQ(got[w.i].b, got[w.same_as].b);
            // Within one buffer the device address must move by the same amount as the offset.
            EXPECT_EQ(got[w.i].addr, got[w.same_as].addr + w.off - got[w.same_as].off);
        }
    }
    EXPECT_NE(got[3].b, got[0].b);
    EXPECT_NE(got[4].b, got[0].b);
    EXPECT_NE(got[4].b, got[3].b);
    EXPECT_NE(log.find("vk: mesh scratch: 1 chunks, 0 in host memory"), std::string::npos) << log;
    EXPECT_NE(log.find("vk: mesh scratch: 2 chunks, 0 in host memory"), std::string::npos) << log;

    // The two standard chunks went back to the spares; the 20 MiB one was destroyed.
    EXPECT_EQ(vk_mesh_cs_spares(), spares0 + 2);
    // Emptied so that the indices below count the second submission alone.
    got.clear();
    log = capture_stderr([&] {
        submission([&](VkCommandBuffer, uint64_t fence) {
            alloc(fence, 4096);
            alloc(fence, 16 * MiB);   // no room left in the first: the second spare
        });
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].off, 0u);
    EXPECT_EQ(got[1].off, 0u);
    EXPECT_NE(got[0].b, got[1].b);
    EXPECT_EQ(log.find("mesh scratch"), std::string::npos) << "spares are taken without a log line: " << log;
    EXPECT_EQ(vk_mesh_cs_spares(), spares0 + 2) << "and given back again";
}

// ---- The decision -----------------------------------------------------------------------------------
TEST_F(MeshDev, TheSettingOrTheDriverDecidesOnce)
{
    struct Case {
        const char* setting;   // QELT_MESH_COMPUTE, NULL unset
        int on;
        const char* line;
    } cases[] = {
        {"0", 0, "vk: task/mesh draws as mesh shaders"},
        {"1", 1, "vk: task/mesh draws as compute passes and an indexed draw (QELT_MESH_COMPUTE)"},
        {"2", 1, "vk: task/mesh draws as compute passes and an indexed draw (QELT_MESH_COMPUTE)"},
        {"", 0, "vk: task/mesh draws as mesh shaders"},   // lavapipe keeps its mesh shaders
        {nullptr, 0, "vk: task/mesh draws as mesh shaders"},
    };
    // The kernel works through 64-bit device addresses, so the cases that expect compute passes
    // need this feature.
    ASSERT_EQ(vk_ctx()->has_buffer_device_address, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting)
            setenv("QELT_MESH_COMPUTE", c.setting, 1);
        else
            unsetenv("QELT_MESH_COMPUTE");
        // The order matters: first the environment, then the knobs read from it, then -1 to drop
        // the decision of the previous case, so that the next vk_mesh_cs_on() decides anew.
        vk_exec_knobs_read();
        vk_mesh_cs_set(-1);
        int first = -1, again = -1;
        std::string log = capture_stderr([&] {
            first = vk_mesh_cs_on();
            setenv("QELT_MESH_COMPUTE", c.on ? "0" : "1", 1);   // read once: no effect now
            again = vk_mesh_cs_on();
        });
        EXPECT_EQ(first, c.on);
        EXPECT_EQ(again, c.on);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // Starts one character past the first hit, so only a second line is found. If there was no
        // line at all, the check above has already failed.
        size_t at = log.find("vk: task/mesh draws");
        EXPECT_EQ(log.find("vk: task/mesh draws", at + 1), std::string::npos) << "logged once: " << log;
    }
    // The environment belongs to the whole process, so the last value set in the loop would
    // otherwise reach later tests.
    unsetenv("QELT_MESH_COMPUTE");
}

}  // namespace
