// The command recorder: a single-producer, single-consumer ring of 64-bit
// words between the replay thread (producer: the wrappers) and "vk recorder"
// (consumer: the real Vulkan calls into the owned command buffer; a drain
// that finds it asleep makes the rest itself, take_over).
//
// Ordering: the producer fills packets with plain stores and publishes them
// with a release store of head (a wait for the consumer publishes with a
// seq_cst exchange, the fence of the sleep hand-shake at wake_slow); the
// consumer reads head with acquire before it
// reads any packet below it, and hands words back with a release store of
// tail, which the producer reads with acquire before it writes over them.
#include <immintrin.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_rec_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t RING_MASK = REC_RING_WORDS - 1;
// The consumer's announcement while a drain replays in its place
// (take_over); REC_TAKEN_WAIT once the consumer, awake meanwhile, sleeps on
// back_ev until the ring is handed back. Neither is a position a publication
// reaches.
constexpr uint64_t REC_TAKEN = ~0ull;
constexpr uint64_t REC_TAKEN_WAIT = ~0ull - 1;
inline bool taken(uint64_t s) { return s >= REC_TAKEN_WAIT; }
// A payload's bytes + 7 must stay below this: at most 2^19 words a packet.
constexpr uint64_t MAX_PAYLOAD = 4ull << 20;

alignas(64) uint64_t ring[REC_RING_WORDS];

struct RecStats {
    uint64_t packets, words, drains, fallbacks, drain_ns, full_waits, full_ns, parts, parts_on;
};

// Each group on cache lines of its own: the producer writes its group on
// every packet, the consumer reads the owner's on every packet, and head and
// tail each go one way.
struct alignas(64) Producer {
    uint64_t put_h;
    // A packet of n words goes in at once while put_h + n stays at or below
    // limit: the ring's end, the room the last tail read left and the lines
    // asked for ahead of the producer (pf), whichever comes first. make_room
    // moves it; every change elsewhere of put_h or tail_seen leaves it no
    // higher than it may be (a stale limit only sends a packet to make_room).
    uint64_t limit;
    uint64_t pf;            // lines are asked for (prefetched) below this position
    uint64_t tail_seen;     // the last tail read: room up to tail_seen + ring size
    uint64_t last_pk;       // ring index of the last reserved packet's header
    uint32_t wakes;         // the consumer's wake-ups set by the producer
    RecStats RS_;
    // Payload word indices the recorder diff's loose hash ignores (last packet).
    int nlz;
    uint32_t lz[256];
};
Producer g_producer;

struct alignas(64) Handover {
    std::atomic<uint64_t> head;
    alignas(64) std::atomic<uint64_t> tail;
    // 0 while the consumer is awake. From its announcement of a sleep until
    // the producer that wakes it (or the consumer itself, awake) clears it:
    // the producer position whose publication wakes it (a batch past its
    // tail).
    alignas(64) std::atomic<uint64_t> sleeping;
    // The consumer's sleeps so far, counted before it announces each one.
    std::atomic<uint32_t> naps;
    // The producer's waits for the consumer (drains, full ring), counted
    // after it published head for each.
    alignas(64) std::atomic<uint32_t> waits;
    // The tail a drain sleeps for (0: none); the consumer sets drain_ev once
    // its tail reaches it.
    alignas(64) std::atomic<uint64_t> drain_want;
};
Handover g_handover;

// The entry points the recorder thread calls for the core commands: the
// loader's (each finds the driver through the command buffer's dispatch
// table) or, for a command buffer of the runtime's device, the device's own
// from vkGetDeviceProcAddr, which skip that step. Only commands of a device
// or its children may go through the device's, so a part takes them only
// when its command buffer is the device's: the loader keeps its dispatch
// table's address in the first word of every dispatchable handle, the same
// for a device and each command buffer allocated from it.
#define REC_CORE_HAND_LIST(X)                                                                                 \
    X(BeginRendering) X(BindDescriptorSets) X(BindVertexBuffers2) X(BlitImage) X(ClearAttachments)              \
    X(ClearColorImage) X(ClearDepthStencilImage) X(CopyBuffer) X(CopyBufferToImage) X(CopyImage)                \
    X(CopyImageToBuffer) X(EndRendering) X(PipelineBarrier2) X(PushConstants) X(ResolveImage)                   \
    X(SetBlendConstants) X(SetScissorWithCount) X(SetViewportWithCount)
// X(name) for each core command: the list's PLAIN and WRAP ones, then those above.
#define REC_CORE_ROW(op, name, cls, kind, ...) REC_CORE_##kind(name)
#define REC_CORE_PLAIN(name) REC_CORE_X(name)
#define REC_CORE_WRAP(name) REC_CORE_X(name)
#define REC_CORE_HAND(name)

struct RecFns {
#define REC_CORE_X(name) PFN_vkCmd##name name;
    REC_COMMANDS(REC_CORE_ROW)
    REC_CORE_HAND_LIST(REC_CORE_X)
#undef REC_CORE_X
};

const RecFns k_loader_fns = {
#define REC_CORE_X(name) vkCmd##name,
    REC_COMMANDS(REC_CORE_ROW)
    REC_CORE_HAND_LIST(REC_CORE_X)
#undef REC_CORE_X
};

// The runtime's device's entry points and its dispatch key (nullptr: none
// known, every part takes the loader's). Written by the producer before it
// starts the recorder thread; read by both threads.
RecFns g_dev_fns;
const void* g_dev_key;

