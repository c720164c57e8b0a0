#include "common.glsl"
// Unit segments with colours of their own, scaled by the material.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 vertex_color;
out vec3 frag_position;
out vec3 frag_normal;
out vec4 frag_color;
void main()
{
    vec3 p = position * scale;
    frag_position = (model * vec4(p, 1.0)).xyz;
    frag_normal = vec3(0.0);
    frag_color = vec4(vertex_color, alpha);
    gl_Position = model_view_projection * vec4(p, 1.0);
}
