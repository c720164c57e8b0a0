#include "outputs.glsl"
struct material_parameters
{
    vec4 diffuse;
    vec4 ambient;
    vec4 specular;
};
uniform material_parameters material;
uniform vec3 camera_position;
in vec3 frag_position;
in vec3 frag_normal;
void main()
{
    vec3 n = normalize(frag_normal);
    vec3 to_eye = normalize(camera_position - frag_position);
    float diffuse = abs(dot(n, to_eye));
    vec3 c = material.ambient.rgb + material.diffuse.rgb * diffuse;
    write_fragment(vec4(c, material.diffuse.a), n, frag_position, 1.0);
}
