/*
 * Runs the process-wide services of the program: names and version, current project and standard
 * folders, translations, crash reporting, import and export filters, and keeping the system awake.
 * One object at a time registers itself in application_instance, and its constructor sets the Qt
 * names first because the settings and the local data folder are derived from them. Project path,
 * filter lists and update parameters each have their own lock, and the filter getters return
 * copies, so filters run without a lock held. Export and import pick the first registered filter
 * that fits. init_crash_handler is a separate step, after which setCurrentProject keeps the crash
 * reporter up to date.
 */
#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/E57ExportFilter.h>
#include <W5Core/ExtensionSystem.h>
#include <W5Core/File.h>
#include <W5Core/LasExportFilter.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/NativeModelExportFilter.h>
#include <W5Core/PlyExportFilter.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/PluginInterfaces/IPresetFactory.h>

#include <zk_utils/release_assert.hpp>

#include "CrashHandler.h"
#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTranslator>

#include <atomic>

#ifndef LUMORA_VERSION
// Used when the build defines no version.
#define LUMORA_VERSION "0.0.0"
#endif

namespace {

// Atomic, so that instance() can be called from other threads without a lock.
std::atomic<zk_application*> application_instance { nullptr };

QString app_local_data_folder()
{
    // Qt builds this path from the organisation and application names, so it is right only after
    // the constructor has set them.
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

// Folder names of the project's standard sub-folders; empty for kinds that are not project sub-folders.
QString project_subfolder_name(W5::FolderName kind)
{
    // Some folder names differ from their kinds, such as Scans for GridClouds. Changing one would
    // cut existing projects off from their data.
    switch (kind) {
    case W5::Calibrations:
        return QStringLiteral("Calibrations");
    case W5::Images:
        return QStringLiteral("Images");
    case W5::PointClouds:
        return QStringLiteral("PointClouds");
    case W5::GridClouds:
        return QStringLiteral("Scans");
    case W5::Meshes:
        return QStringLiteral("Meshes");
    case W5::Orthophotos:
        return QStringLiteral("Orthophotos");
    case W5::Flythroughs:
        return QStringLiteral("Trajectories");
    case W5::Exchange:
        return QStringLiteral("Exchange");
    case W5::RegistrationParameters:
        return QStringLiteral("RegistrationParameters");
    case W5::Reports:
        return QStringLiteral("Reports");
    case W5::Blueprints:
        return QStringLiteral("Blueprints");
    case W5::ProjectFolder:
    case W5::Exports:
        break;
    }
    return QString();
}

// The crash reporter restarts the program with the open project.
void publish_project_to_crash_handler(const QString& projectFilePath)
{
    // Paths go over in the file system's 8-bit encoding, as the crash handler takes plain byte
    // strings.
    if (!w5core_crash::set_project_file(QFile::encodeName(projectFilePath).toStdString()))
        W5_LOG(w5core_log::warning, "The project path {} is too long to be given to the crash reporter",
            projectFilePath);
}

// Needed because project_subfolder_name gives an empty name both for ProjectFolder and for a value
// outside the enum. A new kind has to be added to both switches.
bool is_known_folder_kind(int kind)
{
    switch (kind) {
    case W5::Calibrations:
    case W5::ProjectFolder:
    case W5::Images:
    case W5::PointClouds:
    case W5::GridClouds:
    case W5::Meshes:
    case W5::Orthophotos:
    case W5::Flythroughs:
    case W5::Exports:
    case W5::Exchange:
    case W5::RegistrationParameters:
    case W5::Reports:
    case W5::Blueprints:
        return true;
    default:
        return false;
    }
}

// The filters of our own formats, shared by every application object of the process.
struct builtin_filters
{
    NativeModelExportFilter nativeExport;
    PlyExportFilter plyExport;
    LasExportFilter lasExport;
    E57ExportFilter e57Export;
    PlyImportFilter plyImport;
};

builtin_filters& builtins()
{
    // Built at the first call and kept until the process ends, so the raw pointers in the filter
    // lists outlast each application object.
    static builtin_filters filters;
    return filters;
}

QString translation_file_name(const QString& key)
{
    // available_translations cuts the key back out of this name by character counts, so the prefix
    // and ending must match there.
    return QStringLiteral("lumora_") + key + QStringLiteral(".qm");
}

} // namespace

zk_application::zk_application(const QString& applicationName, const QString& organisationName,
    const QString& organisationDomain, const QStringList& translationFolders)
    : m_translationFolders(translationFolders)
    , m_mimeDatabase(std::make_unique<Core::MimeDatabase>())
{
    ZK_RELEASE_ASSERT(zk_application::instance() == nullptr, zk::utils::assertion_kind::assertion);
    // Set before the rest is built, so that code called from this constructor can already use
    // instance().
    application_instance.store(this);

    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setOrganizationName(organisationName);
    QCoreApplication::setOrganizationDomain(organisationDomain);
    QCoreApplication::setApplicationVersion(QStringLiteral(LUMORA_VERSION));

    m_extensionSystem = new zk::ExtensionSystem(this);
    m_extensionSystem->addAutoReleaseObject(new PresetFactory());
    // Ours come first, so the suffix look-ups of our own formats always find them.
    addExportFilter(&builtins().nativeExport);
    addExportFilter(&builtins().plyExport);
    addExportFilter(&builtins().lasExport);
    addExportFilter(&builtins().e57Export);
    addImportFilter(&builtins().plyImport);

    // Later starts take the language chosen at the first one.
    const QString language = QSettings().value(QStringLiteral("language")).toString();
    // A translation that cannot be installed only costs the translated texts; the start goes on.
    if (!language.isEmpty() && !install_translation(language))
        W5_LOG(w5core_log::warning, "Cannot install the translation {}", language);
}

zk_application::~zk_application()
{
    // Deleted by hand while the members still exist. Left to the QObject base as a child, it would
    // go only after they are destroyed.
    delete m_extensionSystem;
    m_extensionSystem = nullptr;
    // Each translator is taken out of Qt before the clear below frees it.
    for (const auto& translator : m_translators)
        QCoreApplication::removeTranslator(translator.get());
    m_translators.clear();
    if (m_inhibitor) {
        // No grace period here, unlike in preventSleep; the wait is limited to one second so that
        // exit does not hang.
        m_inhibitor->kill();
        m_inhibitor->waitForFinished(1000);
        delete m_inhibitor;
    }
    // Cleared last, so instance() still works while the extensions are torn down, and a new
    // application object may be made afterwards.
    application_instance.store(nullptr);
}

zk_application* zk_application::instance()
{
    return application_instance.load();
}

void zk_application::init_crash_handler()
{
    // The reporter is expected beside the program's own executable.
    init_crash_handler(QCoreApplication::applicationDirPath() + QStringLiteral("/fault_courier"));
}

// Creates the report folder, collects what the reporter needs, installs the handler and then hands
// over the open project. Call it after construction, as the names and folders come from there.
// Problems are logged and not returned.
void zk_application::init_crash_handler(const QString& reporterProgram)
{
    const QString database = getCrashDatabaseFolderPath();
    if (!QDir().mkpath(database + QStringLiteral("/reports"))) {
        W5_LOG(w5core_log::warning, "Cannot create the crash report folder {}/reports", database);
        return;
    }
    w5core_crash::reporter_options reporter;
    // isExecutable alone is also true for a folder that can be entered, hence the second check.
    // Without a reporter, program stays empty and the handler is installed all the same.
    if (QFileInfo(reporterProgram).isExecutable() && QFileInfo(reporterProgram).isFile())
        reporter.program = QFile::encodeName(QFileInfo(reporterProgram).absoluteFilePath()).toStdString();
    else
        W5_LOG(
            w5core_log::warning, "No crash reporter at {}: a crash leaves its report only", reporterProgram);
    reporter.app_name = QCoreApplication::applicationName().toStdString();
    reporter.app_version = QCoreApplication::applicationVersion().toStdString();
    reporter.org_name = QCoreApplication::organizationName().toStdString();
    reporter.exe_path = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    reporter.log_folder = QFile::encodeName(getLogFolderPath()).toStdString();
    if (!w5core_crash::install(QFile::encodeName(database).toStdString(), reporter)) {
        W5_LOG(w5core_log::warning, "The crash handler is not installed: a path is too long");
        return;
    }
    // A project opened before this call is passed on here; later changes go through
    // setCurrentProject.
    publish_project_to_crash_handler(getCurrentProjectPath());
}

QString zk_application::getCrashDatabaseFolderPath() const
{
    return app_local_data_folder() + QStringLiteral("/crashes");
}

QString zk_application::getLogFolderPath() const
{
    const QString folder = app_local_data_folder() + QStringLiteral("/logs");
    // Created at each call, so callers can write into the folder at once.
    QDir().mkpath(folder);
    return folder;
}

QVersionNumber zk_application::getAlternativeVersion() const
{
    return QVersionNumber::fromString(QStringLiteral(LUMORA_VERSION));
}

QString zk_application::getCurrentProjectFolder() const
{
    QReadLocker lock(&m_projectLock);
    // Without a project, work goes to a scratch folder in the local data, so callers get a usable
    // path in either case.
    if (m_projectPath.isEmpty())
        return app_local_data_folder() + QStringLiteral("/scratch-project");
    return QFileInfo(m_projectPath).absolutePath();
}

QString zk_application::getCurrentProjectPath() const
{
    QReadLocker lock(&m_projectLock);
    return m_projectPath;
}

// An empty path closes the project. Others are made absolute and cleaned, so /a/b/../p and /a/p
// count as the same project and cause no second signal.
void zk_application::setCurrentProject(const QString& projectFilePath)
{
    const QString path = projectFilePath.isEmpty()
        ? QString()
        : QDir::cleanPath(QFileInfo(projectFilePath).absoluteFilePath());
    {
        QWriteLocker lock(&m_projectLock);
        if (path == m_projectPath)
            return;
        m_projectPath = path;
        // Done under the write lock, so when two threads change the project the crash reporter
        // ends up with the same path as m_projectPath.
        publish_project_to_crash_handler(path);
    }
    // Emitted after the lock is released: a slot that asks for the current path takes the read
    // lock and would otherwise block.
    Q_EMIT currentProjectChanged(path);
}

// Gives the folder for a kind, with an optional sub-path, and creates it. Exports lie in the
// user's documents and do not depend on the project; the other kinds lie under the project or
// scratch folder, and an unknown kind gives that folder itself.
QString zk_application::getFolderPath(W5::FolderName kind, const QString& subPath) const
{
    QString folder;
    if (kind == W5::Exports) {
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QLatin1Char('/')
            + QCoreApplication::applicationName() + QStringLiteral(" Exports");
    } else {
        folder = getCurrentProjectFolder();
        if (!is_known_folder_kind(kind))
            W5_LOG(w5core_log::warning, "Unknown folder kind {}, using the project folder",
                static_cast<int>(kind));
        else if (const QString name = project_subfolder_name(kind); !name.isEmpty())
            folder += QLatin1Char('/') + name;
    }
    folder = QDir::cleanPath(folder);

    if (!subPath.isEmpty()) {
        // Cleaning comes before the check, so that inner steps are resolved: a/../b becomes b and
        // is accepted, a/../../b becomes ../b and is refused. Backslashes are turned first, or
        // cleanPath would not see them as separators on Linux.
        const QString clean = QDir::cleanPath(QString(subPath).replace(QLatin1Char('\\'), QLatin1Char('/')));
        if (QDir::isAbsolutePath(clean) || clean == QLatin1String("..")
            || clean.startsWith(QLatin1String("../")))
            W5_LOG(
                w5core_log::warning, "Sub-path {} leaves the standard folder {}, ignored", subPath, folder);
        else if (clean != QLatin1String("."))
            folder += QLatin1Char('/') + clean;
    }
    // The path is returned even when it cannot be created; the caller notices when writing.
    if (!QDir().mkpath(folder))
        W5_LOG(w5core_log::warning, "Cannot create folder {}", folder);
    return folder;
}

QStringList zk_application::translationFolders() const
{
    QStringList folders;
    // The program's own folder comes first, and both users of this list take the first match, so
    // it wins over the added folders.
    folders.append(QCoreApplication::applicationDirPath() + QStringLiteral("/translations"));
    folders.append(m_translationFolders);
    return folders;
}

std::map<QString, zk::translation_info> zk_application::available_translations() const
{
    std::map<QString, zk::translation_info> result;
    // English needs no file, as it is the language of the source texts. This entry also makes the
    // at() in system_translation valid.
    result[QStringLiteral("en")] = { QStringLiteral("en"), QStringLiteral("English") };
    for (const QString& folder : translationFolders()) {
        const QStringList files = QDir(folder).entryList({ QStringLiteral("lumora_*.qm") }, QDir::Files);
        for (const QString& file : files) {
            // The 7 is the length of lumora_ and the 3 that of .qm: lumora_de.qm has 12
            // characters, which leaves the 2 of de.
            const QString key = file.mid(7, file.size() - 7 - 3);
            // A key already found in an earlier folder stays, in line with the search order of
            // install_translation.
            if (key.isEmpty() || result.count(key))
                continue;
            result[key] = { key, QLocale(key).nativeLanguageName() };
        }
    }
    return result;
}

zk::translation_info zk_application::system_translation() const
{
    const auto available = available_translations();
    // Only the language part counts: de_DE is looked up as de, so a key with a country in it is
    // not chosen here.
    const auto it = available.find(QLocale::system().name().left(2));
    return it != available.end() ? it->second : available.at(QStringLiteral("en"));
}

// Loads the new translators completely before touching the installed ones, so a failure leaves the
// current language in place. For en nothing is loaded and the old translators are just removed.
// The choice is not stored here.
bool zk_application::install_translation(const QString& key)
{
    std::vector<std::unique_ptr<QTranslator>> loaded;
    if (key != QLatin1String("en")) {
        // Only keys found in the translation folders, so a stored key never names another file.
        if (!available_translations().count(key))
            return false;
        QString file;
        for (const QString& folder : translationFolders()) {
            const QString candidate = folder + QLatin1Char('/') + translation_file_name(key);
            if (QFileInfo::exists(candidate)) {
                file = candidate;
                break;
            }
        }
        auto own = std::make_unique<QTranslator>();
        // The file can be gone since the listing, in which case file is empty.
        if (file.isEmpty() || !own->load(file)) {
            W5_LOG(w5core_log::warning, "Cannot load the translation file {}", file);
            return false;
        }
        loaded.push_back(std::move(own));
        // Qt's own texts are a bonus: their files are not installed everywhere.
        auto qt = std::make_unique<QTranslator>();
        if (qt->load(QStringLiteral("qtbase_") + key, QLibraryInfo::location(QLibraryInfo::TranslationsPath)))
            loaded.push_back(std::move(qt));
    }
    for (const auto& translator : m_translators)
        QCoreApplication::removeTranslator(translator.get());
    // The old translators are freed by this assignment, so they must have been removed from Qt
    // before.
    m_translators = std::move(loaded);
    for (const auto& translator : m_translators)
        QCoreApplication::installTranslator(translator.get());
    return true;
}

zk::ExtensionSystem* zk_application::extension_system()
{
    return m_extensionSystem;
}

Core::MimeDatabase* zk_application::mimeDatabase()
{
    return m_mimeDatabase.get();
}

// Builds the filter text for Qt's file dialogs, which separate entries by two semicolons. Two
// filters for ply and las give a first entry ending in (*.ply *.las), followed by one entry for
// each filter.
QString zk_application::getFilterString(
    const QList<FileFilterName>& filters, bool addAllSupported, bool addEachFilter) const
{
    QStringList entries;
    if (addAllSupported) {
        QStringList patterns;
        for (const FileFilterName& filter : filters) {
            for (const QString& suffix : filter.suffixes()) {
                const QString pattern = QStringLiteral("*.") + suffix;
                // Filters may share a suffix, which should be listed once.
                if (!patterns.contains(pattern))
                    patterns.append(pattern);
            }
        }
        entries.append(QCoreApplication::translate("zk_application", "All supported files (%1)")
                           .arg(patterns.join(QLatin1Char(' '))));
    }
    if (addEachFilter) {
        for (const FileFilterName& filter : filters)
            entries.append(filter.getFullDescription());
    }
    return entries.join(QStringLiteral(";;"));
}

// The way back from a dialog's selection to its filter. The text must equal the full description
// exactly; the combined entry for all files matches none and gives a default filter.
FileFilterName zk_application::findFileFilter(
    const QList<FileFilterName>& filters, const QString& selectedNameFilter) const
{
    for (const FileFilterName& filter : filters) {
        if (filter.getFullDescription() == selectedNameFilter)
            return filter;
    }
    return FileFilterName();
}

void zk_application::addImportFilter(IImportFilter* filter)
{
    std::lock_guard lock(m_filterMutex);
    // Null and repeated filters are ignored. The list does not own its entries, so a filter must
    // outlive its use here, and its position decides which one is asked first.
    if (filter && !m_importFilters.contains(filter))
        m_importFilters.append(filter);
}

void zk_application::addExportFilter(IExportFilter* filter)
{
    std::lock_guard lock(m_filterMutex);
    if (filter && !m_exportFilters.contains(filter))
        m_exportFilters.append(filter);
}

QList<IImportFilter*> zk_application::importFilters() const
{
    std::lock_guard lock(m_filterMutex);
    // A copy, so callers can loop over it without the mutex, and a running filter may itself
    // register another one.
    return m_importFilters;
}

QList<IExportFilter*> zk_application::exportFilters() const
{
    std::lock_guard lock(m_filterMutex);
    return m_exportFilters;
}

IExportFilter* zk_application::findFirstExportFilterBySuffix(
    const QString& suffix, FileFilterName& filter) const
{
    // Both .ply and ply are accepted, in upper or lower case. The filter argument is written only
    // when a match is found.
    const QString bare = suffix.startsWith(QLatin1Char('.')) ? suffix.mid(1) : suffix;
    for (IExportFilter* exporter : exportFilters()) {
        for (const FileFilterName& candidate : exporter->fileFilterNames()) {
            if (candidate.suffixes().contains(bare, Qt::CaseInsensitive)) {
                filter = candidate;
                return exporter;
            }
        }
    }
    return nullptr;
}

bool zk_application::exportObject(QObject* object, const QString& targetPath,
    const QString& filterDescription, ExportCallbackHandler* handler, const QVariantMap& options)
{
    IExportFilter* exporter = nullptr;
    FileFilterName filter;
    for (IExportFilter* candidate : exportFilters()) {
        for (const FileFilterName& name : candidate->fileFilterNames()) {
            // The description chosen by the user has priority over the suffix of the target, which
            // is tried only when no description fits.
            if (name.getFullDescription() == filterDescription) {
                exporter = candidate;
                filter = name;
                break;
            }
        }
        // The break above leaves only the inner loop.
        if (exporter)
            break;
    }
    if (!exporter)
        exporter = findFirstExportFilterBySuffix(W5File::getLastSuffix(targetPath), filter);
    if (!exporter || !object) {
        W5_LOG(w5core_log::error, "No export filter for {}", targetPath);
        return false;
    }
    // A failed export may leave an old target in place, so a failure the filter reports counts too.
    ExportCallbackHandler ownHandler;
    // A handler is needed even when the caller gives none, because failures are learned from its
    // signal.
    ExportCallbackHandler* reporter = handler ? handler : &ownHandler;
    std::atomic<bool> reportedFailure { false };
    // The direct connection runs the lambda inside the emit, so a failure reported during
    // exportEntity is known when that returns. The flag is atomic because the signal may come from
    // a worker thread.
    const QMetaObject::Connection watch = connect(reporter, &ExportCallbackHandler::exported, reporter,
        [&reportedFailure](bool success, const QString&) {
            if (!success)
                reportedFailure = true;
        },
        Qt::DirectConnection);
    exporter->exportEntity(object, targetPath, filter, reporter, options);
    // The lambda refers to a local variable, and a caller's handler lives on, so the connection
    // must end here.
    disconnect(watch);
    // Two conditions: no failure reported, and a file at the target.
    return !reportedFailure && QFileInfo::exists(targetPath);
}

// Hands the file to the first filter that knows its suffix. True means that a filter was found and
// run; how the import went is told through the handler.
bool zk_application::importFile(
    const QString& path, ImportCallbackHandler* handler, const QVariantMap& options)
{
    const QString suffix = W5File::getLastSuffix(path);
    for (IImportFilter* importer : importFilters()) {
        for (const FileFilterName& filter : importer->fileFilterNames()) {
            if (!filter.suffixes().contains(suffix, Qt::CaseInsensitive))
                continue;
            // Options are set before the import and finishImport closes it; the same filter object
            // serves the next file.
            importer->setImportOptions(options);
            importer->importFile(path, filter, handler);
            importer->finishImport();
            return true;
        }
    }
    W5_LOG(w5core_log::error, "No import filter for {}", path);
    return false;
}

void zk_application::setUpdateCheckParameters(
    const QString& url, const QString& updateProductId, const QString& upgradeProductId)
{
    // The three values change under one lock, but each getter locks for itself, so separate calls
    // may straddle a change.
    std::lock_guard lock(m_updateMutex);
    m_updateUrl = url;
    m_updateProductId = updateProductId;
    m_upgradeProductId = upgradeProductId;
}

QString zk_application::getUpdateUrl() const
{
    std::lock_guard lock(m_updateMutex);
    return m_updateUrl;
}

QString zk_application::getUpdateProductId() const
{
    std::lock_guard lock(m_updateMutex);
    return m_updateProductId;
}

QString zk_application::getUpgradeProductId() const
{
    std::lock_guard lock(m_updateMutex);
    return m_upgradeProductId;
}

// Requests are counted, so nested tasks can each ask: after two requests the first release only
// lowers the count to 1 and the second ends the helper process. Each request needs its release.
// Use it from one thread, as neither the count nor the process is locked.
void zk_application::preventSleep(bool keepAwake)
{
    if (!keepAwake) {
        // A release without a request is ignored and does not push the count below zero.
        if (m_keepAwakeCount == 0)
            return;
        // There is no helper when systemd-inhibit was not found, and then only the count changes.
        if (--m_keepAwakeCount == 0 && m_inhibitor) {
            m_inhibitor->terminate();
            // The helper gets one second to end by itself before it is killed.
            if (!m_inhibitor->waitForFinished(1000))
                m_inhibitor->kill();
            delete m_inhibitor;
            m_inhibitor = nullptr;
        }
        return;
    }
    // The count goes up in any case, but only the first request starts a helper.
    if (m_keepAwakeCount++ > 0)
        return;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("systemd-inhibit"));
    if (program.isEmpty()) {
        W5_LOG(w5core_log::debug, "systemd-inhibit not found, the system may sleep while processing");
        return;
    }
    m_inhibitor = new QProcess();
    m_inhibitor->setProgram(program);
    // systemd-inhibit holds its lock for as long as the command it runs, so an endless sleep keeps
    // the system awake until the helper is ended.
    m_inhibitor->setArguments(
        { QStringLiteral("--what=idle:sleep"), QStringLiteral("--who=") + QCoreApplication::applicationName(),
            QStringLiteral("--why=Processing"), QStringLiteral("sleep"), QStringLiteral("infinity") });
    m_inhibitor->start();
}
