layout(lines) in;
layout(line_strip, max_vertices = 2) out;
uniform vec2 screen_size;
uniform float pattern_size = 30.0;
in vec3 vertex_color[];
noperspective out float position_in_pattern;
noperspective out vec3 line_color;
void main()
{
    vec2 w0 = screen_size * (gl_in[0].gl_Position.xy / gl_in[0].gl_Position.w);
    vec2 w1 = screen_size * (gl_in[1].gl_Position.xy / gl_in[1].gl_Position.w);
    gl_Position = gl_in[0].gl_Position;
    position_in_pattern = 0.0;
    line_color = vertex_color[0];
    EmitVertex();
    gl_Position = gl_in[1].gl_Position;
    position_in_pattern = length(w1 - w0) / pattern_size;
    line_color = vertex_color[1];
    EmitVertex();
    EndPrimitive();
}
