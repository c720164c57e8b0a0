#pragma once
#include <zk_test_support/log_capture.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace w5test {
using zk::test_support::log_capture;
using zk::test_support::log_to_stderr;
} // namespace w5test
