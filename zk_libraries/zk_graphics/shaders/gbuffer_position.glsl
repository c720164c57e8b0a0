// The g-buffer stores no position: it is rebuilt from the depth of a pixel and the inverse of the
// frame's projection and view. Lookups take the nearest pixel, clamped to the edges, as a stored
// position target was read.
uniform sampler2D depth;
uniform mat4 inverse_projection;
uniform mat4 inverse_view;

// The pixel under uv, its depth in z and its centre in xy (texture coordinates).
vec3 gbuffer_depth_sample(vec2 uv)
{
    ivec2 size = textureSize(depth, 0);
    ivec2 t = clamp(ivec2(floor(uv * vec2(size))), ivec2(0), size - 1);
    return vec3((vec2(t) + 0.5) / vec2(size), texelFetch(depth, t, 0).r);
}

vec3 gbuffer_unproject(vec3 s)
{
    vec4 p = inverse_projection * vec4(s * 2.0 - 1.0, 1.0);
    return p.xyz / p.w;
}

// In the eye's frame; where nothing was drawn, on the far plane.
vec3 view_position_at(vec2 uv)
{
    return gbuffer_unproject(gbuffer_depth_sample(uv));
}

// In the frame of the drawn geometry (the renderer's model frame); where nothing was drawn, the
// origin, as a cleared position target held.
vec3 position_at(vec2 uv)
{
    vec3 s = gbuffer_depth_sample(uv);
    if (s.z >= 1.0)
        return vec3(0.0);
    return (inverse_view * vec4(gbuffer_unproject(s), 1.0)).xyz;
}
