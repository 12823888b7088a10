#version 450
// The temporal scene's upscale: each texel of the blended picture twice in
// each direction of the output image.
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 1) uniform sampler2D src;
layout(binding = 2, rgba8) uniform writeonly image2D dst;

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst))))
        return;
    imageStore(dst, p, texelFetch(src, p / 2, 0));
}
