// Frame dump: the texts about draws and bindings, from the plain records the
// replay fills (vk_diag.h).
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/base/host.h"
#include "gfx/vk/diag/vk_diag.h"

// Builds the text lines of a frame dump in one growing string. Callers pass a VkDumpStr through
// the line builders, which turn plain records into text by calling this printf-like appender again
// and again, so the order of calls is the order of the text. The uniform-buffer builders share a
// head line, a byte limit and a row printer, so they cut a buffer off at the same place. The end
// of the code is separate: a hash over bound targets and a parser for number lists.
void vk_dump_sp(VkDumpStr* b, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the writing pass needs its own copy, and both exits after
    // this point must end it.
    va_list ap2;
    va_copy(ap2, ap);
    const int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0) {
        va_end(ap2);
        return;
    }
    // The text length n leaves out the terminator, so one more byte is asked for here. The next
    // append then starts on top of the old terminator.
    const size_t need = b->n + (size_t)len + 1;
    if (need > b->cap) {
        // Doubling keeps many short appends cheap: an empty string given 10 characters needs 11
        // bytes and gets 22. A null s works too, since realloc then allocates.
        const size_t cap = need * 2;
        char* s = (char*)realloc(b->s, cap);
        if (!s)
            rt_fatal("vk_dump: out of memory");
        b->s = s;
        b->cap = cap;
    }
    vsnprintf(b->s + b->n, (size_t)len + 1, fmt, ap2);
    va_end(ap2);
    b->n += (size_t)len;
}

// Resets the string to its empty state after freeing, so it can be appended to again or freed
// twice.
void vk_dump_str_free(VkDumpStr* b)
{
    free(b->s);
    *b = VkDumpStr{};
}

// Maps a stage byte to a bank number: 0 gives 0, 4 gives 1, and a byte with the top bit set
// carries the bank in its low three bits, so 0x86 gives 6. The rest falls to 5, which is named
// "cs".
int vk_dump_bank_of(uint8_t stage)
{
    if (stage == 0)
        return 0;
    if (stage == 4)
        return 1;
    if (stage & 0x80)
        return stage & 7;
    return 5;
}

const char* vk_dump_bank_name(uint8_t stage)
{
    switch (vk_dump_bank_of(stage)) {
    case 0:
        return "vs";
    case 1:
        return "fs";
    case 5:
        return "cs";
    case 6:
        return "task";
    case 7:
        return "mesh";
    default:
        return "?";
    }
}

void vk_dump_draw_head(VkDumpStr* b, const VkDumpDrawHead& h)
{
    vk_dump_sp(b,
               "vs %016llx fs %016llx prog %llu prim %d; depth test %d write %d func %d; wmask t0 %#x t1 %#x; blend0 "
               "%llx fs outputs %#x; discard %d vp %.0f,%.0f %.0fx%.0f z %.2f-%.2f range %.2f-%.2f scissor %d,%d "
               "%dx%d (set %d) samples %u\n",
               (unsigned long long)h.vs, (unsigned long long)h.fs, (unsigned long long)h.prog, h.prim, h.depth_test,
               h.depth_write, h.depth_func, h.wmask0, h.wmask1, (unsigned long long)h.blend0, h.fs_outputs, h.discard,
               h.vp[0], h.vp[1], h.vp[2], h.vp[3], h.vp[4], h.vp[5], h.range[0], h.range[1], h.sc[0], h.sc[1], h.sc[2],
               h.sc[3], h.has_sc, h.samples);
    vk_dump_sp(b,
               "    raster: cull %u front %u mode %u offset %u (%g %g), clamp %d; stencil %d: front func %u ops %u %u "
               "%u, back func %u ops %u %u %u\n",
               h.cull, h.front, h.mode, h.offset, h.factor, h.units, h.clamp, h.stencil, h.sf_func, h.sf_ops[0],
               h.sf_ops[1], h.sf_ops[2], h.sb_func, h.sb_ops[0], h.sb_ops[1], h.sb_ops[2]);
    // Each attribute word packs the format in bits 0 to 7, the offset in bits 8 to 26 and the
    // stream in bits 27 to 31. The word 0x08001022 reads as format 0x22, offset 16, stream 1. A
    // zero format byte means the slot is unused.
    for (int i = 0; i < 16; i++) {
        const uint32_t w = h.vattr[i];
        if (!(w & 0xff))
            continue;
        const uint32_t stream = w >> 27;
        // With the top bit set the stream number is 16 or more, beyond the per-stream entries, so
        // the arrays must not be indexed and zeros are printed instead.
        const int none = (w >> 31) != 0;
        vk_dump_sp(b, "    vattr %d: fmt %#x offset %u stream %u stride %u divisor %u buffer %#llx+%#llx\n", i,
                   w & 0xff, (w >> 8) & 0x7ffff, stream, none ? 0 : h.stride[stream], none ? 0 : h.divisor[stream],
                   none ? 0ull : (unsigned long long)h.vb_addr[stream],
                   none ? 0ull : (unsigned long long)h.vb_size[stream]);
    }
}

