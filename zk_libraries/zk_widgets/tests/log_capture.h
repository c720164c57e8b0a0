#pragma once
#include <zk_test_support/log_capture.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zkw_test {
using zk::test_support::log_capture;
} // namespace zkw_test
