/*
 * Turns F1 or a call for help into an opened section. HelpClient, an event filter on the widget,
 * calls HelpAvailable::openHelp, which asks the widget class for its section name and hands it to
 * the HelpSystem singleton. That forwards to the helper picked by initialize: a viewer process,
 * the desktop's browser or nothing. Requests made before initialize are dropped without a message.
 */
#include "HelpSystem.h"

#include <zk_utils/release_assert.hpp>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QWidget>

namespace {

#ifdef Q_OS_WIN
// Begins with a slash because locate appends it straight to a folder path.
const QString viewer_program = QStringLiteral("/assistant.exe");
#else
const QString viewer_program = QStringLiteral("/assistant");
#endif

QString build_source_folder()
{
#ifdef ZK_WIDGETS_BUILD_SOURCE_DIR
    return QStringLiteral(ZK_WIDGETS_BUILD_SOURCE_DIR);
#else
    return QString();
#endif
}

} // namespace

HelpSystemHelper::~HelpSystemHelper() = default;

// Builds two candidates, a beside the program and b in the source folder, and swaps each for its
// "-ita" twin independently. With name "guide", folder "/opt/app" and Italian, a becomes
// "/opt/app/guide-ita.qhc" if that file exists and stays "/opt/app/guide.qhc" if not.
HelpSystemHelperOffline::Location HelpSystemHelperOffline::locate(const QString& collectionName,
    const QString& applicationFolder, const QString& sourceFolder, bool italian)
{
    const QString offlineFolder = sourceFolder + QStringLiteral("/Help/offline_help");
    QString a = applicationFolder + QLatin1Char('/') + collectionName + QStringLiteral(".qhc");
    QString b = offlineFolder + QLatin1Char('/') + collectionName + QStringLiteral(".qhc");
    if (italian) {
        const QString italianA
            = applicationFolder + QLatin1Char('/') + collectionName + QStringLiteral("-ita.qhc");
        const QString italianB
            = offlineFolder + QLatin1Char('/') + collectionName + QStringLiteral("-ita.qhc");
        if (QFileInfo::exists(italianA)) {
            a = italianA;
        }
        if (QFileInfo::exists(italianB)) {
            b = italianB;
        }
    }
    if (QFileInfo::exists(a)) {
        return { applicationFolder + viewer_program, a };
    }
    // Returned without checking that b exists, so callers can receive the path of an absent
    // collection.
    return { QLibraryInfo::location(QLibraryInfo::BinariesPath) + viewer_program, b };
}

HelpSystemHelperOffline::Location HelpSystemHelperOffline::locate(const QString& collectionName)
{
    // The language is the system's, not that of a translation loaded by the application.
    return locate(collectionName, QCoreApplication::applicationDirPath(), build_source_folder(),
        QLocale::system().language() == QLocale::Italian);
}

HelpSystemHelperOffline::HelpSystemHelperOffline(const QString& collectionName)
{
    const Location location = locate(collectionName);
    m_viewerPath = location.viewer;
    m_collectionPath = location.collection;
}

HelpSystemHelperOffline::HelpSystemHelperOffline(const QString& viewerPath, const QString& collectionPath)
    : m_viewerPath(viewerPath)
    , m_collectionPath(collectionPath)
{ }

// Asks the viewer to close and waits up to 3 s, then kills it and waits up to 1 s more, so
// destruction can block for about 4 s. The process is null if no section was ever opened.
HelpSystemHelperOffline::~HelpSystemHelperOffline()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
}

QString HelpSystemHelperOffline::helpNamespace()
{
    // A default-built QSettings reads the store named by the application's organisation and
    // application names, so those must be set before this call.
    return QSettings()
        .value(QStringLiteral("Help/Namespace"), QStringLiteral("com.quorvex.lumora"))
        .toString();
}

// Starts the viewer on first use, or again after the user has closed it, then sends the section as
// a command on its standard input. The call can block for up to 30 s while the viewer starts;
// after a failed start the next request tries again.
void HelpSystemHelperOffline::openSection(const QString& section)
{
    if (!m_process) {
        m_process = std::make_unique<QProcess>();
    }
    // A viewer still running from an earlier request is reused.
    if (m_process->state() == QProcess::NotRunning) {
        m_process->start(m_viewerPath,
            { QStringLiteral("-collectionFile"), m_collectionPath, QStringLiteral("-enableRemoteControl") },
            QIODevice::ReadWrite);
    }
    if (!m_process->waitForStarted(30000)) {
        QMessageBox::critical(nullptr, QCoreApplication::translate("QObject", "Remote Control"),
            QCoreApplication::translate("QObject", "Could not start Help from %1.").arg(m_viewerPath));
        return;
    }
    // Assistant reads remote commands line by line, so the closing newline is what makes it act on
    // this one.
    const QString command = QStringLiteral("SetSource qthelp://") + helpNamespace() + QStringLiteral("/doc/")
        + section + QStringLiteral(".html\n");
    m_process->write(command.toLocal8Bit());
}

