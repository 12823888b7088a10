#version 450
// Two colour outputs: one stored whole, one through a component.
layout(location = 0) in vec4 col;
layout(location = 0) out vec4 c0;
layout(location = 1) out vec4 c1;
void main()
{
    c0 = col * 2.0;
    c1 = vec4(0.0);
    c1.y = col.x;
}
