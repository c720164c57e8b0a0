uniform sampler2D scale1;
uniform sampler2D scale2;
uniform sampler2D scale3;
uniform sampler2D depth;
uniform float w0 = 1.0;
uniform float w1 = 0.5;
uniform float w2 = 0.2;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    vec3 full = texture(scale1, frag_tex_coords).rgb;
    float total = w0 + w1 + w2;
    // The background, and weights that sum to nothing, keep the full-resolution shading.
    if (texture(depth, frag_tex_coords).r > 0.99 || total <= 0.0) {
        out_color = vec4(full, 1.0);
        return;
    }
    vec3 c = w0 * full + w1 * texture(scale2, frag_tex_coords).rgb + w2 * texture(scale3, frag_tex_coords).rgb;
    out_color = vec4(c / total, 1.0);
}
