#include "AmbrelProject.h"
#include "AmbrelProjectPrivate.h"

#include "ambrel_file_limits.h"
#include "ambrel_json.h"
#include "ambrel_rigid_transform.h"

#include <W5Db/Items/TrajectoryItems.h>
#include <W5Db/TreeItem.h>

#include <W5Core/File.h>
#include <W5Core/QtUtils.h>
#include <zk_utils/log_source.hpp>
#include <zk_utils/process.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTextCodec>
#include <QtCore/QTextStream>

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <cmath>
#include <limits>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#define AMBREL_PROJECT_LOG(level, ...)                                                                       \
    ZK_LOG_FROM_FOR_USER(                                                                                    \
        ::zk::utils::logging::source_from(__FILE__, "Plugins/AmbrelPlugin/"), level, __VA_ARGS__)

namespace {

using zk::utils::logging::log_level;
using json_value = rapidjson::Value;

const version_number kOldest { 2, 3, 0, 0 };
const version_number kFirstRefused { 2, 7, 0, 0 };

// Folders locked by this process, with the number of open objects holding each: the lock file is
// removed only when the last one closes.
QMap<QString, int>& in_process_locks()
{
    static QMap<QString, int> locks;
    return locks;
}

QString lock_key(const QString& folder)
{
    return QFileInfo(folder).absoluteFilePath();
}

// The process id in a lock file; 0 when there is none. A lock file that is no regular file of a few
// bytes (a FIFO, a huge file) names no process: it is taken over as a stale one.
qint64 read_lock_pid(const QString& path)
{
    QByteArray bytes;
    QString reason;
    bool missing = false;
    if (!W5File::readSmallFile(path, ambrel_limits::lock_file_bytes, bytes, &reason, &missing)) {
        if (!missing)
            AMBREL_PROJECT_LOG(log_level::warning, "{}", reason);
        return 0;
    }
    bool ok = false;
    const qint64 pid = QString::fromUtf8(bytes).toLongLong(&ok, 10);
    return ok ? pid : 0;
}

bool held_by_other_running_process(qint64 pid)
{
    return pid > 0 && pid != QCoreApplication::applicationPid() && zk::utils::is_process_running(pid);
}

// The document as UTF-8: a UTF-16 byte-order mark is decoded, a UTF-8 one dropped, everything else
// taken as UTF-8 (and checked by the parser).
QByteArray document_utf8(const QByteArray& bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return bytes.mid(3);
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        QTextStream stream(bytes);
        return stream.readAll().toUtf8();
    }
    return bytes;
}

} // namespace

namespace ambrel_fs {

// Moves from to to only when to does not exist, atomically (QFile::rename may fall back to copying
// over an existing file).
bool move_if_absent(const QString& from, const QString& to)
{
#ifdef _WIN32
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
               reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()), MOVEFILE_WRITE_THROUGH)
        != 0;
#else
    const QByteArray source = QFile::encodeName(from);
    if (::link(source.constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    ::unlink(source.constData());
    return true;
#endif
}

// Moves from to to, replacing to.
bool move_over(const QString& from, const QString& to)
{
#ifdef _WIN32
    return MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
               reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
#else
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
#endif
}

bool create_fresh(QFile& file, const QString& path)
{
#ifdef _WIN32
    QFile::remove(path);
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
#else
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return false;
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#endif
}

bool open_for_writing(QFile& file, const QString& path)
{
#ifdef _WIN32
    if (QFileInfo(path).isSymLink())
        return false;
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
#endif
}

bool lies_inside(const QString& path, const QString& folder)
{
    // What does not exist yet will be made below its nearest existing ancestor.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo(existing).exists() && !QFileInfo(existing).isSymLink()) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return false;
        existing = parent;
    }
    const QString resolved = QFileInfo(existing).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    return !resolved.isEmpty() && !root.isEmpty()
        && (resolved == root || resolved.startsWith(root + QLatin1Char('/')));
}

folder_guard::folder_guard(const QString& folder)
{
#ifndef _WIN32
    m_fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd >= 0) {
        int result = 0;
        do
            result = ::flock(m_fd, LOCK_EX);
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
#else
    Q_UNUSED(folder);
#endif
}

folder_guard::~folder_guard()
{
#ifndef _WIN32
    if (m_fd >= 0)
        ::close(m_fd); // drops the lock
#endif
}

} // namespace ambrel_fs

// ---- version_number ----------------------------------------------------------------------------

