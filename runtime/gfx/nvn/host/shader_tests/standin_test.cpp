// The stand-in game's prepared shaders (build/game/spirv: loose files and
// shaders.pack) load and reflect through gfx_shader_get from each stage's
// control block and code, as the replay will ask for them. The expectations
// come from the generator's scene and manifest, read by Python.
#include "gfx/nvn/api/nvn_obj.h"
#include "shader_test_util.h"

#include <sstream>
#include "qelt_test_paths.h"

namespace {

const std::string kGame = std::string(QELT_BINARY_DIR) + "/game";
// Holds the manifest and the control and code blobs it names; the prepared shaders themselves are
// under kGame.
const std::string kWork = std::string(QELT_BINARY_DIR) + "/tools/standin/work/gfx";

// One line per stage: name, key, stage code, then per kind the bindings
// ("-" for none, else comma-separated), then the compute table or "-".
const char* const kExpect = R"(
import json, sys
work, src = sys.argv[1], sys.argv[2]
m = json.load(open(work + "/manifest.json"))
scene = json.load(open(src + "/scene.json"))
for name, st in m["stages"].items():
    info = scene["shaders"][name]
    kinds = [",".join(str(r["binding"]) for r in info.get(k, [])) or "-" for k in ("cbufs", "sbufs", "textures", "images")]
    table = ",".join(str(v) for v in info.get("cs_table", [])) or "-"
    print(name, st["key"], {"vs": 0, "ps": 4, "cs": 5}[st["stage"]], " ".join(kinds), table,
          st["control"], st["code_blob"], st["code_at"], int(st["packed"]))
)";

// Turns "3,5" into {3, 5} and "-" into an empty list. The dash is needed because an empty field
// would vanish between spaces and shift all later fields of the line.
std::vector<int> ints(const std::string& s)
{
    std::vector<int> v;
    if (s == "-")
        return v;
    std::stringstream in(s);
    for (std::string x; std::getline(in, x, ',');)
        v.push_back(std::stoi(x));
    return v;
}

TEST(ShaderStandin, EveryPreparedStageLoadsAndReflects)
{
    // slurp returns no bytes for a file it cannot open, so a build without the game skips here
    // before Python is started.
    if (slurp(kWork + "/manifest.json").empty())
        GTEST_SKIP() << "no stand-in game in this build";
    TempDir py;
    write_text(py.file("expect.py"), kExpect);
    RunResult r = run_program({"/usr/bin/python3", py.file("expect.py"), kWork,
                               std::string(QELT_SOURCE_DIR) + "/tools/standin/gfx"});
    ASSERT_EQ(r.code, 0) << r.err;
    setenv("QELT_SPIRV", (kGame + "/spirv").c_str(), 1);
    // Done after the variable is set, so nothing loaded for an earlier test's folder is carried
    // over.
    gfx_shader_reset();
    std::istringstream lines(r.out);
    int n = 0, packed = 0;
    // An ASSERT that fails in here returns from the lambda only. The checks after it still run,
    // and n then shows how many stages were finished.
    std::string log = capture_stderr([&] {
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string name, key, kinds[4], table, control, blob;
            int stage, at, in_pack;
            w >> name >> key >> stage >> kinds[0] >> kinds[1] >> kinds[2] >> kinds[3] >> table >> control >> blob >> at >>
                in_pack;
            SCOPED_TRACE(name);
            Bytes ctl = slurp(kWork + "/" + control);
            Bytes code_blob = slurp(kWork + "/" + blob);
            // The control block has a fixed size of 216 bytes; a missing file would show up here
            // as 0.
            ASSERT_EQ(ctl.size(), 216u);
            // The code as the game hands it over, 256-byte aligned.
            std::vector<uint8_t> pool(code_blob.size() + 512, 0);
            // Moves forward by 1 to 256 bytes: an address ending in 0x10 moves by 240, an aligned
            // one by a full 256. The 512 spare bytes therefore leave at least 256 zero bytes after
            // the code.
            uint8_t* code = pool.data() + (256 - (reinterpret_cast<uintptr_t>(pool.data()) & 255));
            memcpy(code, code_blob.data(), code_blob.size());
            // The stage's code starts at code_at inside its blob, so the alignment applies to the
            // blob and not to this pointer.
            const GfxShader* s = gfx_shader_get(ctl.data(), code + at, nullptr);
            ASSERT_NE(s, nullptr);
            // The key is worked out from the control block and code, so a match with the manifest
            // shows that both sides hash the same input.
            EXPECT_EQ(hex(gfx_shader_key(s)), key);
            EXPECT_EQ(gfx_shader_stage(s), stage);
            uint64_t want_mask = 0;
            for (int k = 0; k < 4; k++) {
                const GfxShaderRes* res = nullptr;
                std::vector<int> binds = ints(kinds[k]);
                // Must stop on a mismatch, since the loop below indexes res by the expected count.
                ASSERT_EQ(gfx_shader_resources(s, k, &res), (int)binds.size()) << "kind " << k;
                for (size_t i = 0; i < binds.size(); i++) {
                    EXPECT_EQ(res[i].binding, binds[i]);
                    // Collects all four kinds into one mask, as they share one range of binding
                    // numbers; the shift needs each to be below 64.
                    want_mask |= 1ull << binds[i];
                }
            }
            uint64_t mask = 0;
            EXPECT_EQ(gfx_shader_bindings(s, &mask), 1);
            EXPECT_EQ(mask, want_mask) << "the module's bindings are the reflection's";
            std::vector<int> t = ints(table);
            // Stages whose table is "-" give an empty list and skip the comparison.
            if (!t.empty()) {
                ASSERT_NE(gfx_shader_cs_table(s), nullptr);
                for (int i = 0; i < 7; i++)
                    EXPECT_EQ(gfx_shader_cs_table(s)[i], t[(size_t)i]);
            }
            uint64_t words = 0;
            EXPECT_NE(gfx_shader_spirv(s, &words), nullptr);
            // Five words are the header alone, so a real module must be longer.
            EXPECT_GT(words, 5u);
            n++;
            packed += in_pack;
        }
    });
    EXPECT_EQ(n, 10) << "the stand-in's ten stages (five of the temporal scene)";
    // The number in the log has to equal the stages the manifest marks as packed, so an extra or
    // lost pack entry fails here.
    EXPECT_NE(log.find("gfx_shader: " + std::to_string(packed) + " programs in " + kGame + "/spirv/shaders.pack"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("no prepared SPIR-V"), std::string::npos) << log;
    // Drops what was loaded from the game's folder, so later tests do not find it.
    gfx_shader_reset();
    unsetenv("QELT_SPIRV");
}

}  // namespace
