#include "test_missing.glsl"
void main()
{
}
