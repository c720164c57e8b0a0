#include "common.glsl"
#ifdef WITH_NORMALS
#define SCALAR_LOCATION 2
layout(location = 1) in vec3 normal;
#else
#define SCALAR_LOCATION 1
#endif
layout(location = 0) in vec3 position;
layout(location = SCALAR_LOCATION) in float scalar;
uniform float scalar_min;
uniform float scalar_max;
uniform vec4 color_table[256];
out vec3 frag_position;
out vec3 frag_normal;
out vec4 frag_color;
void main()
{
    float range = scalar_max - scalar_min;
    float t = range > 0.0 ? clamp((scalar - scalar_min) / range, 0.0, 1.0) : 0.0;
    vec4 c = color_table[int(t * 255.0 + 0.5)];
    frag_position = (model * vec4(position, 1.0)).xyz;
#ifdef WITH_NORMALS
    frag_normal = normalize(model_inv_rot * normal);
#else
    frag_normal = vec3(0.0, 0.0, 1.0);
#endif
    // A colour-table entry with alpha 0 is a value the scale leaves out.
    frag_color = vec4(apply_color_id(c.rgb), alpha * c.a);
    gl_Position = model_view_projection * vec4(position, 1.0);
}
