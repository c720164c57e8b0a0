#include "gbuffer_position.glsl"
uniform sampler2D normal;
uniform sampler2D color;
uniform sampler2D noise;
uniform vec3 samples[128];
uniform float radius = 1.5;
uniform float bias = 0.06;
uniform float strength = 1.0;
uniform float ssao_only = 0.0;
uniform vec2 noise_scale;
uniform mat4 projection;
uniform mat4 view;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    vec3 p = view_position_at(frag_tex_coords);
    vec3 n = mat3(view) * texture(normal, frag_tex_coords).xyz;
    vec3 rv = normalize(texture(noise, frag_tex_coords * noise_scale).xyz);
    vec4 c = texture(color, frag_tex_coords);
    // Nothing was drawn here: no surface to occlude.
    if (c.a <= 0.0)
        discard;
    if (dot(n, p) > 0.0)
        n = -n;
    vec3 tangent = normalize(rv - n * dot(rv, n));
    vec3 bitangent = cross(n, tangent);
    mat3 tbn = mat3(tangent, bitangent, n);
    float occlusion = 0.0;
    for (int i = 0; i < 128; ++i) {
        vec3 q = p + (tbn * samples[i]) * radius;
        vec4 s = projection * vec4(q, 1.0);
        vec2 u = (s.xy / s.w) * 0.5 + 0.5;
        float d = view_position_at(u).z;
        float range = smoothstep(0.0, 1.0, radius / abs(p.z - d));
        occlusion += d >= q.z + bias ? range : 0.0;
    }
    occlusion = pow(1.0 - occlusion / 128.0, strength);
    out_color = c * occlusion * (1.0 - ssao_only) + vec4(1.0) * occlusion * ssao_only;
}
