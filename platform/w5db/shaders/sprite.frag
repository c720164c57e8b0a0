#include "outputs.glsl"
uniform sampler2D texture_image;
in vec2 frag_tex_coord;
void main()
{
    vec4 c = texture(texture_image, frag_tex_coord);
    if (c.a <= 0.0)
        discard;
    write_fragment(c, vec3(0.0, 0.0, 1.0), vec3(0.0), 1.0);
}
