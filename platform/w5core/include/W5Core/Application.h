#pragma once
#include <W5Core/FileFilterName.h>
#include <W5Core/FolderName.h>
#include <W5Core/w5core_export.h>

#include <QList>
#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVersionNumber>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class IExportFilter;
class IImportFilter;
class ImportCallbackHandler;
class ExportCallbackHandler;
class QProcess;
class QTranslator;

namespace Core {
class MimeDatabase;
}

namespace zk {
class ExtensionSystem;

struct translation_info
{
    QString key;
    QString displayName;
};
} // namespace zk

// The application core of one process: identity, standard folders, translations, the extension system,
// mime types and file filters. Created by the host after its QApplication; tests create one per fixture.
class W5CORE_EXPORT zk_application : public QObject
{
    Q_OBJECT

public:
    // translationFolders: extra folders searched for "lumora_<key>.qm" besides <program>/translations.
    zk_application(const QString& applicationName, const QString& organisationName,
        const QString& organisationDomain, const QStringList& translationFolders);
    ~zk_application() override;

    static zk_application* instance();

    // On a fatal signal writes a report "<crash database>/reports/<uuid>.dmp", creates the database's
    // "settings.txt" with a client id when it is missing, starts the crash reporter "fault_courier" found
    // beside the program with the program's names, path, log folder, database folder and open project,
    // then re-raises the signal.
    void init_crash_handler();
    // The same with the reporter program given (tests); one that is not an executable file starts nothing.
    void init_crash_handler(const QString& reporterProgram);
    QString getCrashDatabaseFolderPath() const;
    QString getLogFolderPath() const;
    QVersionNumber getAlternativeVersion() const;

    // The open project's folder, or the scratch folder when none is open (may not exist yet).
    QString getCurrentProjectFolder() const;
    // Empty while the project has never been saved.
    QString getCurrentProjectPath() const;
    QString getCurrentProjectFileName() const { return getCurrentProjectPath(); }
    // Empty closes the project.
    void setCurrentProject(const QString& projectFilePath);

    // The standard folder of that kind, created when missing, plus "/" + subPath. A sub-path that is
    // absolute or leaves the folder is refused (warning) and the folder itself returned.
    QString getFolderPath(W5::FolderName kind, const QString& subPath = QString()) const;

    zk::translation_info system_translation() const;
    // "en" always, plus every "lumora_<key>.qm" of the translation folders, ordered by key.
    std::map<QString, zk::translation_info> available_translations() const;
    // "en" removes installed translations; another available key installs its translations. GUI thread.
    bool install_translation(const QString& key);

    zk::ExtensionSystem* extension_system();
    Core::MimeDatabase* mimeDatabase();

    QString getFilterString(
        const QList<FileFilterName>& filters, bool addAllSupported, bool addEachFilter) const;
    FileFilterName findFileFilter(
        const QList<FileFilterName>& filters, const QString& selectedNameFilter) const;

    // Filters of loaded plug-ins (not owned).
    void addImportFilter(IImportFilter* filter);
    void addExportFilter(IExportFilter* filter);
    QList<IImportFilter*> importFilters() const;
    QList<IExportFilter*> exportFilters() const;
    // The first export filter listing the suffix (case-insensitive, no dot); its filter goes to filter.
    IExportFilter* findFirstExportFilterBySuffix(const QString& suffix, FileFilterName& filter) const;
    // Exports through the filter of that description (else the target's suffix); true when a filter was
    // found and the target exists afterwards.
    bool exportObject(QObject* object, const QString& targetPath, const QString& filterDescription,
        ExportCallbackHandler* handler, const QVariantMap& options);
    // Imports through the first import filter listing the file's suffix; false when none.
    bool importFile(const QString& path, ImportCallbackHandler* handler, const QVariantMap& options);

    void setUpdateCheckParameters(
        const QString& url, const QString& updateProductId, const QString& upgradeProductId);
    QString getUpdateUrl() const;
    QString getUpdateProductId() const;
    QString getUpgradeProductId() const;

    // Reference-counted request to keep the machine awake while processing. GUI thread.
    void preventSleep(bool keepAwake);

Q_SIGNALS:
    void currentProjectChanged(const QString& projectFilePath);

private:
    QStringList translationFolders() const;

    QStringList m_translationFolders;
    zk::ExtensionSystem* m_extensionSystem = nullptr;
    std::unique_ptr<Core::MimeDatabase> m_mimeDatabase;

    mutable QReadWriteLock m_projectLock;
    QString m_projectPath;

    std::vector<std::unique_ptr<QTranslator>> m_translators;

    mutable std::mutex m_filterMutex;
    QList<IImportFilter*> m_importFilters;
    QList<IExportFilter*> m_exportFilters;

    mutable std::mutex m_updateMutex;
    QString m_updateUrl;
    QString m_updateProductId;
    QString m_upgradeProductId;

    int m_keepAwakeCount = 0;
    QProcess* m_inhibitor = nullptr;
};
