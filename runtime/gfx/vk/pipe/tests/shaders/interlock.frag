#version 450
#extension GL_ARB_fragment_shader_interlock : require
// Pixel interlock declared and used.
layout(pixel_interlock_ordered) in;
layout(binding = 0, r32ui) uniform coherent uimage2D img;
layout(location = 0) out vec4 c;
void main()
{
    beginInvocationInterlockARB();
    imageStore(img, ivec2(gl_FragCoord.xy), uvec4(imageLoad(img, ivec2(gl_FragCoord.xy)).x + 1u));
    endInvocationInterlockARB();
    c = vec4(1.0);
}
