// The project file: reading, writing, locking and the life cycle of a project.

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Camera.h>

#include "DbLog.h"
#include "GuiCall.h"
#include "ObjectCreation.h"

#include <W5Core/Application.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Model.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Flythrough.h>
#include <W5Core/PolyLine.h>
#include <W5Core/QtUtils.h>
#include <W5Core/ReplacingFile.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include <zk_utils/file_locker.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>

namespace {

// Written into each project file, and the highest version readProjectFile() accepts; a file with a
// higher number is refused.
constexpr int projectFileVersion = 1;

// Sub-folders of a project folder that belong to the project and go along on Save As.
const char* const projectSubFolders[] = { "Calibrations", "Images", "PointClouds", "Scans", "Meshes",
    "Orthophotos", "Trajectories", "Exchange", "RegistrationParameters", "Reports", "Blueprints" };

// The file of an object kept in a file of its own (a model or a polyline); empty for others.
QString own_file_of(const QObject* object)
{
    if (const auto* model = qobject_cast<const Model*>(object))
        return model->getFilePath();
    if (const auto* line = qobject_cast<const PolyLine*>(object))
        return line->getFilePath();
    if (const auto* flythrough = qobject_cast<const Flythrough*>(object))
        return flythrough->getFilename();
    return {};
}

// Counterpart of own_file_of(); objects of other kinds are left alone. It just changes the path
// the object remembers and is used to move objects to a new project folder and back again when the
// save fails.
void set_own_file_of(QObject* object, const QString& path)
{
    if (auto* model = qobject_cast<Model*>(object))
        model->setFilePath(path);
    else if (auto* line = qobject_cast<PolyLine*>(object))
        line->setFilePath(path);
    else if (auto* flythrough = qobject_cast<Flythrough*>(object))
        flythrough->setFilename(path);
}

// Every object of the tree that is kept in a file of its own.
QList<QObject*> file_backed_objects(const GroupItem* root)
{
    QList<QObject*> objects;
    for (const ModelItem* item : root->findChildren<ModelItem*>())
        if (item->getModel())
            objects.append(item->getModel());
    for (const PolyLineItem* item : root->findChildren<PolyLineItem*>())
        if (item->getPolyLine())
            objects.append(item->getPolyLine());
    for (const FlythroughItem* item : root->findChildren<FlythroughItem*>())
        if (item->getFlythrough())
            objects.append(item->getFlythrough());
    return objects;
}

class project_category_impl final : public std::error_category
{
public:
    const char* name() const noexcept override { return "w5db_project_error"; }
    std::string message(int value) const override
    {
        switch (static_cast<zk::db::project_error>(value)) {
        case zk::db::project_error::file_not_found:
            return "project file not found";
        case zk::db::project_error::not_a_project_file:
            return "not a project file";
        case zk::db::project_error::unsupported_version:
            return "unsupported project file version";
        case zk::db::project_error::malformed_content:
            return "malformed project file";
        case zk::db::project_error::io_error:
            return "project input/output error";
        case zk::db::project_error::locked_by_other_program:
            return "project locked by another running program";
        }
        // Reached for numbers outside the enum, since an error code can carry any int.
        return "unknown project error";
    }
};

// Lets the free functions and structs here use the translation context of TreeItemModel, so their
// texts are found together with those of the class.
QString tr(const char* text)
{
    return QCoreApplication::translate("TreeItemModel", text);
}

// Canonical paths see through symbolic links but are empty for a file that does not exist, such as
// the target of a first save. In that case the cleaned absolute paths are compared, so "/p/a/../x"
// and "/p/x" still match.
bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo fa(a), fb(b);
    const QString ca = fa.canonicalFilePath(), cb = fb.canonicalFilePath();
    if (!ca.isEmpty() && !cb.isEmpty())
        return ca == cb;
    return QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath());
}

// The path relative to folder when it lies inside it, else the absolute path.
QString storedPath(const QString& path, const QString& folder)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString relative = QDir(folder).relativeFilePath(absolute);
    // In the folder "/p/site", the file "/p/site/Scans/a" is stored as "Scans/a", while
    // "/p/other/a" would become "../other/a" and is kept absolute. Qt can also return an absolute
    // path here, for instance for another drive.
    if (relative.startsWith(QLatin1String("..")) || QDir::isAbsolutePath(relative))
        return absolute;
    return relative;
}

// storedPath() returns the absolute path unchanged for a file outside the folder, so a different
// result means that the file lies inside.
bool insideFolder(const QString& path, const QString& folder)
{
    return storedPath(path, folder) != QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// An absent or empty attribute gives the fallback; of the other values only "1" is true.
bool readFlag(const QDomElement& element, const char* name, bool fallback)
{
    const QString value = element.attribute(QString::fromLatin1(name));
    if (value.isEmpty())
        return fallback;
    return value == QLatin1String("1");
}

// Copies the files of from into to, keeping files that already exist there.
bool copyFolder(const QString& from, const QString& to)
{
    bool ok = QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir source(from);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = QDir(to).filePath(source.relativeFilePath(file));
        if (QFileInfo::exists(target))
            continue;
        // The call stands before "&& ok", so an earlier failure does not keep the remaining files
        // from being copied; the result just remembers that something failed.
        ok = QDir().mkpath(QFileInfo(target).absolutePath()) && ok;
        ok = QFile::copy(file, target) && ok;
    }
    return ok;
}

// Flushes a folder's entries (a rename into it) to the disk.
bool syncFolder(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// The lock file lies beside the project file: "/p/site.xml" has "/p/.~lock~.#site.xml#".
// lockProject() removes the file of this name when the lock is damaged.
QString lockFilePath(const QString& path)
{
    const QFileInfo info(path);
    return info.absoluteDir().filePath(QStringLiteral(".~lock~.#%1#").arg(info.fileName()));
}

} // namespace

