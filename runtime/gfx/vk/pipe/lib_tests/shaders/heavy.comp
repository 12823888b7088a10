#version 450
// A compute program with eight control barriers.
layout(local_size_x = 64) in;
layout(set = 0, binding = 1) buffer B { uint v[]; } b;
shared uint s[64];
void main()
{
    uint i = gl_LocalInvocationID.x;
    s[i] = i;
    barrier(); s[i] += 1u; barrier(); s[i] += 1u; barrier(); s[i] += 1u; barrier();
    s[i] += 1u; barrier(); s[i] += 1u; barrier(); s[i] += 1u; barrier(); s[i] += 1u; barrier();
    b.v[gl_GlobalInvocationID.x] = s[63u - i];
}
