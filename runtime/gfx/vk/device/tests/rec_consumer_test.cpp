// The recorder thread against the producer, without a device: the packets
// carry entry points of the test (push-template and descriptor-update
// commands), so the recorder thread calls back into the test with the copies
// in the ring. Many laps of the ring, packets of every size up to the largest,
// pauses long enough for the thread to sleep; and the sleep hand-shake alone,
// bursts with pauses of every length around the thread's spin, each burst
// taken without a drain (only the publication wakes the thread). Also built with
// ThreadSanitizer (qelt_vk_rec_tsan_tests), which checks the ring's hand-over
// of every word in both directions.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "gfx/vk/device/vk.h"
#include "gfx/vk/device/vk_device_knobs.h"
#include "gfx/vk/device/vk_rec_int.h"
#include "gfx/vk/exec/vk_exec.h"
#include "platform/platform.h"

namespace {

VkCommandBuffer fake_cb() { return (VkCommandBuffer)(uintptr_t)0x1000; }

// Written by the recorder thread, read by the test after rec_drain.
uint64_t seen;
uint64_t bad;
uint64_t bytes_seen;

// data: its sequence number, then bytes of (seq + i) & 0xff.
void check(const void* data, size_t bytes)
{
    uint64_t seq;
    memcpy(&seq, data, 8);
    const uint8_t* p = (const uint8_t*)data + 8;
    int ok = seq == seen;
    for (size_t i = 0; i + 8 < bytes && ok; i++)
        ok = p[i] == (uint8_t)(seq + i);
    bad += !ok;
    seen++;
    bytes_seen += bytes;
}

// The byte count travels in the layout handle.
void VKAPI_PTR push_cb(VkCommandBuffer cb, VkDescriptorUpdateTemplate, VkPipelineLayout l, uint32_t set,
                       const void* data)
{
    if (cb != fake_cb() || set != 3)
        bad++;
    check(data, (size_t)(uintptr_t)l);
}

void VKAPI_PTR update_cb(VkDevice dev, VkDescriptorSet, VkDescriptorUpdateTemplate tpl, const void* data)
{
    if (dev != (VkDevice)(uintptr_t)0x2000)
        bad++;
    check(data, (size_t)(uintptr_t)tpl);
}

TEST(RecConsumer, ReplaysEveryPacketInOrderOverManyLaps)
{
    setenv("QELT_VK_RECORDER", "1", 1);
    vk_device_knobs_read();
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    seen = bad = bytes_seen = 0;
    uint64_t start = rec_put_pos();
    // The largest payload less the 40-byte record of either op.
    static uint8_t buf[4194296 - 40];
    uint32_t r = 12345;
    uint64_t sent = 0, sent_bytes = 0;
    for (int i = 0; i < 6000; i++) {
        r = r * 1103515245u + 12345u;
        size_t bytes = 8 + (r >> 8) % 24000;
        if (i % 1000 == 500)
            bytes = sizeof buf;   // the largest payload: the room waits
        memcpy(buf, &sent, 8);
        for (size_t k = 0; k + 8 < bytes; k++)
            buf[8 + k] = (uint8_t)(sent + k);
        if (i & 1)
            rec_push_tpl(push_cb, fake_cb(), VK_NULL_HANDLE, (VkPipelineLayout)(uintptr_t)bytes, 3, buf, bytes);
        else
            rec_update_tpl(update_cb, fake_cb(), (VkDevice)(uintptr_t)0x2000, VK_NULL_HANDLE,
                           (VkDescriptorUpdateTemplate)(uintptr_t)bytes, buf, bytes);
        sent++;
        sent_bytes += bytes;
        if (i % 700 == 699) {
            rec_drain();
            ASSERT_EQ(seen, sent);
            plat_sleep_ns(4000000);   // the recorder goes to sleep; the next packet wakes it
        }
    }
    rec_drain();
    EXPECT_EQ(seen, sent);
    EXPECT_EQ(bytes_seen, sent_bytes);
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(rec_put_pos() - start, 4 * REC_RING_WORDS) << "several laps of the ring";
    rec_end();
    EXPECT_EQ(rec_suspend(), 0);
}

// The stress test's packets: their sequence numbers, counted by the thread
// that replays them.
std::atomic<uint64_t> burst_got;
std::atomic<uint64_t> burst_bad;
std::atomic<uint32_t> burst_thread;   // the thread of the last replay
std::atomic<uint64_t> burst_calls;    // replays, counted as they start
std::atomic<void (*)(void)> burst_slow;   // called once by the next replay

void VKAPI_PTR burst_cb(VkDevice, VkDescriptorSet, VkDescriptorUpdateTemplate, const void* data)
{
    uint64_t seq;
    memcpy(&seq, data, 8);
    burst_calls.fetch_add(1, std::memory_order_relaxed);
    if (seq != burst_got.load(std::memory_order_relaxed))
        burst_bad.fetch_add(1, std::memory_order_relaxed);
    burst_thread.store(plat_thread_id(), std::memory_order_relaxed);
    if (void (*f)(void) = burst_slow.exchange(nullptr))
        f();
    burst_got.store(seq + 1, std::memory_order_release);
}

void busy_ns(uint64_t ns)
{
    for (uint64_t t0 = plat_now_ns(); plat_now_ns() - t0 < ns;) {
    }
}

// Bursts of packets below and above the thread's batch, with pauses from
// none to well past a sleep, so that publications meet the thread while it
// replays, while it announces its sleep and re-reads the producer's
// position, and while it sleeps. Each burst is only published, never
// drained: the thread must replay it on the wake-up of the publication (a
// batch) or after its bounded sleep (less). A lost wake-up leaves the thread
// asleep with packets in the ring; the deadline only turns that hang into a
// failure.
TEST(RecConsumer, EveryBurstIsReplayedWithoutADrain)
{
    setenv("QELT_VK_RECORDER", "1", 1);
    vk_device_knobs_read();
    burst_got.store(0);
    burst_bad.store(0);
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    constexpr int ROUNDS = 1500;
    constexpr int BATCH_PACKETS = (int)(REC_WAKE_WORDS / 7);   // 7 words a packet
    uint32_t naps0 = rec_naps();
    uint32_t r = 777;
    uint64_t sent = 0;
    int long_pauses = 0;
    for (int round = 0; round < ROUNDS; round++) {
        r = r * 1103515245u + 12345u;
        int n = 1 + (int)((r >> 8) % (2 * BATCH_PACKETS));
        for (int i = 0; i < n; i++) {
            uint64_t seq = sent++;
            rec_update_tpl(burst_cb, fake_cb(), VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, &seq, sizeof seq);
        }
        uint64_t deadline = plat_now_ns() + 20000000000ull;
        while (burst_got.load(std::memory_order_acquire) != sent) {
            ASSERT_LT(plat_now_ns(), deadline) << "round " << round << ": " << sent - burst_got.load()
                                               << " packets left in the ring with the recorder asleep";
            _mm_pause();
        }
        // One pause in eight well past a sleep's start, one in eight none;
        // the rest a few microseconds, where the thread has caught up and
        // announces its sleep.
        r = r * 1103515245u + 12345u;
        uint32_t kind = (r >> 8) % 8, jitter = (r >> 12) % 6000;
        if (kind == 0) {
            long_pauses++;
            plat_wait_ns(300000 + jitter * 100);
        } else if (kind != 1) {
            busy_ns(jitter);
        }
    }
    EXPECT_EQ(burst_got.load(), sent);
    EXPECT_EQ(burst_bad.load(), 0u);
    // The long pauses put the thread to sleep (most of them: a loaded machine
    // may keep it off its processor for a whole pause).
    EXPECT_GE(rec_naps() - naps0, (uint32_t)long_pauses / 2);
    rec_end();
}

// The sleep's hand-shake, each interleaving forced: the thread is held in
// its sleep before it announces it (0), after the announcement before its
// re-reads (1), or after it decided to wait (2), while the producer
// publishes less than a batch, a batch, or less than a batch and drains.
// The sleep's bound is made far longer than the test's deadlines, so that
// only the hand-shake can end it: less than a batch sets no wake-up (the
// thread may still wake on an event left set by an earlier round, which the
// hand-shake allows), a batch is replayed without a drain, a drain returns.
// A drain that finds the sleep announced (1, 2) replays in the thread's
// place; with the take-over off it must wake the thread instead, and one
// held before its announcement (0) is never taken over: it reads the
// producer's waits moved and replays without a wake-up.
struct Hold {
    std::atomic<int> stage{-1};   // the stage to hold the thread at, once
    std::atomic<int> held{0};
    std::atomic<int> release{0};
    std::atomic<uint32_t> stages{0};  // stages passed
    std::atomic<int> last{-1};        // the last stage passed
};
Hold hold;

// A thread that releases the held recorder thread 20 ms from now, while the
// caller waits in a drain; the caller joins it.
PlatThread* release_later()
{
    return plat_thread_new(
        [](void*) {
            plat_wait_ns(20000000);
            hold.release.store(1);
        },
        nullptr, "release");
}

void hold_seam(int stage)
{
    hold.last.store(stage);
    hold.stages.fetch_add(1);
    if (stage != hold.stage.load())
        return;
    hold.stage.store(-1);
    hold.held.store(1);
    while (!hold.release.load())
        plat_sleep_ns(50000);
    hold.release.store(0);
    hold.held.store(0);
}

uint64_t burst_sent;
// The 7-word packets whose last one takes the producer a batch past a
// thread that caught up: the publication that wakes it is the burst's last,
// so that a woken thread that runs at once (it may take the producer's
// processor) sees the whole burst.
constexpr int WAKE_PACKETS = (int)((REC_WAKE_WORDS + 6) / 7);

void publish_burst(int packets)
{
    for (int i = 0; i < packets; i++) {
        uint64_t seq = burst_sent++;
        rec_update_tpl(burst_cb, fake_cb(), VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, &seq, sizeof seq);
    }
}

// Until the thread waits in a sleep that nothing will end (a wait taken by
// an event set earlier ends at once and is followed by another sleep).
void settle()
{
    for (uint64_t t0 = plat_now_ns();;) {
        ASSERT_LT(plat_now_ns() - t0, 10000000000ull) << "the thread did not go to sleep";
        uint32_t n = hold.stages.load();
        plat_wait_ns(20000000);
        if (hold.last.load() == 2 && hold.stages.load() == n)
            return;
    }
}

// A batch (WAKE_PACKETS) wakes the thread; its next sleep is held at stage.
// A thread woken early (by an event left set, or for a wake position from
// before the last drain) may sleep with part of the batch left, and its batch
// then ends within what the test publishes next: until a held sleep follows
// the whole batch, the thread is let go, drained and tried again. That drain
// wakes the thread rather than take its place: a take-over hands the
// thread's sleep back with the wake position it announced before the drain's
// packets, so that the next try would wake it early again, every time.
void hold_caught_up(int stage)
{
    for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 50) << "the thread never slept with the whole batch replayed";
        ASSERT_NO_FATAL_FAILURE(settle());
        hold.stage.store(stage);
        publish_burst(WAKE_PACKETS);
        for (uint64_t t0 = plat_now_ns(); !hold.held.load();) {
            ASSERT_LT(plat_now_ns() - t0, 10000000000ull) << "the thread did not go back to sleep";
            plat_sleep_ns(50000);
        }
        if (burst_got.load() == burst_sent)
            return;
        hold.release.store(1);
        while (hold.held.load())
            plat_sleep_ns(50000);
        const int take_over = rec_take_over_on.load();
        rec_take_over_on.store(0);
        rec_drain();
        rec_take_over_on.store(take_over);
    }
}