// Error codes compare their categories by address, so all project errors must come from this one
// instance.
const std::error_category& zk::db::project_category() noexcept
{
    static const project_category_impl category;
    return category;
}

std::error_code zk::db::make_error_code(project_error error) noexcept
{
    return { static_cast<int>(error), project_category() };
}

// Everything read from a project file before the open project is touched. The root owns the new
// items until replaceTree() moves them into the model, so a failed read frees them with the
// result. gcs points to an item under that root, or stays null when the file has none. nextId
// starts at 1 because 0 stands for no item.
struct TreeItemModel::ReadResult
{
    QDomDocument document;
    std::unique_ptr<GroupItem> root = std::make_unique<GroupItem>(QString());
    GCSItem* gcs = nullptr;
    quint32 currentUcsId = 0;
    quint32 nextId = 1;
    QDomElement units;
    zk::db::project_error error = zk::db::project_error::malformed_content;
    QString errorMessage;
};

// Ends an operation: the message is kept for the caller in m_messages and logged, and the returned
// error can be passed straight on.
tl::expected<void, std::error_code> TreeItemModel::fail(zk::db::project_error error, const QString& message)
{
    m_messages.append(message);
    zk::db::detail::logUser(__FILE__, __LINE__, true, message);
    return tl::make_unexpected(zk::db::make_error_code(error));
}

// Same message list as fail(), for problems after which the operation goes on.
void TreeItemModel::warn(const QString& message)
{
    m_messages.append(message);
    W5DB_WARN(message);
}

// A tag registered again gets the new functions but keeps its place, so the elements are written
// in the order of first registration. Either function may be empty; saving or loading then passes
// over it.
void TreeItemModel::setExtraProjectElement(const QString& tagName,
    std::function<QDomElement(QDomDocument&)> writer, std::function<void(const QDomElement&)> reader)
{
    for (ExtraElement& element : m_extraElements) {
        if (element.tag == tagName) {
            element.writer = std::move(writer);
            element.reader = std::move(reader);
            return;
        }
    }
    m_extraElements.push_back({ tagName, std::move(writer), std::move(reader) });
}

// An empty path means that no project is open. The application object, if there is one, is told
// the same path.
void TreeItemModel::adoptProjectPath(const QString& path)
{
    m_projectPath = path;
    if (zk_application* app = zk_application::instance())
        app->setCurrentProject(path);
}

// Success does not mean that the project is locked: when the lock file cannot be created or a
// damaged one cannot be removed, the project is still used, with a warning in the log. A lock held
// by another running program is an error. The lock goes to the caller and not to m_lock, so the
// open project keeps its own until the operation has succeeded.
tl::expected<void, std::error_code> TreeItemModel::lockProject(
    const QString& path, std::unique_ptr<zk::utils::file_locker>& lock)
{
    const std::filesystem::path fsPath = zk::qt_utils::make_path(path);
    // The second attempt follows the removal of a damaged lock file. If that one throws as well,
    // the loop ends in the error below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (zk::utils::file_locker::is_locked(fsPath))
                return fail(zk::db::project_error::locked_by_other_program,
                    tr("The project \"%1\" is open in another running program.").arg(path));
            lock = std::make_unique<zk::utils::file_locker>(fsPath);
            if (!lock->is_locked())
                W5DB_LOG(zk::db::detail::log_warning,
                    QStringLiteral("Cannot create the lock file of %1; the project is not locked").arg(path));
            return {};
        } catch (const std::exception& e) {
            // A lock file that cannot be read names no running program: it is stale. One that cannot
            // be removed either (a folder) is left alone, and the project opens unlocked.
            lock.reset();
            if (!QFile::remove(lockFilePath(path))) {
                W5DB_LOG(zk::db::detail::log_warning,
                    QStringLiteral("Damaged lock file of %1 (%2) cannot be removed; the project is not locked")
                        .arg(path, QString::fromUtf8(e.what())));
                return {};
            }
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("Damaged lock file of %1 (%2) removed").arg(path, QString::fromUtf8(e.what())));
        }
    }
    return fail(zk::db::project_error::io_error, tr("Cannot lock the project \"%1\".").arg(path));
}

// Life cycle

void TreeItemModel::replaceTree(ReadResult* result)
{
    // The selected items are deleted further down, so the selection lets go of them while they
    // still exist.
    if (m_selection)
        m_selection->setSelectedItems({});
    // The new current UCS is announced once the new tree is in place.
    m_currentUcs = nullptr;
    // Listeners are told while the items are still whole and in the tree, before the reset begins.
    for (TreeItem* item : m_root->childItems())
        Q_EMIT aboutToRemoveItem(item);

    // A counter, so that nested changes can overlap; it must go down again at the end.
    ++m_structureChanging;
    beginResetModel();
    for (TreeItem* item : m_root->childItems()) {
        unregisterSubtree(item);
        delete item;
    }
    {
        // Other threads may look items up through these tables, so they change under the write
        // lock. Items are not deleted or attached while it is held.
        QWriteLocker locker(&m_itemsLock);
        m_items.clear();
        m_live.clear();
        m_nextId = 1;
    }
    m_currentUcs = nullptr;
    m_pointShapes = nullptr;

    GCSItem* gcs = result ? result->gcs : nullptr;
    // A new or closed project, and a file without a global frame, get a fresh one, so m_gcs is set
    // after each replacement.
    if (!gcs)
        gcs = makeGCS().release();
    m_gcs = gcs;
    // The global frame comes first; the other items keep the order of the file.
    gcs->setParent(m_root);
    if (result) {
        // Moving an item to the model's root takes it away from the temporary root, which would
        // delete what is left under it along with the ReadResult.
        for (TreeItem* item : result->root->childItems()) {
            if (item != gcs)
                item->setParent(m_root);
        }
    }
    // Registration waits until the whole tree is attached. It has to come before a lookup by id,
    // such as the one for the current UCS in loadProject().
    for (TreeItem* item : m_root->childItems())
        registerSubtree(item, true);
    if (result) {
        QWriteLocker locker(&m_itemsLock);
        // The file's counter can be ahead of the highest id in use when items were deleted. With
        // ids up to 5 and a stored counter of 9, the next new id is at least 9, so an old id does
        // not come back for another item. Taking the larger value also respects what registration
        // has already used.
        m_nextId = std::max(m_nextId, result->nextId);
    }
    endResetModel();
    --m_structureChanging;
}

