#define SECOND 2
#include "test_never_expanded.glsl"
