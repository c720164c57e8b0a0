#include "common.glsl"
// Positions already in clip space (screen overlays).
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 vertex_color;
out vec3 frag_position;
out vec3 frag_normal;
out vec4 frag_color;
void main()
{
    frag_position = position;
    frag_normal = vec3(0.0, 0.0, 1.0);
    frag_color = vec4(vertex_color, alpha);
    gl_Position = vec4(position, 1.0);
}
