// The built-in self-test modes of the executable ("--probe-..."). Each prints
// its checks to standard output, its failures to standard error, and returns the
// process exit code: 0 when every check passed, 1 otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

// "--probe-cfg": the settings layer (file reader, environment override, values
// set in memory, the comment-keeping saver, reset, save status, table rows and
// defaults). Changes the process environment and settings: run it alone.
int probe_cfg(void);

// The settings files the settings self-test writes, byte for byte (exposed for
// its unit test): 0 the read test, 1 the save test before saving, 2 the file
// expected after saving, 3 the reset test, 4 the reset test with an empty value.
const char* probe_cfg_text(int which, size_t* size);

// "--probe-kernel": the kernel emulation and the platform primitives beneath it.
// Returns 1 also when the virtual-core check could not be made because six
// host CPUs were never free at once (its verdict line says so, and the last
// line is not "FAILED").
int probe_kernel(void);

// The virtual-core check of "--probe-kernel" (exposed for its unit test): one
// round of the eight core workers, and the verdict over the rounds run.
struct ProbeCoreRound {
    int run_max;   // most workers inside their measured section at once
    int holders;   // most virtual cores the kernel counted held at once
    int clashes;   // core numbers above 5 or shared by two workers at once
};
enum class ProbeCoreVerdict {
    ok,
    fault,        // more than six at once, a clash, or six never held on a host with more than six CPUs
    busy,         // the kernel held all six, but six host CPUs were never free at once to run them
    not_checked,  // QELT_FREE_CORES
};
ProbeCoreVerdict probe_core_verdict(const ProbeCoreRound* rounds, int n, unsigned host_cpus, int free_cores);

// "--probe-vkdevice": the device self-test and the device's queue families and
// optional features; 0 passed, 1 failed. Leaves no device behind.
int probe_vkdevice(void);

// "--probe-merge": the byte-loop and run-loop write-back merges agree byte for
// byte on 760 generated cases; then both are timed on three workloads.
int probe_merge(void);

// "--probe-spill": guest pages spilled to the scratch file and filled back
// (whole range, four readers, no write marks, a nearly full volume).
int probe_spill(void);
// "--probe-share": guest pages swapped for a shared dma-buf object (refusal
// under I/O, both views, marks, traps, spill, 200 swaps under four writers).
// Without a dma-buf device it prints "probe-share: not available here (...)".
int probe_share(void);

// "--probe-nvn": the NVN layer on the null back end (objects the game creates,
// the entry-point table, fatal stubs in child processes).
int probe_nvn(void);
// Parts of "--probe-nvn" exposed for their unit test; each prints its FAIL lines
// to standard output and answers the number of failed checks. The payload check
// of one recorded op (its header, then the payload), made as for the first op of
// its kind; and the resolution of n entry-point names through the registered
// table (needs nvn_procs_register), with the check that no two share an address.
int probe_nvn_op_failures(const void* op);
int probe_nvn_name_failures(const char* const* names, int n);
// "--probe-nvn-tex": the NVN texture layout arithmetic against fixed values.
int probe_nvn_tex(void);
// "--probe-gfx-abi": the NVN host records fit the game's storage; the guest
// memory write watch, freezing and thawing that GPU coherency rests on.
int probe_gfx_abi(void);

// "--probe-fs": the file-system overrides over the game's data (paths, sampled
// files byte for byte, overlays), the profile move, and save storage in a
// temporary profile (commits, a crash at every commit step, recovery).
int probe_fs(void);

// "--probe-services": the SDK overrides and observers bound to the game's
// imports, their answers through the host-function window, and the overrides
// whose only answer is a fatal stop, in child processes.
int probe_services(void);

