// The exports whose owners are not built yet: the SVC entry and the spin gate
// belong to the kernel, the accounting hook to the scheduler diagnostics and
// the function-entry counter to the call censuses. The library binds all ten
// exports at load, so each must exist; the kernel's replace these.
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"

extern "C" void rt_svc(Cpu* c, u32 imm, u64 pc) { kern_svc_entry(c, imm, pc); }

extern "C" void rt_spin_gate(Cpu* c, u64 head) { kern_spin_gate(c, head); }

extern "C" void rt_acct(RtThread* t, int state) { kern_acct(t, state); }

// Without the call censuses there is nothing to count.
extern "C" void fnprof_hit(u64 addr, u64 lr, u64 x0) {}