// The seam and the sleep's bound for one test, put back however it ends.
struct HeldSleeps {
    HeldSleeps()
    {
        rec_nap_ns.store(30 * 1000000000ull);
        rec_nap_seam.store(hold_seam);
    }
    ~HeldSleeps()
    {
        hold.stage.store(-1);
        hold.release.store(1);
        rec_shutdown();
        rec_nap_seam.store(nullptr);
        rec_nap_ns.store(REC_NAP_NS);
        rec_take_over_on.store(1);
        hold.release.store(0);
    }
};

bool wait_for(const std::atomic<uint64_t>& v, uint64_t want, uint64_t ns)
{
    for (uint64_t t0 = plat_now_ns(); v.load() != want;) {
        if (plat_now_ns() - t0 > ns)
            return false;
        plat_sleep_ns(50000);
    }
    return true;
}

// A recorder thread started afresh, with the burst's counters at zero.
void restart_for_bursts()
{
    rec_shutdown();
    setenv("QELT_VK_RECORDER", "1", 1);
    vk_device_knobs_read();
    burst_got.store(0);
    burst_bad.store(0);
    burst_sent = 0;
    burst_calls.store(0);
}

TEST(RecConsumer, TheSleepsHandShakeReplaysEveryPacketInEachInterleaving)
{
    constexpr int BATCH_PACKETS = (int)(REC_WAKE_WORDS / 7) + 2;   // 7 words a packet
    constexpr int FEW_PACKETS = BATCH_PACKETS / 2;
    constexpr uint64_t DEADLINE_NS = 10000000000ull;
    enum Action { FEW, BATCH, FEW_AND_DRAIN };
    struct {
        int stage;
        Action act;
        int take_over = 1;   // rec_take_over_on for the row
    } cases[] = {{0, FEW},           {1, FEW},           {2, FEW},           {0, BATCH},
                 {1, BATCH},         {2, BATCH},         {0, FEW_AND_DRAIN}, {1, FEW_AND_DRAIN},
                 {2, FEW_AND_DRAIN}, {1, FEW_AND_DRAIN, 0}, {2, FEW_AND_DRAIN, 0}};
    restart_for_bursts();
    HeldSleeps held_sleeps;
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stage " << c.stage << ", action " << c.act << ", take-over "
                                        << c.take_over);
        rec_take_over_on.store(c.take_over);
        ASSERT_NO_FATAL_FAILURE(hold_caught_up(c.stage));
        const uint32_t wakes0 = rec_wakes();
        if (c.act == BATCH) {
            publish_burst(WAKE_PACKETS);
            hold.release.store(1);
            EXPECT_TRUE(wait_for(burst_got, burst_sent, DEADLINE_NS)) << burst_sent - burst_got.load() << " left";
        } else {
            publish_burst(FEW_PACKETS);
            if (c.act == FEW) {
                hold.release.store(1);
                plat_wait_ns(30000000);
                EXPECT_EQ(rec_wakes(), wakes0) << "less than a batch woke the thread";
            } else {
                // The drain waits while the thread is held; the release comes
                // from another thread.
                PlatThread* rel = release_later();
                ASSERT_NE(rel, nullptr);
                uint64_t t0 = plat_now_ns();
                rec_drain();
                EXPECT_LT(plat_now_ns() - t0, DEADLINE_NS) << "the drain did not wake the thread";
                EXPECT_EQ(burst_got.load(), burst_sent);
                const bool taken = c.take_over && c.stage != 0;
                EXPECT_EQ(burst_thread.load(), taken ? plat_thread_id() : vk_rec_thread()->tid)
                    << (taken ? "the drain woke the thread it could replay for"
                              : "the drain replayed in the place of a thread it must wake");
                EXPECT_EQ(rec_wakes() - wakes0, !c.take_over && c.stage != 0 ? 1u : 0u);
                plat_thread_join(rel);
            }
        }
        while (hold.held.load())
            plat_sleep_ns(50000);
        uint64_t t0 = plat_now_ns();
        rec_drain();
        EXPECT_LT(plat_now_ns() - t0, DEADLINE_NS) << "the drain did not wake the thread";
        ASSERT_EQ(burst_got.load(), burst_sent);
    }
    rec_take_over_on.store(1);
    EXPECT_EQ(burst_bad.load(), 0u);
}

