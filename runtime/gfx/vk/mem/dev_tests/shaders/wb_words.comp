#version 450
// Writes word i of the bound range with base + i, for the first n words.
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Buf { uint v[]; } b;
layout(push_constant) uniform P { uint base; uint n; } p;
void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i < p.n)
        b.v[i] = p.base + i;
}
