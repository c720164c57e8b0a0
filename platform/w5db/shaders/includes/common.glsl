// Uniforms shared by the project tree's shaders; which of them a program keeps depends on its use.
uniform mat4 projection;
uniform mat4 view;
uniform mat4 view_projection;
uniform mat4 model;
uniform mat3 model_inv_rot;
uniform mat4 model_view;
uniform mat3 model_view_inv_rot;
uniform mat4 model_view_projection;
uniform vec3 camera_position;
uniform vec2 screen_size;
struct camera_parameters
{
    float near;
    float far;
    float width;
    float height;
    int type;
};
uniform camera_parameters camera;
uniform float blend_color_id;
// How much of the item's identifying colour replaces its own, 0 to 1.
uniform float color_id_weight;
uniform vec3 color_id;
uniform uint buffer_id;
uniform vec3 scale = vec3(1.0);
uniform vec3 offset = vec3(0.0);
uniform float alpha = 1.0;
uniform float radius_multiplier = 1.0;

// Mixes a colour with the item's identifying colour when asked to.
vec3 apply_color_id(vec3 c)
{
    return mix(c, color_id, blend_color_id * color_id_weight);
}
