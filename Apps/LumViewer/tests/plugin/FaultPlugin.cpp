// A Lumora plug-in for the host's start-up tests. It is an ordinary plug-in unless the test's
// environment variable LUMVIEWER_TEST_PLUGIN_FAULT asks it to fail while it is created:
// "cancel", "bad_alloc", "std", "qstring" and "unknown" throw, "segv" raises SIGSEGV.
#include <W5Core/Exceptions.h>
#include <W5Core/PluginInterfaces/IPlugin.h>

#include <QString>
#include <QtPlugin>

#include <csignal>
#include <new>
#include <stdexcept>

namespace {

void fail_as_asked()
{
    const QString fault = qEnvironmentVariable("LUMVIEWER_TEST_PLUGIN_FAULT");
    if (fault == QLatin1String("cancel"))
        throw W5::ProcessCancelException();
    if (fault == QLatin1String("bad_alloc"))
        throw std::bad_alloc();
    if (fault == QLatin1String("std"))
        throw std::runtime_error("fault plug-in refused to start");
    if (fault == QLatin1String("qstring"))
        throw QStringLiteral("fault plug-in threw a text");
    if (fault == QLatin1String("unknown"))
        throw 42;
    if (fault == QLatin1String("segv"))
        std::raise(SIGSEGV);
}

} // namespace

class FaultPlugin : public IPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.quorvex.software.lumora.plugins.lumviewer_fault_plugin")
    Q_INTERFACES(IPlugin)
public:
    FaultPlugin() { fail_as_asked(); }
    PluginInfo pluginInfo() const override
    {
        return { "Fault plug-in", "For the host's start-up tests", "1.0", "Lumora tests" };
    }
};

#include "FaultPlugin.moc"
