#version 450
// One triangle per draw: the corner of gl_VertexIndex, placed by the push constants.
layout(push_constant) uniform P {
    vec4 rect;     // xy: origin in clip space, zw: size
    vec4 colour;
} pc;

void main()
{
    vec2 corner[3] = vec2[](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0));
    gl_Position = vec4(pc.rect.xy + corner[gl_VertexIndex % 3] * pc.rect.zw, 0.5, 1.0);
}
