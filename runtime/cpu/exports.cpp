// The exports whose owners are not built yet: the SVC entry and the spin gate
// belong to the kernel, the accounting hook to the scheduler diagnostics and
// the function-entry counter to the call censuses. The library binds all ten
// exports at load, so each must exist; the kernel's replace these.
#include "core/base/host.h"
#include "cpu/cpu.h"

extern "C" void rt_svc(Cpu* c, u32 imm, u64 pc)
{
    rt_fatal("kernel: SVC %#x at %#llx: supervisor calls are not built yet", imm, (unsigned long long)pc);
}

// Without virtual cores there is no one to hand the core to.
extern "C" void rt_spin_gate(Cpu* c, u64 head) {}

// Without scheduler diagnostics there is nothing to account.
extern "C" void rt_acct(RtThread* t, int state) {}

// Without the call censuses there is nothing to count.
extern "C" void fnprof_hit(u64 addr, u64 lr, u64 x0) {}
