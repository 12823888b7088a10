#version 450
// Inputs that cannot become integer 4-vectors (2- and 3-vectors, an array)
// beside one that can.
layout(location = 0) in vec2 two;
layout(location = 1) in vec3 three;
layout(location = 2) in vec4 arr[2];
layout(location = 5) in vec4 four;
void main() { gl_Position = vec4(two, three.x, 1.0) + arr[1] + four; }
