// Fragment outputs: the g-buffer targets of a deferred pass (colour and normal, weighted; the
// position is rebuilt from the depth), or one colour.
#ifdef DEFERRED_PASS
layout(location = 0) out vec4 out_color;
layout(location = 1) out vec4 out_normal;
void write_fragment(vec4 c, vec3 n, vec3 p, float weight)
{
    out_color = vec4(c.rgb * weight, weight);
    out_normal = vec4(n * weight, weight);
}
#else
layout(location = 0) out vec4 out_color;
void write_fragment(vec4 c, vec3 n, vec3 p, float weight)
{
    out_color = c;
}
#endif
