#version 460
// The bindless form of bl_classic.comp: the banks come from entries 1 and 2
// of row 0 by device address, the texture from entry 3 as indices into set 2,
// the storage buffer from entry 5. It also reads bank B's fourth row, past
// the 32 bytes the bank is bound with: the replay hands it a copy padded with
// zeros, so b[1] | b[3] is b[1]. Bank A and the storage buffer are read
// where they lie, in the guest memory's own buffer.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_nonuniform_qualifier : require
layout(local_size_x = 1) in;
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Row { uvec4 e[]; };
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Bank { uvec4 u[]; };
layout(push_constant) uniform PC { uint64_t row0; uint64_t row1; uint64_t word; } pc;
layout(set = 2, binding = 0) uniform texture2D tex2d[];
layout(set = 2, binding = 5) uniform sampler samp[];
layout(set = 0, binding = 4, rgba8) uniform writeonly image2D outimg;
Bank bank(uint i)
{
    uvec4 e = Row(pc.row0).e[i];
    return Bank(packUint2x32(e.xy));
}
void main()
{
    Bank a = bank(1);
    Bank b = bank(2);
    Bank s = bank(5);
    uvec4 te = Row(pc.row0).e[3];
    uvec4 t = uvec4(texelFetch(sampler2D(tex2d[te.x], samp[te.y]), ivec2(1, 0), 0) * 255.0 + 0.5);
    uvec4 w[4] = uvec4[4](a.u[0], a.u[1] ^ b.u[0], t, (b.u[1] | b.u[3]) ^ s.u[1]);
    for (int i = 0; i < 16; i++)
        imageStore(outimg, ivec2(i & 3, i >> 2), unpackUnorm4x8(w[i >> 2][i & 3]));
}
