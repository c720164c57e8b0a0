#include "common.glsl"
// Unit point shape, scaled by the technique's parameters. Without normals (lines, flat shapes) the
// normal is left zero, which the lighting pass leaves unlit.
layout(location = 0) in vec3 position;
#ifdef WITH_NORMALS
layout(location = 1) in vec3 normal;
#endif
uniform float radius = 1.0;
uniform vec2 size = vec2(1.0);
out vec3 frag_position;
out vec3 frag_normal;
out vec3 vert_position;
void main()
{
    vec3 p = position;
#if defined(SHAPE_PLANE)
    p.xy *= size;
#else
    p *= radius;
#endif
    p = p * scale + offset;
    vert_position = position;
    frag_position = (model * vec4(p, 1.0)).xyz;
#ifdef WITH_NORMALS
    // Normals of a scaled unit shape follow the inverse scale.
    frag_normal = normalize(model_inv_rot * (normal / max(scale, vec3(1e-20))));
#else
    frag_normal = vec3(0.0);
#endif
    gl_Position = model_view_projection * vec4(p, 1.0);
}
