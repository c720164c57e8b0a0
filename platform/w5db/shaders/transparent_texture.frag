#include "outputs.glsl"
uniform sampler2D texture_image;
uniform vec4 background_color = vec4(0.0);
in vec2 frag_tex_coord;
void main()
{
    vec4 c = texture(texture_image, frag_tex_coord);
    if (c.a <= 0.0 || c == background_color)
        discard;
    write_fragment(c, vec3(0.0, 0.0, 1.0), vec3(0.0), 1.0);
}
