#version 460
// The compute form of the task shader: work group t fills record t (1025
// words: the payload from word 0, the launch count in word 1024).
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words { uint w[]; };
layout(push_constant) uniform Args {
    uint64_t records, vertices, triangles, map;
    uint has_task, version;
} a;
#include "meshlet.glsl"

void main()
{
    uint t = gl_WorkGroupID.x;
    Words r = Words(a.records);
    r.w[t * 1025u] = 3u * t;
    r.w[t * 1025u + 1024u] = task_launches(t);
}
