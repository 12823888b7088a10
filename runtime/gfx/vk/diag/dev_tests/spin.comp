#version 450
// The hang fixture: spins until the host sets go (or for a bounded count,
// so that a failed test cannot hang the GPU for good), then writes how many
// times it looked.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) coherent buffer Flag {
    uint go;
    uint spins;
} f;
void main()
{
    uint n = 0u;
    while (atomicAdd(f.go, 0u) == 0u && n < 400000000u)
        n++;
    f.spins = n;
}