// The path checks and the lock come before replaceTree(), so a failure there leaves the open
// project as it was. After that the new project is open whatever happens: if the first save fails,
// projectLoaded is still sent and the error goes to the caller.
tl::expected<void, std::error_code> TreeItemModel::newProject(const QString& projectFilePath)
{
    return zk::db::detail::callOnGui([&]() -> tl::expected<void, std::error_code> {
        m_messages.clear();
        if (projectFilePath.isEmpty())
            return fail(zk::db::project_error::io_error, tr("No project file name given."));
        const QString path = QDir::cleanPath(QFileInfo(projectFilePath).absoluteFilePath());
        // A new project never replaces an existing file: that project would be lost.
        if (QFileInfo::exists(path))
            return fail(zk::db::project_error::io_error,
                tr("Cannot create the project \"%1\": the file already exists.").arg(path));
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return fail(
                zk::db::project_error::io_error, tr("Cannot create the project folder of \"%1\".").arg(path));
        std::unique_ptr<zk::utils::file_locker> lock;
        // The path does not exist at this point, so a match means that the file of the open
        // project has gone from the disk. The lock already held is then taken over rather than
        // requested a second time.
        const bool same = !m_projectPath.isEmpty() && sameFile(path, m_projectPath);
        if (same)
            lock = std::move(m_lock);
        else if (auto locked = lockProject(path, lock); !locked)
            return locked;

        replaceTree(nullptr);
        // Assigning the new lock releases that of the previous project, whose tree has just been
        // removed.
        m_lock = std::move(lock);
        adoptProjectPath(path);
        setProjectModified(false);
        Q_EMIT ucs_changed(m_gcs);
        auto saved = saveProject();
        Q_EMIT projectLoaded(path);
        return saved;
    });
}

// Drops the project without saving; whoever wants to keep the changes must call saveProject()
// first. An empty tree with a global frame stays behind.
void TreeItemModel::closeProject()
{
    zk::db::detail::callOnGui([&] {
        replaceTree(nullptr);
        m_lock.reset();
        adoptProjectPath(QString());
        setProjectModified(false);
        Q_EMIT ucs_changed(m_gcs);
        Q_EMIT projectClosed();
    });
}

// Works in two halves. First the path is checked, the project locked and the file read into a
// ReadResult; an error there returns with the open project still in place. From replaceTree() on
// nothing fails any more, and problems with the current UCS or the units become warnings.
tl::expected<void, std::error_code> TreeItemModel::loadProject(const QString& projectFilePath)
{
    return zk::db::detail::callOnGui([&]() -> tl::expected<void, std::error_code> {
        m_messages.clear();
        const QFileInfo info(projectFilePath);
        // Whatever else is at the path (a FIFO, a folder) is refused below with the reason.
        if (projectFilePath.isEmpty() || (!info.exists() && !info.isSymLink()))
            return fail(zk::db::project_error::file_not_found,
                tr("The project file \"%1\" does not exist.").arg(projectFilePath));
        const QString path = QDir::cleanPath(info.absoluteFilePath());

        // Everything is read and checked before the open project is touched.
        std::unique_ptr<zk::utils::file_locker> lock;
        // When the open project is loaded again, its lock stays in m_lock during the read, so a
        // failed read does not lose it. It is moved only once the read has succeeded.
        const bool same = !m_projectPath.isEmpty() && sameFile(path, m_projectPath);
        if (!same) {
            if (auto locked = lockProject(path, lock); !locked)
                return locked;
        }
        ReadResult result;
        if (!readProjectFile(path, result))
            return fail(result.error, result.errorMessage);
        if (same)
            lock = std::move(m_lock);

        // Slots called by the signals in replaceTree() may change the message list; the messages
        // from reading are put back afterwards so that the caller sees them.
        const QStringList messages = m_messages;
        replaceTree(&result);
        m_messages = messages;

        if (result.currentUcsId != 0) {
            auto* ucs = qobject_cast<UCSItem*>(findItemByID(result.currentUcsId));
            // The global frame is represented by a null m_currentUcs, not by a pointer to the GCS
            // item.
            if (ucs)
                m_currentUcs = ucs == m_gcs ? nullptr : ucs;
            else
                warn(tr(
                    "The current UCS %1 of the project was not found; the global coordinate system is used.")
                         .arg(result.currentUcsId));
        }
        if (!result.units.isNull() && !UnitsOfMeasure::instance()->parseNode(result.units))
            warn(tr("The units of measure of the project cannot be read; the current units are kept."));
        const QDomElement documentRoot = result.document.documentElement();
        // The readers run once the new tree is in place, so they can look up its items. A project
        // without the element does not call the reader.
        for (const ExtraElement& extra : m_extraElements) {
            const QDomElement element = documentRoot.firstChildElement(extra.tag);
            if (!element.isNull() && extra.reader)
                extra.reader(element);
        }

        m_lock = std::move(lock);
        adoptProjectPath(path);
        // Comes after the replacement and the extra readers, so that changes they make do not
        // leave a project just opened marked as modified.
        setProjectModified(false);
        Q_EMIT ucs_changed(get_current_ucs());
        Q_EMIT projectLoaded(path);
        return {};
    });
}

