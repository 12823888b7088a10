// The rules of the ASTC direct-store check (vk_astc_check.cpp) that need no
// device: which verdict a shape reads, the test image's ASTC blocks and the
// layout of its read-back, what a differing unit of the stored image holds,
// and the file that keeps a driver's verdicts for later runs. Private to that
// file and its tests. Any thread; only the verdict file's load and save touch
// the disk.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vkac {

// Verdict slots: BC arrays with mipmaps (at least 2 layers and 2 levels),
// other BC images, RGBA8 images.
enum { kSlotBcArrayMips = 0, kSlotBcOther = 1, kSlotRgba8 = 2, kSlots = 3 };

// The slot that answers for an image of levels and layers (bc nonzero: a BC
// image).
int store_slot(uint32_t levels, uint32_t layers, int bc);
// 1 when the slot of the shape holds the verdict 1; unknown (-1) and 0 read
// as not passed.
int store_shape_passed(const int verdict[kSlots], uint32_t levels, uint32_t layers, int bc);

// The full mip chain of w0 x h0: 1 + floor(log2(max(w0, h0))); 0 for an empty
// image.
uint32_t store_full_chain(uint32_t w0, uint32_t h0);

// The 16-byte ASTC block of the test image at level and layer: an LDR void
// extent without extent whose colour is unique to the pair (red from the
// layer, green from the level, blue 0x4040, alpha 0xFFFF; 16-bit components).
void store_void_block(uint32_t level, uint32_t layer, uint8_t out[16]);

// The test image's read-back (and fill) layout: levels one after another,
// each level's layers one after another, units (4-byte texels of RGBA8,
// 16-byte BC7 or 8-byte BC1 blocks) row after row. At most 16 levels.
struct StoreLayout {
    uint32_t kind;        // 0 RGBA8, 1 BC7, 2 BC1
    uint32_t unit;        // bytes of one unit
    uint32_t levels, layers;
    uint32_t w[16], h[16];     // level size in texels
    uint32_t ux[16], uy[16];   // level size in units
    uint64_t off[16];          // byte offset of the level's first layer
    uint64_t layer_bytes[16];  // bytes of one layer of the level
    uint64_t total;
};
// Fills L; 0 when kind is unknown, levels is 0 or over 16, or layers is 0.
int store_layout(uint32_t kind, uint32_t w0, uint32_t h0, uint32_t levels, uint32_t layers, StoreLayout* L);

// What a unit of the stored image holds, against the copy image's read-back
// laid out as L: "the copy's level %u layer %u" for the first level and layer
// (in that order) with an equal unit, "the 0xEE fill: not written" when every
// byte is 0xEE, else "no block of the copy's". Written into buf (NUL-ended).
void store_unit_holds(const uint8_t* unit, const uint8_t* copy, const StoreLayout* L, char* buf, size_t n);

// The verdict file: the driver's verdicts kept in the profile folder, so that
// the check runs once per driver. Two lines, each ended by a newline: the GPU
// key, then the three verdicts in slot order as "%d %d %d", each 0 or 1.
// Anything else (another key, a missing or extra byte, a verdict other than 0
// or 1) is no verdict, and the check runs again.
extern const char kVerdictFile[];   // its name in the profile folder
// The file's text for key and v into out (NUL-ended); its length, or 0 when
// it does not fit or key is empty.
size_t store_verdict_text(const char* key, const int v[kSlots], char* out, size_t cap);
// 1 and v filled when the n bytes of text are exactly the verdict file of key;
// else 0 and v untouched.
int store_verdict_parse(const char* text, size_t n, const char* key, int v[kSlots]);
// Reads the file at path: 1 when it holds verdicts of key (v filled), 0 when
// it is missing, damaged or of another key.
int store_verdict_load(const char* path, const char* key, int v[kSlots]);
// Writes the verdicts of key to path with the platform's atomic write (a file
// beside it, synced and renamed over it): 1 when written; on failure the old
// file stays as it was.
int store_verdict_save(const char* path, const char* key, const int v[kSlots]);

}  // namespace vkac
