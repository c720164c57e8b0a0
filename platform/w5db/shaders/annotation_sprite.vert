#include "common.glsl"
// A label quad placed in normalised device coordinates: lower-left corner at offset.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coord;
out vec2 frag_tex_coord;
void main()
{
    gl_Position = vec4(offset.xy + (position.xy + 1.0) * scale.xy, offset.z, 1.0);
    // Label images are uploaded as they are, first row at v = 0.
    frag_tex_coord = vec2(tex_coord.x, 1.0 - tex_coord.y);
}
