/*
 * Provides a check that ends the process and a warning print, both writing to stderr.
 */
#pragma once
// TEMPORARY until zk_utils' release assertions and logger land; replaced wholesale then.
#include <cstdio>
#include <exception>
// Stays active in release builds; the do-while makes it a single statement, usable in an unbraced
// if-else.
#define ZK_PENDING_ASSERT(cond, kind)                                                                        \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s failed at %s (%d): %s\n", #kind, __FILE__, __LINE__, #cond);            \
            std::terminate();                                                                                \
        }                                                                                                    \
    } while (false)
// Passing the text through %s keeps percent signs in it literal.
#define ZK_PENDING_LOG_WARNING(text) std::fprintf(stderr, "W: %s\n", std::string(text).c_str())
