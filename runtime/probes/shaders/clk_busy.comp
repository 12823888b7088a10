#version 450
// A batch of GPU time for the clock probe: a chain of dependent fused
// multiply-adds per invocation, stored only behind a bound the values never
// reach, so that the work cannot be dropped.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) buffer Sink {
    float v[1024];
} sink;

layout(push_constant) uniform Push {
    uint iters;
} pc;

void main()
{
    uint g = gl_GlobalInvocationID.x;
    float x = float(g) * 1e-6;
    float y = 1.0001;
    for (uint i = 0u; i < pc.iters; i++) {
        x = fma(x, y, 0.5);
        y = fma(y, x, -0.25);
    }
    if (x > 12345.678)
        sink.v[(g ^ 1023u) % 1024u] = y;
}