// Without a path the project is saved to its own file, otherwise Save As is done when the path
// names another file. Until the project file has been replaced, each error return leaves the old
// project's path and lock in force and puts changed model paths back.
tl::expected<void, std::error_code> TreeItemModel::saveProject(const QString& projectFilePath)
{
    return zk::db::detail::callOnGui([&]() -> tl::expected<void, std::error_code> {
        m_messages.clear();
        const QString path = projectFilePath.isEmpty()
            ? m_projectPath
            : QDir::cleanPath(QFileInfo(projectFilePath).absoluteFilePath());
        if (path.isEmpty())
            return fail(zk::db::project_error::io_error, tr("The project has no file name yet."));
        if (QFileInfo(path).isDir())
            return fail(zk::db::project_error::io_error,
                tr("Cannot save the project: \"%1\" is a folder.").arg(path));
        // sameFile() keeps a different spelling of the current path from counting as Save As,
        // which would ask for a lock on the project that is already held. The first save of a
        // project without a path counts as Save As.
        const bool saveAs = m_projectPath.isEmpty() || !sameFile(path, m_projectPath);
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            return fail(
                zk::db::project_error::io_error, tr("Cannot create the project folder \"%1\".").arg(folder));

        std::unique_ptr<zk::utils::file_locker> lock;
        QHash<QObject*, QString> previousPaths;
        if (saveAs) {
            if (auto locked = lockProject(path, lock); !locked)
                return locked;
            const QString oldFolder
                = m_projectPath.isEmpty() ? QString() : QFileInfo(m_projectPath).absolutePath();
            // A new name in the same folder needs no copies; both project files then refer to the
            // same data files.
            if (!oldFolder.isEmpty() && !sameFile(oldFolder, folder)) {
                for (const char* sub : projectSubFolders) {
                    const QString from = QDir(oldFolder).filePath(QString::fromLatin1(sub));
                    // A failed copy is just a warning, because a model whose file is absent from
                    // the new folder is written there by saveModels().
                    if (QFileInfo(from).isDir()
                        && !copyFolder(from, QDir(folder).filePath(QString::fromLatin1(sub))))
                        warn(tr("Some files of \"%1\" could not be copied to the new project folder.")
                                 .arg(from));
                }
                // Has to come after the copying and before saveModels(), so that the new versions
                // are staged in the new folder and the old project's files stay untouched.
                repointModels(oldFolder, folder, previousPaths);
            }
        }
        // Does nothing unless repointModels() has moved something, so it can be called on each
        // failure path.
        auto restorePaths = [&] {
            for (auto it = previousPaths.cbegin(); it != previousPaths.cend(); ++it)
                set_own_file_of(it.key(), it.value());
        };

        // The project file is the one step that switches the project to the new version: every
        // changed model first writes its new generation beside the one the project file names now,
        // the new project file then names the new generations, and only then do the models put their
        // new descriptions in place and drop their old files. A save stopped before the project
        // file's rename leaves the old project; one stopped after it, the new one (an open finishes
        // the models' step, Model::completeStagedSave).
        QList<QObject*> staged;
        // The list is filled even when the call fails, as the objects staged before the failure
        // have to be discarded.
        if (!saveModels(folder, staged)) {
            discardStagedModels(staged);
            restorePaths();
            return fail(zk::db::project_error::io_error,
                tr("The project was not saved because a model could not be saved."));
        }
        // Must follow saveModels(): the generations, digests and newly assigned file names written
        // here come from the staged objects.
        const QByteArray bytes = writeProjectFile(path);
        if (QString reason; !replaceFileContents(path, bytes, &reason)) {
            discardStagedModels(staged);
            restorePaths();
            return fail(zk::db::project_error::io_error,
                tr("Cannot write the project file \"%1\": %2").arg(path, reason));
        }
        // Committed: what follows cannot undo the save, so its failures are warnings.
        if (!syncFolder(folder))
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("Cannot sync the folder of %1 to the disk").arg(path));
        for (QObject* object : staged) {
            auto* model = qobject_cast<Model*>(object);
            auto* line = qobject_cast<PolyLine*>(object);
            auto* flythrough = qobject_cast<Flythrough*>(object);
            if ((model && !model->publishStagedSave()) || (line && !line->publishStagedSave())
                || (flythrough && !flythrough->publishStagedSave()))
                W5DB_LOG(zk::db::detail::log_warning,
                    QStringLiteral("The new version of %1 is put in place when the project opens next")
                        .arg(own_file_of(object)));
        }
        // Only now does the project change its identity. Replacing m_lock releases the old
        // project's lock, which was held up to here in case the save failed.
        if (saveAs) {
            m_lock = std::move(lock);
            adoptProjectPath(path);
        }
        setProjectModified(false);
        Q_EMIT projectSaved(path);
        return {};
    });
}

// Moves the paths that lie in the old project folder to the same place under the new one: with
// "/a" and "/b", "/a/Scans/s" becomes "/b/Scans/s". Files outside the old folder are not copied
// and keep their paths. The original paths go into previous, from which saveProject() restores
// them after a failure.
void TreeItemModel::repointModels(
    const QString& oldFolder, const QString& newFolder, QHash<QObject*, QString>& previous)
{
    for (QObject* object : file_backed_objects(m_root)) {
        const QString path = own_file_of(object);
        if (path.isEmpty() || !insideFolder(path, oldFolder))
            continue;
        previous.insert(object, path);
        set_own_file_of(object, QDir(newFolder).filePath(storedPath(path, oldFolder)));
    }
}

// Takes back what saveModels() staged, for a save that ends before the new project file is in
// place.
void TreeItemModel::discardStagedModels(const QList<QObject*>& staged)
{
    for (QObject* object : staged) {
        if (auto* model = qobject_cast<Model*>(object))
            model->discardStagedSave();
        else if (auto* line = qobject_cast<PolyLine*>(object))
            line->discardStagedSave();
        else if (auto* flythrough = qobject_cast<Flythrough*>(object))
            flythrough->discardStagedSave();
    }
}

