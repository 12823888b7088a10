// Driver constants: the image of the console driver's constant buffer 0.
//
// The driver-constant bank is the image of the console driver's constant
// buffer 0 that the game's shaders read: storage-buffer addresses, the
// dispatch size and two graphics words at fixed places.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/base/cfg.h"
#include "core/base/host.h"
#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/exec/vk_draw_internal.h"
#include "gfx/vk/exec/vk_exec_internal.h"
#include "platform/platform.h"

namespace {

// ---- The bank ---------------------------------------------------------------------------
constexpr uint32_t C0_BYTES = 2048;
constexpr uint32_t C0_POINT_SIZE = 1552;   // the float 2047.0
constexpr uint32_t C0_BASE_INSTANCE = 1604;
constexpr uint32_t C0_CS_UBO = 528;        // compute without a packed table: 16 uniform slots

struct SsboTable {
    int stage;
    uint32_t base, slots;
};
constexpr SsboTable k_ssbo[] = {{0, 272, 16}, {1, 1296, 16}, {5, 784, 16}, {6, 1648, 16}, {7, 1904, 9}};

const SsboTable* ssbo_table(int stage)
{
    for (const SsboTable& t : k_ssbo)
        if (t.stage == stage)
            return &t;
    return nullptr;
}

// One 16-byte slot {u64 address, u32 low size, 4 zero bytes}.
void put_slot(uint8_t* bank, uint32_t at, const p_bind_buf& b)
{
    uint64_t a = b.addr;
    uint32_t sz = (uint32_t)b.size;
    memcpy(bank + at, &a, 8);
    memcpy(bank + at + 8, &sz, 4);
}

void put_u32(uint8_t* bank, uint32_t at, uint32_t v) { memcpy(bank + at, &v, 4); }

}  // namespace

void vk_c0_fill(uint8_t* bank, int stage, const p_bind_buf* ssbo, const p_bind_buf* ubo, const uint32_t dim[3],
                uint32_t base_instance, const uint8_t* cs_table, const uint64_t* tex, const uint64_t* img)
{
    memset(bank, 0, C0_BYTES);
    const SsboTable* st = ssbo_table(stage);
    if (!st)
        return;
    if (stage != 5) {
        if (ssbo)
            for (uint32_t k = 0; k < st->slots; k++)
                put_slot(bank, st->base + 16 * k, ssbo[k]);
        uint32_t ps = 0x44ffe000u;   // 2047.0f
        put_u32(bank, C0_POINT_SIZE, ps);
        put_u32(bank, C0_BASE_INSTANCE, base_instance);
        return;
    }
    for (int i = 0; i < 3; i++)
        put_u32(bank, 4 + 4 * i, dim ? dim[i] : 0);
    if (!cs_table) {
        // The fixed compute layout: the storage table and 16 uniform slots.
        for (uint32_t k = 0; k < st->slots && ssbo; k++)
            put_slot(bank, st->base + 16 * k, ssbo[k]);
        for (uint32_t k = 0; k < 16 && ubo; k++)
            put_slot(bank, C0_CS_UBO + 16 * k, ubo[k]);
        return;
    }
    // The packed layout of the shader's table: uniform slots, storage slots,
    // texture handles, a gap, image handles, from word `start` on. Slots past
    // the bank's end are left out, but the offsets still advance.
    uint32_t at = 16 + 4u * cs_table[4];
    for (uint32_t k = 0; k < cs_table[0] && k < 16; k++, at += 16)
        if (at <= C0_BYTES - 16 && ubo)
            put_slot(bank, at, ubo[k]);
    for (uint32_t k = 0; k < cs_table[1] && k < 16; k++, at += 16)
        if (at <= C0_BYTES - 16 && ssbo)
            put_slot(bank, at, ssbo[k]);
    for (uint32_t k = 0; k < cs_table[2] && k < 32; k++, at += 8)
        if (at <= C0_BYTES - 8 && tex)
            memcpy(bank + at, &tex[k], 8);
    at += 8u * ((uint32_t)cs_table[5] + cs_table[6]);
    for (uint32_t k = 0; k < cs_table[3] && k < 32; k++, at += 8)
        if (at <= C0_BYTES - 8 && img)
            memcpy(bank + at, &img[k], 8);
}