void take_device_fns(VkDevice dev)
{
#define REC_CORE_X(name)                                                                   \
    g_dev_fns.name = (PFN_vkCmd##name)vkGetDeviceProcAddr(dev, "vkCmd" #name);             \
    if (!g_dev_fns.name)                                                                   \
        g_dev_fns.name = k_loader_fns.name;
    REC_COMMANDS(REC_CORE_ROW)
    REC_CORE_HAND_LIST(REC_CORE_X)
#undef REC_CORE_X
    g_dev_key = *(const void* const*)dev;
}

// The entry points for a part recorded into cb.
const RecFns* fns_for(VkCommandBuffer cb)
{
    return g_dev_key && *(const void* const*)cb == g_dev_key ? &g_dev_fns : &k_loader_fns;
}

struct alignas(64) Owner {
    std::atomic<int> live;
    std::atomic<VkCommandBuffer> cb;
    std::atomic<const RecFns*> fns;   // the part's entry points (fns_for(cb))
};
Owner g_owner;
std::atomic<const RecFns*>& rec_fns = g_owner.fns;

PlatEvent wake_ev;
PlatEvent drain_ev;
PlatEvent back_ev;   // set by a take-over's hand-back for a consumer that waits for it
PlatThread* rec_thread;
std::atomic<int> rec_stop;   // rec_shutdown asks the recorder thread to end
int rec_prio;
int rec_knob = -1;      // VK_RECORDER as rt_knob reads it; -1 until the first rec_begin

const char* const r_names[REC_OPS] = {
#define REC_NAME_ROW(op, name, ...) #name,
    REC_COMMANDS(REC_NAME_ROW)
#undef REC_NAME_ROW
};

constexpr uint64_t round8(uint64_t n) { return (n + 7) & ~uint64_t(7); }

// Waking the consumer. It sleeps once it has caught up with the producer and
// is woken for a batch (REC_WAKE_WORDS of packets past its tail) or for a
// wait of the producer, never for each packet: a recorder that followed the
// producer packet by packet spent as much CPU polling as the producer spent
// making the packets.
//
//   consumer (nap)                        producer (every publication)
//   sleeping = t + batch  (seq_cst)       head = put_h          (release)
//   ws = waits            (seq_cst)       s = sleeping          (relaxed)
//   h = head              (seq_cst)       s != 0 and put_h >= s and it takes
//   ws unchanged and h < t + batch:         sleeping from s to 0: set wake_ev
//     wait on wake_ev
//   sleeping = 0
//
// A publication is a plain store and a plain load: no locked instruction and
// no fence. A fence there (an exchange of head) made the producer wait on
// every packet until its stores to the ring had left its store buffer, each
// store a ring line to fetch from the consumer's cache: most of the cost of a
// wrapper. Without it the producer's load of sleeping may pass its store of
// head, so a consumer that announces its sleep in that instant can miss the
// batch while the producer misses the announcement. That wake-up is late,
// never lost:
//   - the producer's next publication reads sleeping long after the
//     announcement and sets the event (its position is past the batch too);
//   - a drain that reads the announcement replays the rest in the
//     consumer's place (take_over); every other wait of the producer for the
//     consumer (a drain, a full ring, rec_end, rec_shutdown) publishes
//     through publish_and_wake, whose exchange of head and store of waits
//     are the full fences of the hand-shake, and wakes a consumer that
//     announced a sleep whatever its batch: either it reads the announcement
//     or the consumer reads waits moved and does not sleep. Packets are
//     published only while the producer owns a command buffer, and that ends
//     with a drain, so a batch left short is always replayed;
//   - while the producer owns a command buffer (rec_live) the consumer's
//     sleep is timed (REC_NAP_NS), and after it the consumer replays what
//     is there, batch or not.
// Between parts (rec_live 0) the ring was drained and the sleep is untimed;
// go_live wakes a thread asleep so, with a fence of its own.
//
// The exchange back to 0 lets one publication of a sleep set the event: the
// consumer takes tens of microseconds to wake, and setting the event on every
// packet meanwhile would only take its lock from under the waking consumer.
// wake_ev resets when a wait takes it, and a set stays until then: a set for
// a consumer that saw the packets on its re-read and did not wait ends its
// next wait at once, after which it replays what is there and sleeps again.
[[gnu::noinline]] void wake_slow(void)
{
    if (g_handover.sleeping.exchange(0, std::memory_order_acq_rel)) {
        g_producer.wakes++;
        plat_event_set(&wake_ev);
    }
}

// Publishes put_h and wakes the consumer if it announced a sleep (the
// hand-shake above).
inline void publish_head(void)
{
    g_handover.head.store(g_producer.put_h, std::memory_order_release);
    // 0 (awake) wraps to the largest position: one compare for both.
    if (g_handover.sleeping.load(std::memory_order_relaxed) - 1 < g_producer.put_h)
        wake_slow();
}

// Before the producer waits for the consumer (a drain, a full ring):
// publishes everything reserved, tells the consumer that the producer waits
// (after head, so that a consumer that sees the count sees head too) and
// wakes it if it announced a sleep, whatever the batch it sleeps for (the
// hand-shake above: the count is what the consumer re-reads).
void publish_and_wake(void)
{
    g_handover.head.exchange(g_producer.put_h, std::memory_order_seq_cst);
    g_handover.waits.store(g_handover.waits.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    if (g_handover.sleeping.load(std::memory_order_seq_cst))
        wake_slow();
}

// A producer that waits for the consumer (a drain, a full ring) longer than
// REC_SPIN_NS sleeps until the consumer's tail reaches what it needs:
//
//   producer (tail_wait)                  consumer (every tail store)
//   drain_want = want     (seq_cst)       tail = t              (seq_cst)
//   tl = tail             (seq_cst)       w = drain_want        (seq_cst)
//   tl < want: wait on drain_ev           w && t >= w and it takes drain_want
//                                           from w to 0: set drain_ev
//
// As with the consumer's sleep: either the producer reads the tail that
// reached want and does not wait, or the consumer reads the wish and sets the
// event. A set left by an earlier wait ends a wait at once; the producer then
// looks at the tail again.
void tail_store(uint64_t t)
{
    g_handover.tail.store(t, std::memory_order_seq_cst);
    uint64_t w = g_handover.drain_want.load(std::memory_order_seq_cst);
    if (w && t >= w && g_handover.drain_want.compare_exchange_strong(w, 0, std::memory_order_acq_rel))
        plat_event_set(&drain_ev);
}

// The producer: until tail >= want, a spin bounded by REC_SPIN_NS from t0,
// then sleeps.
void tail_wait(uint64_t want, uint64_t t0)
{
    while (g_handover.tail.load(std::memory_order_acquire) < want) {
        if (plat_now_ns() - t0 < REC_SPIN_NS) {
            _mm_pause();
            continue;
        }
        g_handover.drain_want.store(want, std::memory_order_seq_cst);
        if (g_handover.tail.load(std::memory_order_seq_cst) < want)
            plat_event_wait(&drain_ev);
    }
    g_handover.drain_want.store(0, std::memory_order_relaxed);
}

// The producer waits until a packet of n words fits at put_h.
void wait_room(uint64_t n)
{
    g_producer.RS_.full_waits++;
    uint64_t t0 = plat_now_ns();
    // The consumer may only be waiting for what was reserved so far.
    publish_and_wake();
    tail_wait(g_producer.put_h + n - REC_RING_WORDS, t0);
    g_producer.tail_seen = g_handover.tail.load(std::memory_order_acquire);
    g_producer.RS_.full_ns += plat_now_ns() - t0;
}

inline void need_room(uint64_t n)
{
    if (g_producer.put_h + n - g_producer.tail_seen <= REC_RING_WORDS)
        return;
    g_producer.tail_seen = g_handover.tail.load(std::memory_order_acquire);
    if (g_producer.put_h + n - g_producer.tail_seen > REC_RING_WORDS)
        wait_room(n);
}

inline int is_draw_op(uint32_t op) { return (rec_op_classes(op) & RC_DRAW) != 0; }

// Makes the call of the packet op (1 to REC_OPS - 1, or the pad) of payload p.
[[gnu::always_inline]] inline void replay(uint32_t op, const uint64_t* p, VkCommandBuffer cb);

void begin_now(PFN_vkBeginCommandBuffer fn, VkCommandBuffer cb, VkCommandBufferUsageFlags flags)
{
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = flags;
    VkResult r = fn(cb, &bi);
    if (r != VK_SUCCESS)
        rt_fatal("vk: vkBeginCommandBuffer failed (%d)", (int)r);
}

constexpr uint64_t LINE_WORDS = 8;   // 64-byte cache lines; the ring starts on one

[[gnu::noinline, gnu::cold]] void unknown_packet(uint32_t op) { rt_fatal("vk_rec: unknown packet %u", op); }

// Replays the packet at t unless it ends past lim; returns its length, 0
// when it was left.
inline uint64_t replay_one(uint64_t t, uint64_t lim)
{
    uint64_t hdr = ring[t & RING_MASK];
    uint32_t op = (uint32_t)(hdr & 0xffff);
    uint64_t len = hdr >> 32;
    if (t + len > lim)
        return 0;
    if (op >= REC_OPS)
        unknown_packet(op);
    replay(op, &ring[(t & RING_MASK) + 1], rec_cb.load(std::memory_order_relaxed));
    return len;
}

// Replays every packet from t to h (a drain in the consumer's place).
void replay_range(uint64_t t, uint64_t h)
{
    while (t < h)
        t += replay_one(t, h);
}

// The consumer's sleep (the hand-shake above wake_slow), with the producer
// at h and ws the producer's waits seen: returns once a batch past t may
// be published or the producer waits, or after REC_NAP_NS while it owns a
// buffer.
void nap(uint64_t t, uint32_t ws)
{
    auto rec_nap_hook = [](int stage) {
        if (void (*f)(int) = rec_nap_seam.load(std::memory_order_relaxed))
            f(stage);
    };
    g_handover.naps.store(g_handover.naps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    rec_nap_hook(0);
    const uint64_t due = t + REC_WAKE_WORDS;
    g_handover.sleeping.exchange(due, std::memory_order_seq_cst);
    rec_nap_hook(1);
    if (g_handover.waits.load(std::memory_order_seq_cst) == ws &&
        g_handover.head.load(std::memory_order_seq_cst) < due) {
        rec_nap_hook(2);
        if (g_owner.live.load(std::memory_order_seq_cst))
            plat_event_wait_ns(&wake_ev, rec_nap_ns.load(std::memory_order_relaxed));
        else
            plat_event_wait(&wake_ev);
    }
    // Awake again, unless a drain replays in its place (take_over): then
    // only once it has handed the ring back. A short spin covers a drain's
    // usual remainder; past it the consumer marks that it waits and sleeps
    // until the hand-back sets back_ev. The mark and the hand-back are both
    // read-modify-writes of sleeping, so one sees the other: either the mark
    // comes first and the hand-back reads it and sets the event, or the
    // hand-back comes first and the mark fails. The sleep is bounded all the
    // same (REC_NAP_NS), a safety net against a lost set; a set left by an
    // earlier hand-back ends a wait at once and the loop looks again.
    for (int i = 0;; i++) {
        uint64_t s = g_handover.sleeping.load(std::memory_order_acquire);
        if (!taken(s)) {
            if (g_handover.sleeping.compare_exchange_weak(s, 0, std::memory_order_acq_rel))
                break;
            continue;
        }
        if (i < 1000) {
            _mm_pause();
            continue;
        }
        if (s == REC_TAKEN &&
            !g_handover.sleeping.compare_exchange_strong(s, REC_TAKEN_WAIT, std::memory_order_acq_rel))
            continue;
        plat_event_wait_ns(&back_ev, REC_NAP_NS);
    }
}

void rec_main(void*)
{
    plat_thread_priority(rec_prio);
    // A recorder started again after rec_shutdown goes on where the ring is.
    uint64_t t = g_handover.tail.load(std::memory_order_acquire);
    uint64_t seen = t;      // the head value read the time before
    uint32_t waits = g_handover.waits.load(std::memory_order_acquire);   // the producer's waits seen
    // Back from a sleep: replay what is there, batch or not. A thread that
    // starts does so too: the count it first reads may already hold a wait
    // of the producer (a drain of packets published before the thread ran),
    // which it would otherwise sleep through until its bound.
    int woke = 1;
    for (;; t = woke ? g_handover.tail.load(std::memory_order_acquire) : t) {
        uint32_t w = g_handover.waits.load(std::memory_order_acquire);
        uint64_t h = g_handover.head.load(std::memory_order_acquire);
        int waiting = w != waits;
        if (h == t) {
            waits = w;
            // Everything published is replayed: rec_shutdown may end it here.
            if (rec_stop.load(std::memory_order_seq_cst))
                return;
            nap(t, w);
            woke = 1;
            continue;
        }
        // Less than a batch, the producer still publishing and nobody
        // waits: sleep until there is a batch, so that the recorder replays
        // batches rather than following the producer packet by packet. A
        // head that stood still since the last read (the producer paused)
        // has its rest taken first: a batch's last line is left below while
        // head moves.
        if (!waiting && !woke && h != seen && h - t < REC_WAKE_WORDS) {
            nap(t, w);
            woke = 1;
            continue;
        }
        woke = 0;
        // While head moves, the producer is still writing the line head lies
        // in: take only the packets that end below it, so that its line is
        // not pulled away from it packet by packet. Once head stands still
        // (the producer paused) or the producer waits, take everything.
        waits = w;
        uint64_t lim = h == seen || waiting ? h : h & ~(LINE_WORDS - 1);
        seen = h;
        uint32_t k = 0;
        while (t < lim) {
            const uint64_t hdr = ring[t & RING_MASK];
            const uint64_t len = hdr >> 32;
            if (t + len > lim)
                break;
            const uint32_t op = (uint32_t)(hdr & 0xffff);
            if (op >= REC_OPS)
                unknown_packet(op);
            replay(op, &ring[(t & RING_MASK) + 1], rec_cb.load(std::memory_order_relaxed));
            t += len;
            if (++k % 64 == 0)
                tail_store(t);
        }
        if (k)
            tail_store(t);
    }
}

}  // namespace

std::atomic<int>& rec_live = g_owner.live;
std::atomic<uint64_t> rec_nap_ns{REC_NAP_NS};
std::atomic<void (*)(int)> rec_nap_seam{nullptr};
std::atomic<int> rec_take_over_on{1};
std::atomic<VkCommandBuffer>& rec_cb = g_owner.cb;

// ---- Ring primitives -----------------------------------------------------------------

namespace {

// Zeroes k words; small and branch-light, and never a call into the library's
// memset for the few words of a typical packet.
inline void zero_words(uint64_t* w, uint64_t k)
{
    if (__builtin_constant_p(k)) {
        memset(w, 0, k * 8);
        return;
    }
    uint64_t i = 0;
    for (; i + 4 <= k; i += 4)
        _mm256_storeu_si256((__m256i*)(w + i), _mm256_setzero_si256());
    if (i + 2 <= k) {
        _mm_storeu_si128((__m128i*)(w + i), _mm_setzero_si128());
        i += 2;
    }
    if (i < k)
        w[i] = 0;
}

// How far ahead of a packet the producer asks for its ring lines (1 KiB),
// and how many words of lines it asks for at a time (1 KiB): the lines are
// asked for in make_room, once for every PREFETCH_STEP words of packets,
// rather than on each packet.
constexpr uint64_t PREFETCH_WORDS = 128;
constexpr uint64_t PREFETCH_STEP = 128;

inline void prefetch_w(const void* p)
{
    __asm__ volatile("prefetchw %0" : : "m"(*(const char*)p));
}

// Copies n bytes to the 8-aligned d, whose word holding the last byte is
// zeroed first, so that the bytes after the array up to the next word read 0
// (the recorder diff hashes whole words). Up to 256 bytes without a call:
// overlapping loads and stores, none outside [s, s + n) or [d, d + n).
inline void copy_zero_tail(uint8_t* d, const void* src, size_t n)
{
    const uint8_t* s = (const uint8_t*)src;
    ((uint64_t*)d)[(n - 1) / 8] = 0;
    if (n > 256) {
        memcpy(d, s, n);
    } else if (n >= 32) {
        size_t i = 0;
        for (; i + 32 <= n; i += 32)
            _mm256_storeu_si256((__m256i*)(d + i), _mm256_loadu_si256((const __m256i*)(s + i)));
        if (i < n)
            _mm256_storeu_si256((__m256i*)(d + n - 32), _mm256_loadu_si256((const __m256i*)(s + n - 32)));
    } else if (n >= 16) {
        _mm_storeu_si128((__m128i*)d, _mm_loadu_si128((const __m128i*)s));
        _mm_storeu_si128((__m128i*)(d + n - 16), _mm_loadu_si128((const __m128i*)(s + n - 16)));
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, s, 8);
        memcpy(&b, s + n - 8, 8);
        memcpy(d, &a, 8);
        memcpy(d + n - 8, &b, 8);
    } else {
        for (size_t i = 0; i < n; i++)
            d[i] = s[i];
    }
}

// The packet of n words is past limit: pads to the ring's end when it would
// cross it, waits for room, asks for the ring lines of the next
// PREFETCH_STEP words PREFETCH_WORDS ahead, and moves limit. Afterwards
// put_h + n <= limit.
[[gnu::noinline]] void make_room(uint64_t n)
{
    uint64_t pos = g_producer.put_h & RING_MASK;
    if (pos + n > REC_RING_WORDS) {
        uint64_t pad = REC_RING_WORDS - pos;
        need_room(pad);
        ring[pos] = (uint64_t)REC_PAD | pad << 32;
        g_producer.put_h += pad;
    }
    need_room(n);
    const uint64_t h = g_producer.put_h;
    // A large packet asks for no more than two steps' lines.
    const uint64_t pf = h + n + PREFETCH_WORDS + PREFETCH_STEP;
    uint64_t from = h + PREFETCH_WORDS;
    if (from < g_producer.pf)
        from = g_producer.pf;
    if (from + 2 * PREFETCH_STEP < pf)
        from = pf - 2 * PREFETCH_STEP;
    for (uint64_t l = from / LINE_WORDS, e = (pf - 1) / LINE_WORDS; l <= e; l++)
        prefetch_w(&ring[(l * LINE_WORDS) & RING_MASK]);
    g_producer.pf = pf;
    uint64_t lim = (h & ~RING_MASK) + REC_RING_WORDS;   // the ring's end
    if (lim > g_producer.tail_seen + REC_RING_WORDS)
        lim = g_producer.tail_seen + REC_RING_WORDS;
    if (lim > pf - PREFETCH_WORDS)
        lim = pf - PREFETCH_WORDS;
    g_producer.limit = lim;
}

inline bool fits(uint64_t n) { return g_producer.put_h + n <= g_producer.limit; }

[[gnu::noinline, gnu::cold]] void too_big(size_t bytes)
{
    rt_fatal("vk_rec: a packet of %llu bytes", (unsigned long long)bytes);
}

// Writes the header of a packet of n words that fits at put_h and returns
// its payload, zero-filled with ZERO.
template <bool ZERO = true>
[[gnu::always_inline]] inline void* put_at(uint32_t op, uint64_t n)
{
    uint64_t pos = g_producer.put_h & RING_MASK;
    ring[pos] = (uint64_t)op | n << 32;
    if (ZERO)
        zero_words(&ring[pos + 1], n - 1);
    g_producer.put_h += n;
    g_producer.last_pk = pos;
    g_producer.RS_.packets++;
    g_producer.RS_.words += n;
    return &ring[pos + 1];
}

// The words of a packet whose payload is bytes.
constexpr uint64_t words_of(size_t bytes) { return (bytes + 7) / 8 + 1; }

// rec_put, inlined into the wrappers: for a record of fixed size the checks
// fold away and the zero-fill is a few stores. Without ZERO the payload is
// left as the ring held it: the caller writes every word of it.
template <bool ZERO = true>
[[gnu::always_inline]] inline void* put(uint32_t op, size_t bytes)
{
    if ((uint64_t)bytes + 7 >= MAX_PAYLOAD)
        too_big(bytes);
    uint64_t n = words_of(bytes);
    if (!fits(n))
        make_room(n);
    return put_at<ZERO>(op, n);
}

[[gnu::noinline]] void observe_last(void)
{
    uint64_t hdr = ring[g_producer.last_pk];
    uint32_t op = (uint32_t)(hdr & 0xffff);
    uint32_t words = (uint32_t)(hdr >> 32) - 1;
    const uint64_t* p = &ring[g_producer.last_pk + 1];
    if (rec_diff_on > 0) {
        rec_diff_packet(op, p, words, is_draw_op(op), ring, ring + REC_RING_WORDS, g_producer.lz, g_producer.nlz);
        g_producer.nlz = 0;
    }
    if (rec_slots_on)
        rec_slot_note(op, p, words);
}

// rec_pub, inlined into the wrappers.
[[gnu::always_inline]] inline void pub(void)
{
    if (rec_diff_on > 0 || rec_slots_on)
        observe_last();
    publish_head();
}

}  // namespace

void* rec_put(uint32_t op, size_t bytes) { return put(op, bytes); }

void rec_pub(void) { pub(); }

void* rec_tail_copy(uint8_t** at, const void* arr, size_t bytes)
{
    if (!arr || !bytes)
        return nullptr;
    void* dst = *at;
    memcpy(dst, arr, bytes);
    *at += round8(bytes);
    return dst;
}

uint64_t rec_put_pos(void) { return g_producer.put_h; }

const uint64_t* rec_ring_word(uint64_t pos) { return &ring[pos & RING_MASK]; }

const char* rec_op_name(uint32_t op) { return op < REC_OPS ? r_names[op] : "?"; }

// ---- Ownership and waiting ---------------------------------------------------------------

namespace {

// A drain that finds the consumer asleep replays what is left itself rather
// than wake it: the consumer's wake-up takes tens of microseconds and more on
// a loaded machine, for less than a batch of packets. The consumer announced
// its sleep and touches neither the ring nor the command buffer until it
// clears the announcement; the producer takes it from the announced value to
// REC_TAKEN, and the consumer, awake, clears only a value other than
// REC_TAKEN and REC_TAKEN_WAIT. Once the ring is replayed the producer hands
// the announcement back as it was (the consumer then goes on from the tail it
// finds) with an exchange, which also reads whether the consumer woke
// meanwhile and sleeps for the hand-back (REC_TAKEN_WAIT, nap): then it sets
// back_ev.
// Returns 0 when the consumer is awake: the drain waits for it.
int take_over(void)
{
    if (!rec_take_over_on.load(std::memory_order_relaxed))
        return 0;
    uint64_t s = g_handover.sleeping.load(std::memory_order_acquire);
    if (s == 0 || taken(s) ||
        !g_handover.sleeping.compare_exchange_strong(s, REC_TAKEN, std::memory_order_acq_rel))
        return 0;
    uint64_t t = g_handover.tail.load(std::memory_order_relaxed);
    const uint64_t h = g_producer.put_h;
    g_handover.head.store(h, std::memory_order_relaxed);
    replay_range(t, h);
    g_handover.tail.store(h, std::memory_order_release);
    if (g_handover.sleeping.exchange(s, std::memory_order_acq_rel) == REC_TAKEN_WAIT)
        plat_event_set(&back_ev);
    return 1;
}

// The recorder owns the buffer again. A thread that went to sleep while it
// did not sleeps untimed: wake it, so that its next sleep is the bounded one.
// With the consumer's exchange of sleeping and its read of rec_live in nap
// this is the hand-shake of wake_slow again: it reads 1 or is woken here.
void go_live(void)
{
    rec_live.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_handover.sleeping.load(std::memory_order_relaxed))
        wake_slow();
}

// A part that finds the ring replayed to its last word (the one before was
// drained) starts at the ring's first word again: a pad packet takes the
// producer's position to the next lap. A part's packets then go over the
// same few hundred KB part after part, lines both threads' caches still
// hold, rather than walking the whole 16 MiB, every line of it cold for the
// producer's stores and the recorder's reads. Positions stay monotonic and
// the pad is a packet like the one before the ring's end: the recorder
// passes it as any other (it may sleep past it: the publication wakes it,
// its wake position being below the pad's end), and every walk of the ring
// by position skips it. A part that starts in the ring's first
// REC_RESTART_WORDS goes on where it is: the pad would leave less room than
// that until the recorder has passed it.
void restart_ring(void)
{
    const uint64_t pos = g_producer.put_h & RING_MASK;
    if (pos < REC_RESTART_WORDS || g_handover.tail.load(std::memory_order_acquire) != g_producer.put_h)
        return;
    const uint64_t pad = REC_RING_WORDS - pos;
    ring[pos] = (uint64_t)REC_PAD | pad << 32;
    g_producer.tail_seen = g_producer.put_h;
    g_producer.put_h += pad;
    publish_head();
}

}  // namespace

