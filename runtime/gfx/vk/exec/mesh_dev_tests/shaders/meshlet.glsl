// The test's meshlets: meshlet id covers cell (id % 32, id / 32 % 32) of a
// 32 x 32 grid of 4 x 4 pixel cells over the target, from a quarter pixel in:
// four vertices, a quad of two triangles, or one triangle when id % 3 == 2.
// Task work group t launches t % 4 meshlets, ids 3t, 3t + 1, 3t + 2.
uint meshlet_prims(uint id) { return id % 3u == 2u ? 1u : 2u; }

vec4 meshlet_pos(uint id, uint k)
{
    float cx = float(id % 32u), cy = float((id / 32u) % 32u);
    float x = (cx * 4.0 + 0.25 + ((k & 1u) != 0u ? 3.0 : 0.0)) / 64.0 - 1.0;
    float y = (cy * 4.0 + 0.25 + ((k & 2u) != 0u ? 3.0 : 0.0)) / 64.0 - 1.0;
    return vec4(x, y, 0.5, 1.0);
}

vec4 meshlet_colour(uint id, uint k)
{
    return vec4(float(id % 7u) / 6.0, float(k) / 3.0, float((id / 7u) % 5u) / 4.0, 1.0);
}

uvec3 meshlet_tri(uint p) { return p == 0u ? uvec3(0u, 1u, 2u) : uvec3(1u, 3u, 2u); }

uint task_launches(uint t) { return t % 4u; }
