// Kernel objects: the process's handle table, events, transfer-memory records
// and the binding of the game's own system events to kernel events.
#include <stdlib.h>

#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kern_internal.h"

PlatMutex g_klock;

namespace {

constexpr int kSlots = 4096;

struct Slot {
    int kind;
    void* obj;
};
Slot g_h[kSlots];
int g_hint = 1;

// System events: guest object -> writable handle. g_se_lock guards the table
// (shared for lookups); g_se_bind guards the bindings under way, so that one
// object is created by the game's CreateSystemEvent exactly once.
struct SysEv {
    u64 ev;
    u32 wh;
};
constexpr int kSysEvents = 512;
SysEv g_se[kSysEvents];
int g_nse;
PlatMutex g_se_lock;
PlatMutex g_se_bind;
u64 g_create_fn, g_writable_fn;

u32 se_find(u64 ev)
{
    kmutex_lock_shared(&g_se_lock);
    u32 wh = 0;
    for (int i = 0; i < g_nse; i++)
        if (g_se[i].ev == ev) {
            wh = g_se[i].wh;
            break;
        }
    kmutex_unlock_shared(&g_se_lock);
    return wh;
}

// The game's DestroySystemEvent closes the object's handles: the binding goes
// with its writable handle, so that a new object in the same memory is bound
// afresh and no signal for the old one reaches the event that takes the slot.
// Kernel lock held (the table's lock nests inside it).
void se_unbind_locked(u32 wh)
{
    kmutex_lock(&g_se_lock);
    for (int i = 0; i < g_nse;)
        if (g_se[i].wh == wh)
            g_se[i] = g_se[--g_nse];
        else
            i++;
    kmutex_unlock(&g_se_lock);
}

void signal_locked(u32 hw, const char* who)
{
    Event* e = (Event*)h_peek(hw, KH_EVENT_W);
    if (!e) {
        kern_unlock();
        rt_fatal("%s: %#x is not a writable event handle", who, hw);
    }
    e->signaled = 1;
    wake_sync_waiters();
}

}  // namespace

void kern_lock(void) { kmutex_lock(&g_klock); }
void kern_unlock(void)
{
    kmutex_unlock(&g_klock);
    kwake_flush();
}

u64 kern_now_ns(void) { return plat_now_ns(); }

u32 h_new(int kind, void* obj)
{
    int i = (g_hint >= 2 && g_hint <= kSlots - 1) ? g_hint : 1;
    for (int tried = 0; tried < kSlots - 1; tried++) {
        if (g_h[i].kind == 0) {
            g_h[i].kind = kind;
            g_h[i].obj = obj;
            g_hint = i == kSlots - 1 ? 1 : i + 1;
            return 0x1000u + (u32)i;
        }
        i = i == kSlots - 1 ? 1 : i + 1;
    }
    kern_unlock();
    rt_fatal("kernel: handle table full (%d handles)", kSlots);
}

void* h_peek(u32 h, int kind)
{
    if (h == KERN_CUR_THREAD)
        return kind == KH_THREAD ? (void*)tcur : nullptr;
    if (h < 0x1001 || h > 0x1FFF)
        return nullptr;
    const Slot& s = g_h[h - 0x1000];
    return s.kind == kind ? s.obj : nullptr;
}

void* h_get(u32 h, int kind)
{
    void* o = h_peek(h, kind);
    if (!o)
        rt_log("kernel: invalid handle %#x (want kind %d)", h, kind);
    return o;
}

// Closes under the kernel lock; a transfer-memory record is handed back to be
// freed after the lock (*later).
static u32 close_locked(u32 h, void** later)
{
    *later = nullptr;
    if (h < 0x1001 || h > 0x1FFF || g_h[h - 0x1000].kind == 0)
        return KERN_BAD_HANDLE;
    int i = (int)(h - 0x1000);
    Slot& s = g_h[i];
    if (s.kind == KH_EVENT_R || s.kind == KH_EVENT_W) {
        Event* e = (Event*)s.obj;
        if (--e->refs <= 0)
            free(e);
        if (s.kind == KH_EVENT_W)
            se_unbind_locked(h);
    } else if (s.kind == KH_TMEM) {
        *later = s.obj;
    } else if (s.kind == KH_THREAD) {
        RtThread* t = (RtThread*)s.obj;
        t->closed = 1;
        if (t->exited)
            thr_free(t);
    }
    s.kind = 0;
    s.obj = nullptr;
    if (i < g_hint)
        g_hint = i;
    return 0;
}

u32 h_close(u32 h)
{
    void* later;
    u32 r = close_locked(h, &later);
    free(later);  // a plain record: nothing else to release
    return r;
}

u32 kern_handle_new(int kind, void* obj)
{
    if (kind != KH_TMEM)
        rt_fatal("kern_handle_new: kind %d", kind);
    kern_lock();
    u32 h = h_new(kind, obj);
    kern_unlock();
    return h;
}

void* kern_handle_get(u32 h, int kind)
{
    kern_lock();
    void* o = h_peek(h, kind);
    kern_unlock();
    return o;
}

