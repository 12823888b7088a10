#version 460
// The compute form of both mesh shaders: work group g writes output slot g,
// 64 vertices of 17 vec4s (position, then output locations 0..15) and 32
// triangles of 32-bit indices into the draw's vertex list, unused ones
// degenerate. Behind a task shader the slot's meshlet comes from the map
// entry (task << 5) | index and word 0 of that task's record.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words { uint w[]; };
layout(buffer_reference, std430, buffer_reference_align = 16) buffer Vecs { vec4 v[]; };
layout(push_constant) uniform Args {
    uint64_t records, vertices, triangles, map;
    uint has_task, version;
} a;
#include "meshlet.glsl"

const uint MAXV = 64u, MAXP = 32u, VEC4S = 17u;

void main()
{
    uint g = gl_WorkGroupID.x;
    uint id = g;
    if (a.has_task != 0u) {
        uint e = Words(a.map).w[g];
        id = Words(a.records).w[(e >> 5) * 1025u] + (e & 31u);
    }
    Vecs v = Vecs(a.vertices);
    Words t = Words(a.triangles);
    uint np = meshlet_prims(id);
    for (uint k = 0u; k < 4u; k++) {
        uint at = (g * MAXV + k) * VEC4S;
        v.v[at] = meshlet_pos(id, k);
        v.v[at + 1u] = meshlet_colour(id, k);
    }
    for (uint p = 0u; p < MAXP; p++) {
        uvec3 tri = p < np ? meshlet_tri(p) : uvec3(0u);
        uint at = (g * MAXP + p) * 3u;
        t.w[at] = g * MAXV + tri.x;
        t.w[at + 1u] = g * MAXV + tri.y;
        t.w[at + 2u] = g * MAXV + tri.z;
    }
}
