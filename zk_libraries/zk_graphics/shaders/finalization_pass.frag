uniform sampler2D color;
uniform sampler2D depth;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    out_color = texture(color, frag_tex_coords);
    gl_FragDepth = texture(depth, frag_tex_coords).r;
}
