// The position the screen passes read, in the model frame or (view_frame 1) in the eye's frame.
#include "gbuffer_position.glsl"
uniform int view_frame;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;
void main()
{
    out_color = vec4(view_frame != 0 ? view_position_at(frag_tex_coords) : position_at(frag_tex_coords), 1.0);
}
