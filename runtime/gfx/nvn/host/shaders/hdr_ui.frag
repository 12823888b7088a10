#version 450
// The menu's 8-bit picture (sRGB colours multiplied by alpha) as PQ-encoded
// BT.2020 at the display's paper white, for blending onto an HDR10 image.
layout(set = 0, binding = 0) uniform sampler2D menu;
layout(push_constant) uniform Push {
    vec4 white;   // x: paper white in nits
} pc;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;

vec3 srgb_decode(vec3 x)
{
    return mix(x / 12.92, pow((x + 0.055) / 1.055, vec3(2.4)), greaterThan(x, vec3(0.04045)));
}

vec3 pq_encode(vec3 y)
{
    const float m1 = 0.1593017578125, m2 = 78.84375;
    const float c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
    vec3 p = pow(y, vec3(m1));
    return pow((c1 + c2 * p) / (1.0 + c3 * p), vec3(m2));
}

void main()
{
    vec4 s = texture(menu, uv);
    if (s.a <= 0.0)
        discard;
    vec3 c = srgb_decode(clamp(s.rgb / s.a, 0.0, 1.0));
    // BT.709 to BT.2020 primaries (the rows are the BT.2020 channels).
    const mat3 to2020 = mat3(0.6274, 0.0691, 0.0164,
                             0.3293, 0.9195, 0.0880,
                             0.0433, 0.0114, 0.8956);
    vec3 w = max(to2020 * c, vec3(0.0));
    vec3 y = clamp(w * (pc.white.x / 10000.0), 0.0, 1.0);
    colour = vec4(pq_encode(y), s.a);
}
