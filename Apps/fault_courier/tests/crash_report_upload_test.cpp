// The upload of a prepared report to a real HTTPS service started by the test on 127.0.0.1.
#include "courier_fixture.hpp"
#include "crash_report.hpp"

#include <QElapsedTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <curl/curl.h>

using namespace courier_test;

namespace {

// One certificate for 127.0.0.1 and one for another host name, made once for all upload tests.
const certificate& local_certificate()
{
    static const certificate cert(QStringLiteral("IP:127.0.0.1"));
    return cert;
}

const certificate& other_host_certificate()
{
    static const certificate cert(QStringLiteral("DNS:reports.lumora.invalid"));
    return cert;
}

struct prepared_site
{
    crash_site site;
    crash_report_data data;

    explicit prepared_site(bool with_log = true)
    {
        site.add_report("3f2a.dmp", std::string("MDMP\0\x01\x02 binary", 14), 1);
        if (with_log)
            site.add_log("run.log", "last log line\n", 1);
        data.user_comment = "it crashed while saving";
        data.user_email = "user@example.org";
        EXPECT_EQ(prepare_report(data, site.options()), report_status::ok);
    }
};

std::vector<std::string> part_names(const std::vector<received_part>& parts)
{
    std::vector<std::string> names;
    for (const received_part& p : parts)
        names.push_back(p.name);
    return names;
}

} // namespace

TEST(UploadReport, PostsDumpLogAndMetadataInThisOrder)
{
    for (const bool with_log : {true, false}) {
        prepared_site prepared(with_log);
        https_service service(local_certificate(), 200);
        EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)),
                  (upload_result{report_status::ok, 0}));

        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        const std::vector<received_part>& parts = requests.front();
        const std::vector<std::string> expected = with_log ? std::vector<std::string>{"dumpfile", "logfile", "metadata"}
                                                           : std::vector<std::string>{"dumpfile", "metadata"};
        ASSERT_EQ(part_names(parts), expected) << "with log: " << with_log;
        EXPECT_EQ(parts[0].filename, "3f2a.dmp");
        EXPECT_EQ(parts[0].content.toStdString(), read_file(*prepared.data.report_file));
        if (with_log) {
            EXPECT_EQ(parts[1].filename, "run.log");
            EXPECT_EQ(parts[1].content.toStdString(), read_file(*prepared.data.log_file));
        }
        const QJsonObject metadata = QJsonDocument::fromJson(parts.back().content).object();
        EXPECT_EQ(metadata.value("client_uuid").toString(), client_id);
        EXPECT_EQ(metadata.value("report_uuid").toString(), "3f2a");
        EXPECT_EQ(metadata.value("user_comment").toString(), "it crashed while saving");
        EXPECT_EQ(metadata.value("user_email").toString(), "user@example.org");
        EXPECT_EQ(metadata.value("app_name").toString(), "Lumora Viewer");
        EXPECT_EQ(metadata.value("app_version").toString(), "1.2.3");
    }
}

TEST(UploadReport, OnlyA2xxAnswerIsSubmitted)
{
    struct answer_case
    {
        int status;
        upload_result expected;
    };
    for (const answer_case& c : {answer_case{200, {0, 0}}, answer_case{201, {0, 0}}, answer_case{204, {0, 0}},
                                 answer_case{302, {4, 302}}, answer_case{404, {4, 404}}, answer_case{500, {4, 500}},
                                 answer_case{503, {4, 503}}}) {
        prepared_site prepared;
        https_service service(local_certificate(), c.status);
        EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)), c.expected)
            << "HTTP " << c.status;
        EXPECT_EQ(service.requests().size(), 1u) << "HTTP " << c.status;
    }
}

TEST(UploadReport, AServiceThatNeverAnswersEndsWithinTheTimeOut)
{
    prepared_site prepared;
    https_service service(local_certificate(), 200, true);
    QElapsedTimer clock;
    clock.start();
    const upload_result result =
        upload_report(prepared.data, settings_for(service.url(), local_certificate().cert, std::chrono::milliseconds(1500)));
    EXPECT_EQ(result, (upload_result{report_status::transfer_failed, CURLE_OPERATION_TIMEDOUT}));
    EXPECT_GE(clock.elapsed(), 1400);
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(service.requests().size(), 1u) << "the request reached the service, which then stalled";
}

TEST(UploadReport, AnUntrustedOrMismatchedCertificateFails)
{
    struct trust_case
    {
        const char* what;
        const certificate* served;
        QString ca_bundle;
    };
    const std::vector<trust_case> cases = {
        {"the system's store does not know the test's certificate", &local_certificate(), QString()},
        {"another certificate is trusted", &local_certificate(), other_host_certificate().cert},
        {"the certificate names another host", &other_host_certificate(), other_host_certificate().cert},
    };
    for (const trust_case& c : cases) {
        prepared_site prepared;
        https_service service(*c.served, 200);
        EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), c.ca_bundle)),
                  (upload_result{report_status::transfer_failed, CURLE_PEER_FAILED_VERIFICATION}))
            << c.what;
        EXPECT_TRUE(service.requests().empty()) << c.what << ": nothing may be sent over an unverified connection";
    }
}

