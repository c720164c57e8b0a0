/*
 * Finds plug-in libraries in one folder, loads those whose metadata carries the accepted interface
 * prefix and makes them known to the application. loadPlugins tries the needed names first, in
 * list order, then the remaining .so files sorted by name; both passes go through loadFile and
 * share m_triedFiles, so no path is tried twice. A loaded plug-in enters this loader's list and
 * the process-wide registry, and is added as an import or export filter if it implements those
 * interfaces. A file that fails is logged and does not stop the others.
 */
#include <W5MainWindow/PluginLoader.h>

#include "MainWindowLog.h"

#include <W5Core/Application.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPlugin.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>
#include <QSettings>
#include <QSplashScreen>

namespace {
QList<IPlugin*>& registry_list()
{
    // Built on first use, so the list exists even if add() is called while other static objects
    // are being initialised.
    static QList<IPlugin*> list;
    return list;
}
} // namespace

QList<IPlugin*> PluginRegistry::plugins()
{
    // Callers get a copy of the list, so plug-ins added later do not show up in it.
    return registry_list();
}

void PluginRegistry::add(IPlugin* plugin)
{
    if (plugin && !registry_list().contains(plugin))
        registry_list().append(plugin);
}

SplashedPluginLoader::SplashedPluginLoader(const unsigned int& applicationId, int splashKind, QObject* parent)
    : QObject(parent)
    , m_applicationId(applicationId)
    , m_splashKind(splashKind)
{
    MW_LOG(info, "Plug-in loader for application {}", m_applicationId);
}

SplashedPluginLoader::~SplashedPluginLoader()
{
    // The splash stays up after loadPlugins returns and goes only with this loader.
    if (m_splash)
        m_splash->close();
}

QString SplashedPluginLoader::iidPrefix()
{
    return QStringLiteral("com.quorvex.software.lumora.plugins.");
}

QString SplashedPluginLoader::pluginFolder()
{
    // The environment variable wins over the setting, and the setting over the default. A chosen
    // folder is not checked for existence, so a wrong one does not fall back to the next. By
    // default an application in /opt/app/bin looks in /opt/app/plugins.
    const QString env = qEnvironmentVariable("LUMORA_PLUGIN_PATH");
    if (!env.isEmpty())
        return QDir(env).absolutePath();
    const QString setting = QSettings().value(QStringLiteral("Plugins/Folder")).toString();
    if (!setting.isEmpty())
        return QDir(setting).absolutePath();
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
}

void SplashedPluginLoader::showProgress(const QString& name)
{
    if (m_splash) {
        m_splash->showMessage(tr("Loading %1...").arg(name), Qt::AlignBottom | Qt::AlignHCenter, Qt::white);
        // Loading does not return to the event loop, so pending events are handled here to let the
        // splash repaint.
        QCoreApplication::processEvents();
    }
}

void SplashedPluginLoader::loadPlugins(bool showSplash)
{
    // Widgets need a QApplication; under a plain QCoreApplication the splash is left out.
    if (showSplash && m_splashKind == 0 && qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QPixmap banner(480, 240);
        banner.fill(QColor(32, 48, 72));
        m_splash = std::make_unique<QSplashScreen>(banner);
        m_splash->show();
        m_splash->showMessage(
            QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion(),
            Qt::AlignTop | Qt::AlignHCenter, Qt::white);
        QCoreApplication::processEvents();
    }

    const QDir folder(pluginFolder());
    for (const QString& name : m_needed) {
        QString path;
        for (const QString& candidate :
            { QStringLiteral("lib%1.so").arg(name), QStringLiteral("%1.so").arg(name) }) {
            if (folder.exists(candidate)) {
                path = folder.absoluteFilePath(candidate);
                break;
            }
        }
        if (path.isEmpty()) {
            MW_LOG(info, "Plug-in {} not found in {}, skipped", name, folder.absolutePath());
            continue;
        }
        loadFile(name, path);
    }

    // The system's own plug-ins that the needed list does not name.
    const QFileInfoList files = folder.entryInfoList({ QStringLiteral("*.so") }, QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        if (m_triedFiles.contains(file.absoluteFilePath()))
            continue;
        // Only the last suffix is dropped: libscan.v2.so becomes libscan.v2, and then scan.v2 once
        // the prefix is cut.
        QString name = file.completeBaseName();
        if (name.startsWith(QLatin1String("lib")))
            name.remove(0, 3);
        loadFile(name, file.absoluteFilePath());
    }
}

bool SplashedPluginLoader::loadFile(const QString& name, const QString& path)
{
    // Recorded before any check, so that a refused file is not tried again by the second pass.
    m_triedFiles.append(path);
    showProgress(name);
    // Never owned or deleted: the plug-in stays loaded for the process lifetime.
    auto* loader = new QPluginLoader(path, this);
    const QString iid = loader->metaData().value(QStringLiteral("IID")).toString();
    if (!iid.startsWith(iidPrefix())) {
        // Refused on its metadata alone, so a foreign library's code never runs.
        const QString why = iid.isEmpty() ? loader->errorString() : tr("foreign interface id %1").arg(iid);
        MW_LOG(warning, "Plug-in {} is not a Lumora plug-in: {}", name, why);
        delete loader;
        return false;
    }
    QObject* instance = loader->instance();
    auto* plugin = qobject_cast<IPlugin*>(instance);
    if (!plugin) {
        // The error text has to be taken before the loader is unloaded and deleted.
        const QString why = instance ? tr("its object is no IPlugin") : loader->errorString();
        MW_LOG(warning, "Plug-in {} is not a Lumora plug-in: {}", name, why);
        loader->unload();
        delete loader;
        return false;
    }
    // Without a parent the QPluginLoader outlives this object; the failure paths above delete it
    // themselves.
    loader->setParent(nullptr);
    const PluginInfo info = plugin->pluginInfo();
    MW_LOG(info, "Loaded plug-in {} {} by {}", info.name, info.version, info.vendor);
    m_loaded.append(plugin);
    PluginRegistry::add(plugin);
    if (zk_application* app = zk_application::instance()) {
        // The two casts are independent, so one plug-in can serve as both importer and exporter.
        if (auto* importer = qobject_cast<IImportFilter*>(instance))
            app->addImportFilter(importer);
        if (auto* exporter = qobject_cast<IExportFilter*>(instance))
            app->addExportFilter(exporter);
    }
    return true;
}

bool SplashedPluginLoader::checkAnyValidPlugins(bool workspaceClassesValid)
{
    return workspaceClassesValid && !m_loaded.isEmpty();
}