version_number version_number::from_string(const QString& text, int parts)
{
    const QStringList split = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    std::int32_t values[4] = { 0, 0, 0, 0 };
    for (int i = 0; i < std::min<int>(parts, static_cast<int>(split.size())); ++i) {
        bool ok = false;
        const int v = split[i].toInt(&ok, 10);
        values[i] = ok ? v : 0;
    }
    return { values[0], values[1], values[2], values[3] };
}

QString version_number::to_string() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(major).arg(minor).arg(patch).arg(build);
}

// ---- poses and links ---------------------------------------------------------------------------

Eigen::Vector3d euler_from_rotation(const Eigen::Matrix3d& r)
{
    const double pitch = std::atan2(-r(2, 0), std::sqrt(r(2, 1) * r(2, 1) + r(2, 2) * r(2, 2)));
    const double yaw = std::atan2(r(1, 0), r(0, 0));
    const double roll = std::atan2(r(2, 1), r(2, 2));
    return { yaw, pitch, roll };
}

Eigen::Matrix4d euler_pose_matrix(const double v[6])
{
    const double cy = std::cos(v[3]), sy = std::sin(v[3]);
    const double cp = std::cos(v[4]), sp = std::sin(v[4]);
    const double cr = std::cos(v[5]), sr = std::sin(v[5]);
    Eigen::Matrix4d m;
    m << cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr, v[0], //
        sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr, v[1], //
        -sp, cp * sr, cp * cr, v[2], //
        0.0, 0.0, 0.0, 1.0;
    return m;
}

bool ambrel_in_survey(const TreeItem* item)
{
    for (; item; item = item->parentItem())
        if (qobject_cast<const AmbrelSurveyItem*>(item))
            return true;
    return false;
}

bool ambrel_links_to(const TreeItem* item, std::int32_t guid)
{
    static const QRegularExpression link(QStringLiteral("^AMBREL://.+/(\\d+)$"));
    const QRegularExpressionMatch match = link.match(item->getHyperlink());
    bool ok = false;
    return match.hasMatch() && match.captured(1).toLongLong(&ok) == guid && ok;
}

QList<TreeItem*>::const_iterator find_linked_tree_item(const QList<TreeItem*>& items, std::int32_t guid)
{
    for (auto it = items.constBegin(); it != items.constEnd(); ++it)
        if (!ambrel_in_survey(*it) && ambrel_links_to(*it, guid))
            return it;
    return items.constEnd();
}

// ---- the workspace -----------------------------------------------------------------------------

AmbrelProject::AmbrelProject(const QString& folder)
    : m_path(folder)
{ }

AmbrelProject::~AmbrelProject()
{
    close();
}

QString AmbrelProject::project_file_path() const
{
    return m_path + QDir::separator() + QStringLiteral("ws_info.json");
}

QString AmbrelProject::backup_file_path() const
{
    return m_path + QDir::separator() + QStringLiteral("~ws_info.json");
}

QString AmbrelProject::lock_file_path() const
{
    return m_path + QDir::separator() + QStringLiteral("lock.txt");
}

QString AmbrelProject::acquisition_folder(std::int32_t guid) const
{
    const QChar sep = QDir::separator();
    return m_path + sep + QStringLiteral("acquisitions") + sep
        + QStringLiteral("%1").arg(guid, 5, 10, QLatin1Char('0')) + sep;
}

QString AmbrelProject::point_cloud_file_path(std::int32_t guid) const
{
    const QChar sep = QDir::separator();
    return m_path + sep + QStringLiteral("pointClouds") + sep
        + QStringLiteral("%1").arg(guid, 5, 10, QLatin1Char('0')) + sep + QStringLiteral("pointCloud.pc");
}

QString AmbrelProject::exports_folder() const
{
    const QChar sep = QDir::separator();
    return m_path + sep + QStringLiteral("exports") + sep + QStringLiteral("lumora") + sep;
}

const AmbrelProjectBaseElement* AmbrelProject::element(std::int32_t guid, std::int32_t type) const
{
    const auto it = m_project_items.find(guid);
    return it != m_project_items.end() && it->second->type == type ? it->second.get() : nullptr;
}

void AmbrelProject::warn(bool quiet, const QString& text) const
{
    if (!quiet)
        AMBREL_PROJECT_LOG(log_level::warning, "{}", text);
}

void AmbrelProject::report_error(bool quiet, const QString& text) const
{
    if (!quiet)
        AMBREL_PROJECT_LOG(log_level::error, "{}", text);
}

