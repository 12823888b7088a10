// The audio renderer service objects as the game reaches them: the override
// hands out the manager, whose vtable slots (host-function window addresses
// in guest memory) are called through the dispatch like any virtual call.
// Each test runs in a child with guest memory and sealed host functions.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "core/kernel/kernel.h"
#include "core/memory/mem.h"
#include "cpu/cpu.h"
#include "run.h"
#include "qelt_test_paths.h"

namespace {

// The settings decide the game folder at their first use, which any earlier
// test of the binary may make: the folder is named before main.
const bool g_game_dir_named = setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 0) == 0;

// Looks for the game in the build folder whatever QELT_GAME_DIR holds, because the Guest
// constructor points the variable there in any case. Access returns non-zero when the file can't
// be read, and the tests then skip before they start a child.
bool no_game() { return access(QELT_BINARY_DIR "/game/qeltgame.so", R_OK) != 0; }

// The guest side of the calls: one CPU record, a guest stack and blocks of
// guest memory for the records the methods read and write.
struct Guest {
    // The registers of the calls made by call and open. A test passes a float by writing v[0]
    // before the call, since the argument lists carry integers only.
    Cpu c{};
    uint64_t* stack = nullptr;

    // Changes the environment and sets up memory for the whole process, so a Guest is built inside
    // the child of a test and its effects end with that child. The settings come first because the
    // code under test reads them once per process.
    Guest()
    {
        // Overwrites here, where the setenv before main keeps a value that was already set.
        setenv("QELT_GAME_DIR", QELT_BINARY_DIR "/game", 1);
        setenv("QELT_AUDIO", "none", 1);
        mem_test_spill_dir("/tmp");
        mem_init();
        hostfn_seal();
        stack = (uint64_t*)mem_kernel_alloc(0x10000, 16);
        // The stack grows downwards, so sp starts one past the block's last byte; base and size
        // are multiples of 16, which keeps sp aligned as AArch64 asks.
        c.sp = (uint64_t)(uintptr_t)stack + 0x10000;
    }
    // Here n counts bytes, not elements of T: block<uint32_t>(4) is one number. Nothing in Guest
    // frees a block.
    template <class T = uint8_t>
    T* block(size_t n)
    {
        return (T*)mem_kernel_alloc(n, 16);
    }
    // A guest address is the host pointer's own value, so a pointer can be stored in a record or
    // passed as an argument without translation.
    static uint64_t U(const void* p) { return (uint64_t)(uintptr_t)p; }

    // nn::audio::CreateAudioRendererManager(false): the manager's address.
    uint64_t manager()
    {
        uint64_t* slot = block<uint64_t>(8);
        // The call runs on a copy, so the registers it changes don't reach c. On AArch64 x8
        // carries the address where a result returned through memory goes, hence the slot there
        // and the flag in x0.
        Cpu k = c;
        k.x[0] = 0;
        k.x[8] = U(slot);
        hostfn_stock("_ZN2nn5audio26CreateAudioRendererManagerEb")(&k);
        return *slot;
    }
    // Slot i of the object at obj, called with the arguments after x0.
    template <class... A>
    uint64_t call(uint64_t obj, int i, A... a)
    {
        // The object's first word is the address of its vtable, and slot i is the i-th 8-byte
        // entry there.
        uint64_t vt = *(uint64_t*)(uintptr_t)obj;
        uint64_t fn = ((uint64_t*)(uintptr_t)vt)[i];
        // The count includes obj, which goes first as x0. Each further argument is converted to
        // uint64_t, so a float given here would lose its fraction; use c.v[0] for one.
        return rt_call(&c, fn, (int)sizeof...(A) + 1, obj, (uint64_t)a...);
    }
    // An object handed out through an out record (slot i with x1 = the record).
    uint64_t object_from(uint64_t obj, int i)
    {
        // Two steps of indirection: the method gets the address of rec, finds the address of out
        // in it, and stores the object there.
        uint64_t* out = block<uint64_t>(8);
        uint64_t* rec = block<uint64_t>(8);
        rec[0] = U(out);
        call(obj, i, U(rec));
        return *out;
    }
    uint64_t device() { return object_from(manager(), 6); }

