#pragma once
// Records what the library logs while an object of this class lives.
#include <zk_test_support/log_capture.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zk::algorithms::testing {

using logged = zk::test_support::log_capture::record;

class log_capture : public zk::test_support::log_capture
{
public:
    // Records of the level whose text is exactly `text` (text first, as the tests here write it).
    std::size_t count(const std::string& text, int level) const
    {
        return zk::test_support::log_capture::count(level, text);
    }
};

} // namespace zk::algorithms::testing