void AmbrelProject::report_info(bool quiet, const QString& text) const
{
    if (!quiet)
        AMBREL_PROJECT_LOG(log_level::info, "{}", text);
}

bool AmbrelProject::is_locked_by_other_process() const
{
    if (m_path.isEmpty() || !QDir(m_path).exists())
        return false;
    return held_by_other_running_process(read_lock_pid(lock_file_path()));
}

// The lock file appears only complete: the id is written to a file of this process first and then
// linked as "lock.txt", which fails when that exists. Processes of this system take the lock one at a
// time under an exclusive lock of the folder (dropped by the system when a process dies), so a stale
// "lock.txt" is broken by one of them only, and it then finds its own id in the file. A stale lock is
// moved aside before it is replaced, so that a lock another program took meanwhile is put back
// instead of removed.
int AmbrelProject::take_lock()
{
    if (!QDir(m_path).exists())
        return Missing;
    const QString key = lock_key(m_path);
    const QString lock = lock_file_path();
    const qint64 self = QCoreApplication::applicationPid();
    const QString pid = QString::number(self);
    if (in_process_locks().contains(key) && read_lock_pid(lock) == self) {
        ++in_process_locks()[key];
        m_holds_lock = true;
        return Done;
    }
    const ambrel_fs::folder_guard guard(m_path);
    const QString mine = lock + QStringLiteral(".") + pid + QStringLiteral(".new");
    const QString aside = lock + QStringLiteral(".") + pid + QStringLiteral(".old");
    {
        QFile file;
        const QByteArray text = pid.toLatin1();
        if (!ambrel_fs::create_fresh(file, mine) || file.write(text) != text.size()) {
            file.close();
            QFile::remove(mine);
            return LockFailed;
        }
        file.close();
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (ambrel_fs::move_if_absent(mine, lock)) {
            // Taken: the file names this process unless another program replaced it at once.
            if (read_lock_pid(lock) != self)
                return LockedByOther;
            in_process_locks()[key] = 1;
            m_holds_lock = true;
            return Done;
        }
        if (is_locked_by_other_process()) {
            QFile::remove(mine);
            return LockedByOther;
        }
        if (ambrel_fs::move_over(lock, aside)) {
            if (held_by_other_running_process(read_lock_pid(aside))) {
                ambrel_fs::move_if_absent(aside, lock);
                QFile::remove(aside);
                QFile::remove(mine);
                return LockedByOther;
            }
            QFile::remove(aside);
        }
    }
    QFile::remove(mine);
    return LockFailed;
}

void AmbrelProject::release_lock()
{
    if (!m_holds_lock)
        return;
    m_holds_lock = false;
    const QString key = lock_key(m_path);
    if (in_process_locks().contains(key) && --in_process_locks()[key] > 0)
        return;
    in_process_locks().remove(key);
    if (!m_path.isEmpty() && QDir(m_path).exists() && !is_locked_by_other_process()
        && read_lock_pid(lock_file_path()) == QCoreApplication::applicationPid())
        QFile::remove(lock_file_path());
}

void AmbrelProject::reset_opening()
{
    m_project_items.clear();
    m_ambrel_exports.clear();
    release_lock();
    m_version = {};
    m_database_version = {};
    m_last_id = -1;
    m_open = false;
    m_document.reset();
}

int AmbrelProject::open(bool readOnly, bool quiet)
{
    if (m_open) {
        if (!m_read_only || readOnly)
            return Done;
        close();
    }
    if (m_path.isEmpty()) {
        if (!quiet)
            AMBREL_PROJECT_LOG(log_level::error, "{}", tr("No Ambrel project was specified."));
        return Missing;
    }
    const QString file = project_file_path();
    // A link that leads nowhere readable (a loop) is reported below with the reason.
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) {
        warn(quiet, tr("The Ambrel project file \"%1\" is missing.").arg(file));
        return Missing;
    }
    if (is_locked_by_other_process()) {
        warn(quiet, tr("The Ambrel project \"%1\" is locked by another process.").arg(file));
        return LockedByOther;
    }
    if (!readOnly) {
        const int locked = take_lock();
        if (locked != Done) {
            warn(quiet, tr("The Ambrel project \"%1\" couldn't be locked.").arg(file));
            return locked;
        }
    }
    m_read_only = readOnly;
    QByteArray bytes;
    QString reason;
    bool missing = false;
    if (!W5File::readSmallFile(file, ambrel_limits::workspace_document_bytes, bytes, &reason, &missing)) {
        if (missing) {
            warn(quiet, tr("The Ambrel project file \"%1\" is missing.").arg(file));
        } else {
            warn(quiet, reason);
            warn(quiet, tr("The Ambrel project \"%1\" couldn't be opened for reading.").arg(file));
        }
        reset_opening(); // the lock written above goes too
        return missing ? Missing : Unreadable;
    }
    const QByteArray text = document_utf8(bytes);
    const int status = parse(text, file, quiet);
    if (status != Done) {
        reset_opening();
        return status;
    }
    m_open = true;
    return Done;
}

