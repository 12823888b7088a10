#version 450
// A vertex shader of some size for the benchmarks.
layout(location = 0) in vec4 a0;
layout(location = 1) in vec4 a1;
layout(location = 2) in vec4 a2;
layout(location = 3) in vec4 a3;
layout(location = 0) out vec4 o0;
layout(set = 0, binding = 0) uniform M { mat4 mvp[4]; vec4 k[16]; };
#define STEP(i) p = mvp[i % 4] * p + k[i] * a##i; q += dot(p, a1) * k[(i + 3) % 16];
void main()
{
    vec4 p = a0, q = vec4(0.0);
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    STEP(0) STEP(1) STEP(2) STEP(3) STEP(0) STEP(1) STEP(2) STEP(3)
    gl_Position = p;
    o0 = q;
}
