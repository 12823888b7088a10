#version 460
// The fixed vertex shader of task/mesh draws run as compute: each vertex is
// 17 vec4s, the position and then output locations 0..15.
layout(location = 0) in vec4 a[17];
layout(location = 0) out vec4 o[16];

void main()
{
    gl_Position = a[0];
    for (int i = 0; i < 16; i++)
        o[i] = a[i + 1];
}
