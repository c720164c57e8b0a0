#pragma once
#include <W5Core/w5core_export.h>

#include <zk_utils/sink_base.hpp>

#include <QMetaType>
#include <QObject>
#include <QString>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string_view>

Q_DECLARE_METATYPE(zk::utils::logging::log_message)

namespace zk::qt_utils {

// Re-emits every log record as a Qt signal, on the logging thread; connect GUI receivers queued.
class W5CORE_EXPORT qt_log_hub : public QObject
{
    Q_OBJECT

public:
    static qt_log_hub& instance();

Q_SIGNALS:
    void message_logged(zk::utils::logging::log_message msg);

private:
    qt_log_hub();
};

// The log sink of Qt programs: hands every accepted record to qt_log_hub.
class W5CORE_EXPORT qt_sink : public zk::utils::logging::sink_base
{
public:
    qt_sink();
    void sink_msg(const zk::utils::logging::log_message& msg) override;
};

// UTF-8 conversions between Qt paths and standard paths.
W5CORE_EXPORT std::filesystem::path make_path(const QString& path);
W5CORE_EXPORT QString to_qstring(const std::filesystem::path& path);

// Runs functions on the thread of the application object. Off that thread the call blocks until the
// function has run there, so the GUI thread must keep processing events while a worker waits on it.
class W5CORE_EXPORT gui_thread_caller : public QObject
{
    Q_OBJECT

public:
    static gui_thread_caller& instance();

    // Without any application object the function runs directly on the calling thread.
    void call(const std::function<void()>& fn);

    // True on the thread of QCoreApplication::instance(); false when there is no application object.
    static bool onGuiThread();

private:
    gui_thread_caller() = default;
};

} // namespace zk::qt_utils

// QString values in "{}" log texts, as their UTF-8 text.
template<> struct fmt::formatter<QString> : fmt::formatter<std::string_view>
{
    template<class FormatContext> auto format(const QString& value, FormatContext& ctx) const
    {
        const QByteArray utf8 = value.toUtf8();
        return fmt::formatter<std::string_view>::format(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), ctx);
    }
};