// A drain that finds the thread asleep replays the rest itself, and the
// thread, waking in the middle of it, waits until the ring is handed back:
// it replays nothing twice and nothing at the same time (the sanitizer's
// build sees the ring's words and the replays' writes from both threads),
// and it waits asleep: a thread that polled for the hand-back would run for
// the whole of a slow take-over. The drain's first replay is made slow and
// releases the thread from its held sleep, whose bound is then short.
TEST(RecConsumer, ADrainReplaysInTheSleepingThreadsPlaceUntilItHandsTheRingBack)
{
    constexpr int BATCH_PACKETS = (int)(REC_WAKE_WORDS / 7) + 2;
    restart_for_bursts();
    HeldSleeps held_sleeps;
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        // Woken for a batch, replayed on the thread, held in its next sleep.
        ASSERT_NO_FATAL_FAILURE(hold_caught_up(2));
        const uint32_t rec_tid = vk_rec_thread()->tid;
        EXPECT_EQ(burst_thread.load(), rec_tid);
        publish_burst(BATCH_PACKETS / 2);
        rec_nap_ns.store(round & 1 ? 1000 : 200000);
        burst_slow.store(+[] {
            hold.release.store(1);
            plat_wait_ns(30000000);
        });
        const uint64_t cpu0 = plat_thread_cpu_ns(rec_tid);
        rec_drain();
        // Spins at most a few hundred microseconds, then sleeps.
        EXPECT_LT(plat_thread_cpu_ns(rec_tid) - cpu0, 10000000u) << "the thread polled through the take-over";
        EXPECT_EQ(burst_got.load(), burst_sent);
        EXPECT_EQ(burst_calls.load(), burst_sent) << "a packet replayed twice";
        EXPECT_EQ(burst_thread.load(), plat_thread_id()) << "the drain waited for the thread";
        while (hold.held.load())
            plat_sleep_ns(50000);
        // The thread goes on from the handed-back tail: once asleep again,
        // the next batch is its own, replayed without a drain. Only the
        // batch's wake-up can end that sleep. The thread may wake while the
        // burst is still being published, as soon as a batch's worth is out,
        // and sleep again with the burst's last packets below a batch: those
        // wait for the drain. What the wake-up must have replayed is the
        // batch's worth, less the line head was in (at most one packet).
        rec_nap_ns.store(30 * 1000000000ull);
        ASSERT_NO_FATAL_FAILURE(settle());
        const uint64_t batch0 = burst_sent;
        publish_burst(BATCH_PACKETS);
        for (uint64_t t0 = plat_now_ns(); burst_got.load() < batch0 + BATCH_PACKETS - 3;) {
            ASSERT_LT(plat_now_ns() - t0, 10000000000ull) << burst_sent - burst_got.load() << " left";
            plat_sleep_ns(50000);
        }
        EXPECT_EQ(burst_thread.load(), rec_tid);
        rec_drain();
        EXPECT_EQ(burst_got.load(), burst_sent);
    }
    EXPECT_EQ(burst_bad.load(), 0u) << "a packet replayed twice or out of order";
}

