#include "crash_report_upload.hpp"

#include "crash_report.hpp"

#include <QSettings>
#include <QUrl>

#include <curl/curl.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One transfer's libcurl objects, released in the order libcurl asks: the handle, then its body.
struct upload_transfer
{
    bool global = false;
    CURL* curl = nullptr;
    curl_mime* mime = nullptr;

    upload_transfer() = default;
    upload_transfer(const upload_transfer&) = delete;
    upload_transfer& operator=(const upload_transfer&) = delete;
    ~upload_transfer()
    {
        if (curl != nullptr)
            curl_easy_cleanup(curl);
        if (mime != nullptr)
            curl_mime_free(mime);
        if (global)
            curl_global_cleanup();
    }
};

std::string upload_path_utf8(const std::filesystem::path& path)
{
    const std::u8string u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

// One file part of the body: the opened file and where libcurl reads next.
struct upload_source
{
    std::unique_ptr<report_file> file;
    off_t offset = 0;
};

// The service's answer is not used; keep it off standard output.
std::size_t upload_discard_body(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

std::chrono::milliseconds upload_seconds_setting(const QSettings& settings, const QString& key,
                                                 std::chrono::milliseconds fallback)
{
    bool ok = false;
    const double seconds = settings.value(key).toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0.0 || seconds > 24.0 * 3600.0)
        return fallback;
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// libcurl reads a part from the opened file, from any offset it asks for.
std::size_t upload_read_part(char* buffer, std::size_t size, std::size_t count, void* arg)
{
    auto* source = static_cast<upload_source*>(arg);
    for (;;) {
        const ssize_t got = ::pread(source->file->descriptor(), buffer, size * count, source->offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return CURL_READFUNC_ABORT;
        source->offset += got;
        return static_cast<std::size_t>(got);
    }
}

int upload_seek_part(void* arg, curl_off_t offset, int origin)
{
    auto* source = static_cast<upload_source*>(arg);
    if (origin != SEEK_SET || offset < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    source->offset = static_cast<off_t>(offset);
    return CURL_SEEKFUNC_OK;
}

bool upload_add_file_part(curl_mime* mime, const char* name, const std::filesystem::path& path, upload_source& source)
{
    curl_mimepart* part = curl_mime_addpart(mime);
    return part != nullptr && curl_mime_name(part, name) == CURLE_OK
        && curl_mime_filename(part, upload_path_utf8(path.filename()).c_str()) == CURLE_OK
        && curl_mime_data_cb(part, static_cast<curl_off_t>(source.file->size()), &upload_read_part,
               &upload_seek_part, nullptr, &source)
        == CURLE_OK;
}

// The whole file, when it is a regular file of at most largest_ca_bundle_bytes; opened without
// blocking, so that a FIFO is refused at once.
bool read_ca_bundle(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0
        && static_cast<std::uint64_t>(st.st_size) <= largest_ca_bundle_bytes;
    bytes.clear();
    char buffer[1 << 14];
    while (ok) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        ok = bytes.size() <= largest_ca_bundle_bytes; // it grew while read
    }
    ::close(fd);
    return ok;
}

} // namespace

upload_settings load_upload_settings()
{
    upload_settings result;
    const QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Lumora"),
                             QStringLiteral("fault_courier"));
    result.service_url = settings.value(QStringLiteral("upload/service_url")).toString().trimmed().toStdString();
    result.connect_timeout =
        upload_seconds_setting(settings, QStringLiteral("upload/connect_timeout_s"), result.connect_timeout);
    result.total_timeout = upload_seconds_setting(settings, QStringLiteral("upload/timeout_s"), result.total_timeout);
    result.ca_bundle = settings.value(QStringLiteral("upload/ca_bundle")).toString().toStdString();
    return result;
}

bool is_valid_service_url(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0
        && !parsed.host().isEmpty() && parsed.userInfo().isEmpty()
        && parsed.path().endsWith(QStringLiteral("/submit"));
}

upload_result upload_report(const crash_report_data& data, const upload_settings& settings)
{
    if (settings.service_url.empty())
        return {report_status::submission_disabled, 0};
    if (!is_valid_service_url(settings.service_url)) {
        std::fprintf(stderr, "fault_courier: the service address is not an https URL ending in /submit\n");
        return {report_status::address_refused, 0};
    }
    if (!data.report_file)
        return {report_status::transfer_setup, -1};
    // Opened once, before anything is sent: what is checked here is what goes.
    upload_source dump{report_file::open(data.reports_dir, *data.report_file)};
    if (!dump.file)
        return {report_status::no_report, 0};
    if (dump.file->size() > largest_report_bytes)
        return {report_status::report_too_large, 1};
    std::int32_t log_note = data.log_left_out;
    upload_source log;
    if (data.log_file) {
        // A log that cannot go holds back nothing else: the report goes without it.
        log.file = report_file::open(data.log_dir, *data.log_file);
        if (!log.file) {
            std::fprintf(stderr, "fault_courier: the log file is not a regular file and is not sent\n");
            log_note = log_left_out::unreadable;
        } else if (log.file->size() > largest_log_bytes) {
            std::fprintf(stderr, "fault_courier: the log file is larger than what is sent and is not sent\n");
            log.file.reset();
            log_note = log_left_out::too_large;
        }
    }
    // The certificates to trust, read here: only a regular file of bounded size (libcurl would
    // block on a FIFO, whatever the time-outs say).
    std::string ca_bundle;
    if (!settings.ca_bundle.empty() && !read_ca_bundle(settings.ca_bundle, ca_bundle)) {
        std::fprintf(stderr, "fault_courier: the certificate bundle is not a regular file of at most %llu bytes\n",
                     static_cast<unsigned long long>(largest_ca_bundle_bytes));
        return {report_status::transfer_failed, static_cast<std::int32_t>(CURLE_SSL_CACERT_BADFILE), log_note};
    }

    const QByteArray metadata = metadata_json(data);
    upload_transfer transfer;
    transfer.global = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (!transfer.global)
        return {report_status::transfer_setup, -1};
    transfer.curl = curl_easy_init();
    if (transfer.curl == nullptr)
        return {report_status::transfer_setup, -1};
    CURL* curl = transfer.curl;
    transfer.mime = curl_mime_init(curl);
    if (transfer.mime == nullptr)
        return {report_status::transfer_setup, -1};
    curl_mime* mime = transfer.mime;

    bool parts_ok = upload_add_file_part(mime, "dumpfile", *data.report_file, dump);
    if (parts_ok && log.file)
        parts_ok = upload_add_file_part(mime, "logfile", *data.log_file, log);
    if (parts_ok) {
        curl_mimepart* part = curl_mime_addpart(mime);
        parts_ok = part != nullptr && curl_mime_name(part, "metadata") == CURLE_OK
            && curl_mime_data(part, metadata.constData(), static_cast<std::size_t>(metadata.size())) == CURLE_OK;
    }
    if (!parts_ok)
        return {report_status::transfer_setup, -1};

    // Certificate and host checks stay at libcurl's defaults, which verify both.
    bool options_ok = curl_easy_setopt(curl, CURLOPT_URL, settings.service_url.c_str()) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &upload_discard_body) == CURLE_OK
        && curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime) == CURLE_OK;
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    if (options_ok && !settings.ca_bundle.empty())
        options_ok = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    if (!options_ok)
        return {report_status::transfer_setup, -1, log_note};

    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK)
        return {report_status::transfer_failed, static_cast<std::int32_t>(result), log_note};
    long http_status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_status) != CURLE_OK)
        return {report_status::transfer_failed, -1, log_note};
    if (http_status < 200 || http_status > 299)
        return {report_status::transfer_failed, static_cast<std::int32_t>(http_status), log_note};
    return {report_status::ok, 0, log_note};
}

upload_result upload_report(const crash_report_data& data)
{
    return upload_report(data, load_upload_settings());
}
