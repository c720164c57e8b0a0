#pragma once

// Crash databases, log folders and a local HTTPS service for the reporter's tests.
#include "crash_report_data.hpp"
#include "crash_report_upload.hpp"
#include "fault_courier_options.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <vector>

namespace courier_test {

namespace fs = std::filesystem;

inline constexpr char client_id[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

inline QString qpath(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

inline void write_file(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixed time far from now, so that files written by a test order as the test says.
inline fs::file_time_type at_second(int second)
{
    static const fs::file_time_type base =
        std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24));
    return base + std::chrono::seconds(second);
}

// A crash database as the host's crash handler writes it, and the program's log folder, in a
// temporary folder of their own.
struct crash_site
{
    QTemporaryDir temp;
    fs::path root = temp.path().toStdString();
    fs::path db = root / "crashes";
    fs::path logs = root / "logs";

    crash_site()
    {
        fs::create_directories(db / "reports");
        fs::create_directories(logs);
        write_file(db / "settings.txt", std::string("client_id=") + client_id + "\n");
    }

    fs::path add_report(const std::string& name, const std::string& content, int second)
    {
        const fs::path file = db / "reports" / name;
        write_file(file, content);
        fs::last_write_time(file, at_second(second));
        return file;
    }

    fs::path add_log(const std::string& name, const std::string& content, int second)
    {
        const fs::path file = logs / name;
        write_file(file, content);
        fs::last_write_time(file, at_second(second));
        return file;
    }

    fault_courier_options options() const
    {
        fault_courier_options o;
        o.app_name = "Lumora Viewer";
        o.app_version = "1.2.3";
        o.org_name = "Quorvex";
        o.exe_path = "/bin/true";
        o.log_folder = logs;
        o.crash_db_folder = db;
        return o;
    }
};

// A self-signed certificate and its key, made with openssl for the given subjectAltName.
struct certificate
{
    QTemporaryDir temp;
    QString cert = temp.filePath(QStringLiteral("cert.pem"));
    QString key = temp.filePath(QStringLiteral("key.pem"));

    explicit certificate(const QString& alt_name)
    {
        QProcess openssl;
        openssl.start(QStringLiteral(FAULT_COURIER_OPENSSL),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=lumora-test"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + alt_name});
        const bool done = openssl.waitForFinished(30000);
        EXPECT_TRUE(done && openssl.exitCode() == 0) << openssl.readAllStandardError().toStdString();
    }
};

// What the service received in one POST.
struct received_part
{
    std::string name;
    std::string filename;
    QByteArray content;
};

// The test service: python's http.server behind TLS on 127.0.0.1, answering every POST with `status`,
// or never answering when `stall` is set.
class https_service
{
public:
    https_service(const certificate& cert, int status, bool stall = false)
    {
        m_record = m_temp.filePath(QStringLiteral("record.jsonl"));
        QStringList args{QStringLiteral("-B"), QStringLiteral(FAULT_COURIER_SERVER), QStringLiteral("--cert"), cert.cert,
                         QStringLiteral("--key"), cert.key, QStringLiteral("--record"), m_record,
                         QStringLiteral("--status"), QString::number(status)};
        if (stall)
            args << QStringLiteral("--stall");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(FAULT_COURIER_PYTHON), args);
        while (m_process.state() != QProcess::NotRunning && !m_process.canReadLine())
            if (!m_process.waitForReadyRead(30000))
                break;
        m_port = m_process.readLine().trimmed().toInt();
        EXPECT_GT(m_port, 0) << "the test service did not start";
    }

    ~https_service()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
    }

    std::string url(const QString& host = QStringLiteral("127.0.0.1")) const
    {
        return QStringLiteral("https://%1:%2/submit").arg(host).arg(m_port).toStdString();
    }

    // Every POST received so far, each as its parts in order.
    std::vector<std::vector<received_part>> requests() const
    {
        std::vector<std::vector<received_part>> result;
        QFile file(m_record);
        if (!file.open(QIODevice::ReadOnly))
            return result;
        while (!file.atEnd()) {
            const QJsonObject entry = QJsonDocument::fromJson(file.readLine()).object();
            std::vector<received_part> parts;
            for (const QJsonValue& value : entry.value(QStringLiteral("parts")).toArray()) {
                const QJsonObject part = value.toObject();
                parts.push_back({part.value(QStringLiteral("name")).toString().toStdString(),
                                 part.value(QStringLiteral("filename")).toString().toStdString(),
                                 QByteArray::fromBase64(part.value(QStringLiteral("content")).toString().toLatin1())});
            }
            result.push_back(std::move(parts));
        }
        return result;
    }

private:
    QTemporaryDir m_temp;
    QString m_record;
    QProcess m_process;
    int m_port = 0;
};

inline upload_settings settings_for(const std::string& url, const QString& ca_bundle,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    upload_settings s;
    s.service_url = url;
    s.ca_bundle = ca_bundle.toStdString();
    s.total_timeout = timeout;
    // The handshake counts towards the connection's time-out: on a loaded machine, and slower still
    // under the sanitizers, it may take longer than the program's 10 s.
    s.connect_timeout = std::max(s.connect_timeout, timeout);
    return s;
}

// Writes the reporter's settings file, as a user or an installer would.
inline void store_upload_settings(const upload_settings& s)
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Lumora"), QStringLiteral("fault_courier"));
    settings.clear();
    settings.setValue(QStringLiteral("upload/service_url"), QString::fromStdString(s.service_url));
    settings.setValue(QStringLiteral("upload/ca_bundle"), QString::fromStdString(s.ca_bundle));
    settings.setValue(QStringLiteral("upload/timeout_s"), static_cast<double>(s.total_timeout.count()) / 1000.0);
    settings.sync();
}

} // namespace courier_test