// Gives objects without a file a name in the project folder and stages their new versions; the
// final files are put in place by saveProject() once the project file names them. It stops at the
// first failure and returns false, with the objects staged so far in the list.
bool TreeItemModel::saveModels(const QString& projectFolder, QList<QObject*>& staged)
{
    QSet<const Model*> seen;
    for (ModelItem* item : getModels()) {
        Model* model = item->getModel();
        // An item with a missing file holds just a placeholder, which must not be written out as
        // if it were the model. A model shown by several items is staged once.
        if (!model || item->isFileMissing() || seen.contains(model))
            continue;
        seen.insert(model);
        if (model->getFilePath().isEmpty()) {
            // A model made in memory gets a file in the project's folder for its kind.
            const char* sub = qobject_cast<GridPointCloud*>(model) ? "Scans"
                : qobject_cast<UnstructuredPointCloud*>(model)     ? "PointClouds"
                                                                   : "Meshes";
            const QString name = item->name().isEmpty() ? QStringLiteral("model") : item->name();
            // The location is made unique, so two new models of the same name do not share a file.
            // An item named "roof" with no file gets "roof" plus the model's default suffix.
            model->setFilePath(
                W5File::makeAbsoluteUniqueLocation(QDir(projectFolder).filePath(QString::fromLatin1(sub)),
                    name + QLatin1Char('.') + model->defaultSuffix()));
        }
        // An unchanged model is skipped only while its file exists. After a Save As whose copy
        // failed, the file is absent at the new path and the model is written even though it was
        // not modified.
        if (QFileInfo::exists(model->getFilePath()) && !model->isModified())
            continue;
        if (!model->stageSave(false)) {
            warn(tr("Cannot save the model \"%1\" to \"%2\".").arg(item->name(), model->getFilePath()));
            return false;
        }
        // A model may have nothing staged after a successful call, and is then neither published
        // nor discarded. Polylines and trajectories below go into the list without this question.
        if (model->hasStagedSave())
            staged.append(model);
    }
    // Polylines and cross sections are kept in files of their own too (the trajectories' folder).
    for (PolyLineItem* item : m_root->findChildren<PolyLineItem*>()) {
        PolyLine* line = item->getPolyLine();
        if (!line)
            continue;
        if (line->getFilePath().isEmpty()) {
            const QString name = item->name().isEmpty() ? QStringLiteral("polyline") : item->name();
            line->setFilePath(W5File::makeAbsoluteUniqueLocation(
                QDir(projectFolder).filePath(QStringLiteral("Trajectories")), name + QStringLiteral(".rpl")));
        }
        // Polylines are staged at each save; unlike for models, there is no check for changes.
        if (!line->stageSave()) {
            warn(tr("Cannot save the polyline \"%1\" to \"%2\".").arg(item->name(), line->getFilePath()));
            return false;
        }
        staged.append(line);
    }
    for (FlythroughItem* item : m_root->findChildren<FlythroughItem*>()) {
        Flythrough* flythrough = item->getFlythrough();
        if (!flythrough)
            continue;
        if (flythrough->getFilename().isEmpty()) {
            const QString name = item->name().isEmpty() ? QStringLiteral("trajectory") : item->name();
            flythrough->setFilename(W5File::makeAbsoluteUniqueLocation(
                QDir(projectFolder).filePath(QStringLiteral("Trajectories")), name + QStringLiteral(".rtr")));
        }
        // As for polylines, done at each save. A failure here also makes saveProject() discard the
        // models and polylines already staged.
        if (!flythrough->stageSave()) {
            warn(tr("Cannot save the trajectory \"%1\" to \"%2\".").arg(item->name(), flythrough->getFilename()));
            return false;
        }
        staged.append(flythrough);
    }
    return true;
}

// Writing

void TreeItemModel::writeItem(
    QDomDocument& doc, QDomElement& items, const TreeItem* item, const QString& folder) const
{
    // The list in the file is flat: an item is written before its children, which refer to it by
    // id. readProjectFile() depends on that order, because it looks for a parent only among the
    // items it has already read.
    QDomElement element = doc.createElement(QStringLiteral("Item"));
    element.setAttribute(QStringLiteral("class"), QString::fromLatin1(item->metaObject()->className()));
    element.setAttribute(QStringLiteral("id"), item->getID());
    const TreeItem* parent = item->parentItem();
    // The root itself is not written; 0 marks an item at the top level, which is why no item may
    // have the id 0.
    element.setAttribute(QStringLiteral("parent"), parent == m_root || !parent ? 0u : parent->getID());
    element.setAttribute(QStringLiteral("name"), item->name());
    element.setAttribute(QStringLiteral("check"), static_cast<int>(item->checkState()));
    element.setAttribute(QStringLiteral("locked"), item->isLocked() ? 1 : 0);
    element.setAttribute(QStringLiteral("hidden"), item->isHiddenInTree() ? 1 : 0);
    element.setAttribute(QStringLiteral("expanded"), item->isExpanded() ? 1 : 0);
    element.setAttribute(QStringLiteral("hyperlink"), item->getHyperlink());

    // Models are always referenced by their file, polylines once they have one.
    const QString own = own_file_of(item->getObject());
    if (qobject_cast<const Model*>(item->getObject()) || !own.isEmpty()) {
        QDomElement file = doc.createElement(QStringLiteral("Model"));
        // Files inside the project folder are stored relative to it, so the folder can be moved as
        // a whole.
        file.setAttribute(QStringLiteral("file"), storedPath(own, folder));
        // The generation of the model's data that this project file stands for.
        if (const auto* model = qobject_cast<const Model*>(item->getObject()); model && model->generation() > 0)
            file.setAttribute(QStringLiteral("generation"), QString::number(model->generation()));
        // A polyline's, by its content.
        if (const auto* line = qobject_cast<const PolyLine*>(item->getObject()))
            file.setAttribute(QStringLiteral("digest"), line->contentDigest());
        // A flythrough's staged description, by its digest.
        if (const auto* flythrough = qobject_cast<const Flythrough*>(item->getObject());
            flythrough && !flythrough->stagedDigest().isEmpty())
            file.setAttribute(QStringLiteral("staged"), flythrough->stagedDigest());
        // The class is needed when the file is missing at the next open: readObject() then creates
        // an empty object of it as a placeholder.
        file.setAttribute(
            QStringLiteral("class"), QString::fromLatin1(item->getObject()->metaObject()->className()));
        element.appendChild(file);
    } else if (const auto* object = qobject_cast<const W5Object*>(item->getObject())) {
        // An object without a file is embedded. When it is read back, the element's tag is taken
        // as the class name, except for cameras.
        element.appendChild(object->writeNode(doc));
    }
    QDomElement properties = doc.createElement(QStringLiteral("Properties"));
    item->writeNode(properties);
    // Items with no settings of their own get no element, and the reader then does not call
    // parseNode().
    if (properties.hasAttributes() || properties.hasChildNodes())
        element.appendChild(properties);
    items.appendChild(element);

    for (const TreeItem* child : item->childItems())
        // Sub-mesh items come from their meshes' description.
        if (!qobject_cast<const IndexedMeshItem*>(child))
            writeItem(doc, items, child, folder);
}

