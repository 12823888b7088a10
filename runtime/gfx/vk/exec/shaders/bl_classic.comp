#version 450
// The classic form of the bindless test program: two uniform banks, a
// texture and a storage buffer through set 0. Pixel i of the 4 x 4 output
// holds word i of (a[0], a[1] ^ b[0], the texel at (1, 0) in bytes,
// b[1] ^ s[1]), as RGBA8.
layout(local_size_x = 1) in;
layout(set = 0, binding = 1) uniform A { uvec4 a[2]; };
layout(set = 0, binding = 2) uniform B { uvec4 b[2]; };
layout(set = 0, binding = 3) uniform sampler2D tex;
layout(set = 0, binding = 4, rgba8) uniform writeonly image2D outimg;
layout(set = 0, binding = 5) readonly buffer S { uvec4 s[]; };
void main()
{
    uvec4 t = uvec4(texelFetch(tex, ivec2(1, 0), 0) * 255.0 + 0.5);
    uvec4 w[4] = uvec4[4](a[0], a[1] ^ b[0], t, b[1] ^ s[1]);
    for (int i = 0; i < 16; i++)
        imageStore(outimg, ivec2(i & 3, i >> 2), unpackUnorm4x8(w[i >> 2][i & 3]));
}
