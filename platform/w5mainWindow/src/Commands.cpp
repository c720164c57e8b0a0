/*
 * Carries out the user's project commands on the tree model: adding, removing and exporting items,
 * and creating, opening, saving and closing projects. Adding a file either builds an object
 * straight from one of the native formats or runs an import filter, whose results
 * project_import_handler saves as native files and puts in the tree. Files written by an import
 * are remembered in m_created; when the user discards changes, maybeSave copies those the saved
 * project does not use to m_discarded, and they are deleted only after the project has really been
 * left. Any step that leaves the old project open must therefore empty m_discarded. Failures are
 * explained with the log messages that thread_reason_collector catches on the calling thread.
 */
#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include "MainWindowLog.h"

#include <W5Core/Application.h>
#include <W5Core/CallbackHandlers.h>
#include <W5Core/ColorType.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/Flythrough.h>
#include <W5Core/MimeDatabase.h>
#include <W5Core/Model.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/PluginInterfaces/IExportFilter.h>
#include <W5Core/PluginInterfaces/IImportFilter.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItem.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <QFileDialogEx.h>

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <optional>
#include <utility>
#include <memory>
#include <mutex>

namespace {
// Gives null when there is no controller or no workspace manager, so callers test the result
// before they use it. A non-null result also proves that the controller itself is not null.
TreeItemModel* project_model(Lum3Controller* controller)
{
    zk::WorkspaceManager* manager = controller ? controller->workspaceManager() : nullptr;
    return manager ? manager->projectHierarchy() : nullptr;
}

QString project_file_filter()
{
    return QCoreApplication::translate("ProjectCommands", "Projects (*.lum)");
}

// Where the user made or kept the last project (the folder holding its project folder), else the
// user's documents: never the program's own working folder.
// The folder itself when it exists, else its nearest existing parent: a folder that is not there
// would be taken by the file dialog for a file name to pre-fill.
QString existing_folder(const QString& path)
{
    // The path is made absolute and cleaned first, so that each step up removes one real folder
    // name. If only /a exists, /a/b/c goes to /a/b and then to /a, which is returned.
    QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).absolutePath();
        // A root is its own parent. Without this test a root that does not exist, such as a drive
        // that is not connected, would keep the loop running for ever.
        if (up == folder)
            return QDir::homePath();
        folder = up;
    }
    return folder;
}

