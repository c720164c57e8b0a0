#pragma once
#include <zk_utils/sink_base.hpp>
#include <zk_utils/zk_utils_export.h>

namespace zk::utils::logging {

// Each formatter replaces the formatted text by a longer one that embeds it; the text is always an
// argument, never a format string, so braces in it are copied as they are.

// text + "\n"
class ZK_UTILS_EXPORT line_end_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "{letter}: {text}"
class ZK_UTILS_EXPORT level_letter_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "{padded name}- {text}"
class ZK_UTILS_EXPORT level_identifiers_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "{last component of the source file}({line}) {text}"
class ZK_UTILS_EXPORT filename_line_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "{source file as passed}({line}) {text}"
class ZK_UTILS_EXPORT absolute_filepath_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "[{:%Y-%m-%d %H:%M:%S%z}] {text}" with the message time in UTC
class ZK_UTILS_EXPORT timestamp_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// Same text as timestamp_formatter.
class ZK_UTILS_EXPORT brief_timestamp_formatter final : public formatter_base
{
    void fmt(log_message& msg) override;
};

// "{colour}{text}{reset}". The escapes are added only when standard output is a terminal (decided
// once per process), since nothing else interprets them.
class ZK_UTILS_EXPORT color_formatter final : public formatter_base
{
public:
    static bool colors_enabled();

private:
    void fmt(log_message& msg) override;
};

} // namespace zk::utils::logging
