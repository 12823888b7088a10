// The game's script-data file read through nn::fs::ReadFile as the game reads
// it: the bytes that reach the guest buffer are the patched ones, because the
// file-system read hands every RomFS read to the video options.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/base/host.h"
#include "platform/platform.h"
#include "run.h"
#include "sdk/fs/tests/fs_call.h"
#include "video_script.h"

namespace {

const char* const kMountRom = "_ZN2nn2fs8MountRomEPKcPvm";
const char* const kOpen = "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci";
const char* const kRead = "_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm";
const char* const kClose = "_ZN2nn2fs9CloseFileENS0_10FileHandleE";

uint32_t word(const std::vector<uint8_t>& b, size_t at)
{
    uint32_t v;
    memcpy(&v, &b[at], 4);
    return v;
}

TEST(FsVideoScript, ReadFileShowsThePatchedScript)
{
    TempDir d;
    std::string romfs = d.file("romfs");
    plat_file_mkdir_p(romfs.c_str());
    const std::vector<uint8_t> script = video_script_file();
    ASSERT_TRUE(write_text(romfs + "/script.bin", std::string(script.begin(), script.end())));

    std::string out = in_child([&]() -> std::string {
        // A 1080-line output with the temporal quality "quality": 3D at
        // 1080 / 1.5 = 720 lines, so every mode's scale factor becomes 1.5.
        setenv("QELT_RESOLUTION", "1080", 1);
        setenv("QELT_TEMPORAL_QUALITY", "quality", 1);
        GuestCall call;
        rt_config()->romfs = romfs.c_str();
        if (call.result(fs_fn(kMountRom), {U("rom"), 0, 0}) != 0)
            return "MountRom";
        uint64_t h = 0;
        if (call.result(fs_fn(kOpen), {U(&h), U("rom:/script.bin"), 1}) != 0)
            return "OpenFile";
        std::vector<uint8_t> buf(kVideoScriptSize);
        uint64_t n = 0;
        std::string log = capture_stderr([&] {
            if (call.result(fs_fn(kRead), {U(&n), h, 0, U(buf.data()), buf.size()}) != 0)
                n = ~0ull;
        });
        call(fs_fn(kClose), {h});
        if (n != kVideoScriptSize)
            return "ReadFile read " + std::to_string(n) + " bytes";
        std::string faults;
        if (log.find("video: the game's Graphics option is the PC settings") == std::string::npos)
            faults += "no patch logged: [" + log + "]\n";
        // Mode 0's output width stays 1920; its scale factor (2.0, 0x40000000)
        // becomes 1.5 (0x3fc00000); mode 2's 2560-wide output becomes 1920.
        if (word(buf, 856504 + 3) != 0x3fc00000u)
            faults += "mode 0 scale " + std::to_string(word(buf, 856504 + 3)) + "\n";
        if (word(buf, 856664 + 3) != 1920u)
            faults += "mode 2 width " + std::to_string(word(buf, 856664 + 3)) + "\n";
        return faults + call.faults;
    });
    EXPECT_EQ(out, "");
}

}  // namespace
