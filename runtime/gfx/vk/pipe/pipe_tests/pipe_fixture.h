// Made-up shaders and devices for the pipeline-state tests: a shader is a
// FakeShader handed over as a GfxShader pointer, a device is a table of format
// features (every feature for formats it does not name), and the pipeline
// globals are set per test. The fixture restores all three afterwards.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "gfx/nvn/host/gfx.h"
#include "gfx/vk/pipe/vk_pipe.h"
#include "gfx/vk/pipe/vk_pipe_internal.h"

struct FakeShader {
    uint32_t in_mask = 0, out_mask = 0;
    GfxShaderIo in[32] = {};
    int mesh_kind = 0;
    int mesh_cs = 0;
    const GfxShader* as() const { return reinterpret_cast<const GfxShader*>(this); }
};

inline const FakeShader* fake(const GfxShader* s) { return reinterpret_cast<const FakeShader*>(s); }

// Features of (format, optimal) on the made-up device; absent: everything.
inline std::map<std::pair<VkFormat, int>, VkFormatFeatureFlags>& fake_features()
{
    static std::map<std::pair<VkFormat, int>, VkFormatFeatureFlags> m;
    return m;
}
inline VkFormatFeatureFlags fake_feature_of(VkFormat f, int optimal)
{
    auto it = fake_features().find({f, optimal});
    return it == fake_features().end() ? 0xFFFFFFFFu : it->second;
}

struct PipeFixture : ::testing::Test {
    PipeShaderQuery saved_query = pipe_shader_query;
    PipeGlobals saved_p = g_pipe;
    VkFormatFeatureFlags (*saved_seam)(VkFormat, int) = format_features_seam;

    static uint32_t q_inputs(const GfxShader* s, GfxShaderIo* io)
    {
        if (io)
            memcpy(io, fake(s)->in, sizeof fake(s)->in);
        return fake(s)->in_mask;
    }
    static uint32_t q_outputs(const GfxShader* s, GfxShaderIo* io)
    {
        if (io)
            memset(io, 0, 32 * sizeof *io);
        return fake(s)->out_mask;
    }
    static int q_mesh_kind(const GfxShader* s) { return fake(s)->mesh_kind; }
    static int q_mesh_cs(const GfxShader* s) { return fake(s)->mesh_cs; }

    void SetUp() override
    {
        pipe_shader_query = {q_inputs, q_outputs, q_mesh_kind, q_mesh_cs};
        memset(&g_pipe, 0, sizeof g_pipe);
        fake_features().clear();
        format_features_seam = fake_feature_of;
    }
    void TearDown() override
    {
        pipe_shader_query = saved_query;
        g_pipe = saved_p;
        format_features_seam = saved_seam;
        fake_features().clear();
    }
};

// A state fresh from the defaults with vertex shader vs and fragment shader fs.
inline VkPipeState state_with(const FakeShader* vs, const FakeShader* fs = nullptr)
{
    VkPipeState s;
    vk_pipe_state_defaults(&s);
    s.vs = vs ? vs->as() : nullptr;
    s.fs = fs ? fs->as() : nullptr;
    return s;
}

// A vattr word: NVN vertex format, byte offset, stream.
inline uint32_t vattr(uint32_t fmt, uint32_t offset, uint32_t stream)
{
    return fmt | (offset << 8) | (stream << 27);
}
