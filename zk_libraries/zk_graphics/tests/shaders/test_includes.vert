#include <test_first.glsl>
layout(location = 0) in vec3 position;
  #  include "test_second.glsl"
void main()
{
    gl_Position = vec4(position * float(FIRST + SECOND), 1.0);
}