    // A renderer opened through the manager on a work buffer of size bytes in a
    // transfer memory of tm_size bytes (kind 5), or on a handle of another kind.
    uint64_t open(const AudrenParameter& p, uint64_t size, uint64_t tm_size, bool tmem = true)
    {
        AudrenParameter* gp = block<AudrenParameter>(sizeof p);
        *gp = p;
        // The block stays at 0x1000 bytes whatever the arguments say. The sizes are only stated,
        // so a test can ask for 0x2000 on a transfer memory of 0x1000 and expect a refusal.
        uint8_t* work = block(0x1000);
        KernTransferMemory* tm = (KernTransferMemory*)calloc(1, sizeof *tm);
        tm->addr = U(work);
        tm->size = tm_size;
        uint32_t* hrec = block<uint32_t>(4);
        // With tmem false the handle is a valid one, but of an event, so the refusal comes from
        // its kind and not from an unknown handle.
        hrec[0] = tmem ? kern_handle_new(KH_TMEM, tm) : kern_event_new();
        uint64_t* out = block<uint64_t>(8);
        uint64_t* rec = block<uint64_t>(8);
        rec[0] = U(out);
        uint64_t mgr = manager();
        uint64_t vt = *(uint64_t*)(uintptr_t)mgr;
        uint64_t fn = ((uint64_t*)(uintptr_t)vt)[4];
        // The handle goes by address, as the first word of hrec, and the requested size goes last,
        // apart from the size held in the transfer memory, so the two can differ.
        uint64_t args[6] = {mgr, U(rec), U(gp), U(hrec), 0, size};
        rt_call_array(&c, fn, 6, args, 6);
        return *out;
    }
};

// The defaults make a request that is accepted, so a case changes just the argument it is about.
// Fields not set here, such as the submix and splitter counts, stay 0.
AudrenParameter param(int rate = 48000, int samples = 240, int voices = 4, int sinks = 1, int effects = 0)
{
    AudrenParameter p{};
    p.sample_rate = rate;
    p.sample_count = samples;
    p.mix_buffer_count = 2;
    p.voice_count = voices;
    p.sink_count = sinks;
    p.effect_count = effects;
    // In little-endian byte order this is the text REV and then 0x3F, which lies 15 above the
    // character 0; the last test expects REV15 in the log.
    p.revision = 0x3F564552;
    return p;
}

// Runs body in a child; "" when it returned 0, else its exit code and log.
std::string in_child(const std::function<int()>& body)
{
    // The log goes into the returned string so that a failed comparison with "" prints it along
    // with the exit code.
    std::string err;
    int code = run_child(body, &err);
    return code == 0 ? std::string() : "exit " + std::to_string(code) + "\n" + err;
}

TEST(AudioService, TheSingletonsAreSharedAndTheDeviceAnswersAsOneTvOutput)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    // The child reports by its return value: each check has its own number, so "exit 4" means that
    // one of the name lists was wrong.
    EXPECT_EQ(in_child([] {
                  Guest g;
                  uint64_t m = g.manager();
                  if (!m || g.manager() != m)
                      return 1;
                  uint64_t d = g.object_from(m, 6);
                  if (!d || g.object_from(m, 8) != d)
                      return 2;
                  // ListAudioDeviceName: 255 bytes are too few and stay as they were.
                  uint8_t* names = g.block(256);
                  uint64_t* rec = g.block<uint64_t>(16);
                  uint32_t* count = g.block<uint32_t>(4);
                  // The 0xAB filling makes writes visible: a byte that still holds it was not
                  // touched.
                  memset(names, 0xAB, 256);
                  rec[0] = Guest::U(names);
                  rec[1] = 255;
                  *count = 7;
                  g.call(d, 4, Guest::U(rec), Guest::U(count));
                  if (*count != 0 || names[0] != 0xAB || names[254] != 0xAB)
                      return 3;
                  // Three slots give the same answer. The name takes 13 characters and a zero, so
                  // the zeros at 14 and 255 show that the rest of the 256-byte entry is cleared
                  // too.
                  for (int slot : {4, 10, 17}) {
                      rec[1] = 256;
                      memset(names, 0xAB, 256);
                      g.call(d, slot, Guest::U(rec), Guest::U(count));
                      if (*count != 1 || strcmp((char*)names, "AudioTvOutput") != 0 || names[14] != 0 || names[255] != 0)
                          return 4;
                  }
                  // GetActiveAudioDeviceName into 5 bytes: four characters and a zero.
                  for (int slot : {7, 13, 16}) {
                      memset(names, 0xAB, 256);
                      // The byte after the fifth must keep its 0xAB, which shows that the cut name
                      // stays within the stated size.
                      rec[1] = 5;
                      g.call(d, slot, Guest::U(rec));
                      if (memcmp(names, "Audi\0", 5) != 0 || names[5] != 0xAB)
                          return 5;
                  }
                  uint32_t* ch = g.block<uint32_t>(4);
                  g.call(d, 9, Guest::U(ch));
                  if (*ch != 2 || audio_output_channels() != 2)
                      return 6;
                  // The output volume, through s0; NaN is stored as 0.
                  float* vol = g.block<float>(4);
                  for (float v : {0.5f, NAN}) {
                      uint32_t bits;
                      // Copies the bit pattern into the low 32 bits, which are s0; a plain
                      // assignment would convert 0.5 to the integer 0.
                      memcpy(&bits, &v, 4);
                      g.c.v[0] = bits;
                      g.call(d, 5, 0);
                      g.call(d, 12, 0, Guest::U(vol));
                      // NaN compares unequal even to itself, so its case has to be checked against
                      // the expected 0.
                      if (*vol != (isnan(v) ? 0.0f : v))
                          return 7;
                  }
                  // QueryAudioDeviceEvent: one event, a new readable handle each call.
                  uint8_t* ev = g.block(8);
                  g.call(d, 8, Guest::U(ev));
                  uint32_t h1 = *(uint32_t*)ev;
                  g.call(d, 14, Guest::U(ev));
                  // The handle is the first word and the byte at offset 4 is 1. The first handle
                  // must still resolve after the second was handed out.
                  if (*(uint32_t*)ev == h1 || ev[4] != 1 || !kern_handle_get(h1, KH_EVENT_R))
                      return 8;
                  // Preset to 9 so that the 0 checked below can only come from the call.
                  uint8_t* flag = g.block(1);
                  *flag = 9;
                  g.call(d, 23, Guest::U(flag));
                  return *flag == 0 ? 0 : 9;
              }),
              "");
}