TEST(UploadReport, RefusesAnythingButAnHttpsSubmitAddress)
{
    prepared_site prepared;
    https_service service(local_certificate(), 200);
    const QString port = QString::number(QUrl(QString::fromStdString(service.url())).port());
    struct address_case
    {
        std::string url;
        upload_result expected;
    };
    const std::vector<address_case> cases = {
        {"", {report_status::submission_disabled, 0}},
        {("http://127.0.0.1:" + port + "/submit").toStdString(), {report_status::address_refused, 0}},
        {("https://127.0.0.1:" + port + "/upload").toStdString(), {report_status::address_refused, 0}},
        {("https://127.0.0.1:" + port + "/").toStdString(), {report_status::address_refused, 0}},
        {("ftp://127.0.0.1:" + port + "/submit").toStdString(), {report_status::address_refused, 0}},
        {("https://user:secret@127.0.0.1:" + port + "/submit").toStdString(), {report_status::address_refused, 0}},
        {"https:///submit", {report_status::address_refused, 0}},
        {"not an address", {report_status::address_refused, 0}},
    };
    for (const address_case& c : cases)
        EXPECT_EQ(upload_report(prepared.data, settings_for(c.url, local_certificate().cert)), c.expected) << c.url;
    EXPECT_TRUE(service.requests().empty());

    EXPECT_TRUE(is_valid_service_url(service.url()));
    EXPECT_TRUE(is_valid_service_url("https://reports.lumora.invalid/crash/submit"));
}

// What is sent is read from the files as they are when sending: a report replaced by a link since it
// was prepared is not sent, a log replaced so is left out, and no part ever holds what a link names.
TEST(UploadReport, SendsNoFileThroughALink)
{
    https_service service(local_certificate(), 200);
    for (const bool report : {true, false}) {
        prepared_site prepared;
        write_file(prepared.site.root / "secret.txt", "private key material");
        const fs::path replaced = report ? *prepared.data.report_file : *prepared.data.log_file;
        fs::remove(replaced);
        fs::create_symlink(prepared.site.root / "secret.txt", replaced);
        const upload_result result = upload_report(prepared.data, settings_for(service.url(), local_certificate().cert));
        EXPECT_EQ(result, (report ? upload_result{report_status::no_report, 0}
                                  : upload_result{report_status::ok, 0, log_left_out::unreadable}));
    }
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u) << "only the report whose log was replaced is sent";
    EXPECT_EQ(part_names(requests.front()), (std::vector<std::string>{"dumpfile", "metadata"}));
    for (const received_part& part : requests.front())
        EXPECT_FALSE(part.content.contains("private key material")) << part.name;
}

// A report larger than what is sent is refused before anything goes; a log larger than its limit is
// left out and the report goes without it.
TEST(UploadReport, RefusesAReportOrLogLargerThanItsLimit)
{
    https_service service(local_certificate(), 200);
    struct size_case
    {
        const char* what;
        std::uint64_t bytes;
        upload_result expected;
    };
    const std::vector<size_case> cases = {
        {"report one byte over", largest_report_bytes + 1, {report_status::report_too_large, 1}},
        {"report of 2 GiB", std::uint64_t(2) << 30, {report_status::report_too_large, 1}},
    };
    for (const size_case& c : cases) {
        prepared_site prepared;
        // Sparse: the size is the file's, without the disk space.
        fs::resize_file(*prepared.data.report_file, c.bytes);
        EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)), c.expected)
            << c.what;
    }
    EXPECT_TRUE(service.requests().empty());
    for (const std::uint64_t log_bytes : {largest_log_bytes + 1, std::uint64_t(2) << 30}) {
        prepared_site prepared;
        fs::resize_file(*prepared.data.log_file, log_bytes);
        EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)),
                  (upload_result{report_status::ok, 0, log_left_out::too_large}))
            << log_bytes;
    }
    ASSERT_EQ(service.requests().size(), 2u);
    for (const auto& request : service.requests())
        EXPECT_EQ(part_names(request), (std::vector<std::string>{"dumpfile", "metadata"}));
    // Below the limits the report goes with its log.
    prepared_site prepared;
    fs::resize_file(*prepared.data.log_file, 1 << 20);
    EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)),
              (upload_result{report_status::ok, 0}));
    ASSERT_EQ(service.requests().size(), 3u);
    EXPECT_EQ(service.requests().back()[1].content.size(), 1 << 20);
}

