uniform sampler2D tex;
uniform int is_depth;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    vec4 t = texture(tex, frag_tex_coords);
    out_color = is_depth > 0 ? vec4(1.0 - t.r, 1.0 - t.r, 1.0 - t.r, 1.0) : t;
}
