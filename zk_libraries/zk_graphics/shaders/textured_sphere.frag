// An equirectangular panorama looked up by the direction of the point on the unit sphere.
uniform sampler2D texture_image;
uniform float alpha = 1.0;
in vec3 vert_position;
layout(location = 0) out vec4 out_color;
void main()
{
    const float pi = 3.1415926538;
    vec3 p = normalize(vert_position);
    float u = (atan(p.y, p.x) / pi + 1.0) * 0.5;
    float v = 0.5 - asin(clamp(p.z, -1.0, 1.0)) / pi;
    out_color = vec4(texture(texture_image, vec2(u, v)).rgb, alpha);
}
