#include "common.glsl"
// A quad of fixed screen size around the model origin.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 tex_coord;
out vec2 frag_tex_coord;
void main()
{
    vec4 centre = model_view_projection * vec4(0.0, 0.0, 0.0, 1.0);
    vec2 half_size = scale.xy / max(screen_size, vec2(1.0));
    gl_Position = centre + vec4(position.xy * half_size * centre.w, 0.0, 0.0);
    frag_tex_coord = tex_coord;
}
