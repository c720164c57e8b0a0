#include "common.glsl"
// Unit circle shape, scaled by the technique's parameters.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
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
    frag_normal = normalize(model_inv_rot * normal);
    gl_Position = model_view_projection * vec4(p, 1.0);
}