// What is sent comes from the folders as they were opened when the report was prepared, though they
// are swapped for links to folders holding files of the same names; a log folder that could not be
// opened at all sends the report alone, and the result says why.
TEST(UploadReport, SendsFromTheFoldersAsPreparedThoughTheyAreSwappedForLinks)
{
    https_service service(local_certificate(), 200);
    prepared_site prepared;
    const crash_site& site = prepared.site;
    fs::create_directory(site.root / "outside");
    write_file(site.root / "outside" / "3f2a.dmp", "private key material");
    write_file(site.root / "outside" / "run.log", "private key material");
    for (const fs::path& folder : {site.db / "reports", site.logs}) {
        fs::rename(folder, folder.string() + ".moved");
        fs::create_directory_symlink(site.root / "outside", folder);
    }
    EXPECT_EQ(upload_report(prepared.data, settings_for(service.url(), local_certificate().cert)),
              (upload_result{report_status::ok, 0}));

    // Prepared now, the linked log folder is not read, and the linked reports folder holds no report.
    crash_report_data again;
    EXPECT_EQ(prepare_report(again, site.options()), report_status::no_report);
    EXPECT_EQ(again.log_left_out, log_left_out::folder_unreadable);
    fs::remove(site.db / "reports");
    fs::rename(site.db / "reports.moved", site.db / "reports");
    crash_report_data without_log;
    ASSERT_EQ(prepare_report(without_log, site.options()), report_status::ok);
    EXPECT_EQ(upload_report(without_log, settings_for(service.url(), local_certificate().cert)),
              (upload_result{report_status::ok, 0, log_left_out::folder_unreadable}));

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(part_names(requests[0]), (std::vector<std::string>{"dumpfile", "logfile", "metadata"}));
    EXPECT_EQ(requests[0][0].content.toStdString(), std::string("MDMP\0\x01\x02 binary", 14));
    EXPECT_EQ(requests[0][1].content.toStdString(), "last log line\n");
    EXPECT_EQ(part_names(requests[1]), (std::vector<std::string>{"dumpfile", "metadata"}));
    for (const auto& request : requests)
        for (const received_part& part : request)
            EXPECT_FALSE(part.content.contains("private key material")) << part.name;
}

// The certificate bundle is read only when it is a regular file of bounded size: a FIFO fails at once
// (libcurl would wait on it for good), and so does a bundle too large to be one.
TEST(UploadReport, ReadsOnlyARegularCertificateBundleOfBoundedSize)
{
    https_service service(local_certificate(), 200);
    QTemporaryDir temp;
    const fs::path fifo = fs::path(temp.path().toStdString()) / "ca.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = fs::path(temp.path().toStdString()) / "huge.pem";
    write_file(huge, read_file(local_certificate().cert.toStdString()));
    fs::resize_file(huge, largest_ca_bundle_bytes + 1);
    for (const fs::path& bundle : {fifo, huge, fs::path(temp.path().toStdString())}) {
        prepared_site prepared;
        auto sent = std::async(std::launch::async, [&] {
            return upload_report(prepared.data, settings_for(service.url(), qpath(bundle)));
        });
        if (sent.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader blocked on the FIFO go, then fail.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            sent.wait();
            ADD_FAILURE() << "the upload waited on the bundle " << bundle;
            continue;
        }
        EXPECT_EQ(sent.get(), (upload_result{report_status::transfer_failed, CURLE_SSL_CACERT_BADFILE})) << bundle;
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(UploadSettings, ReadsTheSettingsFileAndKeepsDefaultsForBadValues)
{
    struct settings_case
    {
        const char* what;
        std::vector<std::pair<QString, QVariant>> values;
        std::string url;
        long long connect_ms;
        long long total_ms;
        std::string ca;
    };
    const std::vector<settings_case> cases = {
        {"nothing set", {}, "", 10000, 120000, ""},
        {"all set",
         {{"upload/service_url", " https://r.lumora.invalid/submit "},
          {"upload/connect_timeout_s", 2.5},
          {"upload/timeout_s", 30},
          {"upload/ca_bundle", "/etc/lumora/ca.pem"}},
         "https://r.lumora.invalid/submit", 2500, 30000, "/etc/lumora/ca.pem"},
        {"bad time-outs", {{"upload/connect_timeout_s", "soon"}, {"upload/timeout_s", -4}}, "", 10000, 120000, ""},
        {"zero time-out", {{"upload/timeout_s", 0}}, "", 10000, 120000, ""},
    };
    for (const settings_case& c : cases) {
        {
            QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Lumora", "fault_courier");
            settings.clear();
            for (const auto& [key, value] : c.values)
                settings.setValue(key, value);
        }
        const upload_settings read = load_upload_settings();
        EXPECT_EQ(read.service_url, c.url) << c.what;
        EXPECT_EQ(read.connect_timeout.count(), c.connect_ms) << c.what;
        EXPECT_EQ(read.total_timeout.count(), c.total_ms) << c.what;
        EXPECT_EQ(read.ca_bundle, c.ca) << c.what;
    }
    QSettings(QSettings::IniFormat, QSettings::UserScope, "Lumora", "fault_courier").clear();
}
