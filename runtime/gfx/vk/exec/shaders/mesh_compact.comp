#version 460
// Between the task and the mesh pass of a task/mesh draw run as compute: one
// invocation lists the launched mesh work groups in order, (task << 5) | index,
// and writes the mesh pass's dispatch and the indexed draw's arguments.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Words {
    uint w[];
};

layout(push_constant) uniform Args {
    uint64_t records;     // 1025 words per task work group, the launch count in word 1024
    uint64_t map;         // one word per launched mesh work group
    uint64_t indirect;    // dispatch {x, 1, 1}, then an indexed draw
    uint tasks;
    uint primitives;      // per mesh work group
} a;

void main()
{
    Words rec = Words(a.records);
    Words map = Words(a.map);
    Words ind = Words(a.indirect);
    uint n = 0;
    for (uint t = 0; t < a.tasks; t++) {
        uint launched = min(rec.w[t * 1025u + 1024u], 32u);
        for (uint i = 0; i < launched; i++) {
            map.w[n] = (t << 5) | i;
            n++;
        }
    }
    ind.w[0] = n;
    ind.w[1] = 1;
    ind.w[2] = 1;
    ind.w[3] = n * a.primitives * 3u;
    ind.w[4] = 1;
    ind.w[5] = 0;
    ind.w[6] = 0;
    ind.w[7] = 0;
}
