// The motion thread on real SDL gamepads: a virtual joystick with a gyroscope
// and an accelerometer plays for player 1, or, with Steam Input, player 1 plays
// on a pad without sensors while the physical controller Steam hides has them;
// either way the samples SDL hands out reach player 1's fusion in the
// console's axes. In child processes (SDL and the input layer start once per
// process); skipped while the input core answers without gamepads.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/kernel/kernel.h"
#include "input/input.h"
#include "input/input_internal.h"
#include "platform/platform.h"

namespace {

constexpr int kSkipped = 3;

SDL_Joystick* attach(uint16_t vendor, uint16_t product, int with_sensors, const char* name)
{
    static const SDL_VirtualJoystickSensorDesc sensors[2] = {{SDL_SENSOR_GYRO, 250.0f}, {SDL_SENSOR_ACCEL, 250.0f}};
    SDL_VirtualJoystickDesc d;
    SDL_INIT_INTERFACE(&d);
    d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    d.vendor_id = vendor;
    d.product_id = product;
    d.naxes = 6;
    d.nbuttons = 15;
    d.nsensors = with_sensors ? 2 : 0;
    d.sensors = with_sensors ? sensors : nullptr;
    d.name = name;
    SDL_JoystickID id = SDL_AttachVirtualJoystick(&d);
    SDL_Joystick* j = id ? SDL_OpenJoystick(id) : nullptr;
    if (!j)
        fprintf(stderr, "virtual joystick: %s\n", SDL_GetError());
    return j;
}

// steam: player 1's pad has no sensors and the one with them is hidden by Steam Input.
int child(int steam)
{
    if (!SDL_Init(SDL_INIT_GAMEPAD)) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    if (steam && !attach(0x1234, 0x0001, 0, "pad without sensors"))
        return 1;
    SDL_Joystick* j = steam ? attach(0x054c, 0x0ce6, 1, "hidden DualSense") : attach(0x1234, 0x5678, 1, "motion pad");
    if (!j)
        return 1;
    input_player_mask();   // starts input: the scan gives the pad to player 1
    if (!input_gamepads_up())
        return kSkipped;
    input_motion_start();
    // Lying flat, turning about the console's z axis (SDL's y) at a quarter turn a second.
    const float gyro[3] = {0, (float)(M_PI / 2), 0}, acc[3] = {0, 9.80665f, 0};
    // SDL 3.2.10 keeps room for one queued virtual sensor event only (its
    // queue's capacity is never raised): each is handed over before the next.
    for (int i = 0; i < 150; i++) {
        SDL_SendJoystickVirtualSensorData(j, SDL_SENSOR_GYRO, SDL_GetTicksNS(), gyro, 3);
        SDL_UpdateJoysticks();
        SDL_SendJoystickVirtualSensorData(j, SDL_SENSOR_ACCEL, SDL_GetTicksNS(), acc, 3);
        SDL_UpdateJoysticks();
        plat_sleep_ms(4);
    }
    MotionState s{};
    int n = motion_read(motion_player(0), &s, 1, kern_now_ns());
    if (n != 1 || fabs(s.gyro[2] - 0.25) > 0.01 || fabs(s.acc[2] + 1.0) > 0.05) {
        fprintf(stderr, "player 1 motion: %d samples, rate z %.3f rev/s, acc z %.2f G\n", n, (double)s.gyro[2],
                (double)s.acc[2]);
        return 1;
    }
    // Another player without a pad has no samples.
    if (motion_read(motion_player(1), &s, 1, kern_now_ns()) != 0) {
        fprintf(stderr, "player 2 has motion without a pad\n");
        return 1;
    }
    return 0;
}

TEST(MotionSdl, SensorsFeedPlayerOne)
{
    for (int steam = 0; steam < 2; steam++) {
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            unsetenv("QELT_VIRTUAL_PADS");
            unsetenv("QELT_INPUT");
            unsetenv("QELT_MOTION");
            setenv("SDL_GAMECONTROLLER_IGNORE_DEVICES", steam ? "0x054c/0x0ce6" : "", 1);
            _exit(child(steam));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == kSkipped)
            GTEST_SKIP() << "the input core has no gamepads in this build";
        EXPECT_EQ(WEXITSTATUS(status), 0) << (steam ? "behind Steam Input" : "the pad's own sensors");
    }
}

}  // namespace
