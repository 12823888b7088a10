#version 450
// A fragment shader of some size for the benchmarks: textures in two sets,
// two colour outputs, a few hundred instructions, two returns.
layout(location = 0) in vec4 uv;
layout(location = 1) in vec4 tint;
layout(set = 0, binding = 1) uniform sampler2D t0;
layout(set = 0, binding = 2) uniform sampler2D t1;
layout(set = 1, binding = 3) uniform sampler2D t2;
layout(set = 2, binding = 0) uniform texture2D globals[16];
layout(set = 2, binding = 5) uniform sampler gsamp;
layout(location = 0) out vec4 c0;
layout(location = 1) out vec4 c1;
#define STEP(i) v = v * 0.97 + texture(t##i, uv.xy + vec2(float(i) * 0.01)) * tint; w += sin(v.x + float(i)) * v;
void main()
{
    vec4 v = vec4(0.0), w = vec4(0.0);
    if (uv.z > 0.9) {
        c0 = vec4(1.0);
        c1 = vec4(0.0);
        return;
    }
    for (int k = 0; k < 4; k++) {
        STEP(0) STEP(1) STEP(2) STEP(0) STEP(1) STEP(2) STEP(0) STEP(1)
        STEP(2) STEP(0) STEP(1) STEP(2) STEP(0) STEP(1) STEP(2) STEP(0)
    }
    for (int g = 0; g < 4; g++)
        w += texture(sampler2D(globals[g], gsamp), uv.zw);
    c0 = v + w;
    c1 = w * 0.5;
}