TEST(AudioService, ARendererAnswersItsParameterStateLimitsAndEvents)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    EXPECT_EQ(in_child([] {
                  Guest g;
                  // Rate and sample count differ from the defaults of param, so the getters must
                  // answer with what was asked for; 160 samples at 32000 Hz are again 5 ms.
                  uint64_t r = g.open(param(32000, 160), 0x1000, 0x1000);
                  if (!r || audren_renderers_live() != 1)
                      return 1;
                  uint32_t* v = g.block<uint32_t>(4);
                  const struct {
                      int slot;
                      uint32_t want;
                  } getters[] = {{4, 32000}, {5, 160}, {6, 2}, {7, 1}, {13, 100}};
                  for (const auto& q : getters) {
                      g.call(r, q.slot, Guest::U(v));
                      // Adding 10 keeps these codes apart from the single-digit ones: a wrong
                      // answer of slot 13 exits with 23.
                      if (*v != q.want)
                          return 10 + q.slot;
                  }
                  // Slot 7 reads 1 after opening, 0 after slot 9 and 1 again after slot 10.
                  g.call(r, 9);
                  g.call(r, 7, Guest::U(v));
                  if (*v != 0)
                      return 2;
                  g.call(r, 10);
                  g.call(r, 7, Guest::U(v));
                  if (*v != 1)
                      return 3;
                  // The rendering time limit: 100 until a non-zero one is stored.
                  for (uint32_t set : {7u, 0u}) {
                      // The order matters: 0 is stored after 7, so reading 100 shows that a zero
                      // brings the default back and doesn't leave the 7 in place.
                      g.call(r, 12, set);
                      g.call(r, 13, Guest::U(v));
                      if (*v != (set ? set : 100))
                          return 4;
                  }
                  float* f = g.block<float>(4);
                  g.c.v[0] = 0x3FC00000;   // 1.5
                  g.call(r, 16);
                  g.call(r, 17, Guest::U(f));
                  if (*f != 1.5f)
                      return 5;
                  // QuerySystemEvent twice: two handles of the same event.
                  uint8_t* ev = g.block(16);
                  g.call(r, 11, Guest::U(ev));
                  // Each answer takes a handle and a byte at offset 4, so the second one is placed
                  // 8 bytes on and its byte is ev[12].
                  g.call(r, 11, Guest::U(ev + 8));
                  uint32_t a = *(uint32_t*)ev, b = *(uint32_t*)(ev + 8);
                  if (a == b || ev[4] != 1 || ev[12] != 1 || !kern_handle_get(a, KH_EVENT_R))
                      return 6;
                  // AddReference, then two Releases: the second closes.
                  g.call(r, 0);
                  // Opening leaves one reference, so the count goes 1, 2, 1 and the renderer must
                  // still be live here.
                  g.call(r, 1);
                  if (audren_renderers_live() != 1)
                      return 7;
                  g.call(r, 1);
                  return audren_renderers_live() == 0 ? 0 : 8;
              }),
              "");
}

