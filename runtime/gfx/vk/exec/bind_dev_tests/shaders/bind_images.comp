#version 450
// A uniform bank, a storage buffer, a texture and a storage image:
// out[0] = u[0] + u[1], out[1] = u[3], out[2] = the texture's texel (1, 0)
// as bytes; the image's texel (0, 0) becomes (51, 102, 153, 255).
layout(local_size_x = 1) in;
layout(set = 0, binding = 1) uniform U { uvec4 u[4]; };
layout(set = 0, binding = 2, std430) buffer S { uvec4 s[]; };
layout(set = 0, binding = 3) uniform sampler2D t;
layout(set = 0, binding = 4, rgba8) uniform writeonly image2D img;
void main()
{
    s[0] = u[0] + u[1];
    s[1] = u[3];
    s[2] = uvec4(round(texelFetch(t, ivec2(1, 0), 0) * 255.0));
    imageStore(img, ivec2(0, 0), vec4(51.0, 102.0, 153.0, 255.0) / 255.0);
}