// A part that begins with the ring replayed to its end starts at the ring's
// first word (a pad packet to the next lap), whatever the thread is doing at
// that instant: held before its sleep's announcement (it then reads head
// past its wake position and does not wait), after it (the pad's
// publication wakes it), or asleep with packets published after the pad
// and a drain that replays the pad and those packets in its place (the
// thread then goes on from the tail it is handed). A part that begins with
// packets still in the ring, or in the ring's first REC_RESTART_WORDS, goes
// on where the ring is. Every packet is replayed once, in order.
TEST(RecConsumer, APartAfterADrainStartsAtTheRingsStartInEveryInterleaving)
{
    constexpr int BATCH_PACKETS = (int)(REC_WAKE_WORDS / 7) + 2;   // 7 words a packet
    constexpr int FEW_PACKETS = 20;
    constexpr uint64_t DEADLINE_NS = 10000000000ull;
    enum Row { HELD_BEFORE, HELD_ANNOUNCED, HELD_WAITING, TAKEN_OVER, PENDING, NEAR_START };
    const Row rows[] = {HELD_BEFORE, HELD_ANNOUNCED, HELD_WAITING, TAKEN_OVER, PENDING, NEAR_START};
    restart_for_bursts();
    HeldSleeps held_sleeps;
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    for (Row row : rows) {
        SCOPED_TRACE(testing::Message() << "row " << row);
        // Drained, far enough into the ring for a restart.
        while (rec_put_pos() % REC_RING_WORDS < REC_RESTART_WORDS)
            publish_burst(256);
        rec_drain();
        if (row == NEAR_START) {
            // Just after a restart: the next part goes on where it is.
            rec_end();
            rec_begin(fake_cb());
            ASSERT_EQ(rec_put_pos() % REC_RING_WORDS, 0u);
            publish_burst(FEW_PACKETS);
            rec_drain();
            const uint64_t pos = rec_put_pos();
            rec_end();
            rec_begin(fake_cb());
            EXPECT_EQ(rec_put_pos(), pos) << "a restart in the ring's first words";
            rec_drain();
            EXPECT_EQ(burst_got.load(), burst_sent);
            continue;
        }
        const int stage = row == HELD_ANNOUNCED ? 1 : row == HELD_WAITING ? 2 : 0;
        ASSERT_NO_FATAL_FAILURE(hold_caught_up(stage));
        while (rec_put_pos() % REC_RING_WORDS < REC_RESTART_WORDS) {
            // The batch's wake-up came before the ring was far enough: let the
            // thread go, fill, and hold its next sleep again.
            hold.release.store(1);
            while (hold.held.load())
                plat_sleep_ns(50000);
            publish_burst(256);
            rec_drain();
            ASSERT_NO_FATAL_FAILURE(hold_caught_up(stage));
        }
        const uint64_t pos = rec_put_pos();
        const uint32_t wakes0 = rec_wakes();
        if (row == PENDING) {
            // Packets the held thread has not replayed: no restart.
            publish_burst(FEW_PACKETS);
            const uint64_t before = rec_put_pos();
            rec_begin(fake_cb());
            EXPECT_EQ(rec_put_pos(), before) << "a restart with packets in the ring";
        } else {
            rec_end();
            rec_begin(fake_cb());
            EXPECT_EQ(rec_put_pos() % REC_RING_WORDS, 0u) << "no restart";
            EXPECT_GT(rec_put_pos(), pos) << "positions go on growing";
            // One wake-up for a thread that announced its sleep (the pad's
            // publication; the part's start then finds it awake), none for one
            // that did not.
            EXPECT_EQ(rec_wakes() - wakes0, stage != 0 ? 1u : 0u);
            if (row == TAKEN_OVER) {
                // Packets after the pad while the thread is held before its
                // announcement; then it announces its sleep (held there) and a
                // drain replays the pad and the packets in its place.
                publish_burst(FEW_PACKETS);
                hold.stage.store(1);
                hold.release.store(1);
                for (uint64_t t0 = plat_now_ns(); !hold.held.load() || hold.last.load() != 1;) {
                    ASSERT_LT(plat_now_ns() - t0, DEADLINE_NS) << "the thread did not announce its sleep";
                    plat_sleep_ns(50000);
                }
                rec_drain();
                EXPECT_EQ(burst_got.load(), burst_sent);
                EXPECT_EQ(burst_thread.load(), plat_thread_id()) << "the drain did not take the thread's place";
            } else {
                publish_burst(FEW_PACKETS);
            }
        }
        // The rest, whoever replays it; then a batch that must be the thread's
        // own, from the tail it was handed.
        PlatThread* rel = release_later();
        ASSERT_NE(rel, nullptr);
        rec_drain();
        plat_thread_join(rel);
        EXPECT_EQ(burst_got.load(), burst_sent);
        while (hold.held.load())
            plat_sleep_ns(50000);
        publish_burst(BATCH_PACKETS);
        rec_drain();
        ASSERT_EQ(burst_got.load(), burst_sent);
        EXPECT_EQ(burst_calls.load(), burst_sent) << "a packet replayed twice";
    }
    EXPECT_EQ(burst_bad.load(), 0u) << "a packet replayed twice or out of order";
}

