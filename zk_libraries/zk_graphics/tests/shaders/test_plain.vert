layout(location = 0) in vec3 position;
uniform mat4 model_view_projection;
uniform float lift;
void main()
{
    gl_Position = model_view_projection * vec4(position + vec3(0.0, lift, 0.0), 1.0);
}
