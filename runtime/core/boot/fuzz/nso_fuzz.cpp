// libFuzzer target of the module parser: an NSO file is parsed, its segments
// decoded into a buffer of the image's size, and MOD0, the dynamic section,
// symbols, hashes and relocations read from that buffer. Any input must be
// parsed or refused with a fatal message; nothing may read or write outside
// the file or the image. No guest memory is mapped: the image lives at
// whatever address the buffer has.
#include <setjmp.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "core/boot/boot.h"
#include "core/boot/ldr_internal.h"
#include "platform/platform.h"

namespace {

jmp_buf g_refused;
constexpr uint64_t kImageCap = 64ull << 20;

} // namespace

// A refusal of the parser returns to the fuzzer instead of ending the process.
void rt_fatal(const char*, ...)
{
    longjmp(g_refused, 1);
}

void rt_log(const char*, ...) {}

// The rest of the loader's neighbours are never reached from the parser.
const RtGame* rt_game(void) { abort(); }
void hostfn_loaded(void) { abort(); }
const char* hostfn_name(u64) { return nullptr; }
void ldr_link(int) { abort(); }
uint8_t* plat_file_read(const char*, size_t*) { abort(); }
int plat_mem_commit(uint64_t, size_t) { abort(); }
int plat_mem_protect(uint64_t, uint64_t, int) { abort(); }
int plat_mem_reserve(uint64_t, uint64_t, int) { abort(); }
int plat_mem_state(uint64_t, uint64_t, uint64_t*) { abort(); }
void plat_mutex_lock(PlatMutex*) {}
void plat_mutex_unlock(PlatMutex*) {}
void rt_sha256(const void*, size_t, uint8_t out[32]) { memset(out, 0, 32); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n)
{
    static uint8_t* img;   // kept across a longjmp: freed on the next input
    static Mod m;
    free(img);
    img = nullptr;
    if (setjmp(g_refused))
        return 0;
    NsoSegs s;
    ldr_parse_nso("fuzz", data, n, &s);
    uint64_t size = ((uint64_t)s.mem_off[2] + s.size[2] + s.bss + 4095) & ~4095ull;
    if (size == 0 || size > kImageCap)
        return 0;
    img = (uint8_t*)aligned_alloc(4096, size);
    memset(img, 0, size);
    for (int i = 0; i < 3; i++) {
        if ((uint64_t)s.mem_off[i] + s.size[i] > size)
            return 0;
        ldr_decode_seg("fuzz", data, &s, i, img + s.mem_off[i]);
    }
    memset(&m, 0, sizeof m);
    m.pub.name = "fuzz";
    m.pub.base = (u64)img;
    m.pub.size = size;
    m.pub.text_end = (u64)s.mem_off[0] + s.size[0];
    m.pub.data_off = s.mem_off[2];
    for (int i = 0; i < 3; i++) {
        m.seg_off[i] = s.mem_off[i];
        m.seg_size[i] = s.size[i];
    }
    ldr_parse_module(&m);
    return 0;
}