void kern_handle_close(u32 h)
{
    kern_lock();
    void* later;
    u32 r = close_locked(h, &later);
    kern_unlock();
    free(later);
    if (r)
        rt_fatal("kern_handle_close(%#x): bad handle", h);
}

int kern_thread_state(u32 h)
{
    kern_lock();
    RtThread* t = (RtThread*)h_peek(h, KH_THREAD);
    int s = !t ? -1 : t->exited ? 100 : t->wkind;
    kern_unlock();
    return s;
}

u32 kern_event_new(void)
{
    Event* e = (Event*)calloc(1, sizeof(Event));
    if (!e)
        rt_fatal("kernel: event allocation");
    e->refs = 1;
    kern_lock();
    u32 h = h_new(KH_EVENT_W, e);
    kern_unlock();
    return h;
}

u32 kern_event_readable(u32 hw)
{
    kern_lock();
    Event* e = (Event*)h_peek(hw, KH_EVENT_W);
    if (!e) {
        kern_unlock();
        rt_fatal("kern_event_readable: %#x is not a writable event handle", hw);
    }
    e->refs++;
    u32 h = h_new(KH_EVENT_R, e);
    kern_unlock();
    return h;
}

void kern_event_signal(u32 hw)
{
    kern_lock();
    signal_locked(hw, "kern_event_signal");
    kern_unlock();
}

namespace {

// Objects whose binding is under way, guarded by g_se_bind. The game's own
// functions run without the lock, so bindings of different objects proceed
// together, and a binder preempted inside the game's code cannot hold up
// threads that only wait for the lock while keeping their cores.
u64 g_se_busy[kSysEvents];
int g_se_nbusy;
PlatCond g_se_bound;

bool se_busy(u64 ev)
{
    for (int i = 0; i < g_se_nbusy; i++)
        if (g_se_busy[i] == ev)
            return true;
    return false;
}

void se_unbusy(u64 ev)
{
    for (int i = 0; i < g_se_nbusy; i++)
        if (g_se_busy[i] == ev) {
            g_se_busy[i] = g_se_busy[--g_se_nbusy];
            return;
        }
}

}  // namespace

void kern_bind_system_event(Cpu* cpu, u64 ev, int autoclear)
{
    if (se_find(ev))
        return;
    if (!cpu || !cpu->thread)
        rt_fatal("kern_bind_system_event(%#llx) on a host thread", (unsigned long long)ev);
    kmutex_lock(&g_se_bind);
    if (se_busy(ev)) {
        // Another thread is creating this object's event: wait for its entry
        // with the core given up, then use it.
        int away = kern_core_away();
        while (se_busy(ev))
            plat_cond_wait(&g_se_bound, &g_se_bind);
        kmutex_unlock(&g_se_bind);
        kern_core_back(&away);
        return;
    }
    if (se_find(ev)) {
        kmutex_unlock(&g_se_bind);
        return;
    }
    if (!g_create_fn) {
        g_create_fn = ldr_symbol("_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb");
        g_writable_fn = ldr_symbol("_ZN2nn2os30GetWritableHandleOfSystemEventEPKNS0_15SystemEventTypeE");
        if (!g_create_fn || !g_writable_fn) {
            g_create_fn = 0;
            rt_fatal("kern_bind_system_event: the SDK's system event functions are not loaded");
        }
    }
    if (g_se_nbusy >= kSysEvents)
        rt_fatal("kern_bind_system_event: table full");
    g_se_busy[g_se_nbusy++] = ev;
    u64 create = g_create_fn, writable = g_writable_fn;
    kmutex_unlock(&g_se_bind);

    u32 r = (u32)rt_call(cpu, create, 3, ev, autoclear ? 1 : 0, 1);
    if (r)
        rt_fatal("kern_bind_system_event: CreateSystemEvent(%#llx) failed %#x", (unsigned long long)ev, r);
    u32 wh = (u32)rt_call(cpu, writable, 1, ev);
    kmutex_lock(&g_se_lock);
    if (g_nse >= kSysEvents) {
        kmutex_unlock(&g_se_lock);
        rt_fatal("kern_bind_system_event: table full");
    }
    g_se[g_nse].ev = ev;
    g_se[g_nse].wh = wh;
    g_nse++;
    kmutex_unlock(&g_se_lock);

    kmutex_lock(&g_se_bind);
    se_unbusy(ev);
    plat_cond_broadcast(&g_se_bound);
    kmutex_unlock(&g_se_bind);
}

// The handle is looked up under the kernel lock, so that a close of the
// object's handles cannot come between the lookup and the signal.
void kern_signal_system_event(u64 ev)
{
    kern_lock();
    u32 wh = se_find(ev);
    if (!wh) {
        kern_unlock();
        kern_bind_system_event(kern_cpu(), ev, 0);
        kern_lock();
        wh = se_find(ev);
    }
    signal_locked(wh, "kern_signal_system_event");
    kern_unlock();
}

int kern_signal_bound_system_event(u64 ev)
{
    kern_lock();
    u32 wh = se_find(ev);
    if (wh)
        signal_locked(wh, "kern_signal_bound_system_event");
    kern_unlock();
    return wh != 0;
}
