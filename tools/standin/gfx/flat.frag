#version 450
// One colour for the whole quad, from the game's uniform buffer 0.
layout(std140, binding = 1) uniform Flat {
    vec4 rgba;
} u;
layout(location = 0) out vec4 color;

void main() {
    color = u.rgba;
}
