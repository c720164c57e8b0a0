#include "common.glsl"
layout(location = 0) in vec3 position;
#ifdef WITH_NORMALS
layout(location = 1) in vec3 normal;
#endif
#ifdef WITH_TEXCOORDS
layout(location = 1) in vec2 tex_coord;
out vec2 frag_tex_coord;
#endif
out vec3 frag_position;
out vec3 frag_normal;
void main()
{
    vec3 p = position * scale + offset;
    frag_position = (model * vec4(p, 1.0)).xyz;
#ifdef WITH_NORMALS
    frag_normal = normalize(model_inv_rot * normal);
#else
    frag_normal = vec3(0.0, 0.0, 1.0);
#endif
#ifdef WITH_TEXCOORDS
    frag_tex_coord = tex_coord;
#endif
    gl_Position = model_view_projection * vec4(p, 1.0);
}
