#version 450
// A 1,000-word integer array and the placeholder of its length.
layout(local_size_x = 64) in;
const uint PLACEHOLDER = 0x7ffe5a3bu;
shared uint big[1000];
layout(binding = 0) buffer Out { uint r[]; };
void main()
{
    uint i = gl_LocalInvocationIndex;
    big[i] = i;
    barrier();
    r[i] = big[(i * 7u) % PLACEHOLDER % 1000u];
}
