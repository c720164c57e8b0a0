#include "W5CoreLog.h"

#include <cstdio>

namespace w5core_log {

void write(const char* file, int line, int level, const std::string& text)
{
    std::fprintf(stderr, "[%d] %s(%d): %s\n", level, file, line, text.c_str());
}

} // namespace w5core_log
