#version 450
// 40,000 bytes of shared memory: a 36,000-byte integer array and 4,000 bytes
// of floats.
layout(local_size_x = 64) in;
shared uint big[9000];
shared float other[1000];
layout(binding = 0) buffer Out { uint r[]; };
void main()
{
    uint i = gl_LocalInvocationIndex;
    big[i] = i;
    other[i] = float(i);
    barrier();
    r[i] = big[63 - i] + uint(other[i]);
}
