uniform sampler2D color;
uniform sampler2D normal;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_normal;
void main()
{
    vec4 c = texture(color, frag_tex_coords);
    if (c.a <= 0.0)
        discard;
    vec4 n = texture(normal, frag_tex_coords);
    out_color = vec4(c.rgb / c.a, 1.0);
    out_normal = vec4(n.xyz / n.w, 1.0);
}