// Prints where the shader finds the buffer address (slot and offset), then the bound slots with a
// nonzero address, so a reader can match one to the other.
void vk_dump_ssbo_line(VkDumpStr* b, const char* bank, int cbuf_slot, uint32_t off, int written,
                       const uint64_t (&addr)[16], const uint64_t (&size)[16])
{
    vk_dump_sp(b, "    %s ssbo at c%d+%#x%s, bound:", bank, cbuf_slot, off, written ? " written" : "");
    for (int i = 0; i < 16; i++)
        if (addr[i])
            vk_dump_sp(b, " %d=%#llx+%#llx", i, (unsigned long long)addr[i], (unsigned long long)size[i]);
    vk_dump_sp(b, "\n");
}

// Gives the number of bytes that may be read. A size of 0 counts as unknown and takes all of
// avail: with 64 available, size 0 or 256 gives 64 and size 48 gives 48.
uint64_t vk_dump_ubo_limit(uint64_t size, uint64_t avail) { return !size || size > avail ? avail : size; }

namespace {

// Prints row j as four floats. The caller checks with fits() first, as nothing is bounded here.
// The format must take a double and then a string, which is the gap between values and is empty
// after the fourth.
void row(VkDumpStr* b, const char* pre, const void* bytes, uint64_t j, const char* fmt)
{
    float v[4];
    // Copying the bytes out avoids any demand on the alignment of the buffer.
    memcpy(v, (const uint8_t*)bytes + 16 * j, 16);
    vk_dump_sp(b, "%s[%llu] ", pre, (unsigned long long)j);
    for (int k = 0; k < 4; k++)
        vk_dump_sp(b, fmt, (double)v[k], k < 3 ? " " : "");
}

// A row counts only when all its 16 bytes are inside the limit: a limit of 40 allows rows 0 and 1,
// as row 2 would end at 48.
int fits(uint64_t j, uint64_t limit) { return 16 * (j + 1) <= limit; }

// The buffer's head line; 0 when it ends there (not mapped or not readable).
int ubo_head(VkDumpStr* b, const char* bank, const VkDumpUboLine& u)
{
    vk_dump_sp(b, "    %s ubo c%d addr %#llx size %#llx", bank, u.slot, (unsigned long long)u.addr,
               (unsigned long long)u.size);
    if (!u.addr || !u.mapped) {
        vk_dump_sp(b, " (not mapped)\n");
        return 0;
    }
    if (!u.bytes) {
        vk_dump_sp(b, " (not readable)\n");
        return 0;
    }
    return 1;
}

// An exponent field of all ones means infinity or NaN. Testing the bits does not depend on how the
// compiler treats float comparisons.
int not_finite(const void* bytes, uint64_t j)
{
    uint32_t w[4];
    memcpy(w, (const uint8_t*)bytes + 16 * j, 16);
    for (uint32_t x : w)
        if (((x >> 23) & 0xff) == 0xff)
            return 1;
    return 0;
}

}  // namespace

