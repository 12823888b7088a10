#version 450
// The 3x3 median of a flow field, x and y components apart (coordinates
// clamped to the field).
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0) uniform sampler2D src;
layout(binding = 3, rg16f) uniform writeonly image2D dst;

float median9(float v[9])
{
    for (int i = 1; i < 9; i++) {
        float x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
    return v[4];
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(dst))))
        return;
    ivec2 last = textureSize(src, 0) - 1;
    float xs[9], ys[9];
    for (int k = 0; k < 9; k++) {
        vec2 f = texelFetch(src, clamp(p + ivec2(k % 3 - 1, k / 3 - 1), ivec2(0), last), 0).xy;
        xs[k] = f.x;
        ys[k] = f.y;
    }
    imageStore(dst, p, vec4(median9(xs), median9(ys), 0.0, 0.0));
}
