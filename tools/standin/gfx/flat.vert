#version 450
// A quad of one depth, in clip space.
layout(location = 0) in vec3 pos;

void main() {
    gl_Position = vec4(pos, 1.0);
}