void AmbrelProject::close()
{
    if (!m_open)
        return;
    reset_opening();
}

int AmbrelProject::read_versions()
{
    if (m_open)
        return Done;
    if (m_path.isEmpty() || !QFileInfo::exists(project_file_path()))
        return Missing;
    QByteArray bytes;
    if (!W5File::readSmallFile(project_file_path(), ambrel_limits::workspace_document_bytes, bytes))
        return Unreadable;
    const QByteArray text = document_utf8(bytes);
    rapidjson::Document doc;
    if (!ambrel_json::parse_strict(doc, text) || !doc.IsObject())
        return Unreadable;
    const auto wm = doc.FindMember("WorkspaceManager");
    if (wm == doc.MemberEnd() || !wm->value.IsObject())
        return Unreadable;
    const auto version = wm->value.FindMember("skeldDesktopVersion");
    if (version == wm->value.MemberEnd())
        return Unreadable;
    if (version->value.IsString())
        m_version = version_number::from_string(ambrel_json::to_qstring(version->value));
    if (m_version < kOldest)
        return TooOld;
    if (m_version >= kFirstRefused)
        return TooNew;
    const auto database = wm->value.FindMember("databaseVersion");
    if (database != wm->value.MemberEnd() && database->value.IsString())
        m_database_version = version_number::from_string(ambrel_json::to_qstring(database->value), 2);
    return Done;
}

// ---- the document ------------------------------------------------------------------------------

