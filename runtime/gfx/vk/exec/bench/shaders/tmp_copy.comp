#version 450
// The baseline of the temporal passes' benchmark: a plain copy of a picture
// by compute, one texel per invocation in 8 x 8 groups as those passes run.
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0) uniform sampler2D src;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D dst;
layout(push_constant) uniform Size { vec4 size; } pc;
void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(pc.size.x) || p.y >= int(pc.size.y))
        return;
    imageStore(dst, p, texelFetch(src, p, 0));
}
