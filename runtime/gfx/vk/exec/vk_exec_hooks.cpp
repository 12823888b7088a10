// The command replay's entries of the lower layers' calls upward, stored before
// main: the device's table (vk_hooks.h), so that the submission and the frame
// chain's placement find them, and the records of memory, textures and
// pipelines (VkMemHooks, VkTexHooks, VkPipeHooks in their doors).
#include "gfx/vk/device/vk.h"
#include "gfx/vk/exec/vk_exec.h"
#include "gfx/vk/exec/vk_tmp.h"
#include "gfx/vk/exec/vk_tmp_internal.h"
#include "gfx/vk/mem/vk_mem.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/tex/vk_tex.h"

// Named for the linker: this folder's CMakeLists keeps it (and so the object) in
// every binary that links the folder, where nothing else refers to it.
extern "C" __attribute__((constructor)) void vk_exec_hooks_install(void)
{
    VkDeviceHooks& h = vk_device_hooks;
    h.exec_record = vk_exec_record;
    h.exec_par_threads = vk_exec_par_threads;
    h.exec_par_place = vk_exec_par_place;
    h.exec_recent_log = vk_exec_recent_log;
    h.exec_early_final = vk_exec_early_final;
    h.destroy_note = vk_destroy_note;
    h.exec_recording_fence = vk_exec_recording_fence;
    h.tmp_present = vk_tmp_present;
    h.tmp_present_size = vk_tmp_present_size;
    h.tmp_instance_exts = vk_tmp_instance_exts;
    h.tmp_device_exts = vk_tmp_device_exts;
    h.tmp_device_init = vk_tmp_device_init;
    h.tmp_shutdown = vk_tmp_shutdown;
    h.tmp_fsr4_wants_device_exts = vk_tmp_fsr4_wants_device_exts;
    h.tmp_fsr4_device_caps = vk_tmp_fsr4_device_caps;
    h.tmp_engine = vk_tmp_engine;
    h.tmp_ngx_fg_max = vk_tmp_ngx_fg_max;
    h.tmp_fg_inputs = vk_tmp_fg_inputs;
    h.tmp_fg_hudless = vk_tmp_fg_hudless;
    h.tmp_fg_ui_frame = vk_tmp_fg_ui_frame;
    h.tmp_dlssg = vk_tmp_dlssg;
    h.tmp_ffx_fg = vk_tmp_ffx_fg;
}

namespace {

__attribute__((constructor)) void fill_hooks(void)
{
    vk_mem_hooks().exec = {
        .bda_chain = vk_bda_chain,
        .bda_usage = vk_bda_usage,
        .destroy_note = vk_destroy_note,
        .draw_forget = vk_exec_draw_forget,
        .early_final = vk_exec_early_final,
        .op_pos = vk_exec_op_pos,
        .recent_log = vk_exec_recent_log,
        .recording_fence = vk_exec_recording_fence,
    };
    vk_tex_hooks().exec = {
        .destroy_note = vk_destroy_note,
        .frame_written = vk_exec_frame_written,
        .image_gone = vk_exec_image_gone,
        .inline_begin = vk_exec_inline_begin,
        .inline_buffer = vk_exec_inline_buffer,
        .inline_end = vk_exec_inline_end,
        .recent_log = vk_exec_recent_log,
        .recording_fence = vk_exec_recording_fence,
        .sd_fresh_ns = &vk_exec_sd_fresh_ns,
        .sd_on = &vk_exec_sd_on,
    };
    vk_pipe_hooks() = {
        .bindless_on = vk_bindless_on,
        .bl_set_layout = vk_bl_set_layout,
        .mesh_cs_on = vk_mesh_cs_on,
    };
}

}  // namespace
