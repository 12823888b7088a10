// setjmp and longjmp across translated code: a guest function that calls
// setjmp runs as an owner with a host jump point; a guest longjmp into it is a
// dispatch miss that jumps back to that point.
#include "core/base/host.h"
#include "cpu/cpu.h"

extern "C" void rt_sj_owner(Cpu* c, GuestFn body, u64 lo, u64 hi)
{
    SjSlot s;
    s.up = c->sj;
    s.lo = lo;
    s.hi = hi;
    s.depth = c->thread ? rt_thread_head(c->thread)->host_depth : 0;
    c->sj = &s;
    // A resume comes back here and runs body again with pc at the resume address.
    _setjmp(s.jb);
    body(c);
    c->sj = s.up;
}

void rt_sj_resume(Cpu* c)
{
    u64 pc = c->pc;
    SjSlot* s = c->sj;
    while (s && !(s->lo < pc && pc < s->hi))
        s = s->up;
    if (!s)
        return;
    static int once;
    if (!__atomic_exchange_n(&once, 1, __ATOMIC_RELAXED)) {
        char a[160], b[160];
        rt_log("sjlj: longjmp to %s resumes setjmp owner %s", rt_guest_name(pc, a, sizeof a),
               rt_guest_name(s->lo, b, sizeof b));
    }
    c->sj = s;
    if (c->thread)
        rt_thread_head(c->thread)->host_depth = s->depth;
    _longjmp(s->jb, 1);
}
