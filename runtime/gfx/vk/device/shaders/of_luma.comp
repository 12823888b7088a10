#version 450
// Hardware optical flow's input: the luminance (0.299 R + 0.587 G + 0.114 B
// of the stored values) of the previous and the current picture, one texel
// each, into the two R8 images the optical-flow session reads.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D previous;
layout(binding = 1) uniform sampler2D current;
layout(binding = 2, r8) uniform writeonly image2D luma_previous;
layout(binding = 3, r8) uniform writeonly image2D luma_current;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(luma_current))))
        return;
    const vec3 w = vec3(0.299, 0.587, 0.114);
    imageStore(luma_previous, p, vec4(dot(texelFetch(previous, p, 0).rgb, w)));
    imageStore(luma_current, p, vec4(dot(texelFetch(current, p, 0).rgb, w)));
}
