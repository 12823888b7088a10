// Specialisation by constant words on recorded sequences of samples: when a
// variant is made and what it holds, when it is dropped and when given up,
// the limits and knobs, and the census file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"
#include "gfx/vk/pipe/vk_pipe_knobs.h"
#include "run.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a whole file as bytes. A file that cannot be opened gives an empty result, which the
// census test uses to show that nothing has been written yet.
Bytes slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Lower-case hex, high digit first. The default length is that of a shader key, and the prepared
// files are named by this text.
std::string hex(const uint8_t* k, size_t n = 32)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[k[i] >> 4];
        s += d[k[i] & 15];
    }
    return s;
}

struct Key {
    uint8_t b[32];
};

// Consecutive n shift the whole byte run by 7, so the keys differ from the first byte on: 0x57 for
// 1, 0x5E for 2 and 0x65 for 3.
Key key_of(int n)
{
    Key k{};
    for (int i = 0; i < 32; i++)
        k.b[i] = (uint8_t)(0x50 + n * 7 + i);
    return k;
}

// The prepared folder of this binary: the two-word shader, one whose module
// has no specialisation constants, and one with more than 4096 words.
struct Prepared {
    TempDir tmp;
    Prepared()
    {
        // The files must exist and QELT_SPIRV must point at them before the first shader is
        // loaded, so all of it happens in the constructor, which shader() runs ahead of its load
        // call.
        std::string dir = tmp.path + "/spirv";
        mkdir(dir.c_str(), 0755);
        // Each pair is a buffer number and a byte offset: words at 16 and 20 of buffer 3, which
        // the census later prints as 3:0x10 and 3:0x14.
        std::string two = R"({"stage":"ps","spec":[[3,16],[3,20]]})";
        std::string wide = R"({"stage":"ps","spec":[)";
        // 4097 words of 4 bytes each, one more than the limit.
        for (int i = 0; i < 4097; i++)
            wide += std::string(i ? "," : "") + "[3," + std::to_string(4 * i) + "]";
        wide += "]}";
        struct File {
            int key;
            const char* spv;
            std::string res;
        } files[] = {{1, "spec.frag", two}, {2, "nospec.frag", two}, {3, "spec.frag", wide}};
        // Shader 2 differs from 1 only in its module and shader 3 only in its word list, so a
        // missing variant can be put down to that one difference.
        for (const File& f : files) {
            std::string base = dir + "/" + hex(key_of(f.key).b);
            Bytes spv = slurp(std::string(SPEC_FIXTURES) + "/" + f.spv + ".spv");
            std::ofstream(base + ".spv", std::ios::binary).write((const char*)spv.data(), (std::streamsize)spv.size());
            std::ofstream(base + ".res.json") << f.res;
        }
        setenv("QELT_SPIRV", dir.c_str(), 1);
    }
};

const GfxShader* shader(int which)
{
    // Built once per process and kept, so every test gets its shaders from the same folder.
    static Prepared p;
    const GfxShader* s = gfx_shader_load_input(key_of(which).b);
    EXPECT_NE(s, nullptr);
    return s;
}