int AmbrelProject::parse(const QByteArray& utf8, const QString& fileName, bool quiet)
{
    m_document = std::make_unique<document>();
    rapidjson::Document& doc = m_document->json;
    if (!ambrel_json::parse_strict(doc, utf8)) {
        warn(quiet, tr("Unable to parse the Ambrel Project file \"%1\".").arg(fileName));
        return Unreadable;
    }
    const QString invalid = tr("The file \"%1\" is not a valid Ambrel Project file.").arg(fileName);
    if (!doc.IsObject() || !doc.HasMember("WorkspaceManager")) {
        warn(quiet, invalid);
        return Unreadable;
    }
    const json_value& wm = doc["WorkspaceManager"];
    if (!wm.IsObject() || !wm.HasMember("skeldDesktopVersion") || !wm.HasMember("lastId")) {
        warn(quiet, invalid);
        return Unreadable;
    }
    if (wm["skeldDesktopVersion"].IsString())
        m_version = version_number::from_string(ambrel_json::to_qstring(wm["skeldDesktopVersion"]));
    if (m_version < kOldest) {
        warn(quiet,
            tr("The Ambrel project \"%1\" is in an old format (version %2) and needs to be converted before "
               "use.")
                .arg(fileName, m_version.to_string()));
        return TooOld;
    }
    if (m_version >= kFirstRefused) {
        warn(quiet,
            tr("The Ambrel project \"%1\" is in a new unknown format (version %2). A newer version of this "
               "software is required to use it.")
                .arg(fileName, m_version.to_string()));
        return TooNew;
    }
    if (wm.HasMember("databaseVersion") && wm["databaseVersion"].IsString())
        m_database_version = version_number::from_string(ambrel_json::to_qstring(wm["databaseVersion"]), 2);
    // New guids are handed out after "lastId": a number that is no 32-bit integer (1e300, 2.5,
    // 2^40) or a decimal text outside that range cannot be continued, and the document is refused.
    const json_value& lastId = wm["lastId"];
    const auto refuse_last_id = [&] {
        warn(quiet, invalid);
        m_version = {};
        m_database_version = {};
        return Unreadable;
    };
    if (lastId.IsInt()) {
        m_last_id = lastId.GetInt();
    } else if (lastId.IsNumber()) {
        return refuse_last_id();
    } else if (lastId.IsString()) {
        static const QRegularExpression decimal(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
        const QString text = ambrel_json::to_qstring(lastId);
        if (decimal.match(text).hasMatch()) {
            bool ok = false;
            const qlonglong value = text.toLongLong(&ok);
            if (!ok || value < std::numeric_limits<std::int32_t>::min()
                || value > std::numeric_limits<std::int32_t>::max())
                return refuse_last_id();
            m_last_id = static_cast<std::int32_t>(value);
        } else {
            m_last_id = 0; // not a number
        }
    } else {
        m_last_id = -1;
    }

    const struct
    {
        const char* pointer;
        const char* entry;
        element_reader reader;
    } arrays[] = {
        { "/acquisitions/entities/array", "acquisition", &AmbrelProject::read_acquisition },
        { "/trajectories/entities/array", "trajectory", &AmbrelProject::read_trajectory },
        { "/pointClouds/entities/array", "pointCloud", &AmbrelProject::read_point_cloud },
        { "/pointCloudViews/entities/array", "pointCloudView", &AmbrelProject::read_point_cloud_view },
        { "/pointCloudInstances/entities/array", "pointCloudInstance",
            &AmbrelProject::read_point_cloud_instance },
        { "/loops/entities/array", "loops", &AmbrelProject::read_loops },
    };
    for (const auto& a : arrays)
        parse_elements(rapidjson::Pointer(a.pointer).Get(wm), a.entry, a.reader, quiet);
    return Done;
}

int AmbrelProject::parse_elements(
    const void* arrayValue, const char* entryName, element_reader reader, bool quiet)
{
    const auto* array = static_cast<const json_value*>(arrayValue);
    if (!array || !array->IsArray())
        return Done;
    for (const json_value& entry : array->GetArray()) {
        const auto member = entry.IsObject() ? entry.FindMember(entryName) : entry.MemberEnd();
        if (!entry.IsObject() || member == entry.MemberEnd()) {
            warn(quiet,
                tr("Skipping malformed %1 data in the Ambrel project.").arg(QString::fromLatin1(entryName)));
            continue;
        }
        (this->*reader)(&member->value, quiet);
    }
    return Done;
}

namespace {

bool has_keys(const json_value& v, std::initializer_list<const char*> keys)
{
    if (!v.IsObject())
        return false;
    for (const char* k : keys)
        if (!v.HasMember(k))
            return false;
    return true;
}

} // namespace

void AmbrelProject::store(std::unique_ptr<AmbrelProjectBaseElement> element)
{
    const std::int32_t guid = element->guid;
    m_project_items[guid] = std::move(element);
}

Eigen::Matrix4d AmbrelProject::read_pose(const void* value) const
{
    const auto& v = *static_cast<const json_value*>(value);
    bool ok = false;
    if (m_database_version >= version_number { 2, 0, 0, 0 })
        return ambrel_json::read_euler_pose(v, &ok);
    const std::optional<zk::twist6d> twist = ambrel_json::read_twist_pose(v);
    return twist ? zk::rigid_transform_exp(*twist) : Eigen::Matrix4d::Identity();
}

int AmbrelProject::read_acquisition(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v, { "guid", "label" })) {
        warn(quiet, tr("Skipping malformed acquisition element in the Ambrel project."));
        return Unreadable;
    }
    auto e = std::make_unique<AmbrelProjectAcquisitionElement>();
    e->guid = ambrel_json::read_int(v["guid"]);
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_ACQUISITION;
    store(std::move(e));
    return Done;
}

int AmbrelProject::read_trajectory(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v, { "guid", "acquisition", "label" })) {
        warn(quiet, tr("Skipping malformed trajectory element in the Ambrel project."));
        return Unreadable;
    }
    const std::int32_t guid = ambrel_json::read_int(v["guid"]);
    const std::int32_t acquisition = ambrel_json::read_int(v["acquisition"]);
    if (!element(acquisition, AmbrelProjectBaseElement::TYPE_ACQUISITION)) {
        warn(quiet,
            tr("Skipping trajectory (%1) pointing to a missing acquisition (%2).")
                .arg(guid)
                .arg(acquisition));
        return Unreadable;
    }
    auto e = std::make_unique<AmbrelProjectTrajectoryElement>();
    e->guid = guid;
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_TRAJECTORY;
    e->acquisition = acquisition;
    e->start = v.HasMember("start") ? ambrel_json::read_int(v["start"]) : 0;
    e->end = v.HasMember("end") ? ambrel_json::read_int(v["end"]) : 0;
    store(std::move(e));
    return Done;
}

