uniform sampler2D color;
#include "gbuffer_position.glsl"
uniform sampler2D projector_texture;
uniform sampler2D shadowmap_texture;
uniform mat4 projector_transform;
uniform mat4 eye_coordinate_transform;
uniform vec3 projector_position;
uniform int projector_type;
uniform int has_shadow_map;
uniform float shadow_depth_bias;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    vec4 c = texture(color, frag_tex_coords);
    vec4 q = projector_transform * vec4(position_at(frag_tex_coords), 1.0);
    q /= q.w;
    vec4 e = q;
    if (projector_type == 1) {
        e.x = atan(q.x, -q.z);
        e.z = length(q.xz);
        e = eye_coordinate_transform * e;
    } else if (projector_type == 2) {
        e.x = atan(q.x, -q.z);
        e.z = length(q.xyz);
        e.y = asin(q.y / e.z);
        e = eye_coordinate_transform * e;
    }
    vec3 rgb = c.rgb;
    if (all(greaterThanEqual(e.xyz, vec3(-1.0))) && all(lessThanEqual(e.xyz, vec3(1.0)))) {
        vec3 t = e.xyz * 0.5 + 0.5;
        bool visible = has_shadow_map == 0 || t.z - shadow_depth_bias < texture(shadowmap_texture, t.xy).r;
        if (visible) {
            vec3 projected = texture(projector_texture, t.xy).rgb;
            if (projected != vec3(0.0))
                rgb = projected;
        }
    }
    out_color = vec4(rgb + 0.0 * projector_position, 1.0);
}
