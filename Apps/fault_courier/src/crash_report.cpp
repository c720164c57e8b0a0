#include "crash_report.hpp"

#include <crashpad/CrashReportDatabase.hpp>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <map>
#include <utility>
#include <system_error>
#include <vector>

#include <cerrno>
#include <cstdio>

#include <dirent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

QString report_qstring(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string report_path_utf8(const fs::path& path)
{
    const std::u8string u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

fs::path report_utf8_path(const std::string& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

} // namespace

std::shared_ptr<const report_folder> report_folder::open(const fs::path& path, std::error_code& ec)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    ec.clear();
    return std::shared_ptr<const report_folder>(new report_folder(fd, path));
}

std::shared_ptr<const report_folder> report_folder::open_folder(const std::string& name, std::error_code& ec) const
{
    const int fd = ::openat(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    ec.clear();
    return std::shared_ptr<const report_folder>(new report_folder(fd, m_path / name));
}

report_folder::report_folder(int fd, fs::path path)
    : m_fd(fd)
    , m_path(std::move(path))
{
}

report_folder::~report_folder()
{
    ::close(m_fd);
}

std::optional<std::string> report_folder::newest_file(std::error_code& ec) const
{
    ec.clear();
    // A listing of its own: the folder's descriptor keeps its place for the next one.
    const int listing = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        ec.assign(errno, std::generic_category());
        if (listing >= 0)
            ::close(listing);
        return std::nullopt;
    }
    // Keyed by time: a later entry with the same time replaces the earlier one.
    std::map<std::pair<std::int64_t, std::int64_t>, std::string> by_time;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0)
                ec.assign(errno, std::generic_category());
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // The entry itself, not what a link names: a link could hand any readable file to the service,
        // and so could a second hard link to a file elsewhere.
        struct stat st {};
        if (::fstatat(m_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            continue;
        by_time[{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}] = name;
    }
    ::closedir(dir);
    if (ec || by_time.empty())
        return std::nullopt;
    return by_time.rbegin()->second;
}

std::optional<fs::path> newest_file_in(const fs::path& folder)
{
    std::error_code ec;
    const std::shared_ptr<const report_folder> opened = report_folder::open(folder, ec);
    if (!opened)
        throw fs::filesystem_error("open", folder, ec);
    const std::optional<std::string> name = opened->newest_file(ec);
    if (ec)
        throw fs::filesystem_error("readdir", folder, ec);
    if (!name)
        return std::nullopt;
    return folder / *name;
}

std::unique_ptr<report_file> report_file::open(const report_folder& folder, const fs::path& name)
{
    if (name.empty() || name.has_parent_path())
        return nullptr;
    const int fd = ::openat(folder.descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<report_file>(new report_file(fd, static_cast<std::uint64_t>(st.st_size)));
}

std::unique_ptr<report_file> report_file::open(const fs::path& path)
{
    std::error_code ec;
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::shared_ptr<const report_folder> folder = report_folder::open(parent, ec);
    return folder ? open(*folder, path.filename()) : nullptr;
}

std::unique_ptr<report_file> report_file::open(const std::shared_ptr<const report_folder>& folder, const fs::path& path)
{
    return folder ? open(*folder, path.filename()) : open(path);
}

report_file::report_file(int fd, std::uint64_t size)
    : m_fd(fd)
    , m_size(size)
{
}

report_file::~report_file()
{
    ::close(m_fd);
}

bool report_file::copy_to(const fs::path& target) const
{
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    std::vector<char> buffer(1 << 16);
    off_t offset = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::pread(m_fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        offset += got;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, buffer.data() + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                ok = false;
                break;
            }
            written += put;
        }
        if (!ok)
            break;
    }
    ok = ::close(out) == 0 && ok;
    return ok;
}

