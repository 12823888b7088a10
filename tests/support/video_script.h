// A synthetic script-data file of the game: the known size, the placeholder
// magic and method name, and the known bytes where the video options look.
// Shared by the video-option tests and the file-system tests that read it
// through the game's ReadFile.
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

#include "core/base/host.h"

constexpr size_t kVideoScriptSize = 2812656;

inline std::vector<uint8_t> video_script_file()
{
    std::vector<uint8_t> b(kVideoScriptSize, 0x55);
    memcpy(&b[0], QELT_GAME_SCRIPT_MAGIC, 4);
    auto bytes = [&](size_t at, std::vector<uint8_t> v) { memcpy(&b[at], v.data(), v.size()); };
    bytes(857436, {0x09, 1, 0, 0, 0});
    bytes(857384, {0x09, 2, 0, 0, 0});
    bytes(855969, {0x07, 0x00, 0x00, 0x59, 0x08});
    bytes(856909, {0x26, 0x50, 0, 0, 0, 0, 0x40});
    bytes(856038, {0x24, 0x4e, 0, 0, 0, 0, 0});
    bytes(857089, {0x24, 0x4e, 0, 1, 0, 0, 0});
    const uint32_t f2 = 0x40000000, f3 = 0x40400000;
    struct M {
        uint32_t sx, v, sy, w, wv, h, hv, dw, dwv, dh, dhv;
    } modes[] = {
        {856504, f2, 856511, 856530, 1920, 856537, 1080, 856544, 1920, 856551, 1080},
        {856579, f2, 856586, 856605, 1600, 856612, 900, 856544, 1920, 856551, 1080},
        {856638, f3, 856645, 856664, 2560, 856671, 1440, 856678, 2560, 856685, 1440},
        {856883, f3, 856890, 856839, 1920, 856846, 1080, 856853, 3840, 856860, 2160},
        {857030, f3, 857037, 857056, 3840, 857063, 2160, 857070, 3840, 857077, 2160},
    };
    auto instr = [&](size_t at, uint8_t op, uint8_t var, uint32_t v) {
        b[at] = op, b[at + 1] = var, b[at + 2] = 0;
        memcpy(&b[at + 3], &v, 4);
    };
    for (const M& m : modes) {
        instr(m.sx, 0x26, 0x06, m.v);
        instr(m.sy, 0x26, 0x05, m.v);
        instr(m.w, 0x24, 0x48, m.wv);
        instr(m.h, 0x24, 0x49, m.hv);
        instr(m.dw, 0x24, 0x4a, m.dwv);
        instr(m.dh, 0x24, 0x4b, m.dhv);
    }
    b[164684] = 0x2e;
    memcpy(&b[243194], QELT_GAME_SCRIPT_METHOD, sizeof QELT_GAME_SCRIPT_METHOD);
    for (size_t at : {166730, 166751, 166826, 166847, 166887, 166908, 166929})
        b[at] = 0x0c;
    b[167564] = 0x21;
    b[167603] = 0x12;
    b[166963] = 0x08;
    return b;
}
