layout(location = 0) in vec3 position;
uniform vec3 scale = vec3(0.4, 0.01, 1.0);
uniform vec3 offset = vec3(0.175, -0.985, 0.0);
// The track's half length: every bar starts at the track's left end.
uniform float track_half_length = 0.4;
void main()
{
    float x = offset.x - track_half_length + (position.x + 1.0) * scale.x;
    gl_Position = vec4(x, offset.y + position.y * scale.y, 0.0, 1.0);
}
