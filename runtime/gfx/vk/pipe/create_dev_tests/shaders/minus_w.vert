#version 450
// The whole viewport at clip depth -0.5 of a -1..1 depth range: 0.25 in 0..1.
void main()
{
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, -0.5, 1.0);
}
