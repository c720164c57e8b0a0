#include <W5Core/Distance2D.h>

Distance2D::~Distance2D() = default;