int AmbrelProject::read_point_cloud(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v, { "guid", "label", "initialPose", "gravityR", "originalFile" })) {
        warn(quiet, tr("Skipping malformed point cloud element in the Ambrel project."));
        return Unreadable;
    }
    auto e = std::make_unique<AmbrelProjectPointCloudElement>();
    e->guid = ambrel_json::read_int(v["guid"]);
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_POINT_CLOUD;
    e->initial_pose = read_pose(&v["initialPose"]);
    e->gravity_r = read_pose(&v["gravityR"]);
    e->original_file = ambrel_json::read_string(v["originalFile"]);
    store(std::move(e));
    return Done;
}

int AmbrelProject::read_point_cloud_view(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v, { "guid", "pointCloud", "label", "dPose" })) {
        warn(quiet, tr("Skipping malformed point cloud view element in the Ambrel project."));
        return Unreadable;
    }
    const std::int32_t guid = ambrel_json::read_int(v["guid"]);
    const std::int32_t cloud = ambrel_json::read_int(v["pointCloud"]);
    if (!element(cloud, AmbrelProjectBaseElement::TYPE_POINT_CLOUD)) {
        warn(quiet,
            tr("Skipping point cloud view (%1) pointing to a missing point cloud (%2).")
                .arg(guid)
                .arg(cloud));
        return Unreadable;
    }
    auto e = std::make_unique<AmbrelProjectPointCloudViewElement>();
    e->guid = guid;
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_POINT_CLOUD_VIEW;
    e->point_cloud = cloud;
    e->d_pose = read_pose(&v["dPose"]);
    store(std::move(e));
    return Done;
}

int AmbrelProject::read_point_cloud_instance(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v, { "guid", "pointCloudView", "label", "pose" })) {
        warn(quiet, tr("Skipping malformed point cloud instance element in the Ambrel project."));
        return Unreadable;
    }
    const std::int32_t guid = ambrel_json::read_int(v["guid"]);
    const std::int32_t view = ambrel_json::read_int(v["pointCloudView"]);
    if (!element(view, AmbrelProjectBaseElement::TYPE_POINT_CLOUD_VIEW)) {
        warn(quiet,
            tr("Skipping point cloud instance (%1) pointing to a missing point cloud view (%2).")
                .arg(guid)
                .arg(view));
        return Unreadable;
    }
    auto e = std::make_unique<AmbrelProjectPointCloudInstanceElement>();
    e->guid = guid;
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE;
    e->point_cloud_view = view;
    e->pose = read_pose(&v["pose"]);
    store(std::move(e));
    return Done;
}

int AmbrelProject::read_loops(const void* value, bool quiet)
{
    const auto& v = *static_cast<const json_value*>(value);
    if (!has_keys(v,
            { "guid", "inputPointCloudInstances", "inputTrajectories", "label", "outputPointCloudInstances",
                "outputTrajectories" })) {
        warn(quiet, tr("Skipping malformed loop element in the Ambrel project."));
        return Unreadable;
    }
    const std::int32_t guid = ambrel_json::read_int(v["guid"]);
    const struct
    {
        const char* key;
        std::int32_t type;
        const char* message;
    } lists[] = {
        { "inputPointCloudInstances", AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE,
            QT_TR_NOOP("Skipping loop (%1) pointing to a missing input point cloud instance (%2)") },
        { "inputTrajectories", AmbrelProjectBaseElement::TYPE_TRAJECTORY,
            QT_TR_NOOP("Skipping loop (%1) pointing to a missing input trajectory (%2)") },
        { "outputPointCloudInstances", AmbrelProjectBaseElement::TYPE_POINT_CLOUD_INSTANCE,
            QT_TR_NOOP("Skipping loop (%1) pointing to a missing output point cloud instance (%2)") },
        { "outputTrajectories", AmbrelProjectBaseElement::TYPE_TRAJECTORY,
            QT_TR_NOOP("Skipping loop (%1) pointing to a missing output trajectory (%2)") },
    };
    for (const auto& list : lists) {
        for (std::int32_t id : ambrel_json::read_int_list(v[list.key])) {
            if (!element(id, list.type)) {
                warn(quiet, tr(list.message).arg(guid).arg(id));
                return Unreadable;
            }
        }
    }
    auto e = std::make_unique<AmbrelProjectLoopsElement>();
    e->guid = guid;
    e->label = ambrel_json::read_string(v["label"]);
    e->type = AmbrelProjectBaseElement::TYPE_LOOPS;
    store(std::move(e));
    return Done;
}
