#include "outputs.glsl"
in vec3 frag_position;
#ifdef WITH_NORMALS
in vec3 frag_normal;
#else
// What the vertex shaders of this stage give geometry without normals, as a constant: one value
// less to interpolate for every fragment.
const vec3 frag_normal = vec3(0.0, 0.0, 1.0);
#endif
in vec4 frag_color;
void main()
{
    write_fragment(frag_color, frag_normal, frag_position, 1.0);
}
