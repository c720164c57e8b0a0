#include "outputs.glsl"
in vec3 frag_position;
in vec3 frag_normal;
in vec4 frag_color;
void main()
{
    write_fragment(frag_color, frag_normal, frag_position, 1.0);
}
