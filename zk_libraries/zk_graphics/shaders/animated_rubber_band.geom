layout(lines) in;
layout(line_strip, max_vertices = 2) out;
in float vertex_distance[];
noperspective out float line_distance;
void main()
{
    for (int i = 0; i < 2; ++i) {
        gl_Position = gl_in[i].gl_Position;
        line_distance = vertex_distance[i];
        EmitVertex();
    }
    EndPrimitive();
}
