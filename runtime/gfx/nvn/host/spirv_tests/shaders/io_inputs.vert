#version 450
// Two float 4-vector inputs: one read whole, one through a component.
layout(location = 0) in vec4 pos;
layout(location = 1) in vec4 extra;
layout(location = 0) out vec4 col;
void main()
{
    gl_Position = pos;
    col = vec4(extra.y, 0.0, 0.0, 1.0);
}