std::int32_t prepare_report(crash_report_data& data, const fault_courier_options& options)
{
    data.app_name = options.app_name;
    data.app_version = options.app_version;
    data.log_file.reset();
    data.log_dir.reset();
    data.log_left_out = log_left_out::no;
    std::error_code ec;
    // Without its log the report is still worth sending.
    if (std::shared_ptr<const report_folder> logs = report_folder::open(options.log_folder, ec)) {
        const std::optional<std::string> name = logs->newest_file(ec);
        if (ec) {
            data.log_left_out = log_left_out::folder_unreadable;
        } else if (name) {
            data.log_file = options.log_folder / *name;
            data.log_dir = std::move(logs);
        }
    } else {
        data.log_left_out = log_left_out::folder_unreadable;
    }
    if (data.log_left_out != log_left_out::no)
        std::fprintf(stderr, "fault_courier: the log folder cannot be read (%s); the report goes without a log\n",
                     ec.message().c_str());

    // A database, or a reports folder, that is missing or a link holds no report of this program.
    const auto status_of = [](const std::error_code& error) {
        return error == std::errc::permission_denied ? report_status::database_unreadable : report_status::no_report;
    };
    const std::shared_ptr<const report_folder> db = report_folder::open(options.crash_db_folder, ec);
    if (!db)
        return status_of(ec);
    std::shared_ptr<const report_folder> reports = db->open_folder("reports", ec);
    if (!reports)
        return status_of(ec);
    const std::optional<std::string> report = reports->newest_file(ec);
    if (ec)
        return report_status::database_unreadable;
    if (!report)
        return report_status::no_report;
    data.report_file = options.crash_db_folder / "reports" / *report;
    data.reports_dir = std::move(reports);

    const std::unique_ptr<crashpad::CrashReportDatabase> database =
        crashpad::CrashReportDatabase::InitializeWithoutCreating(options.crash_db_folder);
    if (!database)
        return report_status::database_unreadable;
    crashpad::Settings* settings = database->GetSettings();
    if (settings == nullptr)
        return report_status::database_unreadable;
    crashpad::UUID client_id;
    if (!settings->GetClientID(&client_id))
        return report_status::database_unreadable;
    data.client_uuid = client_id.ToString();
    data.report_uuid = report_path_utf8(data.report_file->stem());
    return report_status::ok;
}

QByteArray metadata_json(const crash_report_data& data)
{
    QJsonObject object;
    if (data.client_uuid)
        object.insert(QStringLiteral("client_uuid"), report_qstring(*data.client_uuid));
    if (data.report_uuid)
        object.insert(QStringLiteral("report_uuid"), report_qstring(*data.report_uuid));
    object.insert(QStringLiteral("user_comment"), report_qstring(data.user_comment));
    if (data.user_email)
        object.insert(QStringLiteral("user_email"), report_qstring(*data.user_email));
    object.insert(QStringLiteral("app_name"), report_qstring(data.app_name.value()));
    object.insert(QStringLiteral("app_version"), report_qstring(data.app_version.value()));
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

bool save_report_to_folder(const crash_report_data& data, const fs::path& dir)
{
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (dir.empty() || !fs::is_directory(dir.parent_path(), ec))
            return false;
        fs::create_directory(dir);
    }
    if (!fs::is_directory(dir, ec))
        return false;

    const fs::path folder = dir / report_utf8_path(data.report_uuid.value());
    if (!fs::create_directory(folder))
        return false; // an earlier save made it: never write into it again

    // The files are opened as they are sent: never through a link that replaced one since.
    const auto copy = [&](const std::shared_ptr<const report_folder>& in, const fs::path& file) {
        const std::unique_ptr<report_file> opened = report_file::open(in, file);
        return opened && opened->copy_to(folder / file.filename());
    };
    const auto fill = [&]() {
        if (!data.report_file || !copy(data.reports_dir, *data.report_file))
            return false;
        if (data.log_file && !copy(data.log_dir, *data.log_file))
            return false;
        QFile metadata(QString::fromStdString(report_path_utf8(folder / "metadata.json")));
        if (!metadata.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const QByteArray bytes = metadata_json(data);
        return metadata.write(bytes) == bytes.size() && metadata.flush();
    };
    if (fill())
        return true;
    fs::remove_all(folder, ec);
    return false;
}
