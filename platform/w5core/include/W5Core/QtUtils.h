#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>
#include <QString>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace zk::qt_utils {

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