// Builds the whole document in memory and changes no file, so saveProject() can replace the old
// project file in one step. Paths are stored relative to the folder of the given path, which on
// Save As is not yet the current project path.
QByteArray TreeItemModel::writeProjectFile(const QString& projectFilePath) const
{
    const QString projectFolder = QFileInfo(projectFilePath).absolutePath();
    QDomDocument doc;
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("LumoraProject"));
    root.setAttribute(QStringLiteral("version"), projectFileVersion);
    root.setAttribute(QStringLiteral("name"), QFileInfo(projectFilePath).completeBaseName());
    doc.appendChild(root);
    root.appendChild(UnitsOfMeasure::instance()->writeNode(doc));
    QDomElement current = doc.createElement(QStringLiteral("CurrentUCS"));
    current.setAttribute(QStringLiteral("id"), get_current_ucs()->getID());
    root.appendChild(current);

    QDomElement items = doc.createElement(QStringLiteral("Items"));
    {
        // The counter is saved as well as the ids, so that the id of a deleted item is not given
        // out again after loading. The lock covers only this value and is released before the
        // items are walked.
        QReadLocker locker(&m_itemsLock);
        items.setAttribute(QStringLiteral("nextId"), m_nextId);
    }
    for (const TreeItem* item : m_root->childItems())
        writeItem(doc, items, item, projectFolder);
    root.appendChild(items);

    for (const ExtraElement& extra : m_extraElements) {
        // A writer that is empty or returns a null element adds nothing, and the matching reader
        // is then not called on loading.
        if (!extra.writer)
            continue;
        const QDomElement element = extra.writer(doc);
        if (!element.isNull())
            root.appendChild(element);
    }
    return doc.toByteArray(2);
}

// Reading

namespace {

// Reads the elements of one item; a problem is reported through the message and null returned.
struct ItemReader
{
    // Both members are references, so the folder and the list must outlive the reader; in
    // readProjectFile() all three are locals of the same call.
    const QString& folder;
    QStringList& messages;

    // Names the item by the id and name in the file, as there may be no item object yet. The texts
    // are collected and passed to warn() at the end of the read.
    void problem(const QDomElement& element, const QString& text) const
    {
        messages.append(QCoreApplication::translate("TreeItemModel", "Item %1 (\"%2\"): %3")
                            .arg(element.attribute(QStringLiteral("id")),
                                element.attribute(QStringLiteral("name")), text));
    }

    // The object of the item, null with a message when it cannot be had.
    bool readObject(const QDomElement& element, QObject*& object, bool& fileMissing) const
    {
        // The result tells whether the item can be kept, not whether it has an object: true with a
        // null object is an item stored without one. On true with an object, the caller owns it.
        object = nullptr;
        fileMissing = false;
        const QDomElement modelElement = element.firstChildElement(QStringLiteral("Model"));
        if (!modelElement.isNull()) {
            const QString file = modelElement.attribute(QStringLiteral("file"));
            if (file.isEmpty()) {
                problem(element, tr("the model has no file name; the item is skipped."));
                return false;
            }
            // A relative name is resolved against the project folder, and an absolute one stays as
            // it is.
            const QString path = QDir::cleanPath(QDir(folder).absoluteFilePath(file));
            // A save stopped after its project file was written: the model's new description waits
            // beside its data.
            bool hasGeneration = false;
            const quint64 generation
                = modelElement.attribute(QStringLiteral("generation")).toULongLong(&hasGeneration);
            // These completions have to run before the file is looked for and loaded, as they can
            // change what is on the disk at this path.
            if (hasGeneration)
                Model::completeStagedSave(path, generation);
            if (modelElement.hasAttribute(QStringLiteral("digest")))
                PolyLine::completeStagedSave(path, modelElement.attribute(QStringLiteral("digest")));
            if (modelElement.hasAttribute(QStringLiteral("staged")))
                Flythrough::completeStagedSave(path, modelElement.attribute(QStringLiteral("staged")));
            if (!QFileInfo::exists(path)) {
                // A model whose file is missing is kept as an empty object with its path and name,
                // so the item stays in the tree and the next save still refers to the file. Other
                // kinds of object are deleted, and their item is skipped.
                W5Object* placeholder = zk::db::detail::createRegisteredObject(
                    modelElement.attribute(QStringLiteral("class")).toLatin1());
                auto* model = qobject_cast<Model*>(placeholder);
                if (!model) {
                    delete placeholder;
                    problem(element, tr("the model file \"%1\" is missing; the item is skipped.").arg(path));
                    return false;
                }
                model->setFilePath(path);
                // The name comes from the item, since there is no file to read it from.
                model->setName(element.attribute(QStringLiteral("name")));
                problem(element, tr("the model file \"%1\" is missing.").arg(path));
                object = model;
                fileMissing = true;
                return true;
            }
            QString reason;
            W5Object* loaded = ObjectFactory::instance()->createObject(path, &reason);
            if (!loaded) {
                problem(element,
                    reason.isEmpty()
                        ? tr("the model file \"%1\" cannot be read; the item is skipped.").arg(path)
                        : tr("the model file \"%1\" cannot be read (%2); the item is skipped.").arg(path, reason));
                return false;
            }
            // What stopped saves left of a model of this project (the project is locked; a model
            // outside its folder may belong to another one that is being saved).
            if (auto* model = qobject_cast<Model*>(loaded); model && insideFolder(path, folder))
                model->removeStrayFiles();
            object = loaded;
            return true;
        }
        // The first child that is not "Properties" is taken as the object, and the loop returns
        // from there in each case; later ones are not looked at.
        for (QDomElement child = element.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            if (child.tagName() == QLatin1String("Properties"))
                continue;
            // A camera's element names the camera class in an attribute.
            if (child.tagName() == QLatin1String("Camera")) {
                object = Camera::createFromNode(child);
                if (!object)
                    problem(element, tr("its camera cannot be read; the item is skipped."));
                return object != nullptr;
            }
            // The tag name is the class name here, so a class must stay registered under the name
            // it was saved with.
            W5Object* inline_object = zk::db::detail::createRegisteredObject(child.tagName().toLatin1());
            if (!inline_object) {
                problem(
                    element, tr("unknown object class \"%1\"; the item is skipped.").arg(child.tagName()));
                return false;
            }
            if (!inline_object->parseNode(child)) {
                delete inline_object;
                problem(element, tr("its object cannot be read; the item is skipped."));
                return false;
            }
            object = inline_object;
            return true;
        }
        // No child describes an object, so the item has none; fits() decides whether its class can
        // do without.
        return true;
    }

