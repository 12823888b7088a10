// Batteries of real input-core pads: SDL virtual gamepads named like Xbox and
// other controllers, in a fresh child process (SDL and the input layer start
// once per process), over a fake power_supply tree.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/base/cfg.h"
#include "input/input.h"
#include "input/input_internal.h"

namespace {

// The "threadsafe" style runs the test program again for the child, so body starts where neither
// SDL nor the input layer has run yet. An empty string from body becomes exit code 0; other text
// goes to stderr with code 1, which fails EXPECT_EXIT.
void in_child(const std::function<std::string()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string r = body();
            fputs(r.c_str(), stderr);
            fflush(stderr);
            _exit(r.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

bool attach(const char* name, uint16_t product)
{
    // SDL_INIT_INTERFACE zeroes the description and writes its size as the version; SDL refuses to
    // attach one without it.
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.vendor_id = 0x1234;
    d.product_id = product;
    d.naxes = 6;
    d.nbuttons = 26;
    d.name = name;
    return SDL_AttachVirtualJoystick(&d) != 0;
}

void put(const std::string& dir, const char* name, const char* text)
{
    // Fails with EEXIST from an entry's second file on, which is harmless, so the result is
    // ignored.
    mkdir(dir.c_str(), 0755);
    FILE* f = fopen((dir + "/" + name).c_str(), "w");
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

std::string text_of(int player)
{
    InputPower p;
    input_pad_power(player, &p);
    char out[96];
    return input_power_text(&p, out, sizeof out);
}

// Players 1 and 3 hold Xbox pads, player 2 another pad: player 3's pad is the
// second Xbox pad and reads the second entry in name order.
TEST(PowerPads, XboxPadsTakeSysfsEntriesInOrder)
{
    in_child([] {
        char t[] = "/tmp/qelt-power-pads-XXXXXX";
        std::string root = mkdtemp(t);
        // The second entry is created first, so a lookup that followed creation order would hand
        // player 1 "High". e[5] is the last digit: gip0.0 gets Low, gip0.1 gets High.
        for (const char* e : {"gip0.1", "gip0.0"}) {
            std::string dir = root + "/" + e;
            put(dir, "scope", "Device\n");
            put(dir, "status", "Discharging\n");
            put(dir, "capacity_level", e[5] == '0' ? "Low\n" : "High\n");
        }
        input_power_test_root(root.c_str());
        unsetenv("QELT_VIRTUAL_PADS");
        SDL_InitSubSystem(SDL_INIT_GAMEPAD);
        if (!attach("Xbox Wireless Controller", 1) || !attach("Pro Controller", 2) ||
            !attach("Xbox Wireless Controller", 3))
            return std::string("attach: ") + SDL_GetError();
        input_player_mask();
        std::string r;
        InputPower p;
        if (input_pad_power(0, &p) != 2 || std::string(p.name) != "Xbox Wireless Controller")
            r += "player 1: state " + std::to_string(p.state) + " name " + p.name + "\n";
        // The index counts the Xbox pads before the player: none for player 1, one for players 2
        // and 3.
        if (input_pad_xbox_index(0) != 0 || input_pad_xbox_index(1) != 1 || input_pad_xbox_index(2) != 1)
            r += "xbox index " + std::to_string(input_pad_xbox_index(2)) + "\n";
        if (text_of(0) != "Low")
            r += "player 1 reads " + text_of(0) + "\n";
        if (text_of(1) != "Battery not reported")
            r += "player 2 reads " + text_of(1) + "\n";
        if (text_of(2) != "High")
            r += "player 3 reads " + text_of(2) + "\n";
        // p still holds player 1's reading, so this also checks that a slot without a pad resets
        // percent and name instead of leaving old values.
        if (input_pad_power(3, &p) != 0 || p.percent != -1 || p.name[0])
            r += "player 4 without a pad: state " + std::to_string(p.state) + "\n";
        char name[64];
        uint32_t id = 0;
        int pct = 0;
        // -2 is the answer for no pad, as the next check expects, so -1 still passes here.
        if (input_pad_power_sdl(-3, name, sizeof name, &id, &pct) < -1 || std::string(name) != "Xbox Wireless Controller")
            r += "a player below 0 is not player 1\n";
        if (input_pad_power_sdl(8, name, sizeof name, &id, &pct) != -2)
            r += "player 9 has a pad\n";
        // Set only after the real readings are checked, because from here on it replaces the
        // battery of each attached pad. Slot 3 has no pad and stays unreported.
        cfg_set("QELT_BATTERY_TEST", "12");
        for (int pl = 0; pl < 3; pl++)
            if (text_of(pl) != "12 %")
                r += "QELT_BATTERY_TEST: player " + std::to_string(pl + 1) + " reads " + text_of(pl) + "\n";
        if (text_of(3) != "Battery not reported")
            r += "QELT_BATTERY_TEST gave player 4 a battery\n";
        (void)!system(("rm -rf '" + root + "'").c_str());
        return r;
    });
}

}  // namespace
