// The segment test's and benchmark's additions to the scene of
// chunk_scene.h (call its setup first): the quad in its bindless form (the
// tint bank and the texture as row entries, the texture in the global set)
// written beside the scene's shaders, indexed pixel draws, and streams of
// pixel draws in either program. The scene's thread only.
#pragma once

#include "gfx/vk/exec/bench/chunk_scene.h"
#include "seg_quad_frag.h"

namespace seg_scene {

using namespace chunk_scene;
using par::par_state;

// The quad with its fragment stage in the bindless form: the tint bank (slot
// 3) and the texture (handle 8) at row entries 1 and 2, the texture in set 2.
inline const char kBlVsRes[] = "{\n  \"stage\":\"vs\",\n  \"bindless\":2\n}\n";
inline const char kBlFsRes[] = "{\n  \"stage\":\"ps\",\n  \"bindless\":2,\n"
                               "  \"cbufs\":[{\"binding\":1, \"slot\":3, \"reads\":1}],\n"
                               "  \"textures\":[{\"binding\":2, \"type\":3, \"handle\":8, \"flags\":128}]\n}\n";
inline Stage bl_vs, bl_fs;
inline prog_t bl_prog{};

inline void bindless_program()
{
    if (bl_prog.magic)
        return;
    bl_vs.make(0, 5, 0x61);
    bl_fs.make(1, 6, 0x61);
    write_file(S.dir + "/" + bl_vs.key_hex() + ".spv", quad_vert, sizeof quad_vert);
    write_file(S.dir + "/" + bl_vs.key_hex() + ".res.json", kBlVsRes, strlen(kBlVsRes));
    write_file(S.dir + "/" + bl_fs.key_hex() + ".spv", seg_quad_frag, sizeof seg_quad_frag);
    write_file(S.dir + "/" + bl_fs.key_hex() + ".res.json", kBlFsRes, strlen(kBlFsRes));
    quad_program(bl_prog, bl_vs, bl_fs);
}

// The quad's six vertices as 16-bit and as byte indices, beside its vertices.
inline constexpr uint64_t IDX16_AT = VB_AT + 0x1000, IDX8_AT = VB_AT + 0x1100;

inline void index_data()
{
    uint16_t* w = (uint16_t*)(uintptr_t)(S.P + IDX16_AT);
    uint8_t* b = (uint8_t*)(uintptr_t)(S.P + IDX8_AT);
    for (int i = 0; i < 6; i++) {
        w[i] = (uint16_t)i;
        b[i] = (uint8_t)i;
    }
    S.b->guest_written(S.P + IDX16_AT, 0x200);
}

// The scene's pixel draw as an indexed draw (itype 1: 16-bit indices in
// guest memory, 0: byte indices, which the replay widens into scratch).
inline void pixel_draw_idx(VkOpStream& os, int i, int target, int32_t base_instance, int itype)
{
    pixel_state(os, i, target);
    *os.put<p_draw_idx>(OP_DRAW_IDX) = {NVN_TRIANGLES, itype, 6, 0, base_instance, 1,
                                        S.P + (itype == 1 ? IDX16_AT : IDX8_AT)};
}

// Like the scene's stream, drawn with prog (indexed with itype 0 or 1, -1
// not), with draw i's base instance i % 64 (the program does not read it):
// the draws' payloads differ, about one in eight anchors a run, and with a
// pass switch every 4096 draws the run at draw i has the key of the run at
// i + 4096 (same pixel, same slots). With draws of 4096 or fewer every run's
// key comes once. A buffer clear of guest memory after draw clear_at (none
// below 0).
inline void build_runs(int draws, prog_t* prog, int pass_every, int clear_at, int itype = -1)
{
    S.ops.assign((size_t)draws * 24 + 8192, 0);
    VkOpStream os(S.ops.data(), S.ops.size() * 8);
    os.begin();
    set_rt(os, 0);
    *os.put<p_scissor>(OP_SCISSOR) = {0, 0, W, H};
    quad_inputs(os, prog, S.P + VB_AT);
    int target = 0;
    for (int i = 0; i < draws; i++) {
        if (i && i % pass_every == 0) {
            target ^= 1;
            set_rt(os, target);
        }
        if (i == clear_at)
            *os.put<p_clear_buf>(OP_CLEAR_BUF) = {S.P + CLR_AT, 4096, 0x5a5a0000u + (uint32_t)i, 0};
        if (itype < 0)
            pixel_draw(os, i, target, i % 64);
        else
            pixel_draw_idx(os, i, target, i % 64, itype);
    }
    copy_out(os, 0);
    copy_out(os, 1);
    os.end();
    S.handle = os.handle();
}

// The chunked replay, cut at fixed draw counts (no serial head).
inline void chunked()
{
    par_state.mode = 1;
    par_state.head_draws = 0;
    par_state.first_draws = 64;
    par_state.chunk_draws = 384;
}

}  // namespace seg_scene
