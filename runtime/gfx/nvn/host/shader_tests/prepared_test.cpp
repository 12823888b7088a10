// Prepared shaders: the files and the pack, their checks, the cache, the miss
// log and dump, preload and prewarm, release and read-back, compute forms and
// the tone-map replacements.
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "gfx/nvn/api/nvn_obj.h"
#include "platform/platform.h"
#include "shader_test_util.h"

// Allocations above this abort the test: the pack's counts and sizes must not
// turn into allocations the file cannot fill.
extern "C" const char* __asan_default_options()
{
    // The AddressSanitizer runtime finds this function by its C name at start, so nothing in the
    // program calls it and the name must not be mangled.
    return "max_allocation_size_mb=256";
}

namespace {

// The smallest reflections the loader accepts for these two stages: one object with a quoted stage
// name.
const char* const VS = R"({"stage":"vs"})";
const char* const PS = R"({"stage":"ps"})";

// One program stage as the game hands it over: the control block (code size
// 32, the stage) and 32 bytes of code whose key covers the first 16.
struct Program {
    // All bytes start at zero. The tests that set further control fields rely on this, and so does
    // the end of the code, which is marked by zeros.
    uint8_t control[216] = {};
    uint8_t code[32] = {};
    Key key{};
    Program(int n, int stage = 0)
    {
        // The size lies at byte 68 as 32 bits and the stage at byte 86 as 16 bits.
        uint32_t size = 32;
        memcpy(control + 68, &size, 4);
        uint16_t st = (uint16_t)stage;
        memcpy(control + 86, &st, 2);
        // Only the first half is filled; the zeros after it end the program at 16 bytes although
        // the size field says 32. n goes into bytes 4 and 5, so different n up to 65535 give
        // different keys.
        memset(code, 0xAA, 16);
        code[4] = (uint8_t)n;
        code[5] = (uint8_t)(n >> 8);
        // The key is taken last, from the finished control block and code. A test that changes the
        // control block afterwards must compute it again, or its files lie under a key that no
        // lookup asks for.
        nvn2_program_key(control, code, key.data());
    }
};

std::string hex_of(const char* s)
{
    // No length is passed on, so s must point at a whole key of 32 bytes.
    return hex((const uint8_t*)s);
}

TEST(ShaderFiles, SpirvChecks)
{
    Bytes ok = fixture("plain.vert");
    // After five header words each instruction begins with a word whose upper half is its length
    // in words. (2 << 16) | 17 claims two words where one is left, and a length of 0 would keep
    // the walk on the same spot for ever.
    struct Case {
        const char* what;
        std::vector<uint32_t> w;
        int want;
    } cases[] = {
        {"header only, 20 bytes", {0x07230203, 0x10000, 0, 1, 0}, 1},
        {"sixth word counts 2 past the end", {0x07230203, 0x10000, 0, 1, 0, (2u << 16) | 17}, 0},
        {"sixth word counts 0", {0x07230203, 0x10000, 0, 1, 0, 0}, 0},
        {"sixth word counts 1", {0x07230203, 0x10000, 0, 1, 0, (1u << 16) | 17}, 1},
        {"16 bytes", {0x07230203, 0x10000, 0, 1}, 0},
        {"other magic", {0x03022307, 0x10000, 0, 1, 0}, 0},
    };
    for (const Case& c : cases) {
        // The checker takes bytes and a byte count, so sizes that are no multiple of 4 can be
        // tested as well.
        Bytes b(c.w.size() * 4);
        memcpy(b.data(), c.w.data(), b.size());
        EXPECT_EQ(gfx_spirv_file_ok(b.data(), b.size()), c.want) << c.what;
    }
    EXPECT_EQ(gfx_spirv_file_ok(ok.data(), ok.size()), 1);
    EXPECT_EQ(gfx_spirv_file_ok(ok.data(), ok.size() - 2), 0) << "not a multiple of 4";
    Bytes past = ok;
    // Read as a little-endian word these bytes are 0x00030000, so the upper half gives the length
    // 3.
    for (uint8_t b : {0x00, 0x00, 0x03, 0x00})  // a last instruction of 3 words, 1 of them there
        past.push_back(b);
    EXPECT_EQ(gfx_spirv_file_ok(past.data(), past.size()), 0) << "walk ends past the file";

    // A refused module makes the shader missing.
    PreparedDir d;
    // The reflection stored with it is good, so the null answer is owed to the SPIR-V check alone.
    Program p(1);
    d.loose(p.key, past, VS);
    EXPECT_EQ(gfx_shader_get(p.control, p.code, nullptr), nullptr);
}

TEST(ShaderFiles, ReflectionChecks)
{
    // White space around the object is skipped, but both braces and the quotes round the key and
    // the stage are needed. The name is compared whole: vsx is refused although it begins with vs.
    struct Case {
        std::string text;
        int want;
    } cases[] = {
        {R"({"stage":"vs"})", 1},
        {" \t\r\n\v\f{\"stage\":\"cs\"}\n\n \v", 1},
        {R"({"stage" : "task"})", 1},  // accepted here though the scanner finds no stage
        {R"({"stage":"mesh"})", 1},
        {R"({"stage":"gs"})", 0},
        {R"({"stage":"vsx"})", 0},
        {R"({"stage":ps})", 0},
        {R"({"stage":vs, "x":"ps"})", 0},
        {R"({"stage":"ps")", 0},
        {R"("stage":"ps"})", 0},
        {R"({stage:"ps"})", 0},
        {"{}", 0},
        {std::string("{\"stage\":\"ps\",\"a\":\"") + '\0' + "\"}", 0},
    };
    // The length is passed along with the text, so a NUL in the middle is seen instead of ending
    // the text early.
    for (const Case& c : cases)
        EXPECT_EQ(gfx_reflection_ok(c.text.c_str(), c.text.size()), c.want) << c.text;
    // Through the loader: a reflection with a NUL is a missing shader.
    PreparedDir d;
    Program p(2);
    d.loose(p.key, fixture("plain.vert"), std::string("{\"stage\":\"vs\"") + '\0' + "}");
    EXPECT_EQ(gfx_shader_get(p.control, p.code, nullptr), nullptr);
}

TEST(ShaderFiles, LooseFilesByProgramKeyAndTheCache)
{
    PreparedDir d;
    // No file is written for the third program, so it is the miss among the three.
    Program vs(3), fs(4, 1), none(5);
    Bytes spv = fixture("plain.vert");
    d.loose(vs.key, spv, VS);
    d.loose(fs.key, fixture("io.frag"), PS);
    const GfxShader* s = gfx_shader_get(vs.control, vs.code, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(memcmp(gfx_shader_key(s), vs.key.data(), 32), 0);
    EXPECT_EQ(memcmp(gfx_shader_input_id(s), vs.key.data(), 32), 0);
    EXPECT_EQ(gfx_shader_stage(s), 0);
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(s, &n);
    ASSERT_EQ(n * 4, spv.size());
    EXPECT_EQ(memcmp(w, spv.data(), spv.size()), 0);
    EXPECT_EQ(gfx_shader_get(vs.control, vs.code, nullptr), s) << "the second lookup is a hit";
    // A lookup by control block and code, a load by input id and a plain find must all end at the
    // same record.
    EXPECT_EQ(gfx_shader_load_input(vs.key.data()), s);
    EXPECT_EQ(gfx_shader_find(vs.key.data()), s);
    // The control block says stage 1, yet the record says 4. That is the number a "ps" reflection
    // also gives when a shader is loaded by id, with no control block at hand.
    EXPECT_EQ(gfx_shader_stage(gfx_shader_get(fs.control, fs.code, nullptr)), 4);
    EXPECT_EQ(gfx_shader_get(none.control, none.code, nullptr), nullptr);
    EXPECT_EQ(gfx_shader_find(none.key.data()), nullptr);
    // The failed lookup left no record behind, so just the two found programs count.
    EXPECT_EQ(gfx_shader_count(), 2u);

    // A second record of a cached key is freed; the first one stays.
    GfxShader* dup = gfx_shader_alloc();
    memcpy(dup->key, vs.key.data(), 32);
    // The insert takes the record over in either case, so dup must not be touched after this call;
    // the answer is the record to go on with.
    EXPECT_EQ(gfx_shader_insert(dup), s);
    EXPECT_EQ(gfx_shader_count(), 2u);
}

TEST(ShaderFiles, ComputeNeedsAResourceTable)
{
    PreparedDir d;
    Program cs(6, 5), cs8(7, 9);  // stage 9 reads as compute too
    // Entry i of the resource table is read from control byte at[i]; the offsets are not in rising
    // order. Entry 4, for example, comes from byte 169 and gets the value 14.
    const int at[7] = {177, 178, 179, 182, 169, 180, 181};
    for (int i = 0; i < 7; i++)
        cs.control[at[i]] = cs8.control[at[i]] = (uint8_t)(10 + i);
    // The table bytes were written after the constructor had computed the keys, so both are
    // computed again before the files are named after them.
    nvn2_program_key(cs.control, cs.code, cs.key.data());
    nvn2_program_key(cs8.control, cs8.code, cs8.key.data());
    const char* js = R"({"stage":"cs"})";
    d.loose(cs.key, fixture("local_spv15.comp"), js);
    d.loose(cs8.key, fixture("local_spv15.comp"), js);
    const GfxShader* s = gfx_shader_get(cs.control, cs.code, nullptr);
    ASSERT_NE(s, nullptr);
    // The escapes are octal: \12 to \20 are the values 10 to 16 written above, in table order.
    EXPECT_EQ(memcmp(gfx_shader_cs_table(s), "\12\13\14\15\16\17\20", 7), 0);
    EXPECT_NE(gfx_shader_get(cs8.control, cs8.code, nullptr), nullptr);

    // By input id there is no control block: the reflection must carry the table.
    Key a = key_of(1), b = key_of(2);
    // The module and stage are the same for both ids. Only the missing cs_table makes the first
    // one fail.
    d.loose(a, fixture("local_spv15.comp"), js);
    d.loose(b, fixture("local_spv15.comp"), R"({"stage":"cs","cs_table":"1,2,3,4,5,6,7"})");
    EXPECT_EQ(gfx_shader_load_input(a.data()), nullptr);
    const GfxShader* t = gfx_shader_load_input(b.data());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gfx_shader_cs_table(t)[6], 7);
}

TEST(ShaderFiles, PackFirstAndItsEmptyEntries)
{
    PreparedDir d;
    Key in_pack = key_of(10), empty_spv = key_of(11), loose_only = key_of(12), no_res = key_of(13);
    Bytes vs = fixture("plain.vert");
    d.loose(empty_spv, vs, VS);  // loose files that the pack's size-0 entry hides
    d.loose(loose_only, vs, VS);
    d.loose(no_res, vs, VS);
    // The three blobs of an entry are the SPIR-V, the reflection and the compute form; the last
    // may be empty without harm.
    PackEntry e1{in_pack, {fixture("io.frag"), text(PS), {}}};
    // An empty SPIR-V or reflection blob is the pack's final answer for that key: the shader is
    // missing even though good loose files exist. Only a key the pack does not list goes on to the
    // loose files.
    PackEntry e2{empty_spv, {{}, text(VS), {}}};
    PackEntry e3{no_res, {vs, {}, {}}};
    d.pack(pack_file({e1, e2, e3}));
    std::string log = capture_stderr([&] {
        const GfxShader* s = gfx_shader_load_input(in_pack.data());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gfx_shader_stage(s), 4);
        EXPECT_EQ(gfx_shader_load_input(empty_spv.data()), nullptr);
        EXPECT_EQ(gfx_shader_load_input(no_res.data()), nullptr);
        EXPECT_NE(gfx_shader_load_input(loose_only.data()), nullptr);
    });
    EXPECT_NE(log.find("gfx_shader: 3 programs in " + d.dir + "/shaders.pack"), std::string::npos) << log;
    uint8_t(*keys)[32] = nullptr;
    // The key list is allocated for the caller, who frees it.
    ASSERT_EQ(gfx_shader_pack_keys(&keys), 3u);
    // Two neighbouring pairs are compared for three keys. Strictly less also rules out a key that
    // is listed twice.
    for (int i = 0; i + 1 < 3; i++)
        EXPECT_LT(memcmp(keys[i], keys[i + 1], 32), 0) << "index order";
    free(keys);
}

