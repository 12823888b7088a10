#version 450
// One step of an order-sensitive sequence: v = v * mul + add.
layout(local_size_x = 1) in;
layout(std430, set = 0, binding = 0) buffer Buf { uint v[]; } b;
layout(push_constant) uniform Step { uint mul; uint add; } s;
void main() { b.v[0] = b.v[0] * s.mul + s.add; }