HelpSystemHelperOnline::HelpSystemHelperOnline(const QUrl& baseUrl)
    : m_baseUrl(baseUrl)
{ }

// Resolves the section relative to the base, so the base path needs a trailing slash to keep its
// last folder: "/docs/2/" with "index" gives "/docs/2/index.html", while "/docs/2" gives
// "/docs/index.html".
QUrl HelpSystemHelperOnline::sectionUrl(const QString& section) const
{
    return m_baseUrl.resolved(QUrl(QStringLiteral("./") + section + m_suffix));
}

void HelpSystemHelperOnline::openSection(const QString& section)
{
    QDesktopServices::openUrl(sectionUrl(section));
}

HelpSystem::HelpSystem() = default;

HelpSystem::~HelpSystem() = default;

// Built on the first call and destroyed at program exit, which also runs the offline helper's
// destructor and so closes its viewer.
HelpSystem& HelpSystem::Instance()
{
    static HelpSystem instance;
    return instance;
}

void HelpSystem::initialize(int type, const QString& location, const QString& manual)
{
    ZK_RELEASE_ASSERT(m_helper == nullptr, zk::utils::assertion_kind::precondition);
    switch (type) {
    case Offline:
        m_helper = std::make_unique<HelpSystemHelperOffline>(location);
        break;
    case Online:
        m_helper = std::make_unique<HelpSystemHelperOnline>(QUrl(location));
        break;
    case Unavailable:
        m_helper = std::make_unique<HelpSystemHelperUnavailable>();
        break;
    // Leaves m_helper null, which the assertion at the end then catches.
    default:
        break;
    }
    // With a null manual the URL stays invalid, and openPdfHelp does nothing.
    if (!manual.isNull()) {
        m_manualUrl = QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QLatin1Char('/') + manual);
    }
    ZK_RELEASE_ASSERT(m_helper != nullptr, zk::utils::assertion_kind::postcondition);
}

void HelpSystem::openHelp(const QString& section)
{
    if (m_helper) {
        m_helper->openSection(section);
    }
}

void HelpSystem::openHelpIndex()
{
    openHelp(QStringLiteral("index"));
}

void HelpSystem::openPdfHelp()
{
    if (m_manualUrl.isValid()) {
        QDesktopServices::openUrl(m_manualUrl);
    }
}

// Only stores this: helpSection is pure virtual and the derived object is still being built. The
// client is a child of the widget, which deletes it. Without a widget openHelp still works, but no
// key triggers it.
HelpAvailable::HelpAvailable(QWidget* widget)
{
    if (widget) {
        m_client = new HelpClient(widget, this);
    }
}

// Copies of a mixin share m_client, so the filter is detached only by the mixin it points to;
// destroying a copy leaves F1 working.
HelpAvailable::~HelpAvailable()
{
    // The widget outlives this base for a moment; its filter must not call into a destroyed mixin.
    if (m_client && m_client->help() == this) {
        m_client->detach();
    }
}

void HelpAvailable::openHelp()
{
    const QString section = helpSection();
    if (section.isNull()) {
        return;
    }
    if (section.isEmpty()) {
        QMessageBox::information(dynamic_cast<QWidget*>(this),
            QCoreApplication::translate("QObject", "Online Help"),
            QCoreApplication::translate("QObject", "There is no help available for this item."),
            QMessageBox::Ok);
        return;
    }
    HelpSystem::Instance().openHelp(section);
}

HelpClient::HelpClient(QWidget* widget, HelpAvailable* help)
    : QObject(widget)
    , m_help(help)
{
    widget->installEventFilter(this);
}

// Accepting the event and returning true together stop Qt from passing the key on to parent
// widgets, so with nested help widgets the innermost one answers. After detach the filter lets
// everything through.
bool HelpClient::eventFilter(QObject* watched, QEvent* event)
{
    if (m_help && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_F1 || key == Qt::Key_Help) {
            event->accept();
            m_help->openHelp();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
