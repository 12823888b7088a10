#version 450
#extension GL_KHR_shader_subgroup_arithmetic : require
// A compute shader of some size for the benchmarks: 40,000 bytes of shared
// memory (a 36,000-byte integer array), the shared-length placeholder,
// subgroup arithmetic.
layout(local_size_x = 64) in;
const uint PLACEHOLDER = 0x7ffe5a3bu;
shared uint big[9000];
shared float other[1000];
layout(binding = 0) buffer Buf { uint v[]; };
#define STEP(i) acc += big[(idx * (i + 3u)) % PLACEHOLDER % 9000u] ^ uint(other[(idx + i) % 1000u]); acc = subgroupAdd(acc);
void main()
{
    uint idx = gl_LocalInvocationIndex, acc = 0u;
    for (uint j = idx; j < 9000u; j += 64u)
        big[j] = j * 3u;
    for (uint j = idx; j < 1000u; j += 64u)
        other[j] = float(j);
    barrier();
    STEP(0u) STEP(1u) STEP(2u) STEP(3u) STEP(4u) STEP(5u) STEP(6u) STEP(7u)
    STEP(8u) STEP(9u) STEP(10u) STEP(11u) STEP(12u) STEP(13u) STEP(14u) STEP(15u)
    v[gl_GlobalInvocationID.x] = acc;
}
