// The exports whose owners are not built yet: the SVC entry and the spin gate
// belong to the kernel, the accounting hook to the scheduler diagnostics. The
// library binds all ten exports at load, so each must exist; the kernel's
// replace these. The function-entry counter fnprof_hit is the call censuses'
// (core/diag).
#include "core/base/host.h"
#include "core/kernel/kernel.h"
#include "cpu/cpu.h"

extern "C" void rt_svc(Cpu* c, u32 imm, u64 pc) { kern_svc_entry(c, imm, pc); }

extern "C" void rt_spin_gate(Cpu* c, u64 head) { kern_spin_gate(c, head); }

extern "C" void rt_acct(RtThread* t, int state) { kern_acct(t, state); }

