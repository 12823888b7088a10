// The stand-in's graphics content against the runtime's own code: the
// runtime's program key of every generated stage names a prepared module of
// the game folder (and every module is named so), and the runtime's deswizzle
// of every texture's storage gives back the rows the generator swizzled.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/nvn/api/nvn_obj.h"
#include "gfx/nvn/tex/nvn_tex.h"

namespace {

// Both roots come from macros set by the build: manifest.txt and the paths it lists are resolved
// against kWork, the prepared spirv folder against kGame.
const std::string kWork = STANDIN_GFX_WORK;
const std::string kGame = STANDIN_GAME;

// A file that cannot be opened comes back as an empty vector, not an error, so callers have to
// check the size.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Splits each line on whitespace and keeps those whose first word is kind. That word stays in the
// result, so a record's own columns start at w[1]. A missing manifest gives an empty list, which
// the count assertions in the tests catch.
std::vector<std::vector<std::string>> manifest(const char* kind) {
    std::ifstream f(kWork + "/manifest.txt");
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(s), {}};
        if (!w.empty() && w[0] == kind) out.push_back(w);
    }
    return out;
}

std::string hex(const uint8_t* k) {
    // 64 digits and a terminator. Each snprintf also writes a NUL that the next pair overwrites;
    // the last pair goes to b[62] and its NUL to b[64].
    char b[65];
    for (int i = 0; i < 32; i++) snprintf(b + 2 * i, 3, "%02x", k[i]);
    return b;
}

TEST(StandinGfx, RuntimeKeysOfEveryStageNameExactlyThePreparedModules) {
    auto stages = manifest("stage");
    ASSERT_EQ(stages.size(), 10u) << "two graphics programs of two stages and one compute program, and the temporal "
                                     "scene's vertex stage, three anti-aliasing passes and its upscale";
    std::set<std::string> keys;
    for (auto& w : stages) {
        SCOPED_TRACE(w[1]);
        auto control = slurp(kWork + "/" + w[2]);
        auto blob = slurp(kWork + "/" + w[3]);
        size_t at = std::stoul(w[4]);
        ASSERT_EQ(control.size(), 216u);
        ASSERT_LT(at, blob.size());
        // The code as the game hands it over: 256-byte aligned, the blob's bytes
        // after it (the adjacent stage reads on into the next program's code).
        std::vector<uint8_t> pool(blob.size() + 512, 0);
        // Adds 1 to 256 bytes: an address ending in 0x10 moves up by 240, an already aligned one
        // by 256. Of the 512 spare bytes at least 256 therefore remain as zeros behind the blob.
        uint8_t* code = pool.data() + (256 - (reinterpret_cast<uintptr_t>(pool.data()) & 255));
        memcpy(code, blob.data(), blob.size());
        uint8_t key[32];
        nvn2_program_key(control.data(), code + at, key);
        std::string k = hex(key);
        // Opened only to see that it exists. EXPECT lets the loop go on, so one run reports every
        // missing module.
        FILE* f = fopen((kGame + "/spirv/" + k + ".spv").c_str(), "rb");
        EXPECT_NE(f, nullptr) << "no spirv/" << k << ".spv";
        if (f) fclose(f);
        keys.insert(k);
    }
    std::set<std::string> files;
    DIR* d = opendir((kGame + "/spirv").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // 64 hex digits plus the four characters of .spv make 68; other names, such as the dot
        // entries, are skipped.
        if (n.size() == 68 && n.compare(64, 4, ".spv") == 0) files.insert(n.substr(0, 64));
    }
    closedir(d);
    EXPECT_EQ(keys, files) << "a module named by no stage, or two stages of one key";
}

TEST(StandinGfx, RuntimeDeswizzleOfEveryTextureGivesItsLinearSource) {
    auto textures = manifest("texture");
    ASSERT_EQ(textures.size(), 4u) << "block-linear RGBA8, BC1 and ASTC, and one pitch-linear RGBA8";
    int pitch = 0;
    for (auto& w : textures) {
        SCOPED_TRACE(w[1]);
        nvn_texdesc d{};
        d.target = 1;
        d.format = std::stoi(w[2]);
        d.width = std::stoul(w[3]);
        d.height = std::stoul(w[4]);
        d.flags = std::stoi(w[5]);
        d.stride = std::stoul(w[6]);
        d.depth = 1;
        d.levels = 1;
        d.samples = 0;
        uint32_t packed = NVN_TEX_PACKED_DEFAULT;
        // Set by byte offset, so this depends on the layout of nvn_texdesc.
        memcpy(reinterpret_cast<uint8_t*>(&d) + 36, &packed, 4);
        auto storage = slurp(kWork + "/" + w[7]);
        auto linear = slurp(kWork + "/" + w[8]);
        uint64_t row_bytes = std::stoull(w[9]), rows = std::stoull(w[10]);
        ASSERT_EQ(linear.size(), row_bytes * rows);
        nvn_texlayout L{};
        nvn_tex_layout(&d, &L);
        EXPECT_EQ(L.size, storage.size()) << "the storage is not the size the NVN layer reports";
        pitch += nvn_tex_is_linear(&d);
        // The filler makes bytes that the deswizzle leaves unwritten show up as a difference,
        // unless the source holds 0xcd there.
        std::vector<uint8_t> out(linear.size(), 0xcd);
        ASSERT_EQ(nvn_deswizzle(&d, 0, 0, storage.data(), out.data(), row_bytes), 0);
        EXPECT_TRUE(out == linear) << "deswizzled rows differ from the generator's source";
    }
    EXPECT_EQ(pitch, 1);
}

}  // namespace
