#include "outputs.glsl"
uniform sampler2D texture_image;
in vec3 frag_position;
in vec3 frag_normal;
in vec2 frag_tex_coord;
void main()
{
    write_fragment(texture(texture_image, frag_tex_coord), frag_normal, frag_position, 1.0);
}