// Takes the first recent project whose folder has a parent that can be entered. For
// /p/site/site.lum the project folder is /p/site and the dialog starts in /p, where a new project
// folder would stand beside the old one.
QString new_project_start_folder()
{
    if (Lum3Controller* controller = Lum3Controller::instance())
        for (const QString& recent : controller->recentProjects()) {
            QDir folder = QFileInfo(recent).absoluteDir();
            // cdUp fails at a root or when the parent does not exist; the next recent project is
            // then tried.
            if (folder.cdUp())
                return existing_folder(folder.absolutePath());
        }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

// Our own model formats, read through their description files (not through an import filter).
constexpr const char* native_model_types[] = { "application/vnd.lumora.upc", "application/vnd.lumora.gpc",
    "application/vnd.lumora.mesh", "application/vnd.lumora.polyline", "application/vnd.lumora.trajectory",
    "application/vnd.lumora.orthophoto" };

// Looks each native type up in the application's mime database and leaves out those it does not
// know. The list is empty without an application, and addModelFiles uses it to tell native files
// from files that need an import filter.
QList<FileFilterName> native_model_filters()
{
    QList<FileFilterName> filters;
    zk_application* app = zk_application::instance();
    if (!app)
        return filters;
    for (const char* type : native_model_types) {
        const Core::MimeType mime = app->mimeDatabase()->findByType(QString::fromLatin1(type));
        if (!mime.isNull())
            filters.append(FileFilterName(W5::ProjectFolder, W5::ProjectFolder, mime));
    }
    return filters;
}

// True when the project already shows the polyline kept in that file.
bool has_polyline_file(const TreeItemModel* model, const QString& file)
{
    // Comparing QFileInfo objects rather than strings lets two spellings of the same path match.
    // Polylines without a file are skipped, since they cannot stand for the wanted one.
    const QFileInfo wanted(file);
    for (const PolyLineItem* item : model->root()->findChildren<PolyLineItem*>()) {
        const PolyLine* line = item->getPolyLine();
        if (line && !line->getFilePath().isEmpty() && QFileInfo(line->getFilePath()) == wanted)
            return true;
    }
    return false;
}

// The comparison ignores case, so "PLY" matches a filter that lists "ply".
bool lists_suffix(const QList<FileFilterName>& filters, const QString& suffix)
{
    for (const FileFilterName& filter : filters)
        if (filter.suffixes().contains(suffix, Qt::CaseInsensitive))
            return true;
    return false;
}

// What readers and writers say on this thread while it exists: the reason behind a failure they
// report only by a missing result. Messages addressed to the user win over the others.
class thread_reason_collector
{
public:
    thread_reason_collector()
        : m_state(std::make_shared<state>())
    {
        // The state outlives a record that another thread is still delivering after the disconnect.
        m_connection = QObject::connect(&zk::qt_utils::qt_log_hub::instance(),
            &zk::qt_utils::qt_log_hub::message_logged,
            [s = m_state, thread = QThread::currentThread()](const zk::utils::logging::log_message& msg) {
                // The connection has no receiver object, so the lambda runs in whichever thread
                // logs the message. Messages from other threads are dropped here, because they may
                // belong to unrelated work.
                if (QThread::currentThread() != thread)
                    return;
                using zk::utils::logging::log_level;
                const bool forUser = msg.level == log_level::user_info || msg.level == log_level::user_warning
                    || msg.level == log_level::user_error;
                // Plain information that is not addressed to the user is kept in neither text, so
                // it can never be given as the reason for a failure.
                const bool problem = msg.level == log_level::warning || msg.level == log_level::error
                    || msg.level == log_level::fatal;
                std::lock_guard lock(s->mutex);
                // Each text holds only the latest message of its kind; a later one overwrites it.
                // The collector must therefore live just around the one operation whose failure is
                // to be explained.
                if (forUser)
                    s->forUser = QString::fromStdString(msg.text);
                else if (problem)
                    s->problem = QString::fromStdString(msg.text);
            });
    }
    ~thread_reason_collector() { QObject::disconnect(m_connection); }
    thread_reason_collector(const thread_reason_collector&) = delete;
    thread_reason_collector& operator=(const thread_reason_collector&) = delete;

    // The last message for the user, else the last warning or error; a text that names the file is
    // cut to what follows "<file>: ".
    QString reason(const QString& file) const
    {
        std::lock_guard lock(m_state->mutex);
        // A user message wins even when a warning was logged after it. With the file /p/a.ply,
        // "Cannot read /p/a.ply: bad header" is cut to "bad header", because the caller's sentence
        // names the file already. The result is empty when nothing fitting was logged, and callers
        // have to allow for that.
        QString text = m_state->forUser.isEmpty() ? m_state->problem : m_state->forUser;
        const QString named = file + QStringLiteral(": ");
        if (const qsizetype at = text.indexOf(named); at >= 0)
            text = text.mid(at + named.size());
        return text;
    }

private:
    // Shared between the collector and its connected lambda. The mutex guards both texts, since
    // the lambda and reason() may use them at the same time.
    struct state
    {
        std::mutex mutex;
        QString forUser;
        QString problem;
    };
    std::shared_ptr<state> m_state;
    QMetaObject::Connection m_connection;
};

// Keeps what an import filter reads: each model is saved as a native model file in the project folder
// and added to the tree (the filter deletes its object when the call returns).
// The data folder beside a model file: "<folder>/<base name>_data".
QString data_folder_of(const QString& modelFile)
{
    // completeBaseName drops only the last suffix, so /p/site.v2.upc gives /p/site.v2_data.
    // Nothing is created or checked here.
    const QFileInfo info(modelFile);
    return info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_data");
}

// Brings paths to one spelling so that they can be compared as strings: /p/x/../a.upc becomes
// /p/a.upc. The work is done on the text alone, so symbolic links are not followed.
QString clean_absolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The model files a saved project file references (absolute, cleaned): none without a saved file,
// nothing known when the file cannot be read.
std::optional<QSet<QString>> files_referenced_by(const QString& projectFile)
{
    // An empty set and no value mean different things to the caller. With the empty set no file is
    // in use and all that the import wrote may go; without a value the use is unknown and nothing
    // may be deleted.
    QSet<QString> referenced;
    if (projectFile.isEmpty() || !QFileInfo::exists(projectFile))
        return referenced;
    QByteArray bytes;
    QDomDocument document;
    // A file that cannot be read, is refused by the size limit or is not valid XML ends here, and
    // the discarded import files then stay on disk.
    if (!W5File::readSmallFile(projectFile, W5File::maxProjectFileBytes, bytes) || !document.setContent(bytes))
        return std::nullopt;
    // Stored paths are resolved against the folder of the project file, not the working folder. In
    // /p/site/site.lum the entry "a.upc" becomes /p/site/a.upc; an absolute entry keeps its place.
    const QDir folder = QFileInfo(projectFile).absoluteDir();
    const QDomNodeList models = document.elementsByTagName(QStringLiteral("Model"));
    for (int i = 0; i < models.count(); ++i) {
        const QString stored = models.at(i).toElement().attribute(QStringLiteral("file"));
        if (!stored.isEmpty())
            referenced.insert(QDir::cleanPath(folder.absoluteFilePath(stored)));
    }
    return referenced;
}

// Receives the objects of one import run through handleImportedModel. It counts the items added
// and keeps the last problem and the files written, which addModelFiles reads after the run to
// report a failure and to fill m_created. The lists are guarded by a mutex and their getters
// return copies.
class project_import_handler : public ImportCallbackHandler
{
public:
    project_import_handler(TreeItemModel* tree, const QString& source)
        : m_tree(tree)
        , m_source(source)
    { }

    TreeItem* handleImportedModel(QObject* object, bool flag, TreeItem* parent) override
    {
        // The cast gives null both for a null object and for an object of another class; the
        // message below covers both, with "none" as the class name of a missing object.
        auto* model = qobject_cast<Model*>(object);
        if (!model) {
            setProblem(QCoreApplication::translate("ProjectCommands",
                "the reader gave an object of class %1, "
                "which a project cannot keep")
                           .arg(QString::fromLatin1(object ? object->metaObject()->className() : "none")));
            return nullptr;
        }
        QString path = model->getFilePath();
        // A model is used from its own file only if that file exists and the flag is not set.
        // Otherwise it gets a new unique file name in the project folder and is saved there.
        if (flag || path.isEmpty() || !QFileInfo::exists(path)) {
            const QString name
                = model->name().isEmpty() ? QFileInfo(m_source).completeBaseName() : model->name();
            // The project shows the model by the name of the file it came from when it brings none.
            if (model->name().isEmpty())
                model->setName(name);
            path = W5File::makeStandardFolderPlusUniqueFilename(
                W5::ProjectFolder, name + QLatin1Char('.') + model->defaultSuffix());
            model->setFilePath(path);
            // Both checks must come before save(), because afterwards a file or folder that was
            // there already could not be told from a new one. Only what was new may be deleted
            // when changes are discarded.
            const bool fileExisted = QFileInfo::exists(path);
            const QString dataFolder = data_folder_of(path);
            const bool folderExisted = QFileInfo::exists(dataFolder);
            const bool saved = model->save(true);
            // Recorded before the result of save() is looked at, so that a file left behind by a
            // failed save is also removed on discard. An empty second value means that the data
            // folder existed before and must be kept.
            if (!fileExisted) {
                std::lock_guard lock(m_mutex);
                m_written.append({ path, folderExisted ? QString() : dataFolder });
            }
            if (!saved) {
                setProblem(
                    QCoreApplication::translate("ProjectCommands", "the imported data cannot be saved to %1")
                        .arg(path));
                return nullptr;
            }
        }
        // The tree is given the path and not the object, which the import filter still owns and
        // deletes. That is why the model has to be on disk by this point.
        ModelItem* item = m_tree->addModelWithOffsetCheck(path, parent);
        if (item) {
            ++m_added;
            std::lock_guard lock(m_mutex);
            m_items.append(item);
        }
        return item;
    }

    int added() const { return m_added; }
    QList<QPointer<TreeItem>> items() const
    {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    QString problem() const
    {
        std::lock_guard lock(m_mutex);
        return m_problem;
    }
    // The model files (with the data folders that were new) that the import wrote where no file was.
    QList<QPair<QString, QString>> written() const
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    void setProblem(const QString& text)
    {
        std::lock_guard lock(m_mutex);
        m_problem = text;
    }

    // Not owned; the tree model must outlive the handler.
    TreeItemModel* m_tree;
    QString m_source;
    // Atomic because added() reads it without taking the mutex.
    std::atomic<int> m_added { 0 };
    mutable std::mutex m_mutex;
    QString m_problem;
    // QPointer turns null when an item is deleted, so the caller can skip items that went away
    // after they were added.
    QList<QPointer<TreeItem>> m_items;
    QList<QPair<QString, QString>> m_written;
};



// The topmost of the items: an item whose ancestor is listed goes with that ancestor.
QList<TreeItem*> topmost_items(const QList<TreeItem*>& items)
{
    // With B a child of A, the list B, A, A gives just A: B is dropped for its listed ancestor and
    // the second A as a duplicate. Null entries are dropped too. Parents are followed through the
    // pointers, so the others must point to living items.
    const QSet<TreeItem*> listed(items.begin(), items.end());
    QList<TreeItem*> top;
    for (TreeItem* item : items) {
        bool inside = false;
        for (TreeItem* up = item ? item->parentItem() : nullptr; up && !inside; up = up->parentItem())
            inside = listed.contains(up);
        if (item && !inside && !top.contains(item))
            top.append(item);
    }
    return top;
}

// Walks the whole subtree, since removing an item takes its children along. Models without a file
// add nothing, and a file used by two items is listed twice.
void collect_model_files(const TreeItem* item, QStringList& files)
{
    if (const auto* model = qobject_cast<const Model*>(item->getObject()))
        if (!model->getFilePath().isEmpty())
            files.append(model->getFilePath());
    for (const TreeItem* child : item->childItems())
        collect_model_files(child, files);
}

// A reason goes inside a sentence of ours.
QString without_full_stop(QString text)
{
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

bool is_inside(const QString& path, const QString& folder)
{
    // For the folder /p/site, /p/site/a.upc gives "a.upc" and counts as inside, while
    // /p/other/a.upc gives "../other/a.upc" and does not. A path on another drive has no relative
    // form and comes back absolute, hence the second test.
    const QString rel = QDir(folder).relativeFilePath(QFileInfo(path).absoluteFilePath());
    return !rel.startsWith(QLatin1String("..")) && !QDir::isAbsolutePath(rel);
}

// A model the user has just added: a cloud shows its colours, and the view draws it at once (the
// project's first model framing it).
void show_added(Lum3Controller* controller, TreeItem* item)
{
    // The cast is null for items that are not point clouds, which are only shown. A cloud that
    // already has a current colour layer keeps it; a negative index means that none is chosen.
    auto* cloud = qobject_cast<UnstructuredPointCloudItem*>(item);
    if (cloud && cloud->getCurrentColor() < 0)
        cloud->setCurrentColor(ModelCommands::defaultColorLayer(cloud->getUpc()));
    if (auto* window = qobject_cast<HostMainWindow*>(controller ? controller->activeMainWindow() : nullptr))
        window->showModel(item);
}

// The kind of object that the export filters this system ships write, by their file type; null for a
// file type of a filter unknown here.
const QMetaObject* written_kind(const FileFilterName& filter)
{
    const QString type = filter.mimeType().type();
    if (type == QLatin1String("model/ply.cloud") || type == QLatin1String("application/vnd.lumora.upc")
        || type == QLatin1String("application/vnd.las") || type == QLatin1String("model/e57"))
        return &UnstructuredPointCloud::staticMetaObject;
    if (type == QLatin1String("application/vnd.lumora.gpc"))
        return &GridPointCloud::staticMetaObject;
    if (type == QLatin1String("model/vnd.shapefile.shp"))
        return &PolyLine::staticMetaObject;
    return nullptr;
}

// Decides whether an export filter is offered and used for an object. A filter with no known kind
// is allowed for any object, because only the filter itself can tell; a null object is always
// refused.
bool filter_writes(const FileFilterName& filter, const QObject* object)
{
    const QMetaObject* kind = written_kind(filter);
    if (!kind || !object)
        return object != nullptr;
    // inherits() also accepts classes derived from the kind, which is why the native cloud format
    // needs a further test below.
    if (!object->metaObject()->inherits(kind))
        return false;
    // A native file keeps a model in its own format only: a grid is no plain cloud file.
    if (filter.mimeType().type() == QLatin1String("application/vnd.lumora.upc"))
        return !qobject_cast<const GridPointCloud*>(object);
    return true;
}

QString failure_text(const std::error_code& error, const TreeItemModel* model)
{
    QString text = QString::fromStdString(error.message());
    // Adds the messages the model kept from its last project operation, one a line, so it has to
    // be called before another operation on the same model.
    const QStringList details = model->lastProjectMessages();
    if (!details.isEmpty())
        text += QStringLiteral("\n") + details.join(QLatin1Char('\n'));
    return text;
}
} // namespace

ProjectCommands::ProjectCommands(Lum3Controller* controller)
    : QObject(controller)
    , m_controller(controller)
{ }

// Forgets the imported files once they no longer count as unsaved changes. Calling it again for
// the same model does nothing, so the slots are not connected twice; a new model first cuts the
// connections to the old one.
void ProjectCommands::watchProject(TreeItemModel* model)
{
    if (!model || m_watched == model)
        return;
    if (m_watched)
        disconnect(m_watched, nullptr, this, nullptr);
    m_watched = model;
    // Saved, the changes are no longer discardable; another project has files of its own.
    const auto forget = [this] { m_created.clear(); };
    // Only m_created is emptied, not m_discarded. These signals can come while a project is being
    // replaced or closed, and removeDiscardedFiles still needs its list after that.
    connect(model, &TreeItemModel::projectSaved, this, forget);
    connect(model, &TreeItemModel::projectLoaded, this, forget);
    connect(model, &TreeItemModel::projectClosed, this, forget);
}

void ProjectCommands::removeDiscardedFiles()
{
    // The list is emptied before any file is touched, so a second call finds nothing to delete.
    const QList<CreatedFile> discarded = std::exchange(m_discarded, {});
    for (const CreatedFile& created : discarded) {
        const bool removed = QFile::remove(created.model);
        // An empty folder name marks a data folder that was there before the import; it is
        // skipped.
        if (!created.dataFolder.isEmpty() && QFileInfo(created.dataFolder).isDir())
            QDir(created.dataFolder).removeRecursively();
        MW_LOG(info, "Discarded changes: {} {}", removed ? "removed" : "could not remove", created.model);
    }
}

// Removes items without asking. Unlike deleteItems it does not spare locked items, so callers
// decide about those. With permanently set, the model files and their data folders are deleted as
// well.
void ProjectCommands::removeItems(const QList<TreeItem*>& items, bool permanently)
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return;
    QList<TreeItem*> top;
    // The global frame is never removed, nor is an item that belongs to another tree.
    for (TreeItem* item : topmost_items(items))
        if (model->contains(item) && item != model->gcs())
            top.append(item);
    if (top.isEmpty())
        return;
    // The paths are gathered while the items are still in the tree.
    QStringList files;
    if (permanently)
        for (const TreeItem* item : top)
            collect_model_files(item, files);
    for (TreeItem* item : top)
        model->removeItem(item);
    model->setProjectModified(true);

    // A project that was never saved has no folder to compare with, so its model files all stay on
    // disk.
    const QString projectPath = model->projectFilePath();
    if (files.isEmpty() || projectPath.isEmpty())
        return;
    const QString projectFolder = QFileInfo(projectPath).absolutePath();
    // This must run after the items are removed: before that, findModelByFilename would find the
    // very item being deleted and every file would seem to be in use.
    for (const QString& file : files) {
        // Only our own files: a model outside the project or still used by another item stays.
        if (!is_inside(file, projectFolder) || model->findModelByFilename(file))
            continue;
        const QFileInfo info(file);
        QFile::remove(file);
        QDir(info.absolutePath() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral("_data"))
            .removeRecursively();
        MW_LOG(info, "Deleted the model file {} with its data", file);
    }
}

// A null item gives false without a message, even when showMessage is set. An item without a
// flythrough or without a file name counts as a missing file.
bool ProjectCommands::doesTrajectoryExist(FlythroughItem* trajectory, bool showMessage)
{
    if (!trajectory)
        return false;
    const Flythrough* flythrough = trajectory->getFlythrough();
    const QString file = flythrough ? flythrough->getFilename() : QString();
    if (!file.isEmpty() && QFileInfo::exists(file))
        return true;
    if (showMessage) {
        const QString message = tr("The trajectory file \"%1\" does not exist.").arg(file);
        MW_LOG(warning, "{}", message);
        MW_LOG(user_warning, "{}", message);
    }
    return false;
}

bool ProjectCommands::deleteItems(const QList<TreeItem*>& items)
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return false;
    // Locked items are silently left out, and the question counts only what will really be
    // removed. Children of a listed item are not counted, as they go with it.
    QList<TreeItem*> removable;
    for (TreeItem* item : topmost_items(items))
        if (model->contains(item) && !item->isLocked() && item != model->gcs())
            removable.append(item);
    if (removable.isEmpty())
        return false;
    const QString question = removable.size() == 1
        ? tr("Remove \"%1\" from the project?\nIts files stay on disk.").arg(removable.front()->name())
        : tr("Remove %1 items from the project?\nTheir files stay on disk.").arg(removable.size());
    // No is the default button, so pressing Enter by reflex removes nothing.
    if (ThreadSafeMsgBox::warning(
            dialogParent(), tr("Delete"), question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return false;
    removeItems(removable, false);
    return true;
}

QString ProjectCommands::modelFileFilter()
{
    // Native formats come first and the filters of the import plugins follow, each filter once.
    // Without an application only the entry for all files is left.
    QList<FileFilterName> filters = native_model_filters();
    if (zk_application* app = zk_application::instance()) {
        for (IImportFilter* importer : app->importFilters())
            for (const FileFilterName& filter : importer->fileFilterNames())
                if (!filters.contains(filter))
                    filters.append(filter);
        return app->getFilterString(filters, true, true) + QStringLiteral(";;")
            + QCoreApplication::translate("ProjectCommands", "All files (*)");
    }
    return QCoreApplication::translate("ProjectCommands", "All files (*)");
}

// Handles each file by itself: one that cannot be added gives a message and the others still go
// in. The messages are shown together in one box at the end and also returned. The list is empty
// too when there is no project model or application.
QStringList ProjectCommands::addModelFiles(const QStringList& files)
{
    QStringList failures;
    TreeItemModel* model = project_model(m_controller);
    zk_application* app = zk_application::instance();
    if (!model || !app)
        return failures;
    const QList<FileFilterName> native = native_model_filters();
    for (const QString& file : files) {
        const QString suffix = W5File::getLastSuffix(file);
        QString reason;
        if (!QFileInfo(file).isFile()) {
            reason = tr("the file does not exist");
        } else if (lists_suffix(native, suffix)) {
            // A file the project already has is passed over without a message. This also covers a
            // file listed twice in one call, since the first pass has put it in the tree.
            if (model->findModelByFilename(file) || has_polyline_file(model, file))
                continue;
            thread_reason_collector said;
            // The unique_ptr keeps the object until the tree has accepted it, so it is freed on
            // both failure branches below.
            std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(file));
            // Models, and the polylines and cross sections that live in files of their own.
            if (!qobject_cast<Model*>(object.get()) && !qobject_cast<PolyLine*>(object.get())) {
                reason = said.reason(file);
            } else if (TreeItem* added = model->addItem(object.get()); !added) {
                reason = tr("the project has no item for its class");
            } else {
                object.release(); // the tree owns it now
                // The tree accepted the object, but as an item of a kind that does not belong
                // here, so the item is taken out again.
                if (!qobject_cast<ModelItem*>(added) && !qobject_cast<PolyLineItem*>(added)) {
                    model->removeItem(added);
                    reason = tr("the project has no item for its class");
                } else {
                    show_added(m_controller, added);
                }
            }
        } else {
            bool readable = false;
            for (IImportFilter* importer : app->importFilters())
                readable = readable || lists_suffix(importer->fileFilterNames(), suffix);
            if (!readable) {
                reason = tr("no installed reader reads \"*.%1\" files").arg(suffix);
            } else {
                // Created before the import starts, so that it hears everything the reader logs.
                thread_reason_collector said;
                project_import_handler handler(model, file);
                app->importFile(file, &handler, {});
                // Connected before the files are noted, so that a later save, load or close of
                // this project clears them from m_created.
                watchProject(model);
                // Each entry carries the project it was written for, because maybeSave discards
                // only the entries of the project that is open. The paths are cleaned so that they
                // match those from files_referenced_by.
                for (const auto& [written, folder] : handler.written())
                    m_created.append({ clean_absolute(model->projectFilePath()), clean_absolute(written),
                        folder.isEmpty() ? QString() : clean_absolute(folder) });
                for (const QPointer<TreeItem>& item : handler.items())
                    if (item)
                        show_added(m_controller, item);
                // Success is judged by the number of items added. An import that added some models
                // and failed on others therefore gives no message. The handler's own problem comes
                // before the logged reason, and a general text stands in when both are empty.
                if (handler.added() == 0) {
                    reason = handler.problem().isEmpty() ? said.reason(file) : handler.problem();
                    if (reason.isEmpty())
                        reason = tr("the reader found nothing to add in it");
                }
            }
        }
        if (reason.isEmpty())
            continue;
        const QString message
            = tr("Cannot add \"%1\" to the project: %2.").arg(file, without_full_stop(reason));
        MW_LOG(warning, "{}", message);
        MW_LOG(user_warning, "{}", message);
        failures.append(message);
    }
    if (!failures.isEmpty())
        ThreadSafeMsgBox::warning(dialogParent(), tr("Add model files"), failures.join(QLatin1Char('\n')));
    return failures;
}

bool ProjectCommands::exportItem(TreeItem* item, const QString& path, const QString& filterDescription)
{
    zk_application* app = zk_application::instance();
    QObject* object = item ? item->getObject() : nullptr;
    if (!app || !object || path.isEmpty())
        return false;
    // The filter the application will use: the chosen description, else the path's suffix.
    const FileFilterName* chosen = nullptr;
    // chosen points into this list or at bySuffix, so both must stay alive and unchanged until the
    // export is done.
    QList<FileFilterName> names;
    for (IExportFilter* exporter : app->exportFilters())
        names += exporter->fileFilterNames();
    for (const FileFilterName& name : std::as_const(names))
        if (!chosen && name.getFullDescription() == filterDescription)
            chosen = &name;
    // A name typed with the suffix of another format asks for that format: the chooser's filter is
    // only the one it showed first.
    const QString suffix = W5File::getLastSuffix(path);
    FileFilterName bySuffix;
    // With a PLY filter chosen and the name a.las, the filter for "las" takes over. With a.v2, for
    // which no filter is found, the chosen one stays.
    if (chosen && !suffix.isEmpty() && !chosen->suffixes().contains(suffix, Qt::CaseInsensitive)
        && app->findFirstExportFilterBySuffix(suffix, bySuffix))
        chosen = &bySuffix;
    // Reached without a choice when the description matched no filter, or was not given; the
    // suffix alone then decides.
    if (!chosen && app->findFirstExportFilterBySuffix(suffix, bySuffix))
        chosen = &bySuffix;

    QString reason;
    // Reads chosen when it is called, not when it is defined, and must not be called while chosen
    // is null.
    const auto does_not_write = [&] {
        return tr("the filter \"%1\" does not export a %2")
            .arg(chosen->getFullDescription(),
                zk::Command::friendlyName(QString::fromLatin1(item->metaObject()->className())));
    };
    if (!chosen) {
        reason = tr("no export filter writes \"*.%1\" files").arg(W5File::getLastSuffix(path));
    } else if (!filter_writes(*chosen, object)) {
        reason = does_not_write();
    } else {
        // Exporters report a failure only as false; the reason is taken from what they logged
        // meanwhile, with does_not_write() as the fallback.
        thread_reason_collector said;
        if (app->exportObject(object, path, chosen->getFullDescription(), nullptr, exportOptions(object)))
            return true;
        reason = said.reason(path);
        if (reason.isEmpty())
            reason = does_not_write();
    }
    const QString message = tr("Nothing was exported to \"%1\": %2.").arg(path, without_full_stop(reason));
    MW_LOG(warning, "{}", message);
    MW_LOG(user_warning, "{}", message);
    ThreadSafeMsgBox::warning(dialogParent(), tr("Export selected"), message);
    return false;
}

// Uses the same test as exportItem, so a filter offered here is not refused there for the kind of
// the object. A null object gets an empty list.
QList<FileFilterName> ProjectCommands::exportFiltersFor(const QObject* object)
{
    QList<FileFilterName> filters;
    if (zk_application* app = zk_application::instance())
        for (IExportFilter* exporter : app->exportFilters())
            for (const FileFilterName& filter : exporter->fileFilterNames())
                if (filter_writes(filter, object) && !filters.contains(filter))
                    filters.append(filter);
    return filters;
}

QVariantMap ProjectCommands::exportOptions(const QObject* object)
{
    // Objects other than unstructured point clouds get an empty map.
    QVariantMap options;
    const auto* cloud = qobject_cast<const UnstructuredPointCloud*>(object);
    if (!cloud)
        return options;
    options.insert(QStringLiteral("ExportNormals"), true);
    // The RGB layer as the file's colours, the layers of one value a point as properties of their names.
    for (int i = 0; i < cloud->getNumColors(); ++i) {
        // The first layer of three 8-bit channels is taken as the RGB colours. The inclination
        // layer is passed over by name, even if it has that same layout. Without a fitting layer
        // neither colour option is set.
        const ColorType* layer = cloud->getColor(i);
        if (layer && layer->getColorName() != layername::INCLINATION && layer->getNumChannels() == 3
            && layer->getElementType() == ColorType::UInt8) {
            options.insert(QStringLiteral("ExportColor"), true);
            options.insert(QStringLiteral("ColorIndex"), layer->getColorName());
            break;
        }
    }
    options.insert(QStringLiteral("EnrichedPLYforAmbrel"), true);
    // Map coordinates stay what they are: the local ones alone would lose the cloud's place.
    if (!cloud->getGlobalReference().getOffset().isZero())
        options.insert(QStringLiteral("ExportGlobalCoordinates"), true);
    return options;
}

QWidget* ProjectCommands::dialogParent() const
{
    return m_controller ? m_controller->activeMainWindow() : nullptr;
}

// Asks about unsaved changes before the project is left. Callers go on unless the answer is
// Canceled; the other two values tell whether the project is on disk. With Discard it only
// prepares m_discarded and deletes nothing.
ProjectCommands::SavedState ProjectCommands::maybeSave()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return NotSaved;
    const bool onDisk = !model->projectFilePath().isEmpty() && QFileInfo::exists(model->projectFilePath());
    if (!model->isProjectModified())
        return onDisk ? SavedBefore : NotSaved;
    const auto answer = ThreadSafeMsgBox::warning(dialogParent(), tr("Save project"),
        tr("The project has been modified.\nDo you want to save your changes?"),
        QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    switch (answer) {
    case QMessageBox::Save:
        // A save that fails or is abandoned in the file dialog counts as Canceled, so the project
        // is not closed with its changes lost.
        return saveProject() ? SavedBefore : Canceled;
    case QMessageBox::Discard: {
        // What adding model files wrote for these changes goes once the project is closed, unless the
        // saved project references it.
        m_discarded.clear();
        const QString project = clean_absolute(model->projectFilePath());
        // The saved file on disk decides here, not the tree in memory, because it is the state
        // that remains after the discard. If it cannot be read, the list stays empty and no file
        // is deleted.
        if (const auto referenced = files_referenced_by(model->projectFilePath()))
            for (const CreatedFile& created : m_created)
                if (created.project == project && !referenced->contains(created.model))
                    m_discarded.append(created);
        return NotSaved;
    }
    default:
        return Canceled;
    }
}

// Returns true only when the project was written. A project without a path is sent to
// saveProjectAs, which also returns false when the user cancels.
bool ProjectCommands::saveProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return false;
    if (model->projectFilePath().isEmpty())
        return saveProjectAs();
    if (auto result = model->saveProject(); !result) {
        ThreadSafeMsgBox::critical(dialogParent(), tr("Save project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

bool ProjectCommands::saveProjectAs()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model)
        return false;
    QString path = QFileDialogEx::getSaveFileName(
        dialogParent(), tr("Save project as"), model->projectFilePath(), project_file_filter());
    if (path.isEmpty())
        return false;
    // The suffix is added unless it is there in some case: "site" becomes "site.lum", "site.v2"
    // becomes "site.v2.lum" and "SITE.LUM" stays as it is.
    if (QFileInfo(path).suffix().compare(QLatin1String("lum"), Qt::CaseInsensitive) != 0)
        path += QStringLiteral(".lum");
    if (auto result = model->saveProject(path); !result) {
        ThreadSafeMsgBox::critical(dialogParent(), tr("Save project"), failure_text(result.error(), model));
        return false;
    }
    return true;
}

// Turns the chosen name into the path of a project file in a folder of the same name, and creates
// nothing. Both /p/Site and /p/Site.lum give /p/Site/Site.lum. An empty result means that the user
// cancelled or the name cannot be used.
QString ProjectCommands::askNewProjectPath(QWidget* parent)
{
    // The name is that of a folder to make, not of a file to replace: the dialog asks nothing.
    const QString chosen = QFileDialogEx::getSaveFileName(parent,
        QCoreApplication::translate("ProjectCommands", "New project"), new_project_start_folder(),
        project_file_filter(), nullptr, QFileDialog::DontConfirmOverwrite);
    if (chosen.isEmpty())
        return {};
    const QFileInfo info(chosen);
    // Only the project suffix is cut off: "v1.2" keeps its full name, while "v1.2.lum" becomes
    // "v1.2". A bare ".lum" leaves no name and is refused below.
    const QString name = info.suffix().compare(QLatin1String("lum"), Qt::CaseInsensitive) == 0
        ? info.completeBaseName()
        : info.fileName();
    if (name.isEmpty())
        return {};
    const QString folder = info.absolutePath() + QLatin1Char('/') + name;
    // An existing folder is let through here; only a file of that name stands in the way.
    if (QFileInfo(folder).exists() && !QFileInfo(folder).isDir()) {
        const QString text = QCoreApplication::translate("ProjectCommands",
            "A project cannot be made at \"%1\": a project is a folder of its name, and \"%2\" is a file "
            "there. The file is left as it is; choose another name for the project.")
                                 .arg(QDir::toNativeSeparators(folder), name);
        MW_LOG(warning, "{}", text);
        ThreadSafeMsgBox::warning(parent, QCoreApplication::translate("ProjectCommands", "New project"), text);
        return {};
    }
    return folder + QLatin1Char('/') + name + QStringLiteral(".lum");
}

// The question about unsaved changes comes before the one about the new path, so Cancel in either
// leaves the open project as it was.
bool ProjectCommands::newProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    const QString path = askNewProjectPath(dialogParent());
    if (path.isEmpty()) {
        m_discarded.clear(); // the project stays open with its changes
        return false;
    }
    if (auto result = model->newProject(path); !result) {
        // The old files must survive a failure, so the list prepared by maybeSave is dropped.
        // Otherwise a later successful command could delete files still wanted.
        m_discarded.clear();
        ThreadSafeMsgBox::warning(dialogParent(), tr("New project"), failure_text(result.error(), model));
        return false;
    }
    // Only now has the old project been replaced, so its tree no longer needs the files.
    removeDiscardedFiles();
    return true;
}

bool ProjectCommands::openProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    const QString path = QFileDialogEx::getOpenFileName(
        dialogParent(), tr("Open project"), QString(), project_file_filter());
    if (path.isEmpty()) {
        m_discarded.clear();
        return false;
    }
    // m_controller is not null here, because project_model() would have returned null without it.
    if (auto result = m_controller->load_project(path); !result) {
        m_discarded.clear();
        ThreadSafeMsgBox::warning(dialogParent(), tr("Open project"), failure_text(result.error(), model));
        return false;
    }
    removeDiscardedFiles();
    return true;
}

// Returns false when there is no project model or the user cancels. Closing itself reports no
// failure, so unlike the two commands above there is no path on which m_discarded has to be
// cleared.
bool ProjectCommands::closeProject()
{
    TreeItemModel* model = project_model(m_controller);
    if (!model || maybeSave() == Canceled)
        return false;
    // The project is closed before the files are removed, so that no item in the tree still refers
    // to them when they go.
    model->closeProject();
    removeDiscardedFiles();
    return true;
}
