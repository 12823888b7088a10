#version 450
// Colour output 0 with an early return: the alpha test goes before both.
layout(location = 0) in vec4 col;
layout(location = 0) out vec4 outc;
void main()
{
    outc = col;
    if (col.x > 0.5) {
        outc = vec4(1.0);
        return;
    }
    outc.w *= 0.5;
}
