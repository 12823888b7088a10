#version 450
#extension GL_EXT_shader_image_load_formatted : require
// A compute shader of some size for the benchmarks: texture fetches and
// storage-image reads and writes on bindings 0 to 3.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D t0;
layout(binding = 1) uniform sampler2D t1;
layout(binding = 2) uniform image2D i0;
layout(binding = 3) uniform image2D i1;
#define STEP(i) v += texelFetch(t0, p + ivec2(i, 0), 0) * texelFetch(t1, p + ivec2(0, i), 0); imageStore(i1, p + ivec2(i), v + imageLoad(i0, p - ivec2(i)));
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 v = vec4(0.0);
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(4) STEP(5) STEP(6) STEP(7)
    STEP(8) STEP(9) STEP(10) STEP(11) STEP(12) STEP(13) STEP(14) STEP(15)
    imageStore(i0, p, v);
}
