uniform float frac_points;
layout(location = 0) out vec4 out_color;
void main()
{
    if (frac_points < 0.0)
        out_color = vec4(0.0, 0.0, 1.0, 1.0);
    else
        out_color = frac_points * vec4(0.0, 1.0, 0.0, 1.0) + (1.0 - frac_points) * vec4(1.0, 0.0, 0.0, 1.0);
}