// The replay's reader over scripted words: word k reads v[k % 8] (plus the
// read count where vary has bit k), known unless unknown_at names this read.
struct Words {
    uint32_t v[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    uint32_t vary = 0;
    int unknown_word = -1, unknown_at = -1;
    int reads = 0, max_n = 0;
};

// Serves as the read callback of vk_spec_pick. Without idx the words are 0 to n - 1, with it just
// those listed. The read number counts from 0 and goes up after the loop, so all words of one call
// see the same number.
void reader(void* ctx, const int* idx, int n, uint32_t* vals, uint8_t* known)
{
    Words* w = (Words*)ctx;
    w->max_n = std::max(w->max_n, n);
    for (int j = 0; j < n; j++) {
        int k = idx ? idx[j] : j;
        // A word whose vary bit is set has a different value at each read, which is what keeps it
        // from looking constant.
        vals[j] = w->v[k % 8] + ((w->vary >> (k % 8) & 1) ? (uint32_t)w->reads : 0);
        known[j] = !(k == w->unknown_word && w->reads == w->unknown_at);
    }
    w->reads++;
}

struct SpecTest : ::testing::Test {
    uint64_t frame = 0;
    const GfxShader* last = nullptr;  // what the last pick of picks_until_variant returned
    void SetUp() override
    {
        for (const char* v : {"QELT_SPEC", "QELT_SPEC_MAX", "QELT_CB_CENSUS"})
            unsetenv(v);
        // The environment has to be complete before the knobs are read, and the reset afterwards
        // drops what an earlier test has taught the module.
        setenv("QELT_SPEC", "1", 1);
        vk_pipe_knobs_read();
        vk_spec_reset();
    }
    void TearDown() override
    {
        for (const char* v : {"QELT_SPEC", "QELT_SPEC_MAX", "QELT_CB_CENSUS"})
            unsetenv(v);
        vk_spec_reset();
    }
    // Picks s with one present every `per` picks until a variant comes back
    // (then in `last`);
    // the number of picks made before, or -1 after `limit` picks.
    int picks_until_variant(const GfxShader* s, Words& w, int per = 1, int limit = 2000)
    {
        for (int i = 0; i < limit; i++) {
            const GfxShader* r = last = vk_spec_pick(s, frame, reader, &w);
            // The present is counted after the pick, so pick i runs at the starting frame plus i /
            // per.
            if (i % per == per - 1)
                frame++;
            // The generic shader coming back means no variant yet; any other pointer is the
            // variant, which last still holds for the caller.
            if (r != s)
                return i;
        }
        return -1;
    }
    const GfxShader* variant(const GfxShader* s, Words& w)
    {
        return picks_until_variant(s, w) >= 0 ? last : nullptr;
    }
};

void expect_words(const GfxShader* v, const char* fixture)
{
    Bytes want = slurp(std::string(SPEC_FIXTURES) + "/" + fixture + ".spv");
    uint64_t n = 0;
    const uint32_t* w = gfx_shader_spirv(v, &n);
    // The size is compared first and ends the helper on a mismatch, so memcmp stays within both
    // buffers.
    ASSERT_EQ(n * 4, want.size());
    EXPECT_EQ(memcmp(w, want.data(), want.size()), 0) << "not the module of " << fixture;
}

TEST_F(SpecTest, VariantAfter32SamplesAnd120Presents)
{
    // A sample every 4th pick: the 32nd at pick 124. Presents every other
    // pick reach 120 only at pick 240.
    struct Case {
        // With one present per pick the samples decide: picks 0, 4 and so on to 124 are 32, and
        // pick 125 gets the variant. With 1000 picks per present, 600 picks pass no present at
        // all, and samples alone are not enough.
        int per;
        int first;
    } cases[] = {{1, 125}, {2, 241}, {1000, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.per);
        vk_spec_reset();
        // A start far from 0 shows that presents are counted from when the watching began;
        // measured from 0, the 120 would be met at once.
        frame = 5000;
        const GfxShader* s = shader(1);
        Words w;
        EXPECT_EQ(picks_until_variant(s, w, c.per, c.per == 1000 ? 600 : 2000), c.first);
        // One read per 4 picks while watching, one of the fixed words at the pick
        // that returns the variant.
        EXPECT_EQ(w.reads, c.first > 0 ? c.first / 4 + 2 : 150);
        // Without a variant, last is the generic shader and there is nothing further to compare.
        if (c.first < 0)
            continue;
        const GfxShader* v = last;
        ASSERT_NE(v, s);
        EXPECT_EQ(gfx_shader_variant_of(v), s);
        expect_words(v, "spec_all.frag");
        EXPECT_EQ(w.max_n, 2);
    }
}

TEST_F(SpecTest, OnlyStableWordsAreFixedAndTheKeyCoversThem)
{
    struct Case {
        const char* what;
        uint32_t vary;
        int unknown_word;
    } cases[] = {{"word 1 varies", 2, -1}, {"word 1 unreadable once", 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vk_spec_reset();
        const GfxShader* s = shader(1);
        Words w;
        w.vary = c.vary;
        w.unknown_word = c.unknown_word;
        // The fourth sample. A single unreadable value out of 32 or more is enough to leave the
        // word unfixed.
        w.unknown_at = 3;
        const GfxShader* v = variant(s, w);
        ASSERT_NE(v, nullptr);
        // Both cases must end in the same module, with word 0 fixed at 7 and word 1 left generic.
        expect_words(v, "spec_w0.frag");
        // Key and input id: SHA-256 of the generic key, then per word a fixed
        // byte and its value (0 when not fixed), by Python's hashlib.
        RunResult r = run_program({"/usr/bin/python3", "-c",
                                   "import hashlib,sys; k=bytes.fromhex(sys.argv[1]);"
                                   "print(hashlib.sha256(k + b'\\x01' + (7).to_bytes(4,'little') + b'\\x00' + "
                                   "bytes(4)).hexdigest())",
                                   hex(gfx_shader_key(s))});
        ASSERT_EQ(r.code, 0) << r.err;
        // The hash covers 42 bytes: the 32-byte generic key, then 01 07 00 00 00 for word 0 and
        // five zero bytes for word 1. Python's print adds the newline.
        EXPECT_EQ(hex(gfx_shader_key(v)) + "\n", r.out);
        EXPECT_EQ(hex(gfx_shader_input_id(v)), hex(gfx_shader_key(v)));
        // At the pick only the fixed word is read.
        int before = w.reads;
        // Cleared so that it shows the size of the next read alone; the samples before it had
        // asked for both words.
        w.max_n = 0;
        vk_spec_pick(s, frame, reader, &w);
        EXPECT_EQ(w.reads, before + 1);
        EXPECT_EQ(w.max_n, 1);
    }
}

TEST_F(SpecTest, NoVariantWhenNothingCanBeFixed)
{
    struct Case {
        const char* what;
        int shader;
        // vary 3 sets the bits of both words, so no stable one is left to fix.
        uint32_t vary;
    } cases[] = {{"all words vary", 1, 3}, {"no specialisation constants", 2, 0}, {"more than 4096 words", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vk_spec_reset();
        Words w;
        w.vary = c.vary;
        // 1000 picks with a present each is far beyond the 125 after which shader 1 gets its
        // variant when its words hold still.
        EXPECT_EQ(picks_until_variant(shader(c.shader), w, 1, 1000), -1);
        if (c.shader == 3)
            EXPECT_EQ(w.reads, 0) << "too many words to watch";
    }
    // The limit: QELT_SPEC_MAX=0 makes none.
    vk_spec_reset();
    // The new limit takes effect through the knob read that follows; the fixture removes the
    // variable again afterwards.
    setenv("QELT_SPEC_MAX", "0", 1);
    vk_pipe_knobs_read();
    Words w;
    EXPECT_EQ(picks_until_variant(shader(1), w, 1, 1000), -1);
}

TEST_F(SpecTest, MissesAboveAQuarterOf256DropTheVariant)
{
    struct Case {
        int hits, misses;
        bool dropped;
    } cases[] = {{191, 65, true}, {192, 64, false}, {1, 254, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hits << " hits, " << c.misses << " misses");
        vk_spec_reset();
        const GfxShader* s = shader(1);
        Words w;
        const GfxShader* v = variant(s, w);  // the first hit
        ASSERT_NE(v, nullptr);
        // Starts at 1 because the pick inside variant() that first returned v already counts as a
        // hit.
        for (int i = 1; i < c.hits; i++)
            ASSERT_EQ(vk_spec_pick(s, frame, reader, &w), v);
        // 8 differs from the 7 fixed in the variant, so each of these picks must return the
        // generic shader.
        w.v[0] = 8;
        for (int i = 0; i < c.misses; i++)
            ASSERT_EQ(vk_spec_pick(s, frame, reader, &w), s);
        w.v[0] = 7;
        EXPECT_EQ(vk_spec_pick(s, frame, reader, &w) == v, !c.dropped);
    }
}

TEST_F(SpecTest, TheFourthDropGivesUp)
{
    const GfxShader* s = shader(1);
    Words w;
    for (int round = 1; round <= 4; round++) {
        SCOPED_TRACE(round);
        ASSERT_NE(variant(s, w), nullptr) << "watching again after a drop";
        w.v[0] = 8;
        // With the hit that ended variant() these make 256 picks, 255 of them misses, so every
        // round ends in a drop.
        for (int i = 0; i < 255; i++)
            vk_spec_pick(s, frame, reader, &w);
        // Back to the old value before the next round, so that the words are stable again while
        // they are being watched.
        w.v[0] = 7;
    }
    EXPECT_EQ(picks_until_variant(s, w, 1, 1000), -1);
    // Four rounds of one hit and 255 misses give the 4 and the 1020 in the report.
    std::string log = capture_stderr([] { vk_spec_frame(600); });
    EXPECT_NE(log.find("vk_spec: frame 600: 0 variants of 1 shaders seen, 4 dropped; last 600 presents 4 draws on a "
                       "variant, 1020 on the generic shader after a mismatch"),
              std::string::npos)
        << log;
    // The draw counts cover just the time since the previous report, so with no picks in between
    // both are 0.
    log = capture_stderr([] { vk_spec_frame(1200); });
    EXPECT_NE(log.find("last 600 presents 0 draws on a variant, 0 on the generic"), std::string::npos) << log;
}

TEST_F(SpecTest, KnobModes)
{
    // Without QELT_AB every block is an A block: "ab" uses no variant, "ba" does.
    struct Case {
        const char* knob;
        int mode;
        const char* log;
        bool used;
    } cases[] = {
        {"1", 1, "vk_spec: QELT_SPEC=1: up to 512 specialized variants", true},
        {"ab", 2, "vk_spec: QELT_SPEC=ab: up to 512 specialized variants", false},
        {"ba", 3, "vk_spec: QELT_SPEC=1: up to 512 specialized variants", true},
        {"0", 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        vk_spec_reset();
        setenv("QELT_SPEC", c.knob, 1);
        vk_pipe_knobs_read();
        // The mode is asked for here first after the reset, inside the capture, so the log line
        // lands in log and not in the later picks.
        std::string log = capture_stderr([&] { EXPECT_EQ(vk_spec_mode(), c.mode); });
        EXPECT_EQ(log.find("vk_spec:") != std::string::npos, c.mode != 0) << log;
        if (c.mode)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        Words w;
        // 400 picks are ample, as a variant is due at pick 125.
        EXPECT_EQ(picks_until_variant(shader(1), w, 1, 400) >= 0, c.used);
    }
    vk_spec_reset();
    setenv("QELT_SPEC", "1", 1);
    setenv("QELT_SPEC_MAX", "7", 1);
    vk_pipe_knobs_read();
    std::string log = capture_stderr([] { vk_spec_mode(); });
    EXPECT_NE(log.find("up to 7 specialized variants"), std::string::npos) << log;
}

TEST_F(SpecTest, CensusObservationsCountAsDraws)
{
    const GfxShader* s = shader(1);
    Words w;
    uint32_t val[2] = {7, 0};
    uint8_t known[2] = {1, 1};
    // Three observations take the places of draws 1 to 3. Samples fall on draws 1, 5, 9 and so on,
    // so the first pick, draw 4, reads nothing and the second reads once.
    for (int i = 0; i < 3; i++)
        vk_spec_observe(s, val, known);
    vk_spec_pick(s, frame, reader, &w);  // draw 4: no sample
    EXPECT_EQ(w.reads, 0);
    vk_spec_pick(s, frame, reader, &w);  // draw 5
    EXPECT_EQ(w.reads, 1);
}

TEST_F(SpecTest, CensusSwitchAndFile)
{
    struct Case {
        const char* value;
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        vk_spec_reset();
        if (c.value)
            setenv("QELT_CB_CENSUS", c.value, 1);
        else
            unsetenv("QELT_CB_CENSUS");
        vk_pipe_knobs_read();
        EXPECT_EQ(vk_spec_census_on(), c.on);
    }
    // The name "00" is relative, so the test moves into an empty folder, where no earlier file can
    // be mistaken for the report.
    TempDir cwd;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.path.c_str()), 0);
    vk_spec_reset();
    setenv("QELT_CB_CENSUS", "00", 1);
    vk_pipe_knobs_read();
    std::string log = capture_stderr([] { vk_spec_census_on(); });
    EXPECT_NE(log.find("vk_spec: QELT_CB_CENSUS: constant words per shader to 00 every 120 presents"),
              std::string::npos);
    const GfxShader* a = shader(1);
    const GfxShader* b = shader(2);
    uint32_t va[2] = {7, 0}, vb[2] = {1, 5};
    // half marks word 1 as unreadable in the second observation of b, while word 0 goes from 1 to
    // 2. b therefore ends with one varying word, one unknown and none stable.
    uint8_t all[2] = {1, 1}, half[2] = {1, 0};
    for (int i = 0; i < 3; i++)
        vk_spec_observe(a, va, all);
    vk_spec_observe(b, vb, all);
    vb[0] = 2;
    vk_spec_observe(b, vb, half);
    // Frame 119 is one short of the interval, so the file must not have any content yet.
    vk_spec_frame(119);
    EXPECT_TRUE(slurp(cwd.file("00")).empty()) << "written every 120 presents";
    vk_spec_frame(120);
    Bytes file = slurp(cwd.file("00"));
    // Back to the old folder before the assertions on the content, which could otherwise end the
    // test inside the temporary one.
    ASSERT_EQ(chdir(old), 0);
    std::string t(file.begin(), file.end());
    const std::string head = "key\tstage\tdraws\twords\tstable\tvaries\tunknown\tstable_words\n";
    ASSERT_EQ(t.compare(0, head.size(), head), 0) << t;
    // A set, so the order in which the shaders are written does not matter.
    std::set<std::string> lines;
    std::istringstream in(t.substr(head.size()));
    for (std::string l; std::getline(in, l);)
        lines.insert(l);
    // Stage, draws, words, stable, varies and unknown follow the key. Each stable word ends in a
    // space and a value of 0 is printed without 0x; b has no stable words, so its line ends in the
    // tab.
    std::set<std::string> want = {
        hex(gfx_shader_key(a)) + "\t4\t3\t2\t2\t0\t0\t3:0x10=0x7 3:0x14=0 ",
        hex(gfx_shader_key(b)) + "\t4\t2\t2\t0\t1\t1\t",
    };
    EXPECT_EQ(lines, want) << t;
    // Once the report is in place, no content may be left under the temporary name.
    EXPECT_TRUE(slurp(cwd.file("00.tmp")).empty());
}

}  // namespace
