#include "outputs.glsl"
uniform vec4 ambient_color = vec4(1.0);
uniform float alpha = 1.0;
in vec3 frag_position;
in vec3 frag_normal;
void main()
{
    write_fragment(vec4(ambient_color.rgb, ambient_color.a * alpha), frag_normal, frag_position, 1.0);
}
