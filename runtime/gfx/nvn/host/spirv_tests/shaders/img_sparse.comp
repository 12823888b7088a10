#version 450
#extension GL_ARB_sparse_texture2 : require
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2D tex;
layout(binding = 1) buffer Out { vec4 r; int resident; };
void main()
{
    vec4 t;
    resident = sparseTexelFetchARB(tex, ivec2(1, 2), 0, t);
    r = t;
}