void rec_drain(void)
{
    if (!rec_thread || g_handover.tail.load(std::memory_order_acquire) == g_producer.put_h)
        return;
    uint64_t t0 = plat_now_ns();
    if (!take_over()) {
        publish_and_wake();
        tail_wait(g_producer.put_h, t0);
    }
    g_producer.tail_seen = g_producer.put_h;
    g_producer.RS_.drains++;
    g_producer.RS_.drain_ns += plat_now_ns() - t0;
}

void rec_begin(VkCommandBuffer cb)
{
    if (rec_knob < 0) {
        rec_knob = vk_device_knobs().recorder;
        rec_diff_on = vk_device_knobs().rec_diff;
        if (rec_knob) {
            plat_event_init(&wake_ev, 0, 0);
            plat_event_init(&drain_ev, 0, 0);
            plat_event_init(&back_ev, 0, 0);
            rec_prio = plat_thread_priority_get();
            VkCtx* c = vk_ctx();
            if (c && c->device)
                take_device_fns(c->device);
            rec_thread = plat_thread_new(rec_main, nullptr, "vk recorder");
            if (rec_thread) {
                rt_log("vk_rec: the replay's Vulkan commands are made by a recorder thread%s",
                       rec_knob == 2 ? " in the B blocks (QELT_AB)" : "");
            } else {
                rt_log("vk_rec: no recorder thread: the replay makes its Vulkan calls itself");
                rec_knob = 0;
            }
        }
    }
    g_producer.RS_.parts++;
    // Noted for every part: rec_resume hands a saved 1 back to this buffer.
    rec_cb.store(cb, std::memory_order_relaxed);
    rec_fns.store(fns_for(cb), std::memory_order_relaxed);
    int on = rec_knob == 1 || (rec_knob == 2 && rt_ab()) || (rec_knob == 3 && !rt_ab());
    if (!on || !rec_thread)
        return;
    g_producer.RS_.parts_on++;
    restart_ring();
    go_live();
    if (rec_slots_on)
        rec_slots_reset();
}

