// The index of the triangle in the draw call: its lower 16 bits in red and its upper 16 bits in green,
// each as a fraction of 65536 (exact in a float target), opaque.
layout(location = 0) out vec4 out_color;
void main()
{
    uint id = uint(gl_PrimitiveID);
    out_color = vec4(float(id & 65535u) / 65536.0, float(id >> 16u) / 65536.0, 0.0, 1.0);
}
