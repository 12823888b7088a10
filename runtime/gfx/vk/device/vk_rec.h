// The command recorder: the replay side records every Vulkan command through
// these wrappers, which have the arguments of the Vulkan commands. For the one
// command buffer the recorder owns (between rec_begin and rec_end) a wrapper
// turns the call into a packet of a single-producer, single-consumer ring and
// returns at once; the "vk recorder" thread makes the real calls in order. For
// every other command buffer the wrapper calls Vulkan directly.
// Part of the back end's chief header (vk.h): include that.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan.h>

struct PlatThread;

// ---- Ring primitives (producer thread) ------------------------------------------------
// Ring: 2^21 words of 64 bits; a packet is a header word (bits 0-15 the op,
// bits 32-63 the length in words, header included) and its payload.
constexpr uint64_t REC_RING_WORDS = 1ull << 21;
// Reserves a packet of op with a zero-filled payload of bytes and returns the
// payload; fatal at 4 MiB or more. The caller fills it, then rec_pub().
void* rec_put(uint32_t op, size_t bytes);
// Publishes every packet reserved so far.
void rec_pub(void);
// Copies bytes of arr to *at and advances *at by bytes rounded up to 8;
// NULL (and *at unchanged) for a NULL arr or 0 bytes.
void* rec_tail_copy(uint8_t** at, const void* arr, size_t bytes);
uint64_t rec_put_pos(void);
const uint64_t* rec_ring_word(uint64_t pos);
const char* rec_op_name(uint32_t op);

// ---- Ownership and waiting (the producer: the thread that called rec_begin) --------
// Right after the command buffer of a submission part is begun.
void rec_begin(VkCommandBuffer cb);
// Before the part's command buffer is ended or split: drains, and the
// recorder no longer owns it.
void rec_end(void);
// Returns once every packet reserved so far has been replayed.
void rec_drain(void);
// Drains and stops going through the ring until rec_resume; returns the
// previous state for rec_resume.
int rec_suspend(void);
void rec_resume(int saved);
// The recorder thread, NULL when none runs.
PlatThread* vk_rec_thread(void);
// With the perf trace class: the recorder's statistics line, then zeroed.
void rec_stats_log(void);

// ---- Wrappers (any thread; the ring only for the owned command buffer) ------------
void rc_vkCmdResetQueryPool(VkCommandBuffer cb, VkQueryPool p, uint32_t first, uint32_t n);
void rc_vkCmdWriteTimestamp2(VkCommandBuffer cb, VkPipelineStageFlags2 s, VkQueryPool p, uint32_t q);

// ===========================================================================
// Reuse windows (vk_rec_reuse.cpp): state slots of the owned command buffer
// and captured packet windows the command replay re-emits. Producer thread.
// ===========================================================================
struct RecWin {
    uint64_t before[128];
    uint64_t written[2];
    uint32_t nwords, nreloc, npk;
    uint16_t reloc[64];
    uint64_t words[384];
    uint32_t npair;
    uint16_t pk_pair[49];
    uint8_t psl[128];
    uint64_t ph[128];
};
extern int rec_slots_on;
void rec_slots_reset(void);
// Called by rec_pub for every published packet while rec_slots_on.
void rec_slot_note(uint32_t op, const uint64_t* p, uint32_t words);
int rec_owned(VkCommandBuffer cb);
int rec_cap_begin(VkCommandBuffer cb, RecWin* w);
int rec_cap_end(void);
int rec_cap_why(void);
// Called by rec_fallback: the call went around the ring.
void rec_cap_note_fallback(void);
int rec_slots_match(const uint8_t* sl, const uint64_t* h, int n);
void rec_win_emit(VkCommandBuffer cb, const RecWin* w, int from, int to);

// ===========================================================================
// Recorder diff (vk_rec_diff.cpp, QELT_REC_DIFF): hashes each submission's
// packets and logs how much repeats a kept one. Producer thread.
// ===========================================================================
// -1 until read by the first rec_begin, then the knob's value.
extern int rec_diff_on;
void rec_diff_begin(void);
void rec_diff_packet(uint32_t op, const uint64_t* p, uint32_t words, int is_draw, const uint64_t* lo,
                     const uint64_t* hi, const uint32_t* loose_zero, int nloose);
void rec_diff_end(void);