// A thread just started reads the producer's count of waits as its first
// look: a drain of packets published before then is already in it. The
// thread must replay what is there before its first sleep rather than sleep
// through the drain until its bound (made far longer than the test here).
// The thread's start takes far longer than publishing a few packets, so the
// drain usually comes first.
TEST(RecConsumer, ADrainBeforeTheThreadFirstRunsIsNotSleptThrough)
{
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        restart_for_bursts();
        HeldSleeps held_sleeps;
        rec_begin(fake_cb());
        ASSERT_NE(vk_rec_thread(), nullptr);
        publish_burst(20);
        const uint64_t t0 = plat_now_ns();
        rec_drain();
        ASSERT_LT(plat_now_ns() - t0, 5000000000ull) << "the drain waited for the thread's sleep to end";
        EXPECT_EQ(burst_got.load(), burst_sent);
        rec_end();
    }
    EXPECT_EQ(burst_bad.load(), 0u);
}

// rec_resume(0) after a part was begun between the suspend and it (a caller
// that records itself while the recorder owned nothing): the part's packets
// are replayed before the recorder gives the buffer up, so that what the
// caller records next follows them. The thread's sleep is made longer than
// the test, so that only a drain replays less than a batch.
TEST(RecConsumer, AResumeToNothingOwnedReplaysWhatAPartBegunMeanwhilePublished)
{
    restart_for_bursts();
    HeldSleeps held_sleeps;
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    rec_end();
    const int saved = rec_suspend();
    ASSERT_EQ(saved, 0);
    rec_begin(fake_cb());
    publish_burst(20);
    rec_resume(saved);
    EXPECT_EQ(burst_got.load(), burst_sent) << "packets left in the ring of a buffer the recorder gave up";
    EXPECT_EQ(rec_suspend(), 0) << "the recorder still owns the buffer";
    EXPECT_EQ(burst_bad.load(), 0u);
}

