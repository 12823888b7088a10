#version 450
// Output 1 feeds the second blend source once made location 0, index 1.
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
void main()
{
    o0 = vec4(0.25, 0.5, 1.0, 1.0);
    o1 = vec4(1.0, 0.5, 0.0, 1.0);
}
