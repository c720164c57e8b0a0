uniform uint stipple_offset;
noperspective in float line_distance;
layout(location = 0) out vec4 out_color;
void main()
{
    uint k = (uint(round(line_distance * 4.0)) + stipple_offset * 4u) & 63u;
    out_color = k >= 32u ? vec4(1.0) : vec4(0.0, 0.0, 0.0, 1.0);
}
