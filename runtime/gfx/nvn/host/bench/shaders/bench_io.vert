#version 450
// A vertex shader of some size for the benchmarks: four float 4-vector
// inputs read over and over, through components too.
layout(location = 0) in vec4 a0;
layout(location = 1) in vec4 a1;
layout(location = 2) in vec4 a2;
layout(location = 3) in vec4 a3;
layout(location = 0) out vec4 o0;
#define STEP(i) p = p * a##i.x + a##i * 0.5; q += vec4(a##i.y, a##i.z, p.x, a##i.w);
void main()
{
    vec4 p = a0, q = vec4(0.0);
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    gl_Position = p;
    o0 = q;
}