// Prints up to three groups: the first 32 rows, the asked range, and rows past the first 32 that
// hold a value that is not finite. The groups start a new line every four rows.
void vk_dump_ubo_line(VkDumpStr* b, const VkDumpUboLine& u)
{
    if (!ubo_head(b, u.bank, u))
        return;
    const uint64_t limit = vk_dump_ubo_limit(u.size, u.avail);
    for (uint64_t j = 0; j < 32 && fits(j, limit); j++)
        row(b, j % 4 == 0 ? "\n      " : " ", u.bytes, j, "%g%s");
    // The range includes both ends, so equal ends print one row, and an end below the start turns
    // the group off. It may repeat rows printed above.
    if (u.rows_b >= u.rows_a)
        for (uint64_t j = u.rows_a; j <= u.rows_b && fits(j, limit); j++)
            row(b, (j - u.rows_a) % 4 == 0 ? "\n      rows: " : " ", u.bytes, j, "%g%s");
    int shown = 0;
    // The scan starts where the first group stopped and runs to the limit, or until 16 rows have
    // been shown.
    for (uint64_t j = 32; shown < 16 && fits(j, limit); j++)
        if (not_finite(u.bytes, j)) {
            row(b, shown % 4 == 0 ? "\n      not finite: " : " ", u.bytes, j, "%g%s");
            shown++;
        }
    vk_dump_sp(b, "\n");
}

// Like vk_dump_ubo_line but with a row count from the caller and nine significant digits, which
// are enough to get the exact same float back from the text.
void vk_dump_ubo_trace_block(VkDumpStr* b, const VkDumpUboLine& u, uint32_t rows)
{
    if (!ubo_head(b, "fs", u))
        return;
    const uint64_t limit = vk_dump_ubo_limit(u.size, u.avail);
    for (uint64_t j = 0; j < rows && fits(j, limit); j++)
        row(b, j % 4 == 0 ? "\n      " : " ", u.bytes, j, "%.9g%s");
    vk_dump_sp(b, "\n");
}

void vk_dump_texel_line(VkDumpStr* b, const char* bank, int image, int slot)
{
    vk_dump_sp(b, "    %s %s slot %d: buffer texture (zero view bound)\n", bank, image ? "img" : "tex", slot);
}

// The low byte picks the base name and three higher bits add suffixes: 0x503 becomes
// "2DArrayShadow". The longest result, "bufferArrayMSShadow", fits in the 25 bytes with its
// terminator.
void vk_dump_decl_type(uint32_t type, char (&out)[25])
{
    static const char* const base[] = {"?", "1D", "buffer", "2D", "3D", "cube"};
    const uint32_t t = type & 0xff;
    snprintf(out, sizeof out, "%s%s%s%s", t < 6 ? base[t] : "?", type & 0x100 ? "Array" : "", type & 0x200 ? "MS" : "",
             type & 0x400 ? "Shadow" : "");
}

namespace {

// The cast to unsigned sends a negative value to "?" as well, so one comparison guards the table.
const char* view_type_name(VkImageViewType v)
{
    static const char* const n[] = {"1D", "2D", "3D", "cube", "1DArray", "2DArray", "cubeArray"};
    return (uint32_t)v < 7 ? n[v] : "?";
}

const char* min_name(uint32_t v)
{
    static const char* const n[] = {"N", "L", "N_mipN", "L_mipN", "N_mipL", "L_mipL"};
    return v < 6 ? n[v] : "?";
}

const char* wrap_name(uint32_t v)
{
    static const char* const n[] = {"clamp",       "repeat",       "mirror_clamp",    "mirror_clamp_edge",
                                    "mirror_clamp_border", "clamp_border", "mirrored_repeat", "clamp_edge"};
    return v < 8 ? n[v] : "?";
}

}  // namespace