    // The object must be of the kind the item class shows.
    bool fits(const TreeItem* item, const QObject* object) const
    {
        // Asks the item what it accepted, which is null when the object was absent or of another
        // type. The more specific classes come first: a grid cloud item must hold a grid cloud,
        // and an ordinary cloud under it is refused.
        if (const auto* upc = qobject_cast<const UnstructuredPointCloudItem*>(item))
            return qobject_cast<const GridPointCloudItem*>(item)
                ? upc->getUpc() && qobject_cast<const GridPointCloud*>(object)
                : upc->getUpc() != nullptr;
        if (const auto* model = qobject_cast<const ModelItem*>(item))
            return model->getModel() != nullptr;
        if (const auto* ucs = qobject_cast<const UCSItem*>(item))
            return ucs->getUCS() != nullptr;
        // These items are checked by the object itself, which must be an entity. Classes not named
        // here accept anything, also no object at all.
        if (qobject_cast<const EntityItem*>(item))
            return qobject_cast<const W5Entity*>(object) != nullptr;
        return true;
    }
};

} // namespace

// Reads the project file into result without touching the open tree. A problem with the file as a
// whole returns false with error and message set; a problem with one item leaves out that item or
// places it at the top level, adds a warning and goes on. Reading can still change files on the
// disk, since it finishes saves that were interrupted.
bool TreeItemModel::readProjectFile(const QString& path, ReadResult& result)
{
    // A FIFO, a device or a folder in its place is refused at once rather than waited on.
    QByteArray bytes;
    QString reason;
    if (!W5File::readSmallFile(path, W5File::maxProjectFileBytes, bytes, &reason)) {
        result.error = zk::db::project_error::io_error;
        result.errorMessage = tr("Cannot read the project file \"%1\": %2").arg(path, reason);
        return false;
    }
    QString parseError;
    int line = 0, column = 0;
    if (!result.document.setContent(bytes, &parseError, &line, &column)) {
        result.error = zk::db::project_error::malformed_content;
        result.errorMessage = tr("The project file \"%1\" is not well-formed XML (line %2, column %3: %4).")
                                  .arg(path)
                                  .arg(line)
                                  .arg(column)
                                  .arg(parseError);
        return false;
    }
    const QDomElement root = result.document.documentElement();
    if (root.tagName() != QLatin1String("LumoraProject")) {
        result.error = zk::db::project_error::not_a_project_file;
        result.errorMessage = tr("\"%1\" is not a project file.").arg(path);
        return false;
    }
    bool ok = false;
    const int version = root.attribute(QStringLiteral("version")).toInt(&ok);
    if (!ok || version < 1) {
        result.error = zk::db::project_error::malformed_content;
        result.errorMessage = tr("The project file \"%1\" has no valid version.").arg(path);
        return false;
    }
    // A newer file is refused as a whole, as its contents might be misunderstood and then lost at
    // the next save.
    if (version > projectFileVersion) {
        result.error = zk::db::project_error::unsupported_version;
        result.errorMessage
            = tr("The project file \"%1\" has version %2; this program reads up to version %3.")
                  .arg(path)
                  .arg(version)
                  .arg(projectFileVersion);
        return false;
    }
    const QDomElement items = root.firstChildElement(QStringLiteral("Items"));
    if (items.isNull()) {
        result.error = zk::db::project_error::malformed_content;
        result.errorMessage = tr("The project file \"%1\" lists no items.").arg(path);
        return false;
    }
    // Both elements may be absent: the units are then a null element, which loadProject() passes
    // over, and the id becomes 0, which stands for no stored UCS.
    result.units = root.firstChildElement(QStringLiteral("UnitsOfMeasure"));
    result.currentUcsId
        = root.firstChildElement(QStringLiteral("CurrentUCS")).attribute(QStringLiteral("id")).toUInt();
    const QString nextIdText = items.attribute(QStringLiteral("nextId"));
    result.nextId = nextIdText.toUInt(&ok);
    // Starting from 1 is enough, because the counter is raised past each id read below. A file
    // without the attribute gets no warning, one with an unusable value does.
    if (!ok || result.nextId == 0) {
        if (!nextIdText.isEmpty())
            warn(tr("The project file \"%1\" has no valid id counter (\"%2\"); it continues after the "
                    "highest id.")
                     .arg(path, nextIdText));
        result.nextId = 1;
    }

    const QString folder = QFileInfo(path).absolutePath();
    QStringList messages;
    ItemReader reader { folder, messages };
    QHash<quint32, TreeItem*> byId;
    // Ids whose item was skipped: later references to them lead to the top level.
    QSet<quint32> skipped;

    for (QDomElement element = items.firstChildElement(); !element.isNull();
         element = element.nextSiblingElement()) {
        if (element.tagName() != QLatin1String("Item")) {
            messages.append(tr("Unknown element \"%1\" in the item list ignored.").arg(element.tagName()));
            continue;
        }
        const quint32 id = element.attribute(QStringLiteral("id")).toUInt(&ok);
        // 0 is what children of the root give as their parent, so it cannot name an item. Such an
        // item has no usable id to remember as skipped.
        if (!ok || id == 0) {
            reader.problem(element, tr("the item has no valid id; it is skipped."));
            continue;
        }
        // The first item keeps the id, but the id is also marked as skipped: a later child could
        // mean either item, so it goes to the top level rather than under a parent that may be
        // wrong. Children read before the duplicate stay where they are.
        if (byId.contains(id) || skipped.contains(id)) {
            reader.problem(element, tr("the id is used by an earlier item; the item is skipped."));
            skipped.insert(id);
            continue;
        }
        const QByteArray itemClass = element.attribute(QStringLiteral("class")).toLatin1();
        // Checked before the object is read, so that no model is loaded for an item that cannot be
        // created.
        if (!zk::db::detail::isItemClassRegistered(itemClass)) {
            reader.problem(element,
                tr("unknown item class \"%1\"; the item is skipped.").arg(QString::fromLatin1(itemClass)));
            skipped.insert(id);
            continue;
        }
        QObject* object = nullptr;
        bool fileMissing = false;
        if (!reader.readObject(element, object, fileMissing)) {
            skipped.insert(id);
            continue;
        }
        TreeItem* item = createItem(itemClass, object);
        if (!item) {
            // No item was made to take the object over, so it is deleted here. In the failure
            // cases further down only the item is deleted.
            delete object;
            reader.problem(element,
                tr("unknown item class \"%1\"; the item is skipped.").arg(QString::fromLatin1(itemClass)));
            skipped.insert(id);
            continue;
        }
        if (!reader.fits(item, object)) {
            delete item;
            reader.problem(element,
                tr("its object does not fit the item class \"%1\"; the item is skipped.")
                    .arg(QString::fromLatin1(itemClass)));
            skipped.insert(id);
            continue;
        }
        if (auto* gcs = qobject_cast<GCSItem*>(item)) {
            // The first global frame wins. The model has room for one, in m_gcs, and replaceTree()
            // puts it before the other items.
            if (result.gcs) {
                delete item;
                reader.problem(
                    element, tr("a project has one global coordinate system; the item is skipped."));
                skipped.insert(id);
                continue;
            }
            result.gcs = gcs;
        }

        // The id from the file is set directly, as the parent links and the current UCS refer to
        // it. The item is entered in the model's tables later, by replaceTree().
        item->m_id = id;
        const QString name = element.attribute(QStringLiteral("name"));
        if (!name.isEmpty() && name != item->name())
            item->setName(name);
        // A missing, unreadable or out-of-range value leaves the state the item was created with;
        // 0, 1 and 2 are valid.
        const int check = element.attribute(QStringLiteral("check")).toInt(&ok);
        if (ok && check >= Qt::Unchecked && check <= Qt::Checked)
            item->m_checkState = static_cast<Qt::CheckState>(check);
        item->m_locked = readFlag(element, "locked", false);
        item->m_hidden = readFlag(element, "hidden", false);
        item->m_expanded = readFlag(element, "expanded", false);
        item->m_hyperlink = element.attribute(QStringLiteral("hyperlink"));
        const QDomElement properties = element.firstChildElement(QStringLiteral("Properties"));
        if (!properties.isNull())
            item->parseNode(properties);
        // Marks the item as having a placeholder, which keeps saveModels() from writing it.
        if (auto* modelItem = qobject_cast<ModelItem*>(item))
            modelItem->m_fileMissing = fileMissing;

        TreeItem* parent = result.root.get();
        const quint32 parentId = element.attribute(QStringLiteral("parent")).toUInt(&ok);
        // A missing parent attribute ends up here too, as an empty text is not a number. The item
        // is kept in spite of the message.
        if (!ok) {
            reader.problem(element, tr("the parent id is not valid; the item is placed at the top level."));
        } else if (parentId != 0 && item != result.gcs) {
            // A parent that comes later in the file is not in byId yet and counts as absent, so a
            // chain of parents cannot form a loop.
            if (byId.contains(parentId) && !skipped.contains(parentId))
                parent = byId.value(parentId);
            else
                reader.problem(element,
                    tr("its parent %1 is not in the project; the item is placed at the top level.")
                        .arg(parentId));
        }
        // Attached at once, so from here on the temporary root deletes the item if it is not moved
        // into the model.
        item->setParent(parent);
        byId.insert(id, item);
        // An id of 12 raises the counter to at least 13. The largest possible id is left out
        // because adding 1 would wrap round to 0.
        if (id != std::numeric_limits<quint32>::max())
            result.nextId = std::max(result.nextId, id + 1);
    }
    // The item messages are passed on together, after the last item has been read. An early return
    // above has its own message in the result.
    for (const QString& message : messages)
        warn(message);
    return true;
}
