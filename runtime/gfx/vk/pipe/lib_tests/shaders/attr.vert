#version 450
// The whole-viewport triangle, reading a float attribute at location 0.
layout(location = 0) in vec4 a;
void main()
{
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.5 + a.x * 0.0, 1.0);
}
