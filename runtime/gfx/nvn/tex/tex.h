// Texture work on the CPU: the texture worker pool and the ASTC decoder.
//
// The worker pool ("tex par" threads) runs jobs cut into independent items,
// with the calling thread working alongside. One job uses the workers at a
// time; a caller that finds them busy (another job, or a job started from
// inside a job) runs its whole job itself, so no caller ever waits for
// another caller's job.
//
// The ASTC decoder turns 2D low-dynamic-range ASTC blocks into RGBA8. Its
// functions keep no state and take no lock: any thread, any number at once.
#pragma once

#include <stdint.h>

// ---- worker pool (tex_par) -----------------------------------------------------

// A job's item callback: called exactly once for each item 0 .. n-1, on any of
// the pool's threads or the caller. Items of one job may run at the same time,
// so each item writes only data of its own.
typedef void TexParFn(void* ctx, uint32_t item);

// Runs fn(ctx, i) for every i in [0, n) and returns when all have returned.
// Any thread; blocks until the job is done. n < 2, a solo thread, a pool
// without workers or a pool busy with another job: every item on the caller,
// in item order. ctx stays the caller's; it must live until the return.
void tex_par_for(int32_t n, TexParFn* fn, void* ctx);

// The number of threads a job runs on: the workers + 1 (the caller). Starts
// the pool on first use (QELT_TEX_PAR "0" starts no worker). Any thread.
int tex_par_threads(void);

// Marks the calling thread solo for the rest of its life: its later jobs run
// serially on it and never wake the workers.
void tex_par_solo_here(void);

// ---- ASTC decoder (tex_astc, tex_astc_mt) ----------------------------------------
//
// Blocks are 16 bytes, stored block row after block row, ceil(width / bw)
// blocks per row; footprints bw x bh with each side 4..12 (2D only). Output is
// RGBA8, 4 bytes per texel (R, G, B, A). srgb non-zero decodes an sRGB
// texture's blocks (the bytes stay sRGB-encoded; only the rounding differs).
// Illegal blocks decode to magenta (ff 00 ff ff); a partition with an HDR
// endpoint mode decodes to magenta alone.

// The decoder's unquantisation tables, for decoders that must match it (the
// GPU decoder uploads them) and for identities of such decoders. Read-only,
// valid for the whole run. Weights: the 12 weight levels (2 to 32 values),
// each level's values 0..64 in integer-sequence order from wunq_data +
// wunq_off[level]. Colours: the 16 levels of 6 to 192 values (levels 4..19),
// 0..255 from cunq_data + cunq_off[level - 4]; level 20 is the identity.
extern const uint8_t (&wunq_data)[142];
extern const uint16_t (&wunq_off)[12];
extern const uint8_t (&cunq_data)[936];
extern const uint16_t (&cunq_off)[16];

// One block into bw x bh texels at out (rows of bw texels). false for a
// refused footprint (nothing written) or an illegal block (magenta written);
// true for a decoded block, also one with HDR endpoint modes.
bool astc_decode_block(const uint8_t* block, int bw, int bh, int srgb, uint8_t* out);

// true when the block is legal and every texel's alpha is 255, without
// decoding texels; false for illegal blocks and HDR endpoint modes.
bool astc_block_alpha_one(const uint8_t* block, int bw, int bh);

// A whole image on the calling thread into rows of width texels, width x 4
// bytes apart. Nothing is written for a refused footprint or a size whose
// block count overflows.
void astc_decode_ldr(const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                     uint8_t* rgba_out);

// The same, cut into bands of block rows on the worker pool when the image has
// more than 1023 blocks. Blocks until done; the caller keeps both buffers
// alive for the call.
void astc_decode_ldr_mt(const uint8_t* blocks, uint32_t width, uint32_t height, int bw, int bh, int srgb,
                        uint8_t* rgba_out);
