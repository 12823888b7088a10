#version 450
// One level of frame generation's luminance pyramid: each output texel is the
// mean of the f x f source texels below it (clamped to the source's last
// texel), of luma (c != 0: 0.299 R + 0.587 G + 0.114 B of the stored values)
// or of the red channel (c == 0, the level above).
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 3, r16f) uniform writeonly image2D dst;
layout(push_constant) uniform Pc { int c; int f; int pad0; int pad1; } pc;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst))))
        return;
    ivec2 last = textureSize(src, 0) - 1;
    float sum = 0.0;
    for (int j = 0; j < pc.f; j++)
        for (int i = 0; i < pc.f; i++) {
            vec4 v = texelFetch(src, min(pc.f * p + ivec2(i, j), last), 0);
            sum += pc.c != 0 ? 0.299 * v.r + 0.587 * v.g + 0.114 * v.b : v.r;
        }
    float y = sum / float(pc.f * pc.f);
    imageStore(dst, p, vec4(y));
}
