#version 450
// One group of 4 x 4 x 1 per z slice. vol (3D, written): texel (x, y, z)
// becomes (16 x + 1, 16 y + 2, 16 z + 3, 255). plane (2D, written): texel
// (x, y) becomes (x, y, 0, 255). src (3D) is only read.
layout(local_size_x = 4, local_size_y = 4, local_size_z = 1) in;
layout(set = 0, binding = 1, rgba8) uniform writeonly image3D vol;
layout(set = 0, binding = 2, rgba8) uniform writeonly image2D plane;
layout(set = 0, binding = 3, rgba8) uniform readonly image3D src;
void main()
{
    ivec3 p = ivec3(gl_GlobalInvocationID);
    vec4 s = imageLoad(src, p);
    float extra = s.a > 2.0 ? 1.0 : 0.0;   // never: keeps src in use
    imageStore(vol, p, vec4(16.0 * p.x + 1.0 + extra, 16.0 * p.y + 2.0, 16.0 * p.z + 3.0, 255.0) / 255.0);
    if (p.z == 0)
        imageStore(plane, p.xy, vec4(p.x, p.y, 0.0, 255.0) / 255.0);
}
