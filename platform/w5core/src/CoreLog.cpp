/*
 * Prints log messages to stderr with their source position and numeric level.
 */
#include "CoreLog.h"

#include <cstdio>

namespace w5core_log
{
void write(const char* file, int line, int level, const std::string& text)
{
    std::fprintf(stderr, "%s(%d) %d: %s\n", file, line, level, text.c_str());
}
} // namespace w5core_log