void rec_end(void)
{
    if (!rec_live.load(std::memory_order_relaxed))
        return;
    rec_drain();
    rec_live.store(0, std::memory_order_relaxed);
}

int rec_suspend(void)
{
    rec_drain();
    int was = rec_live.load(std::memory_order_relaxed);
    rec_live.store(0, std::memory_order_relaxed);
    return was;
}

void rec_resume(int saved)
{
    if (saved)
        go_live();
    else
        rec_end();   // a part begun since the suspend: its packets first, as any end of ownership
}

void rec_fallback(void)
{
    rec_drain();
    g_producer.RS_.fallbacks++;
    rec_cap_note_fallback();
}

PlatThread* vk_rec_thread(void) { return rec_thread; }

void rec_shutdown(void)
{
    rec_drain();
    rec_live.store(0, std::memory_order_relaxed);
    if (rec_thread) {
        // The thread checks rec_stop with the ring empty, before each sleep;
        // the event stays set until a wait takes it, so a thread about to
        // sleep past the check wakes at once and sees it.
        rec_stop.store(1, std::memory_order_seq_cst);
        plat_event_set(&wake_ev);
        plat_thread_join(rec_thread);
        rec_thread = nullptr;
        rec_stop.store(0, std::memory_order_relaxed);
    }
    // Packets published with no thread to replay them are dropped: nothing
    // of this run reaches the next one's command buffers.
    g_handover.tail.store(g_producer.put_h, std::memory_order_release);
    g_handover.head.store(g_producer.put_h, std::memory_order_release);
    g_handover.sleeping.store(0, std::memory_order_relaxed);
    g_producer.tail_seen = g_producer.put_h;
    g_producer.RS_ = RecStats{};
    rec_knob = -1;
    rec_diff_on = -1;
    g_dev_key = nullptr;
}

uint32_t rec_naps(void) { return g_handover.naps.load(std::memory_order_relaxed); }

uint32_t rec_wakes(void) { return g_producer.wakes; }

void rec_stats_log(void)
{
    if (!(rt_trace & RT_TRACE_PERF) || !g_producer.RS_.parts)
        return;
    rt_log("vk_rec: %llu of %llu parts recorded by the recorder: %llu packets (%.1f MiB), %llu drains (%llu for a "
           "call without a packet) waited %.2f ms in all, ring full %llu times (%.2f ms)",
           (unsigned long long)g_producer.RS_.parts_on, (unsigned long long)g_producer.RS_.parts,
           (unsigned long long)g_producer.RS_.packets, (double)g_producer.RS_.words * 8 / (1024.0 * 1024.0),
           (unsigned long long)g_producer.RS_.drains, (unsigned long long)g_producer.RS_.fallbacks,
           (double)g_producer.RS_.drain_ns / 1e6, (unsigned long long)g_producer.RS_.full_waits,
           (double)g_producer.RS_.full_ns / 1e6);
    g_producer.RS_ = RecStats{};
}

