#version 450
#extension GL_EXT_shader_image_load_formatted : require
// Every image form the integer rewrite retypes: a combined sampler (fetch,
// sample, gather), a storage image (read and write) and a separate texture
// with its own sampler.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D comb;
layout(binding = 1) uniform image2D store;
layout(binding = 2) uniform texture2D sep;
layout(binding = 3) uniform sampler samp;
layout(binding = 4) uniform sampler2D keep_float;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 v = texelFetch(comb, p, 0) + textureLod(comb, vec2(p) / 64.0, 0.0) + textureGather(comb, vec2(0.5), 1);
    v += imageLoad(store, p);
    v += texelFetch(sampler2D(sep, samp), p, 1) + textureLod(keep_float, vec2(0.25), 0.0);
    imageStore(store, p, v * 2.0);
}
