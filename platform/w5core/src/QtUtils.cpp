#include <W5Core/QtUtils.h>

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <mutex>

namespace zk::qt_utils {

std::filesystem::path make_path(const QString& path)
{
    const QByteArray utf8 = path.toUtf8();
    return std::filesystem::path(std::u8string(
        reinterpret_cast<const char8_t*>(utf8.constData()), static_cast<std::size_t>(utf8.size())));
}

QString to_qstring(const std::filesystem::path& path)
{
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<int>(utf8.size()));
}

qt_log_hub::qt_log_hub()
{
    qRegisterMetaType<zk::utils::logging::log_message>("zk::utils::logging::log_message");
}

qt_log_hub& qt_log_hub::instance()
{
    // Never destroyed: records may still be logged while static objects go away at exit.
    static qt_log_hub* hub = new qt_log_hub();
    return *hub;
}

qt_sink::qt_sink()
{
    qt_log_hub::instance();
}

void qt_sink::sink_msg(const zk::utils::logging::log_message& msg)
{
    Q_EMIT qt_log_hub::instance().message_logged(msg);
}

gui_thread_caller& gui_thread_caller::instance()
{
    // The caller lives as a child of the application object, so a test program that builds a new
    // application gets a fresh caller on that application's thread.
    static std::mutex guard;
    static QPointer<gui_thread_caller> current;
    static QCoreApplication* owner = nullptr;
    static gui_thread_caller* orphan = nullptr;

    std::lock_guard lock(guard);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        if (!orphan)
            orphan = new gui_thread_caller();
        return *orphan;
    }
    if (!current || owner != app) {
        auto* caller = new gui_thread_caller();
        caller->moveToThread(app->thread());
        caller->setParent(app);
        current = caller;
        owner = app;
    }
    return *current;
}

void gui_thread_caller::call(const std::function<void()>& fn)
{
    if (!fn)
        return;
    if (!QCoreApplication::instance() || onGuiThread()) {
        fn();
        return;
    }
    // Marshal through the caller of the current application, whichever object this call came through.
    QMetaObject::invokeMethod(
        &instance(), [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

bool gui_thread_caller::onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace zk::qt_utils
