uniform sampler2D color;
uniform sampler2D depth;
uniform vec2 neighbor_positions[8];
uniform float radius = 3.0;
uniform float strength = 300.0;
uniform float image_scale = 1.0;
struct camera_parameters
{
    float near_plane;
    float far_plane;
    float depth;
    int type;
};
uniform camera_parameters camera;
uniform vec3 light_direction;
uniform vec2 screen_size;
in vec2 frag_tex_coords;
layout(location = 0) out vec4 out_color;

// Window depth to a value that grows towards the eye: linear in the distance for a perspective
// camera, as it is for an orthographic one.
float denormalize(float z)
{
    if (camera.type == 0) {
        float zn = 2.0 * z - 1.0;
        z = 2.0 * camera.near_plane / (camera.far_plane + camera.near_plane - zn * camera.depth) * camera.far_plane
            / camera.depth;
    }
    return clamp(1.0 - z, 0.0, 1.0);
}

void main()
{
    float d = denormalize(texture(depth, frag_tex_coords).r);
    vec4 light_plane = vec4(light_direction, -dot(light_direction, vec3(0.0, 0.0, d)));
    float sum = 0.0;
    for (int c = 0; c < 8; ++c) {
        vec2 o = image_scale * radius / screen_size * neighbor_positions[c];
        float n = denormalize(texture(depth, frag_tex_coords + o).r);
        sum += max(0.0, dot(vec4(o, n, 1.0), light_plane)) / image_scale;
    }
    out_color = vec4(texture(color, frag_tex_coords).rgb * exp(-strength * sum), 1.0);
}