// A publication does not fence its store of head against its read of the
// thread's sleep, so a wake-up can come late (vk_rec.cpp). While the producer
// owns a buffer the thread's sleep is bounded: an idle ring sees it wake and
// sleep again about every REC_NAP_NS. Between parts it sleeps until woken.
TEST(RecConsumer, TheSleepIsBoundedOnlyWhileAPartIsOpen)
{
    setenv("QELT_VK_RECORDER", "1", 1);
    vk_device_knobs_read();
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    constexpr uint64_t WINDOW_NS = 50 * REC_NAP_NS;
    plat_wait_ns(2 * REC_NAP_NS);   // the thread has found the ring empty and sleeps
    uint32_t n0 = rec_naps();
    plat_wait_ns(WINDOW_NS);
    uint32_t open_naps = rec_naps() - n0;
    rec_end();
    plat_wait_ns(2 * REC_NAP_NS);
    n0 = rec_naps();
    plat_wait_ns(WINDOW_NS);
    uint32_t closed_naps = rec_naps() - n0;
    // About 50 with the part open; a loaded machine may keep the thread off
    // its processor for much of the window.
    EXPECT_GE(open_naps, 5u);
    EXPECT_LE(closed_naps, 1u);
    rec_shutdown();
}

// The part's begin: made by the recorder thread, before the part's first
// command, when the recorder owns the buffer; by the caller when it does not.
struct BeginSeen {
    int calls;
    uint32_t thread;
    VkCommandBuffer cb;
    VkCommandBufferBeginInfo info;
    uint64_t commands_before;   // burst packets replayed before the begin
};
BeginSeen begin_seen;
VkResult begin_result = VK_SUCCESS;

