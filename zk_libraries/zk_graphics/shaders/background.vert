layout(location = 0) in vec3 position;
out vec3 frag_position;
out vec3 frag_normal;
void main()
{
    frag_position = position;
    frag_normal = vec3(0.0);
    // On the far plane: the background shows only where nothing was drawn.
    gl_Position = vec4(position.xy, 1.0, 1.0);
}
