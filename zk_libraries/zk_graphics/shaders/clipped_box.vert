#include "common.glsl"
layout(location = 0) in vec3 position;
uniform vec3 clip_offset;
uniform vec3 clip_scale;
out vec3 frag_position;
out vec3 frag_normal;
out float gl_ClipDistance[6];
void main()
{
    vec3 v = position * scale + offset;
    vec3 low = clip_offset - clip_scale;
    vec3 high = clip_offset + clip_scale;
    gl_ClipDistance[0] = v.x - low.x + 1e-06;
    gl_ClipDistance[1] = v.y - low.y + 1e-06;
    gl_ClipDistance[2] = v.z - low.z + 1e-06;
    gl_ClipDistance[3] = high.x - v.x + 1e-06;
    gl_ClipDistance[4] = high.y - v.y + 1e-06;
    gl_ClipDistance[5] = high.z - v.z + 1e-06;
    frag_position = (model * vec4(v, 1.0)).xyz;
    frag_normal = vec3(0.0, 0.0, 1.0);
    gl_Position = model_view_projection * vec4(v, 1.0);
}