void vk_dump_tex_line(VkDumpStr* b, const VkDumpTexLine& t)
{
    char decl[25];
    vk_dump_decl_type(t.decl_type, decl);
    vk_dump_sp(b, "    %s %s slot %d decl %s%s: ", t.bank, t.image ? "img" : "tex", t.slot, decl,
               t.image && t.store ? " store" : "");
    // States 0 and 1 end the line here, since there is no image to describe. Other states go on to
    // the full description.
    if (t.state == 0) {
        vk_dump_sp(b, "no handle (dummy)\n");
        return;
    }
    if (t.state == 1) {
        vk_dump_sp(b, "tex %d unresolved (dummy)\n", (int)t.id);
        return;
    }
    // Backing for the format name when the format is not in the table, so it must live until the
    // append is done.
    char tmp[16];
    vk_dump_sp(b, "tex %d %s(%d) %ux%ux%u levels %u layers %u image %s", (int)t.id, vk_dump_fmt_name(t.format, tmp),
               (int)t.format, t.w, t.h, t.d, t.levels, t.layers, view_type_name(t.view_type));
    vk_dump_sp(b, " slot-nvn-fmt %#x", t.slot_nvn_fmt);
    // View fields print only when their own flag says they were set, which tells an override from
    // a default.
    if (t.has_view) {
        if (t.view_fmt_set)
            vk_dump_sp(b, " view-nvn-fmt %#x", t.view_fmt);
        if (t.view_levels_set)
            vk_dump_sp(b, " view-levels %u+%u", t.view_base_level, t.view_nlevels);
        if (t.view_layers_set)
            vk_dump_sp(b, " view-layers %u+%u", t.view_min_layer, t.view_nlayers);
    }
    if (!t.image) {
        if (t.separate)
            vk_dump_sp(b, " | separate sampler (not replayed: default sampler)");
        else if (t.samp_known) {
            // The filter number holds two choices: 0 and 1 use no mip levels, 2 and 3 take the
            // nearest level, 4 and 5 blend levels, and odd numbers are linear within a level. So 3
            // prints as "L_mipN" with vk min L and mip N.
            const char* mip = t.minf < 2 ? "none" : t.minf < 4 ? "N" : "L";
            const int vk_lin = t.minf == 1 || t.minf == 3 || t.minf == 5;
            vk_dump_sp(b, " | samp %d: mag %s min %s (vk min %s mip %s) wrap %s/%s/%s aniso %g lod %g..%g bias %g%s",
                       t.samp_id, t.magf == 1 ? "L" : "N", min_name(t.minf), vk_lin ? "L" : "N", mip,
                       wrap_name(t.ws), wrap_name(t.wt), wrap_name(t.wr), (double)t.aniso, (double)t.lod_min,
                       (double)t.lod_max, (double)t.lod_bias, t.compare ? " compare" : "");
        } else
            vk_dump_sp(b, " | samp %d empty (default sampler)", t.samp_id);
    }
    vk_dump_sp(b, " | addr %#llx image %p mirrored %d gpu_owned %d bound %d uploads %u last-check %d written-since %d",
               (unsigned long long)t.addr, t.image_h, t.mirrored, t.gpu_owned, t.bound, t.uploads, t.last_check,
               t.written_since);
    vk_dump_sp(b, " | swz image %u%u%u%u slot %u%u%u%u", t.img_swz[0], t.img_swz[1], t.img_swz[2], t.img_swz[3],
               t.slot_swz[0], t.slot_swz[1], t.slot_swz[2], t.slot_swz[3]);
    if (t.has_view && t.view_swz_set)
        vk_dump_sp(b, " view %u%u%u%u", t.view_swz[0], t.view_swz[1], t.view_swz[2], t.view_swz[3]);
    vk_dump_sp(b, "\n");
}

// Hashes image, level and layer of the nine slots in order, in the FNV-1a manner of xor then
// multiply. Order matters, so the same images in other slots give another value. Handle values go
// in, so results compare only while those handles stand for the same images.
uint64_t vk_dump_targets_sig(const VkImage (&img)[9], const uint32_t (&level)[9], const uint32_t (&layer)[9])
{
    uint64_t h = 0x14650fb0739d0383ull;
    for (int i = 0; i < 9; i++) {
        const uint64_t v[3] = {(uint64_t)(uintptr_t)img[i], level[i], layer[i]};
        for (uint64_t x : v)
            h = (h ^ x) * 0x100000001b3ull;
    }
    return h;
}

// Reads a list such as "12x3,7" into first {12, 7} and second {3, 0} and returns 2. A null or
// empty text gives 0, and entries from the returned count on are left untouched.
int vk_dump_parse_tex(const char* v, uint32_t (&first)[16], uint32_t (&second)[16])
{
    int n = 0;
    while (v && *v && n < 16) {
        char* end;
        const unsigned long a = strtoul(v, &end, 10);
        // No digits were consumed, so the list ends here with what was read before.
        if (end == v)
            break;
        uint32_t bb = 0;
        v = end;
        if (*v == 'x') {
            bb = (uint32_t)strtoul(v + 1, &end, 10);
            // An x without a number drops the whole entry: "4,5x" returns 1.
            if (end == v + 1)
                break;
            v = end;
        }
        first[n] = (uint32_t)a;
        second[n] = bb;
        n++;
        if (*v != ',')
            break;
        v++;
    }
    return n;
}