// "--probe-astc" (declared with the other modes): the GPU ASTC decoder bit
// for bit against the CPU decoder, the BC7/BC1 re-encoders, direct store.
// Its block generator, exposed for its unit test; one generator state for
// the mode, so every call depends on the calls before it. Any one thread.
namespace astc_probe {
// The generator's state (xorshift, seed 0x2545f4914f6cdd1d) and one draw.
extern uint64_t g_rng;
uint64_t rnd64(void);
// Valid generated blocks by kind, void extents generated, generated random
// blocks the CPU decoder rejects (over the run).
extern uint64_t g_bucket[7], g_void, g_err;
// A void-extent block of five draws: kind 0 valid with an extent, 1 valid
// without, 2 an S minimum over its maximum, 3 HDR, 4 a reserved bit cleared.
void void_block(int kind, uint8_t out[16]);
// A block's kind: partitions - 1 + 4 x dual plane (7 for four with dual plane).
int block_kind(const uint8_t* block);
// n blocks for footprint bw x bh: valid ones (at most 48 of each kind but 7),
// then up to 40 void extents (kinds in turn), then random blocks.
void make_blocks(uint8_t* blocks, uint32_t n, int bw, int bh);
}  // namespace astc_probe

// "--probe-gpu-clocks" (declared with the other modes): its verdict on the
// worst slowdown after a gap (a fraction; above 0.05 the clock drops), and
// its settings: a number above 0 (0 or more with zero_ok), or def when unset
// or empty; anything else is refused with a line and def used.
const char* probe_clk_verdict(double slowdown);
double probe_clk_setting(const char* name, double def, int zero_ok);

// "--probe-fsr4": the selected temporal upscaler (FSR 4, or FSR 3.1 with
// QELT_TEMPORAL=fsr3) on a moving, jittered pattern, 1280x720 to 2560x1440.
int probe_fsr4(void);
// Its verdict on the last output (first failure wins; exposed for its unit
// test): the line to print in line (cap bytes) and 0 passed / 1 failed.
int probe_fsr4_verdict(long nonfinite, float lo, float hi, double out_mean, double in_mean, long errors, int fsr3,
                       char* line, size_t cap);
// "--probe-fsr-fg": frame generation through FidelityFX on a synthetic scene
// or raw captures.
int probe_fsr_fg(void);
// IEEE half-float bits of f (rounded to nearest even; infinity and NaN kept,
// overflow to infinity, underflow to zero or a subnormal), and back.
uint16_t probe_half(float f);
float probe_float_of_half(uint16_t h);
// Parts of "--probe-fsr-fg" (exposed for its unit test). The synthetic
// scene's channel k (0 red, 1 green, 2 blue) of pixel (x, y) at time t, with
// the scene's switches set by probe_fsr_fg_scene (opaque shadow, still
// images, the road's motion in pixels per frame).
int probe_fsr_fg_channel(int x, int y, int k, float t);
void probe_fsr_fg_scene(int opaque, int still, float mx, float my);
// "x,y" and nothing after it (blanks allowed): 1 with *x, *y set.
int probe_fsr_fg_parse_pair(const char* s, float* x, float* y);
// A list of decimal frame suffixes (comma-separated, blanks around them,
// each below 2^31, at most 4096): 1 with a malloc'ed list; else a line says why.
int probe_fsr_fg_parse_frames(const char* s, unsigned** out, int* count);
// The raw capture prefix/<kind><frame>.bin of exactly W x H fields (bytes
// after its 8-byte header) into dst: 1 when read whole; else a line says why.
int probe_fsr_fg_read_raw(const char* prefix, char kind, unsigned frame, int W, int H, uint8_t* dst, size_t bytes);
// "--probe-oflow" (declared with the other modes): its verdict over the
// hardware flow of a 256x128 picture moved (-4, +2): the vectors (two signed
// 16-bit values in 1/32 pixel, x low) of a wblocks x hblocks grid of grid
// pixels whose cell origin lies 16 px inside the border are counted; good
// ones are within 1 px of (-4, +2) (a NaN x takes the y error). Passes with
// at least one counted vector and at least 95 % good.
struct ProbeOflowVerdict {
    int good, counted;
    double mean, max;
    bool passed;
};
ProbeOflowVerdict probe_oflow_verdict(const uint32_t* vectors, uint32_t wblocks, uint32_t hblocks, uint32_t grid);
