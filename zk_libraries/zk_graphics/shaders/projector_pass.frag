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

// How much the stored depth changes from one texel of the shadow map to the next around uv: on
// each axis the smaller of the two one-sided differences, so that the edge of an occluder does not
// count as a slope, or the one difference there is where nothing was drawn on the other side. A
// surface drawn as points, which the map's own depth offset cannot tilt, is then not taken for its
// own occluder within that change.
float axis_slope(float centre, float before, float after)
{
    bool b = before < 1.0;
    bool a = after < 1.0;
    if (a && b)
        return min(abs(after - centre), abs(centre - before));
    if (a)
        return abs(after - centre);
    if (b)
        return abs(centre - before);
    return 0.0;
}

float shadow_slope(vec2 uv, float centre)
{
    vec2 texel = 1.0 / vec2(textureSize(shadowmap_texture, 0));
    float l = texture(shadowmap_texture, uv - vec2(texel.x, 0.0)).r;
    float r = texture(shadowmap_texture, uv + vec2(texel.x, 0.0)).r;
    float d = texture(shadowmap_texture, uv - vec2(0.0, texel.y)).r;
    float u = texture(shadowmap_texture, uv + vec2(0.0, texel.y)).r;
    return axis_slope(centre, l, r) + axis_slope(centre, d, u);
}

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
        bool visible = true;
        if (has_shadow_map != 0) {
            float stored = texture(shadowmap_texture, t.xy).r;
            visible = t.z - shadow_depth_bias - shadow_slope(t.xy, stored) < stored;
        }
        if (visible) {
            vec3 projected = texture(projector_texture, t.xy).rgb;
            if (projected != vec3(0.0))
                rgb = projected;
        }
    }
    out_color = vec4(rgb + 0.0 * projector_position, 1.0);
}
