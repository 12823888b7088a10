#version 450
// The bases of the mirror merge: at the submission's start, the mirror words
// of every range the submission will write are copied into base space.
//
// Table entry (4 words): first word in the mirror, first word in the base
// chunk, running word count of the entries before it, chunk << 16 | pool.
// The total words are cut into blocks of 2048; each workgroup takes a run of
// blocks, each invocation eight words of a block, walking the entries forward.
#extension GL_EXT_nonuniform_qualifier : require

layout(local_size_x = 256) in;

layout(std430, set = 0, binding = 0) readonly buffer Mirror { uint w[]; } mirror[512];
layout(std430, set = 0, binding = 1) buffer Base { uint w[]; } base[32];
layout(std430, set = 0, binding = 5) readonly buffer Table { uint e[]; } tab;

layout(push_constant) uniform Push {
    uint n;       // entries
    uint words;   // total words
    uint census;  // unused here
} p;

shared uint s_entry;

// The last entry whose first word is at or below word.
uint entry_of(uint word)
{
    uint a = 0u, b = p.n - 1u;
    while (a < b) {
        uint m = (a + b + 1u) >> 1;
        if (tab.e[m * 4u + 2u] <= word)
            a = m;
        else
            b = m - 1u;
    }
    return a;
}

void main()
{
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
            while (e + 1u < p.n && tab.e[(e + 1u) * 4u + 2u] <= word)
                e++;
            uint k = word - tab.e[e * 4u + 2u];
            uint pc = tab.e[e * 4u + 3u];
            uint pool = pc & 0xffffu;
            uint ci = pc >> 16;
            base[nonuniformEXT(ci)].w[tab.e[e * 4u + 1u] + k] = mirror[nonuniformEXT(pool)].w[tab.e[e * 4u] + k];
        }
        barrier();
    }
}
