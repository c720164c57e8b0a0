layout(location = 0) out vec4 out_color;
uniform int mode;
uniform vec4 tint;
uniform vec2 shift;
uniform vec4 paint;
void main()
{
    out_color = tint + paint + vec4(shift, float(mode), 0.0);
}