// ---- Wrappers -------------------------------------------------------------------------

namespace {

inline int owned(VkCommandBuffer cb)
{
    return rec_live.load(std::memory_order_relaxed) && cb == rec_cb.load(std::memory_order_relaxed);
}

// Reserves op with its record A and extra bytes of arrays; *at is where the
// arrays go.
template <class A>
inline A* put_rec(uint32_t op, size_t extra, uint8_t** at = nullptr)
{
    uint8_t* p = (uint8_t*)put(op, round8(sizeof(A)) + extra);
    if (at)
        *at = p + round8(sizeof(A));
    return (A*)p;
}

inline void note_loose(const uint64_t* payload, const void* from, size_t bytes)
{
    uint32_t w0 = (uint32_t)((const uint64_t*)from - payload);
    for (uint32_t k = 0; k < round8(bytes) / 8 && g_producer.nlz < 256; k++)
        g_producer.lz[g_producer.nlz++] = w0 + k;
}

}  // namespace

void rec_begin_cb(PFN_vkBeginCommandBuffer fn, VkCommandBuffer cb, VkCommandBufferUsageFlags flags)
{
    rec_begin(cb);
    if (owned(cb)) {
        auto* a = put_rec<A_BeginCb>(REC_BEGIN_CB, 0);
        a->fn = fn;
        a->flags = flags;
        pub();
        return;
    }
    begin_now(fn, cb, flags);
}

// Simple commands: a record of plain fields.
// Fields are stored one by one: the padding between them stays zero.
#define REC_SIMPLE(op, A, direct, assign) \
    do {                                  \
        if (!owned(cb)) {                 \
            direct;                       \
            return;                       \
        }                                 \
        A* a = put_rec<A>(op, 0);         \
        assign;                           \
        pub();                        \
    } while (0)

