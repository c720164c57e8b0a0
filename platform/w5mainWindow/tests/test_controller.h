#pragma once
// The one controller of the test program, initialised on first use with the test plug-in.
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>
#include <W5MainWindow/PluginLoader.h>

#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/QtUtils.h>

#include <zk_utils/logger.hpp>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace w5mw_test {

inline Lum3Controller* ready_controller()
{
    Lum3Controller* c = Lum3Controller::instance();
    if (!c->mainWindow(0)) {
        SplashedPluginLoader loader(464, 1);
        loader.setNeededPlugins({ "w5mw_test_plugin" });
        loader.loadPlugins(false);
        c->initAll();
    }
    return c;
}

inline TreeItemModel* project_tree()
{
    return ready_controller()->workspaceManager()->projectHierarchy();
}

inline HostMainWindow* host_window()
{
    return qobject_cast<HostMainWindow*>(ready_controller()->mainWindow(0));
}

// The host's Qt sink, as the program installs it, for the life of the object.
class host_qt_sink
{
public:
    host_qt_sink()
    {
        auto& sinks = zk::utils::logging::logger::instance().sinks;
        sinks.push_back(std::make_unique<zk::qt_utils::qt_sink>());
        m_sink = sinks.back().get();
    }
    ~host_qt_sink() { zk::utils::logging::logger::instance().remove_sink(m_sink); }
    host_qt_sink(const host_qt_sink&) = delete;
    host_qt_sink& operator=(const host_qt_sink&) = delete;

private:
    const zk::utils::logging::sink_base* m_sink;
};

// Runs the event loop until done() or the bound.
template<class F> bool wait_until(F done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace w5mw_test
