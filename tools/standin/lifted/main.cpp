// Translations of the main module (guest/main.S): nnMain and the scenarios.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lifted/lifted.h"

using namespace standin;
using namespace standin_layout;

static_assert(main___nnmain_ret_nvn == main_base + nvn_ret,
              "nnMain's NVN bootstrap call must return to main+0x11f098");

#if defined(STANDIN_FAULT_NVN_RETURN)
static constexpr u64 kNvnReturn = main___nnmain_ret_nvn + 4;  // the variant that calls from elsewhere
#else
static constexpr u64 kNvnReturn = main___nnmain_ret_nvn;
#endif

void lifted_main_nnMain(Cpu* c) {
    enter(c, main_nnMain);
    frame_push(c, 32);
    mem<u64>(c->sp + 16) = c->x[19];
    call(c, main_standin_scenario_run, main___nnmain_ret_scenario);
    call(c, main_plt__ZN2nn2os13GetSystemTickEv, main___nnmain_ret_tick);
    c->x[19] = c->x[0];
    c->x[0] = main___bootstrap_name;
    call(c, main_plt_nvnBootstrapLoader, kNvnReturn);
    call(c, main_standin_gfx_run, main___nnmain_ret_gfx);
    c->x[0] = 0;
    c->x[19] = mem<u64>(c->sp + 16);
    frame_pop(c, 32);
}

// The fixture's hook: QELT_STANDIN_SCENARIO names a scenario function, which
// runs in place of the original's plain return (a tail branch: it returns to
// nnMain). The runtime never reads this variable.
static const struct {
    const char* name;
    u64 addr;
} kScenarios[] = {
    {"null_read", main_standin_scenario_null_read},
    {"bad_pointer", main_standin_scenario_bad_pointer},
    {"bad_branch", main_standin_scenario_bad_branch},
    {"brk", main_standin_scenario_brk},
    {"udf", main_standin_scenario_udf},
    {"deep_frames", main_standin_scenario_deep_frames},
    {"frame_loop", main_standin_scenario_frame_loop},
};

void lifted_main_standin_scenario_run(Cpu* c) {
    enter(c, main_standin_scenario_run);
    const char* want = getenv("QELT_STANDIN_SCENARIO");
    if (!want || !*want) return;
    for (const auto& s : kScenarios) {
        if (strcmp(s.name, want) == 0) {
            c->pc = s.addr;
            rt_dispatch(c);
            return;
        }
    }
    fprintf(stderr, "standin: no scenario named \"%s\"\n", want);
    rt_brk(c, 0x5c00, main_standin_scenario_run);
}

// mov x8, xzr ; ldr x0, [x8]
void lifted_main_standin_scenario_null_read(Cpu* c) {
    enter(c, main_standin_scenario_null_read);
    c->x[8] = 0;
    c->x[0] = *reinterpret_cast<volatile u64*>(opaque(c->x[8]));
}

// A call through a broken host function pointer, made by translated code.
void lifted_main_standin_scenario_bad_pointer(Cpu* c) {
    enter(c, main_standin_scenario_bad_pointer);
    frame_push(c, 16);
    c->x[8] = 0x10;
    c->x[30] = main___scn_bad_pointer_ret;
    reinterpret_cast<GuestFn>(opaque(c->x[8]))(c);
    frame_pop(c, 16);
}

// mov x8, xzr ; blr x8
void lifted_main_standin_scenario_bad_branch(Cpu* c) {
    enter(c, main_standin_scenario_bad_branch);
    frame_push(c, 16);
    c->x[8] = 0;
    call(c, c->x[8], main___scn_bad_branch_ret);
    frame_pop(c, 16);
}

void lifted_main_standin_scenario_brk(Cpu* c) {
    enter(c, main_standin_scenario_brk);
    frame_push(c, 16);
    rt_brk(c, 0x5151, main___scn_brk_site);
}

void lifted_main_standin_scenario_udf(Cpu* c) {
    enter(c, main_standin_scenario_udf);
    frame_push(c, 16);
    rt_udf(c, main___scn_udf_site);
}

// 40 frame records, each saving the loop head as its return address.
void lifted_main_standin_scenario_deep_frames(Cpu* c) {
    enter(c, main_standin_scenario_deep_frames);
    c->x[9] = 40;
    do {
        frame_push(c, 16);
        c->x[30] = main___scn_deep_loop;
        c->x[9] -= 1;
    } while (c->x[9] != 0);
    rt_brk(c, 0x5152, main___scn_deep_site);
}

// A frame record that names itself as the caller's frame.
void lifted_main_standin_scenario_frame_loop(Cpu* c) {
    enter(c, main_standin_scenario_frame_loop);
    frame_push(c, 16);
    mem<u64>(c->sp) = c->x[29];
    rt_brk(c, 0x5153, main___scn_loop_site);
}

// The game's NVN memory callback (cmd, event, minimum size, data): counts the
// call and keeps its arguments in the data record, then adds memory of the
// event's kind through the entry point the record holds (none when it is 0).
void lifted_main_standin_nvn_memory_callback(Cpu* c) {
    enter(c, main_standin_nvn_memory_callback);
    frame_push(c, 16);
    c->x[9] = u32(mem<u32>(c->x[3]) + 1);
    mem<u32>(c->x[3]) = u32(c->x[9]);
    mem<u32>(c->x[3] + 0x4) = u32(c->x[1]);
    mem<u64>(c->x[3] + 0x8) = c->x[0];
    mem<u64>(c->x[3] + 0x10) = c->x[2];
    if (u32(c->x[1]) == 0) {
        c->x[9] = mem<u64>(c->x[3] + 0x18);
        c->x[1] = mem<u64>(c->x[3] + 0x28);
        c->x[2] = mem<u64>(c->x[3] + 0x30);
        c->x[3] = mem<u64>(c->x[3] + 0x38);
    } else {
        c->x[9] = mem<u64>(c->x[3] + 0x20);
        c->x[1] = mem<u64>(c->x[3] + 0x40);
        c->x[2] = mem<u64>(c->x[3] + 0x48);
    }
    if (c->x[9] != 0) call(c, c->x[9], main___memcb_ret_add);
    frame_pop(c, 16);
}
