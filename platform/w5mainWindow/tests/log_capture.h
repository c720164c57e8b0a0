#pragma once
#include <zk_test_support/log_capture.hpp>

#include <QString>

#include <mutex>
#include <string>
#include <vector>

namespace w5mw_test {

// Messages logged while it exists; levels as numbers, 0 for any.
class log_capture : public zk::test_support::log_capture
{
public:
    bool has(const QString& text, int level = 0) const { return contains(level, text.toStdString()); }
};

} // namespace w5mw_test
