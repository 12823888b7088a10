#version 450
// Reads a uniform bank and writes a storage buffer: out[0] = u[0] + u[1],
// out[1] = u[3], so the words that reach the storage buffer show which
// ranges the descriptors named.
layout(local_size_x = 1) in;
layout(set = 0, binding = 1) uniform U { uvec4 u[4]; };
layout(set = 0, binding = 2, std430) buffer S { uvec4 s[]; };
void main()
{
    s[0] = u[0] + u[1];
    s[1] = u[3];
}
