#include "outputs.glsl"
uniform sampler2D texture_image;
in vec3 frag_position;
in vec3 frag_normal;
in vec2 frag_tex_coord;
void main()
{
#ifdef WITH_NORMALS
    vec3 n = frag_normal;
#else
    vec3 n = vec3(0.0);
#endif
    write_fragment(texture(texture_image, frag_tex_coord), n, frag_position, 1.0);
}
