noperspective in float position_in_pattern;
noperspective in vec3 line_color;
layout(location = 0) out vec4 out_color;
void main()
{
    // 32 steps per pattern, the first 16 drawn: dashes of half the period.
    uint x = uint(round(position_in_pattern * 32.0)) & 31u;
    if (x >= 16u)
        discard;
    out_color = vec4(line_color, 1.0);
}
