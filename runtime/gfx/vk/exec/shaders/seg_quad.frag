#version 460
// The bindless form of the replay benchmark's quad.frag: the tint bank comes
// from entry 1 of row 1 by device address, the texture from entry 2 as
// indices into set 2. It also reads the support bank (set 0, binding 0): the
// extent of viewport 0 (row 10) and a row of ones (row 12), both 1.0 for the
// 1 x 1 viewports it is drawn with, so that a support bank that is not the
// one the draw built darkens its pixel.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_nonuniform_qualifier : require
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Row { uvec4 e[]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Bank { vec4 v[]; };
layout(push_constant) uniform PC { uint64_t row0; uint64_t row1; uint64_t word; } pc;
layout(set = 2, binding = 0) uniform texture2D tex2d[];
layout(set = 2, binding = 5) uniform sampler samp[];
layout(std140, set = 0, binding = 0) uniform Support { vec4 r[88]; } sup;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 color;

void main() {
    uvec4 b = Row(pc.row1).e[1];
    vec4 tint = Bank(packUint2x32(b.xy)).v[0];
    uvec4 t = Row(pc.row1).e[2];
    vec4 c = texture(sampler2D(tex2d[t.x], samp[t.y]), v_uv) * tint;
    color = c * sup.r[10].x * sup.r[10].y * sup.r[12].x;
}
