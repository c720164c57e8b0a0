#include "crash_report.hpp"

#include <crashpad/CrashReportDatabase.hpp>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <map>
#include <system_error>
#include <vector>

#include <cerrno>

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

std::optional<fs::path> newest_file_in(const fs::path& folder)
{
    // Keyed by time: a later entry with the same time replaces the earlier one.
    std::map<fs::file_time_type, fs::path> by_time;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // The entry itself, not what a link names: a link could hand any readable file to the service.
        std::error_code ec;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec || !fs::is_regular_file(status))
            continue;
        const fs::file_time_type time = fs::last_write_time(entry.path(), ec);
        if (ec)
            continue;
        by_time[time] = entry.path();
    }
    if (by_time.empty())
        return std::nullopt;
    return by_time.rbegin()->second;
}

std::unique_ptr<report_file> report_file::open(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<report_file>(new report_file(fd, static_cast<std::uint64_t>(st.st_size)));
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
    data.log_file = newest_file_in(options.log_folder);
    std::error_code ec;
    if (!fs::is_directory(options.crash_db_folder / "reports", ec))
        return report_status::no_report;
    data.report_file = newest_file_in(options.crash_db_folder / "reports");
    if (!data.report_file)
        return report_status::no_report;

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
    const auto copy = [&](const fs::path& file) {
        const std::unique_ptr<report_file> opened = report_file::open(file);
        return opened && opened->copy_to(folder / file.filename());
    };
    const auto fill = [&]() {
        if (!data.report_file || !copy(*data.report_file))
            return false;
        if (data.log_file && !copy(*data.log_file))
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