TEST(ShaderFiles, PackOlderThanItsFolderIsIgnored)
{
    PreparedDir d;
    Key k = key_of(20);
    d.loose(k, fixture("plain.vert"), VS);
    // The pack's entry has no SPIR-V and would make the shader missing if the pack were used. A
    // shader that is found therefore proves the loose file was read.
    d.pack(pack_file({PackEntry{k, {{}, text(VS), {}}}}));
    // Both times are set to a moment in January 1970, well before the folder, which was written
    // just now.
    struct utimbuf old = {1000000, 1000000};
    ASSERT_EQ(utime((d.dir + "/shaders.pack").c_str(), &old), 0);
    std::string log = capture_stderr([&] { EXPECT_NE(gfx_shader_load_input(k.data()), nullptr); });
    EXPECT_NE(log.find("gfx_shader: " + d.dir + "/shaders.pack is older than its folder: the loose files are read"),
              std::string::npos)
        << log;
}

TEST(ShaderFiles, PackOfAnotherFormatOrTooShortForItsIndex)
{
    Key k = key_of(30);
    // The entry is empty on purpose, as in the age test: a pack wrongly accepted would answer with
    // a missing shader.
    Bytes good = pack_file({PackEntry{k, {{}, text(VS), {}}}});
    Bytes bad_magic = good;
    bad_magic[6] = '2';
    Bytes zero = pack_file({PackEntry{k, {{}, text(VS), {}}}}, 1, 0);
    // The count is the 32-bit field at byte 12, cleared here in the finished file.
    memset(zero.data() + 12, 0, 4);
    Bytes cut = good;
    // The header takes 16 bytes and each index entry 72, so this file ends one byte before its
    // only entry does.
    cut.resize(16 + 71);
    // A count of 16777215 is within the limit, but its index would need about 1.2 GB. It has to be
    // checked against the file size before memory is asked for, or the allocation cap set above
    // ends the run. With a header of 10 bytes no version can be read, so 0 is reported.
    struct Case {
        const char* what;
        Bytes pack;
        unsigned version;
    } cases[] = {
        {"magic", bad_magic, 1},
        {"version 2", pack_file({PackEntry{k, {{}, text(VS), {}}}}, 2), 2},
        {"count 0", zero, 1},
        {"count above the limit", pack_file({PackEntry{k, {{}, text(VS), {}}}}, 1, 16777216), 1},
        {"index longer than the file", pack_file({PackEntry{k, {{}, text(VS), {}}}}, 1, 16777215), 1},
        {"index cut short", cut, 1},
        {"header cut short", Bytes(good.begin(), good.begin() + 10), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedDir d;
        d.loose(k, fixture("plain.vert"), VS);
        d.pack(c.pack);
        std::string log = capture_stderr([&] { EXPECT_NE(gfx_shader_load_input(k.data()), nullptr); });
        EXPECT_NE(log.find("gfx_shader: " + d.dir + "/shaders.pack unreadable or of another format (version " +
                           std::to_string(c.version) + "): the loose files are read"),
                  std::string::npos)
            << log;
    }
}

TEST(ShaderFiles, PackBlobOutsideTheFileIsAFailedRead)
{
    Key k = key_of(40);
    Bytes vs = fixture("plain.vert");
    // With one entry the blobs begin at 16 + 72 = 88 and run to the end of the file, so the SPIR-V
    // and reflection sizes plus one reach a single byte too far. In the last case the offset is
    // 2^64 - 4: adding 8 wraps round to 4, which a plain test of offset plus size would take for a
    // place inside the file.
    struct Case {
        const char* what;
        uint64_t off;
        uint32_t size;
    } cases[] = {
        {"size of 4 GiB less one", 16 + 72, 0xffffffffu},
        {"ends one byte past the file", 16 + 72, (uint32_t)(vs.size() + strlen(VS) + 1)},
        {"offset past the file", 1u << 20, 4},
        {"offset near 2^64", ~0ull - 3, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedDir d;
        d.loose(k, vs, VS);
        PackEntry e{k, {vs, text(VS), {}}};
        // Only the index figures of the SPIR-V blob are replaced; the reflection stays readable,
        // so the failure belongs to that one read.
        e.force[0] = true;
        e.off[0] = c.off;
        e.size[0] = c.size;
        d.pack(pack_file({e}));
        // Unlike an entry of size 0, a read that fails does not settle the answer: the loose file
        // is tried and the shader is found.
        std::string log = capture_stderr([&] { EXPECT_NE(gfx_shader_load_input(k.data()), nullptr); });
        EXPECT_NE(log.find("gfx_shader: shaders.pack: read of " + std::to_string(c.size) + " bytes at " +
                           std::to_string(c.off) + " failed; the loose file is read"),
                  std::string::npos)
            << log;
    }
}

TEST(ShaderFiles, MissesAreLoggedTwentyTimesThenAtPowersOfTwo)
{
    PreparedDir d;
    std::string log = capture_stderr([&] {
        for (int i = 0; i < 40; i++) {
            // Every program has its own key, so the count in the log runs over all misses together
            // and not per program.
            Program p(100 + i);
            EXPECT_EQ(gfx_shader_get(p.control, p.code, nullptr), nullptr);
        }
    });
    // Built from the same number, this program gets the same key as the first one in the loop.
    Program first(100);
    EXPECT_NE(log.find("gfx_shader: no prepared SPIR-V " + hex(first.key.data()) + " (1 lookups so far)"),
              std::string::npos);
    // Misses 1 to 20 give a line each and 32 gives one more, which makes 21; the next would be 64,
    // beyond the 40 made here.
    EXPECT_EQ(count_in(log, "lookups so far)"), 21) << log;
    EXPECT_NE(log.find("(20 lookups so far)"), std::string::npos);
    EXPECT_EQ(log.find("(21 lookups so far)"), std::string::npos);
    EXPECT_NE(log.find("(32 lookups so far)"), std::string::npos);
}

TEST(ShaderFiles, DumpOfAMissingProgramHoldsTheBytesItsKeyCovers)
{
    PreparedDir d;
    // Neither folder of this path is created by the test, so the dump has to make both levels.
    std::string dump = d.tmp.path + "/dump/sub";
    setenv("QELT_SPIRV_DUMP", dump.c_str(), 1);
    // The size field says 4096 bytes; the code ends at its zero unit after 16.
    // Only the 32 bytes the buffer holds may be read.
    Program p(200);
    uint32_t size = 4096;
    memcpy(p.control + 68, &size, 4);
    // The size field belongs to the control block, so the key is computed again after the change.
    nvn2_program_key(p.control, p.code, p.key.data());
    ASSERT_EQ(nvn2_program_length(p.control, p.code), 16u);
    EXPECT_EQ(gfx_shader_get(p.control, p.code, nullptr), nullptr);
    unsetenv("QELT_SPIRV_DUMP");
    std::string base = dump + "/" + hex(p.key.data());
    // The control file holds the whole block of 216 bytes, the code file only the 16 bytes up to
    // the zero unit.
    EXPECT_EQ(slurp(base + ".ctl"), Bytes(p.control, p.control + 216));
    EXPECT_EQ(slurp(base + ".code"), Bytes(p.code, p.code + 16));
    // An existing control file is left alone, code included.
    put(base + ".ctl", text("x"));
    put(base + ".code", text("y"));
    setenv("QELT_SPIRV_DUMP", dump.c_str(), 1);
    // Only the effect on the files matters here: the program misses again while both dump files
    // already exist.
    gfx_shader_get(p.control, p.code, nullptr);
    unsetenv("QELT_SPIRV_DUMP");
    EXPECT_EQ(slurp(base + ".code"), text("y"));
}

// A pack of n programs (vertex and fragment alternately) for the boot paths.
std::vector<Key> boot_pack(PreparedDir& d, int n, uint64_t* fs_bytes, uint64_t* vs_bytes)
{
    std::vector<PackEntry> es;
    std::vector<Key> keys;
    Bytes vs = fixture("plain.vert"), fs = fixture("io.frag");
    *fs_bytes = *vs_bytes = 0;
    for (int i = 0; i < n; i++) {
        Key k = key_of(1000 + i);
        // Odd positions are fragment shaders, so keys[0], keys[2] and keys[4] are vertex shaders
        // and keys[1] is a fragment shader. The release test picks its records by this, and the
        // two totals count SPIR-V bytes only.
        bool frag = i % 2;
        es.push_back(PackEntry{k, {frag ? fs : vs, text(frag ? PS : VS), {}}});
        (frag ? *fs_bytes : *vs_bytes) += (frag ? fs : vs).size();
        keys.push_back(k);
    }
    d.pack(pack_file(es));
    return keys;
}

TEST(ShaderFiles, PreloadAndPrewarmFillTheCache)
{
    PreparedDir d;
    uint64_t fsb, vsb;
    std::vector<Key> keys = boot_pack(d, 40, &fsb, &vsb);
    PlatThread* t = gfx_shader_preload_start();
    ASSERT_NE(t, nullptr);
    // The preload runs on its own thread, so the count and the finds below hold only after the
    // join.
    gfx_shader_preload_join(t);
    EXPECT_EQ(gfx_shader_count(), 40u);
    for (const Key& k : keys)
        EXPECT_NE(gfx_shader_find(k.data()), nullptr);

    // A vector of 32-byte arrays lies in memory without gaps, which is what the cast to rows of 32
    // bytes needs.
    std::vector<std::array<uint8_t, 32>> ids(keys.begin(), keys.end());
    // No pack entry or loose file has this key: the pack ends at 1039. It is the "1 not found"
    // among the 41 in the log.
    ids.push_back(key_of(5000));
    std::vector<const GfxShader*> out(ids.size(), nullptr);
    std::string log = capture_stderr([&] {
        gfx_shader_prewarm((const uint8_t(*)[32])ids.data(), ids.size(), out.data());
    });
    // Results stand in the order of the ids, and for cached shaders they are the cached records
    // themselves.
    for (size_t i = 0; i < keys.size(); i++)
        EXPECT_EQ(out[i], gfx_shader_find(keys[i].data()));
    EXPECT_EQ(out.back(), nullptr);
    EXPECT_NE(log.find("gfx_shader: prewarm: 41 shaders named by pipeline keys, 1 not found, on "), std::string::npos)
        << log;
    // Without a pack there is nothing to preload.
    PreparedDir empty;
    EXPECT_EQ(gfx_shader_preload_start(), nullptr);
}

TEST(ShaderFiles, ReleaseFreesWhatOnlyThePrewarmReadAndReadsItBack)
{
    PreparedDir d;
    uint64_t fsb, vsb;
    std::vector<Key> keys = boot_pack(d, 20, &fsb, &vsb);
    gfx_shader_preload_join(gfx_shader_preload_start());
    const GfxShader* kept = gfx_shader_find(keys[0].data());     // vertex
    const GfxShader* read = gfx_shader_find(keys[2].data());     // vertex, read by a draw
    const GfxShader* quiet = gfx_shader_find(keys[4].data());    // vertex, read by a prewarm thread
    const GfxShader* frag = gfx_shader_find(keys[1].data());
    // Marks the words as needed without reading them, which is enough to save them from the
    // release.
    gfx_shader_spirv_keep(kept);
    gfx_shader_spirv(read, nullptr);
    // The quiet read happens on a thread of its own and must not count as a use. Reads made on the
    // main thread go on counting, as the later release of 0 bytes shows.
    std::thread([&] {
        gfx_shader_spirv_quiet(1);
        gfx_shader_spirv(quiet, nullptr);
    }).join();
    uint64_t vs_one = fixture("plain.vert").size();
    std::string log = capture_stderr([&] {
        // Everything goes except the kept and the read vertex shader: ten fragment and eight
        // vertex modules, the quietly read one among them. The total is far below a MiB, hence the
        // 0 in the log line.
        EXPECT_EQ(gfx_shader_spirv_release(), fsb + vsb - 2 * vs_one);
        gfx_shader_spirv_release_wait();
    });
    EXPECT_NE(log.find("gfx_shader: released 0 MiB of SPIR-V only the prewarm read; resident "), std::string::npos)
        << log;
    // The fragment shader's hash was taken at load: no read-back for it.
    log = capture_stderr([&] { EXPECT_NE(gfx_shader_spirv_fnv(frag), 0u); });
    EXPECT_EQ(log.find("read back"), std::string::npos) << log;
    Bytes fs = fixture("io.frag");
    // The first call reads the words from the pack again and installs them; the second must find
    // that copy and return the same pointer, so a single line is logged.
    log = capture_stderr([&] {
        uint64_t n = 0;
        const uint32_t* w = gfx_shader_spirv(frag, &n);
        ASSERT_EQ(n * 4, fs.size());
        EXPECT_EQ(memcmp(w, fs.data(), fs.size()), 0);
        EXPECT_EQ(gfx_shader_spirv(frag, nullptr), w);
    });
    EXPECT_NE(log.find("gfx_shader: " + hex(keys[1].data()) + " read back after the release, " +
                       std::to_string(fs.size()) + " bytes on thread "),
              std::string::npos)
        << log;
    EXPECT_EQ(count_in(log, "read back"), 1);
    // A second release finds nothing more that only the prewarm read.
    EXPECT_EQ(gfx_shader_spirv_release(), 0u);
}

TEST(ShaderFiles, ReadBackOfAChangedFileEndsTheRun)
{
    // The third keeps its size but no longer walks: its first instruction
    // claims no words.
    enum Change { OTHER_SIZE, GONE, DAMAGED };
    struct Case {
        const char* what;
        Change change;
    } cases[] = {{"changed size", OTHER_SIZE}, {"gone", GONE}, {"damaged, same size", DAMAGED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreparedDir d;
        Key k = key_of(300);
        d.loose(k, fixture("plain.vert"), VS);
        std::string err;
        // A failed read-back ends the process, so it runs in a child. The child returns 1 if there
        // was nothing to release and 0 if the read came back, so 70 can only come from the failure
        // itself.
        int code = run_child(
            [&] {
                const GfxShader* s = gfx_shader_load_input(k.data());
                if (!s || gfx_shader_spirv_release() == 0)
                    return 1;
                // The words must be gone before the file is changed; otherwise the read below
                // could still find them in memory and never look at the file.
                gfx_shader_spirv_release_wait();
                if (c.change == GONE) {
                    remove(d.path(k, ".spv").c_str());
                } else if (c.change == OTHER_SIZE) {
                    // A valid module, so it is the different size alone that gives the change
                    // away.
                    put(d.path(k, ".spv"), fixture("io.frag"));
                } else {
                    Bytes b = fixture("plain.vert");
                    // Byte 20 is the first word after the five header words. Zeroed, it claims a
                    // length of 0, which the SPIR-V check refuses although the size is right.
                    memset(&b[20], 0, 4);
                    put(d.path(k, ".spv"), b);
                }
                gfx_shader_spirv(s, nullptr);
                return 0;
            },
            &err);
        EXPECT_EQ(code, 70) << err;
        EXPECT_NE(err.find("gfx_shader: " + d.dir + "/" + hex(k.data()) + ".spv changed or went missing since it "
                           "was loaded"),
                  std::string::npos)
            << err;
    }
}

TEST(ShaderFiles, ConcurrentReadBacksInstallOneCopy)
{
    PreparedDir d;
    Key k = key_of(310);
    Bytes spv = fixture("io.frag");
    d.loose(k, spv, PS);
    for (int round = 0; round < 20; round++) {
        // Empties the cache so that the load below starts with a new record; the pointer of the
        // round before must not be used any more.
        gfx_shader_reset();
        const GfxShader* s = gfx_shader_load_input(k.data());
        ASSERT_NE(s, nullptr);
        // Round by round, the release either runs alone first or races the readers.
        bool race = round % 2;
        if (!race) {
            gfx_shader_spirv_release();
            gfx_shader_spirv_release_wait();
        }
        // The readers spin on this flag so that they all ask for the words at nearly the same
        // time.
        std::atomic<int> go{0};
        const uint32_t* got[8] = {};
        std::vector<std::thread> ts;
        std::string log = capture_stderr([&] {
            for (int i = 0; i < 8; i++)
                ts.emplace_back([&, i] {
                    while (!go.load()) {
                    }
                    got[i] = gfx_shader_spirv(s, nullptr);
                });
            go = 1;
            if (race)
                gfx_shader_spirv_release();
            for (auto& t : ts)
                t.join();
            gfx_shader_spirv_release_wait();
        });
        // Several readers may find the words missing at once, but one copy is installed and all
        // must be given that one. It is also still valid here, after the release has finished.
        for (int i = 0; i < 8; i++) {
            ASSERT_EQ(got[i], got[0]) << "round " << round;
        }
        EXPECT_EQ(memcmp(got[0], spv.data(), spv.size()), 0);
        // In a racing round the count may be 0, when a reader marks the words as used before the
        // release comes to them. When the release has run alone, exactly one read-back has to
        // happen.
        EXPECT_LE(count_in(log, "read back after the release"), 1) << log;
        if (!race) {
            EXPECT_EQ(count_in(log, "read back after the release"), 1) << log;
        }
    }
}

TEST(ShaderFiles, ComputeFormsOfTaskAndMeshShaders)
{
    PreparedDir d;
    Key mesh = key_of(400), task = key_of(401), vs = key_of(402);
    // The first figure of mesh_output is the vertex count checked below, and the single buffer is
    // the one resource expected of the compute form.
    const char* mesh_js = R"({"stage":"mesh","mesh_output":"64,126,68","sbufs":[{"binding":3}]})";
    d.loose(mesh, fixture("plain.vert"), mesh_js);
    d.loose(vs, fixture("plain.vert"), VS);
    // The task program takes its compute form from the third blob of its pack entry, the mesh
    // program from a loose .cs.spv file, so both sources are covered.
    d.pack(pack_file({PackEntry{task, {fixture("plain.vert"), text(R"({"stage":"task"})"), fixture("local_spv15.comp")}}}));
    const GfxShader* m = gfx_shader_load_input(mesh.data());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(gfx_shader_mesh_kind(m), 2);
    std::string log = capture_stderr([&] { EXPECT_EQ(gfx_shader_cs_variant(m), nullptr); });
    EXPECT_NE(log.find("gfx_shader: no compute form of mesh program " + hex(mesh.data())), std::string::npos) << log;
    // The failed lookup above was not remembered, so a file that turns up later is still picked
    // up.
    put(d.path(mesh, ".cs.spv"), fixture("local_spv15.comp"));
    const GfxShader* c = gfx_shader_cs_variant(m);
    ASSERT_NE(c, nullptr) << "the next call tries again";
    EXPECT_EQ(gfx_shader_cs_variant(m), c);
    EXPECT_EQ(gfx_shader_stage(c), 5);
    EXPECT_EQ(gfx_shader_cs_of_mesh(c), 1);
    EXPECT_EQ(gfx_shader_cs_variant(c), nullptr);
    // The compute form keeps the key of its mesh program, unlike an integer variant with its
    // derived key. The key alone cannot tell the two records apart; gfx_shader_cs_of_mesh does.
    EXPECT_EQ(memcmp(gfx_shader_key(c), mesh.data(), 32), 0);
    EXPECT_EQ(gfx_shader_resources(c, 1, nullptr), 1);
    EXPECT_EQ(gfx_shader_mesh_output(c).vertices, 64u);
    // The mesh reflection says nothing about a local size, so this figure has to come from the
    // compute module.
    EXPECT_EQ(c->local[0], 8u);
    const GfxShader* t = gfx_shader_load_input(task.data());
    ASSERT_NE(t, nullptr);
    ASSERT_NE(gfx_shader_cs_variant(t), nullptr) << "from the pack's third blob";
    EXPECT_EQ(gfx_shader_cs_variant(gfx_shader_load_input(vs.data())), nullptr);
    EXPECT_EQ(gfx_shader_cs_variant(nullptr), nullptr);
}

TEST(ShaderFiles, FixedVertexShaderOfMeshAsCompute)
{
    // Sixteen characters written twice make exactly 32, so the text itself serves as the key,
    // without its closing NUL.
    const char* name = "qel-mesh-cs-vs-1qel-mesh-cs-vs-1";
    {
        // This first folder lives in a block of its own. The null kept below must be forgotten
        // once the second folder is set up, or the second half would never find its shader.
        PreparedDir d;
        std::string log = capture_stderr([&] { EXPECT_EQ(gfx_shader_mesh_cs_vs(), nullptr); });
        EXPECT_NE(log.find("gfx_shader: no vertex shader for task/mesh as compute (spirv/" + hex_of(name) + ".spv)"),
                  std::string::npos)
            << log;
        Key k;
        memcpy(k.data(), name, 32);
        d.loose(k, fixture("plain.vert"), VS);
        // The first answer is remembered even when it is null, so the file written a moment ago is
        // not noticed, in contrast to the compute forms above.
        EXPECT_EQ(gfx_shader_mesh_cs_vs(), nullptr) << "the answer is kept";
    }
    PreparedDir d;
    Key k;
    memcpy(k.data(), name, 32);
    d.loose(k, fixture("plain.vert"), VS);
    const GfxShader* s = gfx_shader_mesh_cs_vs();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(gfx_shader_is_mesh_cs_vs(s), 1);
    EXPECT_EQ(gfx_shader_is_mesh_cs_vs(nullptr), 0);
    EXPECT_EQ(gfx_shader_is_mesh_cs_vs(gfx_shader_load_input(key_of(1).data())), 0);
}

TEST(ShaderFiles, ToneMappedReplacementsGetTheirConstants)
{
    // The settings are in place before the folder is set up and the first shader loaded, since the
    // replacement is made during the load.
    setenv("QELT_HDR_TONEMAP", "psychov", 1);
    setenv("QELT_RDX_SPLIT", "0.25", 1);
    // An SDR desktop: the headroom comes from the figures remembered from an
    // HDR run, peak 900 nits over paper white 200.
    setenv("QELT_HDR_SYSTEM", "900/200", 1);
    PreparedDir d;
    // Replacements are looked for in a sibling of the prepared folder, with the same name plus
    // "-renodx".
    std::string rdx = d.dir + "-renodx";
    mkdir(rdx.c_str(), 0755);
    Key tone = key_of(500), none = key_of(501), plain = key_of(502);
    // All three programs have the same module, so whatever differs between them comes from the
    // sibling folder: a replacement, a .none mark, or nothing at all.
    d.loose(tone, fixture("plain.vert"), VS);
    d.loose(none, fixture("plain.vert"), VS);
    d.loose(plain, fixture("plain.vert"), VS);
    put(rdx + "/" + hex(tone.data()) + ".spv", fixture("rdx"));
    // The file is empty, as its presence is the whole message: the shader is reported as a tone
    // curve but loads from its prepared module.
    put(rdx + "/" + hex(none.data()) + ".none", {});
    std::string log = capture_stderr([&] {
        const GfxShader* s = gfx_shader_load_input(tone.data());
        ASSERT_NE(s, nullptr);
        uint64_t n = 0;
        const uint32_t* w = gfx_shader_spirv(s, &n);
        // 900 / 200 gives the headroom 4.5. The expected module has this and the split of 0.25
        // already written in, and all bytes are compared, so a change anywhere else would show
        // too.
        Bytes want = fixture("rdx_set");
        ASSERT_EQ(n * 4, want.size());
        EXPECT_EQ(memcmp(w, want.data(), want.size()), 0) << "headroom 4.5 and split 0.25 set";
        EXPECT_NE(gfx_shader_load_input(none.data()), nullptr);
        EXPECT_NE(gfx_shader_load_input(plain.data()), nullptr);
    });
    // The environment belongs to the whole process, so it is cleared here lest later tests load
    // replacements as well.
    unsetenv("QELT_HDR_TONEMAP");
    unsetenv("QELT_RDX_SPLIT");
    unsetenv("QELT_HDR_SYSTEM");
    EXPECT_NE(log.find("gfx_shader: HDR tone mapper PsychoV35 (" + rdx + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("gfx_shader: RenoDX headroom 4.50 (peak over paper white)"), std::string::npos) << log;
    EXPECT_NE(log.find("gfx_shader: " + hex(tone.data()) + " from RenoDX, headroom 4.50\n"), std::string::npos) << log;
    EXPECT_NE(log.find(hex(none.data()) + " is a tone curve"), std::string::npos) << log;
    EXPECT_EQ(log.find(hex(plain.data())), std::string::npos) << log;

    // A replacement without the headroom constant says so.
    Bytes vs = fixture("plain.vert");
    // The patch works on 32-bit words in place, so it is given a copy of the fixture.
    std::vector<uint32_t> w(vs.size() / 4);
    memcpy(w.data(), vs.data(), vs.size());
    EXPECT_EQ(gfx_rdx_patch(w.data(), w.size(), 30000, 1.0f), 0);
}

}  // namespace
