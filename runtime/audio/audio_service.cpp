// The audio renderer service objects: the manager, the renderers it opens and
// the one audio device live in guest memory, so the game's translated code
// reads their vtables and branches to the slots like any virtual call; every
// slot holds the window address of a host function below.
#include <math.h>
#include <string.h>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/base/host.h"
#include "core/boot/boot.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"

namespace {

// Answers the game's virtual calls on three kinds of object. Handlers take arguments from the Cpu
// registers, with the object in x[0], copy records out of guest memory, call the audio or kernel
// functions and write results back through the put_ helpers. The first create_manager call runs
// build, which makes the vtables plus one shared manager and one shared device. The manager's open
// call then makes a counted renderer object, which lives until its last release.
constexpr char audio_device_name[] = "AudioTvOutput";
// Thirteen characters and the terminating zero.
static_assert(sizeof audio_device_name == 14);

// Set once by build, and valid only after plat_once in create_manager has returned.
uint64_t* manager_vt;
uint64_t* renderer_vt;
uint64_t* device_vt;
SfObject* manager;
SfObject* device;
// 0 until the first device_event call creates the event; afterwards the handle stays the same.
std::atomic<uint32_t> change_event;
PlatOnce once;

// The host pointer value doubles as the guest address for objects and vtables made here, and at()
// is the way back. Buffers supplied by the game go through audren_guest instead.
inline uint64_t U(const void* p) { return (uint64_t)(uintptr_t)p; }

template <class T>
T* at(uint64_t addr) { return reinterpret_cast<T*>((uintptr_t)addr); }

void put_u32(uint64_t addr, uint32_t v)
{
    // memcpy puts no alignment demand on the guest address. The writes to caller memory in these
    // helpers are followed by mem_mark over the same bytes; keep that pairing in new ones.
    memcpy(audren_guest(addr, 4), &v, 4);
    mem_mark(addr, 4);
}

void put_u64(uint64_t addr, uint64_t v)
{
    memcpy(audren_guest(addr, 8), &v, 8);
    mem_mark(addr, 8);
}

void put_float(uint64_t addr, float v)
{
    memcpy(audren_guest(addr, 4), &v, 4);
    mem_mark(addr, 4);
}

// First float argument of an AArch64 call: the low 32 bits of v0, reinterpreted as a float rather
// than converted.
float s0(const Cpu* c)
{
    float f;
    uint32_t bits = (uint32_t)c->v[0];
    memcpy(&f, &bits, 4);
    return f;
}

// Only for renderer objects, whose host field manager_open fills; the manager and the device hold
// null there.
AudioRenderer* renderer_of(const Cpu* c) { return (AudioRenderer*)at<SfObject>(c->x[0])->host; }

[[noreturn]] void unserved(const Cpu* c, const char* iface)
{
    char from[160];
    // x30 is the return address, so 4 bytes earlier is the call instruction itself.
    ldr_describe(c->x[30] - 4, from, sizeof from);
    rt_fatal("audio: %s method not served by the host, called from %s", iface, from);
}

void unserved_IAudioRendererManager(Cpu* c) { unserved(c, "IAudioRendererManager"); }
void unserved_IAudioRenderer(Cpu* c) { unserved(c, "IAudioRenderer"); }
void unserved_IAudioDevice(Cpu* c) { unserved(c, "IAudioDevice"); }

// AddReference and Release of the manager and the device both land here. Their count never
// changes, so a game that releases one cannot destroy the object later callers will be given.
// Unlike the renderer's versions, x0 is left alone.
void shared_ref(Cpu* c) { (void)c; }

AudrenParameter read_param(uint64_t addr)
{
    AudrenParameter p;
    // A private copy: guest writes after this point cannot change the values in use.
    memcpy(&p, audren_guest(addr, sizeof p), sizeof p);
    return p;
}

SfObject* new_object(uint64_t vtable, void* host)
{
    SfObject* o = (SfObject*)mem_kernel_alloc(sizeof(SfObject), 16);
    o->vtable = vtable;
    o->host = host;
    // Little-endian, so the low half sets refs to 1, the reference the caller receives, and the
    // high half clears the pad.
    uint64_t one = 1;   // refs and pad as one word
    memcpy(&o->refs, &one, 8);
    mem_mark(U(o), sizeof *o);
    return o;
}

// OpenAudioRenderer: x1 the out record, x2 the parameter, x3 the record of the
// work buffer's transfer-memory handle, x5 the work buffer size.
void manager_open(Cpu* c)
{
    AudrenParameter p = read_param(c->x[2]);
    uint32_t handle;
    memcpy(&handle, audren_guest(c->x[3], 4), 4);
    uint64_t size = c->x[5];
    KernTransferMemory* tm = (KernTransferMemory*)kern_handle_get(handle, 5);
    // The region may be larger than the size asked for, but a missing handle or a smaller region
    // stops the program.
    if (!tm || tm->size < size)
        rt_fatal("audio: OpenAudioRenderer work buffer is not a transfer memory of %#llx bytes",
                 (unsigned long long)size);
    AudioRenderer* r = audren_open(&p, tm->addr, size);
    SfObject* o = new_object(U(renderer_vt), r);
    // Two steps: the record at x1 holds the address of the slot, and the object pointer goes into
    // that slot. manager_device does the same.
    uint64_t slot;
    memcpy(&slot, audren_guest(c->x[1], 8), 8);
    put_u64(slot, U(o));
    c->x[0] = 0;
}

void manager_work_size(Cpu* c)
{
    AudrenParameter p = read_param(c->x[2]);
    // Computed from the parameter alone; no renderer needs to exist yet.
    put_u64(c->x[1], audren_work_buffer_size(&p));
    c->x[0] = 0;
}

void manager_device(Cpu* c)
{
    uint64_t slot;
    memcpy(&slot, audren_guest(c->x[1], 8), 8);
    // The same device each time, with no reference added, since its count is not used.
    put_u64(slot, U(device));
    c->x[0] = 0;
}

void renderer_add_ref(Cpu* c)
{
    // Atomic, as several guest threads may hold the same renderer.
    __atomic_add_fetch(&at<SfObject>(c->x[0])->refs, 1, __ATOMIC_ACQ_REL);
    c->x[0] = 0;
}

void renderer_release(Cpu* c)
{
    SfObject* o = at<SfObject>(c->x[0]);
    // The result is the count after the decrement, so exactly one caller sees 0 and tears down.
    // Acquire-release ordering makes the other holders' earlier writes visible to it.
    if (__atomic_sub_fetch(&o->refs, 1, __ATOMIC_ACQ_REL) == 0) {
        // Close comes before the free because the host pointer is read from the object.
        audren_close((AudioRenderer*)o->host);
        mem_kernel_free(o, sizeof *o);
    }
    c->x[0] = 0;
}

void renderer_sample_rate(Cpu* c)
{
    put_u32(c->x[1], (uint32_t)renderer_of(c)->param.sample_rate);
    c->x[0] = 0;
}

void renderer_sample_count(Cpu* c)
{
    put_u32(c->x[1], (uint32_t)renderer_of(c)->param.sample_count);
    c->x[0] = 0;
}

void renderer_mix_buffers(Cpu* c)
{
    put_u32(c->x[1], (uint32_t)renderer_of(c)->param.mix_buffer_count);
    c->x[0] = 0;
}

void renderer_state(Cpu* c)
{
    // A relaxed load gives only a snapshot of the state; it orders no other data between threads.
    put_u32(c->x[1], renderer_of(c)->state.load(std::memory_order_relaxed));
    c->x[0] = 0;
}

AudrenBuffer buffer_record(uint64_t addr)
{
    AudrenBuffer b;
    memcpy(&b, audren_guest(addr, sizeof b), sizeof b);
    return b;
}

// RequestUpdate: x1 the output buffer record, x2 the performance buffer's, x3
// the input buffer's.
void renderer_update(Cpu* c)
{
    // Serves slots 8 and 14 of the renderer vtable, so both calls must keep taking the same three
    // records.
    AudioRenderer* r = renderer_of(c);
    audren_update(r, buffer_record(c->x[1]), buffer_record(c->x[2]), buffer_record(c->x[3]));
    c->x[0] = 0;
}

void renderer_start(Cpu* c)
{
    audren_set_running(renderer_of(c), 1);
    c->x[0] = 0;
}

void renderer_stop(Cpu* c)
{
    audren_set_running(renderer_of(c), 0);
    c->x[0] = 0;
}

void put_event(uint64_t addr, uint32_t handle)
{
    // Five bytes in all: the handle, then one byte set to 1.
    uint8_t* p = (uint8_t*)audren_guest(addr, 5);
    memcpy(p, &handle, 4);
    p[4] = 1;
    mem_mark(addr, 5);
}

void renderer_event(Cpu* c)
{
    put_event(c->x[1], kern_event_readable(renderer_of(c)->event));
    c->x[0] = 0;
}

void renderer_set_limit(Cpu* c)
{
    AudioRenderer* r = renderer_of(c);
    plat_mutex_lock(&r->lock);
    r->time_limit = (uint32_t)c->x[1];
    plat_mutex_unlock(&r->lock);
    c->x[0] = 0;
}

void renderer_get_limit(Cpu* c)
{
    AudioRenderer* r = renderer_of(c);
    plat_mutex_lock(&r->lock);
    // A stored 0 reads back as 100, so a limit explicitly set to 0 is also reported as 100.
    uint32_t v = r->time_limit ? r->time_limit : 100;
    // The value is copied under the lock and written to guest memory after it is released, as
    // renderer_get_drop does too.
    plat_mutex_unlock(&r->lock);
    put_u32(c->x[1], v);
    c->x[0] = 0;
}

void renderer_set_drop(Cpu* c)
{
    AudioRenderer* r = renderer_of(c);
    plat_mutex_lock(&r->lock);
    // The parameter arrives in a float register, so x1 plays no part here.
    r->voice_drop = s0(c);
    plat_mutex_unlock(&r->lock);
    c->x[0] = 0;
}

void renderer_get_drop(Cpu* c)
{
    AudioRenderer* r = renderer_of(c);
    plat_mutex_lock(&r->lock);
    float v = r->voice_drop;
    plat_mutex_unlock(&r->lock);
    put_float(c->x[1], v);
    c->x[0] = 0;
}

// Fills a name buffer with the device name: zeros, then at most size - 1
// characters.
void put_name(uint64_t addr, uint64_t size)
{
    char* p = (char*)audren_guest(addr, size);
    // Clearing the whole buffer also supplies the terminator.
    memset(p, 0, size);
    size_t n = strlen(audio_device_name);
    // size must be at least 1, or size - 1 would wrap; both callers check this. A size of 8 keeps
    // 7 characters, "AudioTv", and a final zero.
    if (n > size - 1)
        n = size - 1;
    memcpy(p, audio_device_name, n);
    mem_mark(addr, size);
}

// ListAudioDeviceName: x1 the names buffer record, x2 the count's address.
void device_list(Cpu* c)
{
    AudrenBuffer b = buffer_record(c->x[1]);
    uint32_t count = 0;
    // A buffer below 256 bytes is left untouched and the count is 0. Above that the whole buffer
    // is cleared, yet still only one name is reported.
    if (b.size >= 256) {
        put_name(b.address, b.size);
        count = 1;
    }
    put_u32(c->x[2], count);
    c->x[0] = 0;
}

void device_active_name(Cpu* c)
{
    AudrenBuffer b = buffer_record(c->x[1]);
    // Unlike device_list, a short buffer gets a truncated name; only an empty one is skipped.
    if (b.size != 0)
        put_name(b.address, b.size);
    c->x[0] = 0;
}

void device_set_volume(Cpu* c)
{
    audio_device_set_volume(s0(c));
    c->x[0] = 0;
}

void device_get_volume(Cpu* c)
{
    // The result address is in x2, not x1 as in the renderer's getters.
    put_float(c->x[2], audio_device_volume());
    c->x[0] = 0;
}

void device_event(Cpu* c)
{
    uint32_t ev = change_event.load(std::memory_order_acquire);
    if (!ev) {
        uint32_t mine = kern_event_new();
        uint32_t expected = 0;
        // On failure the exchange loads the winner's handle into expected, so all callers end up
        // with one event. If one thread stores 7 while another has just made 8, both go on with 7.
        if (change_event.compare_exchange_strong(expected, mine, std::memory_order_acq_rel))
            ev = mine;
        else
            ev = expected;   // a racing caller won; this event stays unused
    }
    put_event(c->x[1], kern_event_readable(ev));
    c->x[0] = 0;
}

void device_channels(Cpu* c)
{
    put_u32(c->x[1], (uint32_t)audio_output_channels());
    c->x[0] = 0;
}

// Accepted and ignored; the getter below reports 0 whatever was set.
void device_set_autotune(Cpu* c) { c->x[0] = 0; }

void device_get_autotune(Cpu* c)
{
    uint8_t* p = (uint8_t*)audren_guest(c->x[1], 1);
    *p = 0;
    mem_mark(c->x[1], 1);
    c->x[0] = 0;
}

// Slots 4.. of the renderer and the device; an empty entry is unserved.
const GuestFn kRendererSlots[14] = {
    renderer_sample_rate, renderer_sample_count, renderer_mix_buffers, renderer_state, renderer_update,
    renderer_start, renderer_stop, renderer_event, renderer_set_limit, renderer_get_limit,
    renderer_update, nullptr, renderer_set_drop, renderer_get_drop,
};
// Entry i serves slot i + 4. Several handlers appear more than once, so a change to one reaches
// all of its slots. The four nulls leave slots 18 to 21 unserved.
const GuestFn kDeviceSlots[20] = {
    device_list, device_set_volume, device_get_volume, device_active_name, device_event,
    device_channels, device_list, device_set_volume, device_get_volume, device_active_name,
    device_event, device_event, device_active_name, device_list, nullptr,
    nullptr, nullptr, nullptr, device_set_autotune, device_get_autotune,
};

uint64_t* slots(int n)
{
    // The entries mean nothing until fill has run over all n of them.
    uint64_t* v = (uint64_t*)mem_kernel_alloc(8 * (size_t)n, 16);
    return v;
}

void fill(uint64_t* vt, int n, GuestFn add, GuestFn release, GuestFn stub, const GuestFn* rest, int nrest)
{
    vt[0] = hostfn_address(add);
    vt[1] = hostfn_address(release);
    // Slots 2 and 3 are unserved in all three tables, which is why the handler lists start at slot
    // 4.
    vt[2] = vt[3] = hostfn_address(stub);
    for (int i = 4; i < n; i++) {
        // A null entry or a list shorter than the table falls back to the stub, so no slot stays
        // unset and a call to an unserved one stops with a message naming the interface.
        GuestFn f = i - 4 < nrest ? rest[i - 4] : nullptr;
        vt[i] = hostfn_address(f ? f : stub);
    }
    mem_mark(U(vt), 8 * (uint64_t)n);
}

void build(void*)
{
    // Each size is 4 plus the length of its handler list: 5, 14 and 20 entries give 9, 18 and 24.
    // Change them together with the lists and the fill calls.
    manager_vt = slots(9);
    renderer_vt = slots(18);
    device_vt = slots(24);
    const GuestFn manager_rest[5] = {manager_open, manager_work_size, manager_device, nullptr, manager_device};
    fill(manager_vt, 9, shared_ref, shared_ref, unserved_IAudioRendererManager, manager_rest, 5);
    fill(renderer_vt, 18, renderer_add_ref, renderer_release, unserved_IAudioRenderer, kRendererSlots, 14);
    fill(device_vt, 24, shared_ref, shared_ref, unserved_IAudioDevice, kDeviceSlots, 20);
    // The objects store their vtable's address, so the tables have to be allocated first.
    manager = new_object(U(manager_vt), nullptr);
    device = new_object(U(device_vt), nullptr);
}

// nn::audio::CreateAudioRendererManager(bool): the manager into the caller's
// result slot (x8); x0 is left as it is.
void create_manager(Cpu* c)
{
    // Concurrent first callers wait until build has finished, so none of them can read a null
    // manager.
    plat_once(&once, build, nullptr);
    put_u64(c->x[8], U(manager));
}

}  // namespace

