struct light_parameters
{
    vec3 ambient;
    vec3 diffuse;
    vec3 specular;
    float shininess;
    float linear;
    float quadratic;
    float ignore_normals;
    vec3 position;
    int enabled;
};
uniform light_parameters light;
uniform sampler2D color;
uniform sampler2D normal;
#include "gbuffer_position.glsl"
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    vec4 c = texture(color, frag_tex_coords);
    vec3 n = texture(normal, frag_tex_coords).xyz;
    vec3 result = c.rgb;
    if (light.enabled != 0 && length(n) > 0.01) {
        vec3 p = position_at(frag_tex_coords);
        vec3 ambient = light.ambient * c.rgb;
        vec3 to_light = light.position - p;
        float d = dot(n, normalize(to_light));
        d = max(d, light.ignore_normals * -d);
        vec3 diffuse = light.diffuse * d * c.rgb;
        float D = length(to_light);
        float attenuation = 1.0 / (1.0 + light.linear * D + light.quadratic * D * D);
        // Declared for the pass's uniforms; no specular term is added.
        result = ambient + attenuation * diffuse + 0.0 * light.specular * light.shininess;
    }
    out_color = vec4(result, c.a);
}
