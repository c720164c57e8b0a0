#include "common.glsl"
#ifdef WITH_NORMALS
#define COLOR_LOCATION 2
layout(location = 1) in vec3 normal;
#else
#define COLOR_LOCATION 1
#endif
layout(location = 0) in vec3 position;
layout(location = COLOR_LOCATION) in vec3 vertex_color;
out vec3 frag_position;
out vec3 frag_normal;
out vec4 frag_color;
void main()
{
    // Unit frames are sized by their material; everything else keeps the default scale of 1.
    vec3 p = position * scale;
    frag_position = (model * vec4(p, 1.0)).xyz;
#ifdef WITH_NORMALS
    frag_normal = normalize(model_inv_rot * normal);
#else
    frag_normal = vec3(0.0, 0.0, 1.0);
#endif
    frag_color = vec4(apply_color_id(vertex_color), alpha);
    gl_Position = model_view_projection * vec4(p, 1.0);
}