// Each case has to end its own child with exit code 70 and a FATAL line. A call that simply
// returns makes the child exit with 0, which fails the case.
TEST(AudioService, UnservedSlotsAndBadRequestsEndTheRunWithTheirMessage)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    struct Case {
        const char* name;
        std::function<void(Guest&)> call;
        // The start of the message after "FATAL: "; a part that varies, such as the caller's
        // address, is left out.
        const char* fatal;
    };
    // Neighbouring cases tell checks apart by their message: 4801 samples fail on the count
    // itself, while 4800 pass that check and are refused by the mixer's frame limit.
    const Case cases[] = {
        {"renderer slot 2", [](Guest& g) { g.call(g.open(param(), 0x1000, 0x1000), 2); },
         "audio: IAudioRenderer method not served by the host, called from "},
        {"renderer slot 3", [](Guest& g) { g.call(g.open(param(), 0x1000, 0x1000), 3); },
         "audio: IAudioRenderer method not served by the host, called from "},
        {"renderer slot 15", [](Guest& g) { g.call(g.open(param(), 0x1000, 0x1000), 15); },
         "audio: IAudioRenderer method not served by the host, called from "},
        {"manager slot 7", [](Guest& g) { g.call(g.manager(), 7); },
         "audio: IAudioRendererManager method not served by the host, called from "},
        {"device slot 18", [](Guest& g) { g.call(g.device(), 18); },
         "audio: IAudioDevice method not served by the host, called from "},
        {"work buffer not a transfer memory", [](Guest& g) { g.open(param(), 0x1000, 0x1000, false); },
         "audio: OpenAudioRenderer work buffer is not a transfer memory of 0x1000 bytes"},
        {"work buffer larger than its transfer memory", [](Guest& g) { g.open(param(), 0x2000, 0x1000); },
         "audio: OpenAudioRenderer work buffer is not a transfer memory of 0x2000 bytes"},
        {"44100 Hz", [](Guest& g) { g.open(param(44100), 0x1000, 0x1000); }, "audren: unsupported output rate"},
        {"44100 Hz work buffer size",
         [](Guest& g) {
             AudrenParameter* p = g.block<AudrenParameter>(sizeof(AudrenParameter));
             *p = param(44100);
             // This asks for the size only, so the rate is refused here with a message of its own
             // before any renderer is opened.
             uint64_t* out = g.block<uint64_t>(8);
             g.call(g.manager(), 5, Guest::U(out), Guest::U(p));
         },
         "audren: GetWorkBufferSize: unsupported output rate"},
        {"4800 samples", [](Guest& g) { g.open(param(48000, 4800), 0x1000, 0x1000); },
         "audren: audio mixer frame / buffer count"},
        {"4801 samples", [](Guest& g) { g.open(param(48000, 4801), 0x1000, 0x1000); }, "audren: sample count"},
        {"no voice", [](Guest& g) { g.open(param(48000, 240, 0), 0x1000, 0x1000); }, "audren: renderer counts"},
        {"no sink", [](Guest& g) { g.open(param(48000, 240, 4, 0), 0x1000, 0x1000); }, "audren: renderer counts"},
        {"device names at 0",
         [](Guest& g) {
             uint64_t* rec = g.block<uint64_t>(16);
             rec[0] = 0;
             // 256 is the 0x100 of the expected message; the size is large enough for a name, so
             // only the zero address is at fault.
             rec[1] = 256;
             uint32_t* count = g.block<uint32_t>(4);
             g.call(g.device(), 4, Guest::U(rec), Guest::U(count));
         },
         "audio: client buffer 0+0x100"},
    };
    for (const Case& c : cases) {
        std::string err;
        int code = run_child(
            [&] {
                // Built anew in each child, as a fatal error ends the process and no later case
                // could run in it.
                Guest g;
                c.call(g);
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << c.name << "\n" << err;
        EXPECT_NE(err.find(std::string("FATAL: ") + c.fatal), std::string::npos) << c.name << "\n" << err;
    }
}

TEST(AudioService, ARendererOpenedAndClosedWithoutStartRendersNothing)
{
    if (no_game())
        GTEST_SKIP() << "the stand-in game is not built";
    // Uses run_child directly because the log is needed after a successful run too, and in_child
    // drops it then.
    std::string err;
    int code = run_child(
        [] {
            Guest g;
            uint64_t r = g.open(param(48000, 240, 4, 1, 0), 0x1000, 0x1000);   // no effect is accepted
            // 30 ms is six periods of 240 samples at 48000 Hz, enough for a renderer that ran
            // without being started to show up in the frame count.
            plat_sleep_ms(30);
            g.call(r, 1);
            return 0;
        },
        &err);
    EXPECT_EQ(code, 0) << err;
    EXPECT_NE(err.find("audren: renderer closed after 0 frames"), std::string::npos) << err;
    // The expected text stops before the work buffer's value, so the test doesn't depend on it.
    EXPECT_NE(err.find("audren: renderer open 48000 Hz x240, mix buffers 2, voices 4, effects 0, submixes 0, sinks 1, "
                       "splitters 0/0, REV15, work buffer "),
              std::string::npos)
        << err;
}

}  // namespace
