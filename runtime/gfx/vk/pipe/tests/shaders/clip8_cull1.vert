#version 450
// Eight clip distances and one cull distance that is never written.
out gl_PerVertex { vec4 gl_Position; float gl_ClipDistance[8]; float gl_CullDistance[1]; };
void main()
{
    gl_Position = vec4(0.0);
    for (int i = 0; i < 8; i++)
        gl_ClipDistance[i] = float(i);
}
