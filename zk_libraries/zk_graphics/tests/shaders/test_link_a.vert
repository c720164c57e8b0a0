layout(location = 0) in vec3 position;
out vec3 shared_value;
void main()
{
    shared_value = position;
    gl_Position = vec4(position, 1.0);
}
