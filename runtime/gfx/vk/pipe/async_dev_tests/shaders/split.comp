#version 450
// Writes 100 + its split constant: 100 for the whole dispatch, 101 and 102
// for the two parts of a split one. The compiler takes only small ids: the
// test renumbers this one to the split constant's 32752.
layout(local_size_x = 1) in;
layout(constant_id = 7) const uint SPLIT = 0u;
layout(set = 0, binding = 1) buffer Out { uint v[]; } o;
void main() { o.v[0] = 100u + SPLIT; }