// The PLAIN commands' wrappers, from the list: direct when the buffer is not
// the recorder's, else the record field by field.
#define REC_WRAPPER_ROW(op, name, cls, kind, ...) REC_WRAPPER_##kind(op, name, __VA_ARGS__)
// A packet past limit goes through rc_room_<Name>, which makes room and
// calls the wrapper again: a tail call, so that the usual path keeps the
// arguments in their registers and saves none.
#define REC_WRAPPER_PLAIN(op, name, seq)                                          \
    [[gnu::noinline]] void rc_room_##name(VkCommandBuffer cb REC_PARAMS(seq));    \
    void rc_vkCmd##name(VkCommandBuffer cb REC_PARAMS(seq))                       \
    {                                                                             \
        if (!owned(cb)) {                                                         \
            vkCmd##name(cb REC_ARGS(seq));                                        \
            return;                                                               \
        }                                                                         \
        constexpr uint64_t words = words_of(round8(sizeof(A_##name)));            \
        if (!fits(words)) {                                                       \
            rc_room_##name(cb REC_ARGS(seq));                                     \
            return;                                                               \
        }                                                                         \
        A_##name* a = (A_##name*)put_at(op, words);                               \
        REC_ASSIGN(seq)                                                           \
        pub();                                                                    \
    }                                                                             \
    void rc_room_##name(VkCommandBuffer cb REC_PARAMS(seq))                       \
    {                                                                             \
        make_room(words_of(round8(sizeof(A_##name))));                            \
        rc_vkCmd##name(cb REC_ARGS(seq));                                         \
    }
#define REC_WRAPPER_WRAP(...)
#define REC_WRAPPER_HAND(...)
REC_COMMANDS(REC_WRAPPER_ROW)
#undef REC_WRAPPER_ROW
#undef REC_WRAPPER_PLAIN
#undef REC_WRAPPER_WRAP
#undef REC_WRAPPER_HAND


void rc_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info)
{
    if (!owned(cb)) {
        vkCmdBeginRendering(cb, info);
        return;
    }
    int chained = info->pNext != nullptr;
    for (uint32_t k = 0; k < info->colorAttachmentCount && info->pColorAttachments; k++)
        chained |= info->pColorAttachments[k].pNext != nullptr;
    if (info->pDepthAttachment)
        chained |= info->pDepthAttachment->pNext != nullptr;
    if (info->pStencilAttachment)
        chained |= info->pStencilAttachment->pNext != nullptr;
    if (chained) {
        rec_fallback();
        vkCmdBeginRendering(cb, info);
        return;
    }
    size_t nc = info->pColorAttachments ? info->colorAttachmentCount : 0;
    size_t ab = sizeof(VkRenderingAttachmentInfo);
    size_t extra = round8(nc * ab) + (info->pDepthAttachment ? round8(ab) : 0) +
                   (info->pStencilAttachment ? round8(ab) : 0);
    uint8_t* at;
    auto* r = put_rec<VkRenderingInfo>(REC_BEGIN_RENDERING, extra, &at);
    *r = *info;
    r->pNext = nullptr;
    r->pColorAttachments = (const VkRenderingAttachmentInfo*)rec_tail_copy(&at, info->pColorAttachments, nc * ab);
    r->pDepthAttachment = (const VkRenderingAttachmentInfo*)rec_tail_copy(&at, info->pDepthAttachment,
                                                                          info->pDepthAttachment ? ab : 0);
    r->pStencilAttachment = (const VkRenderingAttachmentInfo*)rec_tail_copy(&at, info->pStencilAttachment,
                                                                            info->pStencilAttachment ? ab : 0);
    pub();
}

void rc_vkCmdBindDescriptorSets(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l, uint32_t first,
                                uint32_t n, const VkDescriptorSet* s, uint32_t nd, const uint32_t* d)
{
    if (rec_guard_on())
        vk_guard_bound_sets(cb, (uint32_t)bp, first, n, s);
    if (!owned(cb)) {
        vkCmdBindDescriptorSets(cb, bp, l, first, n, s, nd, d);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_BindDescriptorSets>(REC_BIND_DESCRIPTOR_SETS,
                                            round8(n * sizeof(VkDescriptorSet)) + round8(nd * 4), &at);
    a->bp = bp;
    a->l = l;
    a->first = first;
    a->n = n;
    a->nd = nd;
    a->s = (const VkDescriptorSet*)rec_tail_copy(&at, s, n * sizeof(VkDescriptorSet));
    a->d = (const uint32_t*)rec_tail_copy(&at, d, nd * 4);
    if (rec_diff_on > 0 && a->d)
        note_loose((const uint64_t*)a, a->d, nd * 4);
    pub();
}


void rc_vkCmdBindPipeline(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipeline p)
{
    if (rec_guard_on())
        vk_guard_bound_pipe(cb, (uint32_t)bp, p);
    REC_SIMPLE(REC_BIND_PIPELINE, A_BindPipeline, vkCmdBindPipeline(cb, bp, p), a->bp = bp; a->p = p);
}

void rc_vkCmdBindVertexBuffers2(VkCommandBuffer cb, uint32_t first, uint32_t n, const VkBuffer* b,
                                const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st)
{
    if (!owned(cb)) {
        vkCmdBindVertexBuffers2(cb, first, n, b, o, sz, st);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_BindVertexBuffers2>(REC_BIND_VERTEX_BUFFERS2, 4 * round8(n * 8ull), &at);
    a->first = first;
    a->n = n;
    a->b = (const VkBuffer*)rec_tail_copy(&at, b, n * sizeof(VkBuffer));
    a->o = (const VkDeviceSize*)rec_tail_copy(&at, o, n * 8ull);
    a->sz = (const VkDeviceSize*)rec_tail_copy(&at, sz, n * 8ull);
    a->st = (const VkDeviceSize*)rec_tail_copy(&at, st, n * 8ull);
    pub();
}

namespace {

inline void put_img(uint32_t op, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                    const void* r, size_t each, VkFilter f)
{
    uint8_t* at;
    auto* a = put_rec<A_Img>(op, round8(n * each), &at);
    a->s = s;
    a->sl = sl;
    a->d = d;
    a->dl = dl;
    a->n = n;
    a->r = rec_tail_copy(&at, r, n * each);
    a->f = f;
    pub();
}

inline void put_xfer(uint32_t op, uint64_t s, uint64_t d, VkImageLayout l, uint32_t n, const void* r, size_t each)
{
    uint8_t* at;
    auto* a = put_rec<A_Xfer>(op, round8(n * each), &at);
    a->s = s;
    a->d = d;
    a->l = l;
    a->n = n;
    a->r = rec_tail_copy(&at, r, n * each);
    pub();
}

inline void put_clear(uint32_t op, VkImage i, VkImageLayout l, const void* v, size_t vbytes, uint32_t n,
                      const VkImageSubresourceRange* r)
{
    uint8_t* at;
    auto* a = put_rec<A_ClearImage>(op, round8(n * sizeof(VkImageSubresourceRange)), &at);
    a->i = i;
    a->l = l;
    if (v)
        memcpy(&a->v, v, vbytes);
    a->n = n;
    a->r = (const VkImageSubresourceRange*)rec_tail_copy(&at, r, n * sizeof(VkImageSubresourceRange));
    pub();
}

}  // namespace

void rc_vkCmdBlitImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageBlit* r, VkFilter f)
{
    if (!owned(cb)) {
        vkCmdBlitImage(cb, s, sl, d, dl, n, r, f);
        return;
    }
    put_img(REC_BLIT_IMAGE, s, sl, d, dl, n, r, sizeof(VkImageBlit), f);
}

void rc_vkCmdClearAttachments(VkCommandBuffer cb, uint32_t na, const VkClearAttachment* a, uint32_t nr,
                              const VkClearRect* r)
{
    if (!owned(cb)) {
        vkCmdClearAttachments(cb, na, a, nr, r);
        return;
    }
    uint8_t* at;
    auto* p = put_rec<A_ClearAttachments>(
        REC_CLEAR_ATTACHMENTS, round8(na * sizeof(VkClearAttachment)) + round8(nr * sizeof(VkClearRect)), &at);
    p->na = na;
    p->nr = nr;
    p->a = (const VkClearAttachment*)rec_tail_copy(&at, a, na * sizeof(VkClearAttachment));
    p->r = (const VkClearRect*)rec_tail_copy(&at, r, nr * sizeof(VkClearRect));
    pub();
}

void rc_vkCmdClearColorImage(VkCommandBuffer cb, VkImage i, VkImageLayout l, const VkClearColorValue* v, uint32_t n,
                             const VkImageSubresourceRange* r)
{
    if (!owned(cb)) {
        vkCmdClearColorImage(cb, i, l, v, n, r);
        return;
    }
    put_clear(REC_CLEAR_COLOR_IMAGE, i, l, v, sizeof(VkClearColorValue), n, r);
}

void rc_vkCmdClearDepthStencilImage(VkCommandBuffer cb, VkImage i, VkImageLayout l,
                                    const VkClearDepthStencilValue* v, uint32_t n, const VkImageSubresourceRange* r)
{
    if (!owned(cb)) {
        vkCmdClearDepthStencilImage(cb, i, l, v, n, r);
        return;
    }
    put_clear(REC_CLEAR_DEPTH_STENCIL_IMAGE, i, l, v, sizeof(VkClearDepthStencilValue), n, r);
}

void rc_vkCmdCopyBuffer(VkCommandBuffer cb, VkBuffer s, VkBuffer d, uint32_t n, const VkBufferCopy* r)
{
    if (!owned(cb)) {
        vkCmdCopyBuffer(cb, s, d, n, r);
        return;
    }
    put_xfer(REC_COPY_BUFFER, (uint64_t)s, (uint64_t)d, VK_IMAGE_LAYOUT_UNDEFINED, n, r, sizeof(VkBufferCopy));
}

void rc_vkCmdCopyBufferToImage(VkCommandBuffer cb, VkBuffer s, VkImage d, VkImageLayout l, uint32_t n,
                               const VkBufferImageCopy* r)
{
    if (!owned(cb)) {
        vkCmdCopyBufferToImage(cb, s, d, l, n, r);
        return;
    }
    put_xfer(REC_COPY_BUFFER_TO_IMAGE, (uint64_t)s, (uint64_t)d, l, n, r, sizeof(VkBufferImageCopy));
}

void rc_vkCmdCopyImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                       const VkImageCopy* r)
{
    if (!owned(cb)) {
        vkCmdCopyImage(cb, s, sl, d, dl, n, r);
        return;
    }
    put_img(REC_COPY_IMAGE, s, sl, d, dl, n, r, sizeof(VkImageCopy), VkFilter{});
}

void rc_vkCmdCopyImageToBuffer(VkCommandBuffer cb, VkImage s, VkImageLayout l, VkBuffer d, uint32_t n,
                               const VkBufferImageCopy* r)
{
    if (!owned(cb)) {
        vkCmdCopyImageToBuffer(cb, s, l, d, n, r);
        return;
    }
    put_xfer(REC_COPY_IMAGE_TO_BUFFER, (uint64_t)s, (uint64_t)d, l, n, r, sizeof(VkBufferImageCopy));
}










void rc_vkCmdEndRendering(VkCommandBuffer cb)
{
    REC_SIMPLE(REC_END_RENDERING, A_EndRendering, vkCmdEndRendering(cb), (void)a);
}


void rc_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep)
{
    if (!owned(cb)) {
        vkCmdPipelineBarrier2(cb, dep);
        return;
    }
    uint32_t nm = dep->pMemoryBarriers ? dep->memoryBarrierCount : 0;
    uint32_t nb = dep->pBufferMemoryBarriers ? dep->bufferMemoryBarrierCount : 0;
    uint32_t ni = dep->pImageMemoryBarriers ? dep->imageMemoryBarrierCount : 0;
    int chained = dep->pNext != nullptr;
    for (uint32_t k = 0; k < nm; k++)
        chained |= dep->pMemoryBarriers[k].pNext != nullptr;
    for (uint32_t k = 0; k < nb; k++)
        chained |= dep->pBufferMemoryBarriers[k].pNext != nullptr;
    for (uint32_t k = 0; k < ni; k++)
        chained |= dep->pImageMemoryBarriers[k].pNext != nullptr;
    if (chained) {
        rec_fallback();
        vkCmdPipelineBarrier2(cb, dep);
        return;
    }
    size_t bm = nm * sizeof(VkMemoryBarrier2), bb = nb * sizeof(VkBufferMemoryBarrier2),
           bi = ni * sizeof(VkImageMemoryBarrier2);
    uint8_t* at;
    auto* d = put_rec<VkDependencyInfo>(REC_PIPELINE_BARRIER2, round8(bm) + round8(bb) + round8(bi), &at);
    *d = *dep;
    d->pNext = nullptr;
    d->pMemoryBarriers = (const VkMemoryBarrier2*)rec_tail_copy(&at, dep->pMemoryBarriers, bm);
    d->pBufferMemoryBarriers = (const VkBufferMemoryBarrier2*)rec_tail_copy(&at, dep->pBufferMemoryBarriers, bb);
    d->pImageMemoryBarriers = (const VkImageMemoryBarrier2*)rec_tail_copy(&at, dep->pImageMemoryBarriers, bi);
    pub();
}

void vk_cmd_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkMemoryBarrier2 mb{};
    mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    mb.srcStageMask = src_stage;
    mb.srcAccessMask = src_access;
    mb.dstStageMask = dst_stage;
    mb.dstAccessMask = dst_access;
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

void vk_cmd_image_to_general(VkCommandBuffer cb, VkImage img, uint32_t levels, uint32_t layers)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, layers};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &d);
}

void vk_cmd_image_barrier_general(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkPipelineStageFlags2 src_stage,
                                  VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access)
{
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    rc_vkCmdPipelineBarrier2(cb, &di);
}

VkPipeline vk_compute_pipeline(VkDevice d, VkPipelineLayout l, const uint32_t* code, size_t bytes,
                               const VkSpecializationInfo* spec)
{
    if (!l)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = bytes;
    mi.pCode = code;
    VkShaderModule mod = VK_NULL_HANDLE;
    if (vkCreateShaderModule(d, &mi, nullptr, &mod) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = mod;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = spec;
    ci.layout = l;
    VkPipeline p = VK_NULL_HANDLE;
    if (vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &p) != VK_SUCCESS)
        p = VK_NULL_HANDLE;
    vkDestroyShaderModule(d, mod, nullptr);
    return p;
}

void rc_vkCmdPushConstants(VkCommandBuffer cb, VkPipelineLayout l, VkShaderStageFlags st, uint32_t o, uint32_t n,
                           const void* v)
{
    if (!owned(cb)) {
        vkCmdPushConstants(cb, l, st, o, n, v);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_PushConstants>(REC_PUSH_CONSTANTS, round8(n), &at);
    a->l = l;
    a->st = st;
    a->o = o;
    a->n = n;
    a->v = rec_tail_copy(&at, v, n);
    pub();
}


void rc_vkCmdResolveImage(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d, VkImageLayout dl, uint32_t n,
                          const VkImageResolve* r)
{
    if (!owned(cb)) {
        vkCmdResolveImage(cb, s, sl, d, dl, n, r);
        return;
    }
    put_img(REC_RESOLVE_IMAGE, s, sl, d, dl, n, r, sizeof(VkImageResolve), VkFilter{});
}

void rc_vkCmdSetBlendConstants(VkCommandBuffer cb, const float c[4])
{
    if (!owned(cb)) {
        vkCmdSetBlendConstants(cb, c);
        return;
    }
    auto* a = put_rec<A_SetBlendConstants>(REC_SET_BLEND_CONSTANTS, 0);
    memcpy(a->c, c, sizeof a->c);
    pub();
}











void rc_vkCmdSetScissorWithCount(VkCommandBuffer cb, uint32_t n, const VkRect2D* r)
{
    if (!owned(cb)) {
        vkCmdSetScissorWithCount(cb, n, r);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_SetScissorWithCount>(REC_SET_SCISSOR_WITH_COUNT, round8(n * sizeof(VkRect2D)), &at);
    a->n = n;
    a->r = (const VkRect2D*)rec_tail_copy(&at, r, n * sizeof(VkRect2D));
    pub();
}






void rc_vkCmdSetViewportWithCount(VkCommandBuffer cb, uint32_t n, const VkViewport* v)
{
    if (!owned(cb)) {
        vkCmdSetViewportWithCount(cb, n, v);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_SetViewportWithCount>(REC_SET_VIEWPORT_WITH_COUNT, round8(n * sizeof(VkViewport)), &at);
    a->n = n;
    a->v = (const VkViewport*)rec_tail_copy(&at, v, n * sizeof(VkViewport));
    pub();
}



// ---- Extension commands ---------------------------------------------------------------

namespace {

// The template push's record, written word by word (set's padding with it)
// and the data copied in, with no zero-fill for the copy to write over.
static_assert(sizeof(A_PushTpl) == 40 && offsetof(A_PushTpl, set) == 24 && offsetof(A_PushTpl, data) == 32,
              "the push record's words");

// Every template push the usual path leaves: no data, data above 256 bytes,
// a packet past limit, the recorder diff on.
[[gnu::noinline]] void push_tpl_any(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkDescriptorUpdateTemplate tpl,
                                    VkPipelineLayout l, uint32_t set, const void* data, size_t bytes)
{
    uint64_t* w = (uint64_t*)put<false>(REC_PUSH_TPL, sizeof(A_PushTpl) + round8(bytes));
    auto* a = (A_PushTpl*)w;
    w[0] = (uint64_t)(uintptr_t)fn;
    w[1] = (uint64_t)tpl;
    w[2] = (uint64_t)l;
    w[3] = set;
    w[4] = 0;
    if (data && bytes) {
        copy_zero_tail((uint8_t*)(w + 5), data, bytes);
        a->data = w + 5;
    } else {
        zero_words(w + 5, round8(bytes) / 8);
    }
    if (rec_diff_on > 0 && a->data) {
        // Buffer infos whose range looks like a uniform block: their buffer and
        // offset move every frame.
        const uint64_t* w = (const uint64_t*)a->data;
        uint32_t w0 = (uint32_t)(w - (const uint64_t*)a);
        for (size_t k = 0; k + 24 <= bytes && g_producer.nlz < 256; k += 24) {
            uint64_t range = w[k / 8 + 2];
            for (uint32_t j = 0; j < 2 && range >= 16 && range <= 65536 && g_producer.nlz < 256; j++)
                g_producer.lz[g_producer.nlz++] = w0 + (uint32_t)(k / 8) + j;
        }
    }
    pub();
}

}  // namespace

// One a draw or more. The usual push (data of 1 to 256 bytes, room before
// limit, no recorder diff) is written here with its arguments in registers;
// every other goes through push_tpl_any by a tail call, so that this path
// saves no registers and calls nothing but the observers.
void rec_push_tpl(PFN_vkCmdPushDescriptorSetWithTemplateKHR fn, VkCommandBuffer cb, VkDescriptorUpdateTemplate tpl,
                  VkPipelineLayout l, uint32_t set, const void* data, size_t bytes)
{
    if (!owned(cb)) {
        fn(cb, tpl, l, set, data);
        return;
    }
    const uint64_t n = words_of(sizeof(A_PushTpl) + round8(bytes));
    if (!data || bytes - 1 >= 256 || !fits(n) || rec_diff_on > 0) {
        push_tpl_any(fn, tpl, l, set, data, bytes);
        return;
    }
    uint64_t* w = (uint64_t*)put_at<false>(REC_PUSH_TPL, n);
    w[0] = (uint64_t)(uintptr_t)fn;
    w[1] = (uint64_t)tpl;
    w[2] = (uint64_t)l;
    w[3] = set;
    w[4] = (uint64_t)(uintptr_t)(w + 5);
    copy_zero_tail((uint8_t*)(w + 5), data, bytes);
    pub();
}

void rec_push(PFN_vkCmdPushDescriptorSetKHR fn, VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout l,
              uint32_t set, uint32_t n, const VkWriteDescriptorSet* w)
{
    if (rec_guard_on())
        vk_guard_pushed(cb, (uint32_t)bp, set);
    if (!owned(cb)) {
        fn(cb, bp, l, set, n, w);
        return;
    }
    size_t extra = round8(n * sizeof(VkWriteDescriptorSet));
    int chained = 0;
    for (uint32_t k = 0; k < n; k++) {
        const VkWriteDescriptorSet& x = w[k];
        chained |= x.pNext != nullptr;
        if (x.pBufferInfo)
            extra += round8(x.descriptorCount * sizeof(VkDescriptorBufferInfo));
        if (x.pImageInfo)
            extra += round8(x.descriptorCount * sizeof(VkDescriptorImageInfo));
        if (x.pTexelBufferView)
            extra += round8(x.descriptorCount * sizeof(VkBufferView));
    }
    if (chained) {
        rec_fallback();
        fn(cb, bp, l, set, n, w);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_Push>(REC_PUSH, extra, &at);
    a->fn = fn;
    a->bp = bp;
    a->l = l;
    a->set = set;
    a->n = n;
    a->w = (VkWriteDescriptorSet*)rec_tail_copy(&at, w, n * sizeof(VkWriteDescriptorSet));
    for (uint32_t k = 0; k < n; k++) {
        VkWriteDescriptorSet& x = a->w[k];
        x.pBufferInfo = (const VkDescriptorBufferInfo*)rec_tail_copy(
            &at, x.pBufferInfo, x.descriptorCount * sizeof(VkDescriptorBufferInfo));
        x.pImageInfo = (const VkDescriptorImageInfo*)rec_tail_copy(&at, x.pImageInfo,
                                                                   x.descriptorCount * sizeof(VkDescriptorImageInfo));
        x.pTexelBufferView =
            (const VkBufferView*)rec_tail_copy(&at, x.pTexelBufferView, x.descriptorCount * sizeof(VkBufferView));
    }
    pub();
}

void rec_vertex_input(PFN_vkCmdSetVertexInputEXT fn, VkCommandBuffer cb, uint32_t nb,
                      const VkVertexInputBindingDescription2EXT* b, uint32_t na,
                      const VkVertexInputAttributeDescription2EXT* v)
{
    if (!owned(cb)) {
        fn(cb, nb, b, na, v);
        return;
    }
    size_t bb = nb * sizeof(*b), ba = na * sizeof(*v);
    uint8_t* at;
    auto* a = put_rec<A_VertexInput>(REC_VERTEX_INPUT, round8(bb) + round8(ba), &at);
    a->fn = fn;
    a->nb = nb;
    a->na = na;
    a->b = (const VkVertexInputBindingDescription2EXT*)rec_tail_copy(&at, b, bb);
    a->v = (const VkVertexInputAttributeDescription2EXT*)rec_tail_copy(&at, v, ba);
    pub();
}

void rec_bool(RecBoolFn fn, VkCommandBuffer cb, VkBool32 v)
{
    REC_SIMPLE(REC_BOOL, A_Bool, fn(cb, v), a->fn = fn; a->v = v);
}

void rec_polygon_mode(PFN_vkCmdSetPolygonModeEXT fn, VkCommandBuffer cb, VkPolygonMode m)
{
    REC_SIMPLE(REC_POLYGON_MODE, A_PolygonMode, fn(cb, m), a->fn = fn; a->m = m);
}

void rec_draw_mesh(PFN_vkCmdDrawMeshTasksEXT fn, VkCommandBuffer cb, uint32_t x, uint32_t y, uint32_t z)
{
    REC_SIMPLE(REC_DRAW_MESH, A_DrawMesh, fn(cb, x, y, z), a->fn = fn; a->x = x; a->y = y; a->z = z);
}

namespace {

inline void put_targets(uint32_t op, PFN_vkVoidFunction fn, uint32_t first, uint32_t n, const void* v, size_t each)
{
    uint8_t* at;
    auto* a = put_rec<A_Targets>(op, round8(n * each), &at);
    a->fn = fn;
    a->first = first;
    a->n = n;
    a->v = rec_tail_copy(&at, v, n * each);
    pub();
}

}  // namespace

void rec_blend_enable(PFN_vkCmdSetColorBlendEnableEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                      const VkBool32* v)
{
    if (!owned(cb)) {
        fn(cb, first, n, v);
        return;
    }
    put_targets(REC_BLEND_ENABLE, (PFN_vkVoidFunction)fn, first, n, v, sizeof(VkBool32));
}

void rec_blend_equation(PFN_vkCmdSetColorBlendEquationEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                        const VkColorBlendEquationEXT* v)
{
    if (!owned(cb)) {
        fn(cb, first, n, v);
        return;
    }
    put_targets(REC_BLEND_EQUATION, (PFN_vkVoidFunction)fn, first, n, v, sizeof(VkColorBlendEquationEXT));
}

void rec_write_mask(PFN_vkCmdSetColorWriteMaskEXT fn, VkCommandBuffer cb, uint32_t first, uint32_t n,
                    const VkColorComponentFlags* v)
{
    if (!owned(cb)) {
        fn(cb, first, n, v);
        return;
    }
    put_targets(REC_WRITE_MASK, (PFN_vkVoidFunction)fn, first, n, v, sizeof(VkColorComponentFlags));
}

void rec_update_tpl(PFN_vkUpdateDescriptorSetWithTemplate fn, VkCommandBuffer cb, VkDevice dev, VkDescriptorSet set,
                    VkDescriptorUpdateTemplate tpl, const void* data, size_t bytes)
{
    if (!owned(cb)) {
        fn(dev, set, tpl, data);
        return;
    }
    uint8_t* at;
    auto* a = put_rec<A_UpdTpl>(REC_UPD_TPL, round8(bytes), &at);
    a->fn = fn;
    a->dev = dev;
    a->set = set;
    a->tpl = tpl;
    a->data = rec_tail_copy(&at, data, bytes);
    pub();
}

void rec_marker(PFN_vkCmdWriteBufferMarkerAMD fn, VkCommandBuffer cb, VkPipelineStageFlagBits stage, VkBuffer b,
                VkDeviceSize o, uint32_t v)
{
    if (!owned(cb)) {
        fn(cb, stage, b, o, v);
        return;
    }
    auto* a = put_rec<A_Marker>(REC_MARKER, 0);
    a->fn = fn;
    a->stage = stage;
    a->b = b;
    a->o = o;
    a->v = v;
    pub();
}

void rec_checkpoint(PFN_vkCmdSetCheckpointNV fn, VkCommandBuffer cb, const void* marker)
{
    if (!owned(cb)) {
        fn(cb, marker);
        return;
    }
    auto* a = put_rec<A_Checkpoint>(REC_CHECKPOINT, 0);
    a->fn = fn;
    a->m = marker;
    pub();
}

// ---- Replay (the recorder thread) -----------------------------------------------------

namespace {

template <class A>
inline const A& rec_of(const uint64_t* p)
{
    return *(const A*)p;
}

// One function an op, of the payload p and the owned command buffer: the
// PLAIN and WRAP commands' from the list (vkCmd<Name> with the record's
// fields in order), the others by hand; k_replay holds them in op order.
using ReplayFn = void (*)(const uint64_t* p, VkCommandBuffer cb, const RecFns* f);

#define REC_DECODE_ROW(op, name, cls, kind, ...) REC_DECODE_##kind(op, name, __VA_ARGS__)
#define REC_DECODE_PLAIN(op, name, seq)                         \
    void replay_##name(const uint64_t* p, VkCommandBuffer cb, const RecFns* f) \
    {                                                                          \
        auto& a = rec_of<A_##name>(p);                                         \
        f->name(cb REC_FIELD_ARGS(seq));                                       \
    }
#define REC_DECODE_WRAP REC_DECODE_PLAIN
#define REC_DECODE_HAND(...)
REC_COMMANDS(REC_DECODE_ROW)
#undef REC_DECODE_ROW
#undef REC_DECODE_PLAIN
#undef REC_DECODE_WRAP
#undef REC_DECODE_HAND

// The pad packet: skipped.
void replay_pad(const uint64_t*, VkCommandBuffer, const RecFns*) {}

void replay_BeginRendering(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    f->BeginRendering(cb, &rec_of<VkRenderingInfo>(p));
}

void replay_BindDescriptorSets(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_BindDescriptorSets>(p);
    f->BindDescriptorSets(cb, a.bp, a.l, a.first, a.n, a.s, a.nd, a.d);
}

void replay_BindVertexBuffers2(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_BindVertexBuffers2>(p);
    f->BindVertexBuffers2(cb, a.first, a.n, a.b, a.o, a.sz, a.st);
}

void replay_BlitImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Img>(p);
    f->BlitImage(cb, a.s, a.sl, a.d, a.dl, a.n, (const VkImageBlit*)a.r, a.f);
}

void replay_ClearAttachments(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_ClearAttachments>(p);
    f->ClearAttachments(cb, a.na, a.a, a.nr, a.r);
}

void replay_ClearColorImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_ClearImage>(p);
    f->ClearColorImage(cb, a.i, a.l, &a.v, a.n, a.r);
}

void replay_ClearDepthStencilImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_ClearImage>(p);
    f->ClearDepthStencilImage(cb, a.i, a.l, (const VkClearDepthStencilValue*)&a.v, a.n, a.r);
}

void replay_CopyBuffer(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Xfer>(p);
    f->CopyBuffer(cb, (VkBuffer)a.s, (VkBuffer)a.d, a.n, (const VkBufferCopy*)a.r);
}

void replay_CopyBufferToImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Xfer>(p);
    f->CopyBufferToImage(cb, (VkBuffer)a.s, (VkImage)a.d, a.l, a.n, (const VkBufferImageCopy*)a.r);
}

void replay_CopyImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Img>(p);
    f->CopyImage(cb, a.s, a.sl, a.d, a.dl, a.n, (const VkImageCopy*)a.r);
}

void replay_CopyImageToBuffer(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Xfer>(p);
    f->CopyImageToBuffer(cb, (VkImage)a.s, a.l, (VkBuffer)a.d, a.n, (const VkBufferImageCopy*)a.r);
}

void replay_EndRendering(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    f->EndRendering(cb);
}

void replay_PipelineBarrier2(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    f->PipelineBarrier2(cb, &rec_of<VkDependencyInfo>(p));
}

void replay_PushConstants(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_PushConstants>(p);
    f->PushConstants(cb, a.l, a.st, a.o, a.n, a.v);
}

void replay_ResolveImage(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_Img>(p);
    f->ResolveImage(cb, a.s, a.sl, a.d, a.dl, a.n, (const VkImageResolve*)a.r);
}

void replay_SetBlendConstants(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    f->SetBlendConstants(cb, rec_of<A_SetBlendConstants>(p).c);
}

void replay_SetScissorWithCount(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_SetScissorWithCount>(p);
    f->SetScissorWithCount(cb, a.n, a.r);
}

void replay_SetViewportWithCount(const uint64_t* p, VkCommandBuffer cb, const RecFns* f)
{
    auto& a = rec_of<A_SetViewportWithCount>(p);
    f->SetViewportWithCount(cb, a.n, a.v);
}

void replay_PushTpl(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_PushTpl>(p);
    a.fn(cb, a.tpl, a.l, a.set, a.data);
}

void replay_Push(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Push>(p);
    a.fn(cb, a.bp, a.l, a.set, a.n, a.w);
}

void replay_VertexInput(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_VertexInput>(p);
    a.fn(cb, a.nb, a.b, a.na, a.v);
}

void replay_Bool(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Bool>(p);
    a.fn(cb, a.v);
}

void replay_PolygonMode(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_PolygonMode>(p);
    a.fn(cb, a.m);
}

void replay_DrawMesh(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_DrawMesh>(p);
    a.fn(cb, a.x, a.y, a.z);
}

void replay_BlendEnable(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Targets>(p);
    ((PFN_vkCmdSetColorBlendEnableEXT)a.fn)(cb, a.first, a.n, (const VkBool32*)a.v);
}

void replay_BlendEquation(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Targets>(p);
    ((PFN_vkCmdSetColorBlendEquationEXT)a.fn)(cb, a.first, a.n, (const VkColorBlendEquationEXT*)a.v);
}

void replay_WriteMask(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Targets>(p);
    ((PFN_vkCmdSetColorWriteMaskEXT)a.fn)(cb, a.first, a.n, (const VkColorComponentFlags*)a.v);
}

void replay_Marker(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Marker>(p);
    a.fn(cb, a.stage, a.b, a.o, a.v);
}

void replay_Checkpoint(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_Checkpoint>(p);
    a.fn(cb, a.m);
}

void replay_BeginCb(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_BeginCb>(p);
    begin_now(a.fn, cb, a.flags);
}

void replay_UpdTpl(const uint64_t* p, VkCommandBuffer cb, const RecFns*)
{
    auto& a = rec_of<A_UpdTpl>(p);
    a.fn(a.dev, a.set, a.tpl, a.data);
}

constexpr ReplayFn k_replay[REC_OPS] = {
#define REC_TABLE_ROW(op, name, ...) replay_##name,
    REC_COMMANDS(REC_TABLE_ROW)
#undef REC_TABLE_ROW
};

inline void replay(uint32_t op, const uint64_t* p, VkCommandBuffer cb) { k_replay[op](p, cb, rec_fns.load(std::memory_order_relaxed)); }

}  // namespace
