// The NVN layer's table for the back ends (gfx.h): what the replay asks of
// the NVN layer and tells it.
#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/host/gfx.h"

namespace {

void storage_align(uint32_t align) { nvn_subw_align = align; }

}  // namespace

const GfxFrontend gfx_nvn_frontend = {
    .program_stage = nvn2_program_stage,
    .program_length = nvn2_program_length,
    .depth_minus_w = nvn_depth_minus_w,
    .report_at_submit = nvn_report_at_submit,
    .submit_count = nvn_submit_count,
    .replayed_submits = nvn_replayed_submits,
    .progw_present = nvn_progw_present,
    .progw_stage = nvn_progw_stage,
    .qorder_views = nvn_qorder_views,
    .storage_align = storage_align,
    .subw_new = nvn_subw_new,
    .subw_walk_begin = nvn_subw_walk_begin,
    .subw_walk_op = nvn_subw_walk_op,
    .subw_walk_unknown = nvn_subw_walk_unknown,
    .copy_explain = nvn_copy_explain,
};

#include "gfx/nvn/procs/nvn.h"
NVN_LINKED(nvn_frontend);
