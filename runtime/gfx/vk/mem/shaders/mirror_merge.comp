#version 450
// The merge of mirror write-backs: at the submission's end, every byte of a
// range that differs between the mirror and its base (the mirror's bytes at
// the submission's start) is stored into the pool's own buffer. Bytes the GPU
// left alone are never stored, so a CPU byte beside a GPU byte in one word
// survives.
//
// Table entry (5 words): first and one past the last byte in the pool, byte
// offset of its base in the base chunk, running word count of the entries
// before it, chunk << 16 | pool. Blocks and the entry walk as in the bases.
// With the census flag, each invocation counts the bytes it changed and the
// in-range bytes it left that the CPU changed (pool differs from base), and
// adds both to the census slot.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_shader_8bit_storage : require

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Mirror { uint w[]; } mirror[512];
layout(std430, set = 0, binding = 1) readonly buffer Base { uint w[]; } base[32];
layout(std430, set = 0, binding = 2) buffer PoolW { uint w[]; } poolw[512];
layout(std430, set = 0, binding = 3) buffer PoolB { uint8_t b[]; } poolb[512];
layout(std430, set = 0, binding = 4) buffer Census { uint changed; uint kept; } census;
layout(std430, set = 0, binding = 5) readonly buffer Table { uint e[]; } tab;

layout(push_constant) uniform Push {
    uint n;       // entries
    uint words;   // total words
    uint census;  // 1: count into the census slot
} p;

shared uint s_entry;

uint entry_of(uint word)
{
    uint a = 0u, b = p.n - 1u;
    while (a < b) {
        uint m = (a + b + 1u) >> 1;
        if (tab.e[m * 5u + 3u] <= word)
            a = m;
        else
            b = m - 1u;
    }
    return a;
}

void main()
{
    uint n_changed = 0u, n_kept = 0u;
    uint blocks = (p.words + 2047u) / 2048u;
    uint per = (blocks + gl_NumWorkGroups.x - 1u) / gl_NumWorkGroups.x;
    uint b0 = gl_WorkGroupID.x * per;
    uint b1 = min(b0 + per, blocks);
    for (uint blk = b0; blk < b1; blk++) {
        uint first = blk * 2048u;
        if (gl_LocalInvocationIndex == 0u)
            s_entry = entry_of(first);
        barrier();
        uint e = s_entry;
        for (uint j = 0u; j < 8u; j++) {
            uint word = first + gl_LocalInvocationIndex + 256u * j;
            if (word >= p.words)
                break;
            while (e + 1u < p.n && tab.e[(e + 1u) * 5u + 3u] <= word)
                e++;
            uint lo = tab.e[e * 5u];
            uint hi = tab.e[e * 5u + 1u];
            uint boff = tab.e[e * 5u + 2u];
            uint k = word - tab.e[e * 5u + 3u];
            uint pc = tab.e[e * 5u + 4u];
            uint pool = pc & 0xffffu;
            uint ci = pc >> 16;
            uint a = (lo & ~3u) + 4u * k;
            uint m = mirror[nonuniformEXT(pool)].w[a >> 2];
            uint d = m ^ base[nonuniformEXT(ci)].w[(boff >> 2) + k];
            uint inr = 0u, ch = 0u;
            for (uint i = 0u; i < 4u; i++) {
                uint sh = 8u * i;
                if (a + i >= lo && a + i < hi) {
                    inr |= 0xffu << sh;
                    if (((d >> sh) & 0xffu) != 0u)
                        ch |= 0xffu << sh;
                }
            }
            if (p.census != 0u) {
                uint bw = m ^ d;   // the base word
                for (uint i = 0u; i < 4u; i++) {
                    uint sh = 8u * i;
                    if (((inr >> sh) & 0xffu) == 0u)
                        continue;
                    if (((ch >> sh) & 0xffu) != 0u)
                        n_changed++;
                    else if (uint(poolb[nonuniformEXT(pool)].b[a + i]) != ((bw >> sh) & 0xffu))
                        n_kept++;
                }
            }
            if (ch == 0xffffffffu) {
                poolw[nonuniformEXT(pool)].w[a >> 2] = m;
            } else if (ch != 0u) {
                for (uint i = 0u; i < 4u; i++)
                    if (((ch >> (8u * i)) & 0xffu) != 0u)
                        poolb[nonuniformEXT(pool)].b[a + i] = uint8_t((m >> (8u * i)) & 0xffu);
            }
        }
        barrier();
    }
    if (p.census != 0u) {
        if (n_changed != 0u)
            atomicAdd(census.changed, n_changed);
        if (n_kept != 0u)
            atomicAdd(census.kept, n_kept);
    }
}
