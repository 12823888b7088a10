// AMD Anti-Lag 2, the parts its tests drive over a fake update function:
// private to the device folder (vk_al.cpp) and its tests.
#pragma once

#include <stdint.h>

#include <vulkan/vulkan.h>

// vk_al_init's work on given facts: enabled = the device was made with the
// extension, driver_offers = the physical device offers it, update = the
// driver's vkAntiLagUpdateAMD (null when missing). Logs the one state line.
// Device thread, before any present.
void al_init_with(VkDevice dev, int enabled, int driver_offers, PFN_vkAntiLagUpdateAMD update);
// Tests: Anti-Lag switched on from frame id first (nothing in the run does).
void al_test_switch_on(uint64_t first);