// Each function whose address fill puts in a vtable has one entry here, however many slots it
// occupies. A new handler needs its own line as well as its place in a slot list.
RT_SERVICE_FN(fn_unserved_manager, "audio IAudioRendererManager unserved", unserved_IAudioRendererManager);
RT_SERVICE_FN(fn_unserved_renderer, "audio IAudioRenderer unserved", unserved_IAudioRenderer);
RT_SERVICE_FN(fn_unserved_device, "audio IAudioDevice unserved", unserved_IAudioDevice);
RT_SERVICE_FN(fn_shared_ref, "audio shared AddReference/Release", shared_ref);
RT_SERVICE_FN(fn_manager_open, "audio IAudioRendererManager OpenAudioRenderer", manager_open);
RT_SERVICE_FN(fn_manager_work_size, "audio IAudioRendererManager GetWorkBufferSize", manager_work_size);
RT_SERVICE_FN(fn_manager_device, "audio IAudioRendererManager GetAudioDeviceService", manager_device);
RT_SERVICE_FN(fn_renderer_add_ref, "audio IAudioRenderer AddReference", renderer_add_ref);
RT_SERVICE_FN(fn_renderer_release, "audio IAudioRenderer Release", renderer_release);
RT_SERVICE_FN(fn_renderer_sample_rate, "audio IAudioRenderer GetSampleRate", renderer_sample_rate);
RT_SERVICE_FN(fn_renderer_sample_count, "audio IAudioRenderer GetSampleCount", renderer_sample_count);
RT_SERVICE_FN(fn_renderer_mix_buffers, "audio IAudioRenderer GetMixBufferCount", renderer_mix_buffers);
RT_SERVICE_FN(fn_renderer_state, "audio IAudioRenderer GetState", renderer_state);
RT_SERVICE_FN(fn_renderer_update, "audio IAudioRenderer RequestUpdate", renderer_update);
RT_SERVICE_FN(fn_renderer_start, "audio IAudioRenderer Start", renderer_start);
RT_SERVICE_FN(fn_renderer_stop, "audio IAudioRenderer Stop", renderer_stop);
RT_SERVICE_FN(fn_renderer_event, "audio IAudioRenderer QuerySystemEvent", renderer_event);
RT_SERVICE_FN(fn_renderer_set_limit, "audio IAudioRenderer SetRenderingTimeLimit", renderer_set_limit);
RT_SERVICE_FN(fn_renderer_get_limit, "audio IAudioRenderer GetRenderingTimeLimit", renderer_get_limit);
RT_SERVICE_FN(fn_renderer_set_drop, "audio IAudioRenderer SetVoiceDropParameter", renderer_set_drop);
RT_SERVICE_FN(fn_renderer_get_drop, "audio IAudioRenderer GetVoiceDropParameter", renderer_get_drop);
RT_SERVICE_FN(fn_device_list, "audio IAudioDevice ListAudioDeviceName", device_list);
RT_SERVICE_FN(fn_device_set_volume, "audio IAudioDevice SetAudioDeviceOutputVolume", device_set_volume);
RT_SERVICE_FN(fn_device_get_volume, "audio IAudioDevice GetAudioDeviceOutputVolume", device_get_volume);
RT_SERVICE_FN(fn_device_active_name, "audio IAudioDevice GetActiveAudioDeviceName", device_active_name);
RT_SERVICE_FN(fn_device_event, "audio IAudioDevice QueryAudioDeviceEvent", device_event);
RT_SERVICE_FN(fn_device_channels, "audio IAudioDevice GetActiveChannelCount", device_channels);
RT_SERVICE_FN(fn_device_set_autotune, "audio IAudioDevice SetAudioDeviceOutputVolumeAutoTuneEnabled",
              device_set_autotune);
RT_SERVICE_FN(fn_device_get_autotune, "audio IAudioDevice IsAudioDeviceOutputVolumeAutoTuneEnabled",
              device_get_autotune);

// Keyed by the mangled C++ name. This is the one function here bound by symbol; the other handlers
// are reached through the vtables. The bool argument is not read.
RT_OVERRIDE(ovr_create_manager, "_ZN2nn5audio26CreateAudioRendererManagerEb", create_manager);