VkResult VKAPI_PTR begin_fn(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi)
{
    begin_seen.calls++;
    begin_seen.thread = plat_thread_id();
    begin_seen.cb = cb;
    begin_seen.info = *bi;
    begin_seen.commands_before = burst_got.load(std::memory_order_relaxed);
    return begin_result;
}

TEST(RecConsumer, ThePartIsBegunByTheThreadThatRecordsIt)
{
    struct {
        const char* knob;
        bool on_recorder;
    } cases[] = {{"1", true}, {"0", false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.knob);
        rec_shutdown();
        setenv("QELT_VK_RECORDER", c.knob, 1);
        vk_device_knobs_read();
        begin_seen = BeginSeen{};
        burst_got.store(0);
        burst_bad.store(0);
        rec_begin_cb(begin_fn, fake_cb(), VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
        ASSERT_EQ(vk_rec_thread() != nullptr, c.on_recorder);
        // The commands that follow go after the begin, whoever makes them.
        for (uint64_t seq = 0; seq < 3; seq++)
            rec_update_tpl(burst_cb, fake_cb(), VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, &seq, sizeof seq);
        rec_end();
        EXPECT_EQ(begin_seen.calls, 1);
        EXPECT_EQ(begin_seen.commands_before, 0u);
        EXPECT_EQ(burst_got.load(), 3u);
        EXPECT_EQ(burst_bad.load(), 0u);
        EXPECT_EQ(begin_seen.cb, fake_cb());
        EXPECT_EQ(begin_seen.info.sType, VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        EXPECT_EQ(begin_seen.info.pNext, nullptr);
        EXPECT_EQ(begin_seen.info.flags, (VkCommandBufferUsageFlags)VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT);
        EXPECT_EQ(begin_seen.info.pInheritanceInfo, nullptr);
        // The recorder thread, woken by the begin, takes its first packet
        // unless the drain found it still asleep and made it itself.
        if (!c.on_recorder || begin_seen.thread != vk_rec_thread()->tid) {
            EXPECT_EQ(begin_seen.thread, plat_thread_id());
        }
    }
    rec_shutdown();
}

// The producer checks the ring's room for a run of packets at a time, not
// for each one. With the thread held inside a packet's call in the middle of
// the ring (a part's first packets, drained, put it there: away from the
// ring's end, where every run stops anyway), small packets of one and a half
// rings' worth run the room out in the middle of such a run: the producer
// must wait there for the thread rather than write over packets it has not
// replayed yet, every one of which then arrives in order with its own
// sequence number; the last ones, less than a batch, are replayed by the
// part's end.
std::atomic<int> held_in_call{0};
std::atomic<int> let_go{0};
std::atomic<uint32_t> producer_tid{0};
std::atomic<int> saw_producer_sleep{0};

// The scheduler's state letter of thread tid of this process ('S' asleep), 0
// when it cannot be read.
char thread_state(uint32_t tid)
{
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* e = strrchr(buf, ')');
    return e && e[1] == ' ' ? e[2] : 0;
}

void hold_in_call()
{
    held_in_call.store(1);
    while (!let_go.load())
        plat_sleep_ns(50000);
}

TEST(RecConsumer, ARingFullInTheMiddleOfARunWaitsForTheThread)
{
    restart_for_bursts();
    let_go.store(0);
    held_in_call.store(0);
    rec_begin(fake_cb());
    ASSERT_NE(vk_rec_thread(), nullptr);
    publish_burst(1001);
    rec_drain();
    burst_slow.store(hold_in_call);
    publish_burst(1);
    rec_pub();
    for (uint64_t t0 = plat_now_ns(); !held_in_call.load();) {
        ASSERT_LT(plat_now_ns() - t0, 10000000000ull) << "the thread never took the first packet";
        plat_sleep_ns(50000);
    }
    // The thread is let go once the producer sleeps: it waits for room (it
    // makes no other sleep while it publishes).
    producer_tid.store(plat_thread_id());
    saw_producer_sleep.store(0);
    PlatThread* rel = plat_thread_new(
        [](void*) {
            for (uint64_t t0 = plat_now_ns(); plat_now_ns() - t0 < 20000000000ull;) {
                if (thread_state(producer_tid.load()) == 'S') {
                    saw_producer_sleep.store(1);
                    break;
                }
                plat_sleep_ns(1000000);
            }
            let_go.store(1);
        },
        nullptr, "let go");
    ASSERT_NE(rel, nullptr);
    publish_burst((int)(3 * REC_RING_WORDS / 2 / 7));
    rec_end();
    plat_thread_join(rel);
    EXPECT_EQ(saw_producer_sleep.load(), 1) << "the producer did not wait for the held thread";
    EXPECT_EQ(burst_got.load(), burst_sent);
    EXPECT_EQ(burst_bad.load(), 0u);
    rec_shutdown();
}

TEST(RecConsumerDeathTest, AFailedBeginIsFatalOnEitherThread)
{
    for (const char* knob : {"1", "0"}) {
        EXPECT_EXIT(
            {
                setenv("QELT_VK_RECORDER", knob, 1);
                vk_device_knobs_read();
                begin_result = VK_ERROR_OUT_OF_HOST_MEMORY;
                rec_begin_cb(begin_fn, fake_cb(), 0);
                rec_drain();
                plat_sleep_ns(2000000000ull);   // the recorder thread's fatal ends the process
            },
            testing::ExitedWithCode(70), "vk: vkBeginCommandBuffer failed \\(-1\\)")
            << knob;
    }
}

}  // namespace
