#include "common.glsl"
layout(location = 0) in vec4 position;
out vec3 frag_position;
out vec3 frag_normal;
out float vertex_distance;
void main()
{
    frag_position = position.xyz;
    frag_normal = vec3(0.0);
    vertex_distance = position.w;
    gl_Position = vec4(position.x * scale.x - 1.0, -(position.y * scale.y - 1.0), position.z * scale.z, 1.0);
}
