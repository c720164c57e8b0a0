layout(points) in;
layout(points, max_vertices = 1) out;
void main()
{
    undeclared_function();
}
