#include "outputs.glsl"
uniform vec3 top_color;
uniform vec3 bottom_color;
in vec3 frag_position;
in vec3 frag_normal;
void main()
{
    float t = clamp(frag_position.y * 0.5 + 0.5, 0.0, 1.0);
    write_fragment(vec4(mix(bottom_color, top_color, t), 1.0), frag_normal, frag_position, 1.0);
}
