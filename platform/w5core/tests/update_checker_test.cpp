#include <W5Core/UpdateChecker.h>

#include "qt_printers.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A one-answer HTTPS server on 127.0.0.1 with a certificate made for the test.
class https_server : public QTcpServer
{
public:
    https_server(const QSslCertificate& certificate, const QSslKey& key)
        : m_certificate(certificate)
        , m_key(key)
    { }

    int status = 200;
    QByteArray body;
    bool silent = false;
    QList<QUrl> requests;
    int connections = 0;

    QString url(const QString& path = QStringLiteral("/sw-version-check")) const
    {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        ++connections;
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const int end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
            if (requestLine.size() >= 2)
                requests.append(QUrl(QString::fromLatin1(requestLine[1])));
            if (silent)
                return;
            QByteArray answer = "HTTP/1.1 " + QByteArray::number(status)
                + " X\r\nContent-Type: application/json\r\n" + "Content-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            socket->write(answer);
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
};

// Every answer signal of one checker, in arrival order.
struct answers
{
    explicit answers(UpdateChecker& checker)
        : found(&checker, &UpdateChecker::updateFound)
        , notFound(&checker, &UpdateChecker::updateNotFound)
        , upgrade(&checker, &UpdateChecker::upgradeFound)
        , network(&checker, &UpdateChecker::networkError)
        , request(&checker, &UpdateChecker::requestError)
    { }
    int count() const
    {
        return found.count() + notFound.count() + upgrade.count() + network.count() + request.count();
    }
    // Waits (bounded) for the first answer, then lets any second answer show.
    bool wait(UpdateChecker& checker)
    {
        if (count() == 0) {
            QEventLoop loop;
            QTimer::singleShot(20000, &loop, &QEventLoop::quit);
            QObject::connect(&checker, &UpdateChecker::updateFound, &loop, &QEventLoop::quit);
            QObject::connect(&checker, &UpdateChecker::updateNotFound, &loop, &QEventLoop::quit);
            QObject::connect(&checker, &UpdateChecker::upgradeFound, &loop, &QEventLoop::quit);
            QObject::connect(&checker, &UpdateChecker::networkError, &loop, &QEventLoop::quit);
            QObject::connect(&checker, &UpdateChecker::requestError, &loop, &QEventLoop::quit);
            loop.exec();
        }
        QCoreApplication::processEvents();
        return count() > 0;
    }
    QSignalSpy found, notFound, upgrade, network, request;
};

class update_checker_test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<QTemporaryDir>();
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty() || !QSslSocket::supportsSsl())
            return;
        QProcess make;
        make.setWorkingDirectory(s_dir->path());
        make.start(openssl,
            { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
                QStringLiteral("-out"), QStringLiteral("cert.pem"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1") });
        if (!make.waitForFinished(60000) || make.exitCode() != 0)
            return;
        QFile certFile(s_dir->path() + QStringLiteral("/cert.pem"));
        QFile keyFile(s_dir->path() + QStringLiteral("/key.pem"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return;
        s_certificate = QSslCertificate(&certFile, QSsl::Pem);
        s_key = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
        if (s_certificate.isNull() || s_key.isNull())
            GTEST_SKIP() << "openssl or TLS support missing";
        m_version = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        m_defaultTls = QSslConfiguration::defaultConfiguration();
        server = std::make_unique<https_server>(s_certificate, s_key);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
    }
    void TearDown() override
    {
        if (!server)
            return;
        QSslConfiguration::setDefaultConfiguration(m_defaultTls);
        QCoreApplication::setApplicationVersion(m_version);
    }

    // The test's certificate becomes a trusted authority, as a real service's chain would be.
    void trust_test_certificate()
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(s_certificate);
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    std::unique_ptr<https_server> server;

private:
    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline QSslCertificate s_certificate { QByteArray() };
    static inline QSslKey s_key;
    QString m_version;
    QSslConfiguration m_defaultTls;
};

} // namespace

TEST_F(update_checker_test, answers_of_the_service)
{
    enum expected_signal { found, not_found, upgrade, request_error };
    struct answer_case
    {
        const char* name;
        int status;
        const char* body;
        expected_signal expected;
        const char* version;
        const char* url;
        const char* updateVersion;
        const char* updateUrl;
    };
    const answer_case cases[] = {
        { "newer update", 200, R"({"update": {"version": "1.3.0", "url": "https://dl.example.org/u"}})",
            found, "1.3.0", "https://dl.example.org/u", nullptr, nullptr },
        { "same version", 200, R"({"update": {"version": "1.2.3", "url": "https://dl.example.org/u"}})",
            not_found, nullptr, nullptr, nullptr, nullptr },
        { "nothing offered", 200, R"({"update": null})", not_found, nullptr, nullptr, nullptr, nullptr },
        { "upgrade and update", 200,
            R"({"upgrade": {"version": "2.0", "url": "https://dl.example.org/up"},
             "update": {"version": "1.2.10", "url": "https://dl.example.org/u"}})",
            upgrade, "2.0", "https://dl.example.org/up", "1.2.10", "https://dl.example.org/u" },
        { "upgrade only", 200, R"({"upgrade": {"version": "2.0", "url": "https://dl.example.org/up"}})",
            upgrade, "2.0", "https://dl.example.org/up", nullptr, nullptr },
        { "upgrade with old update", 200,
            R"({"upgrade": {"version": "2.0", "url": "https://dl.example.org/up"},
             "update": {"version": "1.0", "url": "https://dl.example.org/u"}})",
            upgrade, "2.0", "https://dl.example.org/up", nullptr, nullptr },
        { "old upgrade", 200,
            R"({"upgrade": {"version": "1.0", "url": "https://dl.example.org/up"},
             "update": {"version": "1.2.4", "url": "https://dl.example.org/u"}})",
            found, "1.2.4", "https://dl.example.org/u", nullptr, nullptr },
        { "not found status", 404, "{}", request_error, nullptr, nullptr, nullptr, nullptr },
        { "server failure", 500, "", request_error, nullptr, nullptr, nullptr, nullptr },
        { "not json", 200, "<html>", request_error, nullptr, nullptr, nullptr, nullptr },
        { "not an object", 200, "[1, 2]", request_error, nullptr, nullptr, nullptr, nullptr },
        { "plain http link", 200, R"({"update": {"version": "1.3", "url": "http://dl.example.org/u"}})",
            request_error, nullptr, nullptr, nullptr, nullptr },
        { "local program link", 200, R"({"update": {"version": "1.3", "url": "file:///usr/bin/xterm"}})",
            request_error, nullptr, nullptr, nullptr, nullptr },
        { "bad version", 200, R"({"update": {"version": "1.3beta", "url": "https://dl.example.org/u"}})",
            request_error, nullptr, nullptr, nullptr, nullptr },
        { "update not an object", 200, R"({"update": "1.3"})", request_error, nullptr, nullptr, nullptr,
            nullptr },
    };
    trust_test_certificate();
    for (const answer_case& c : cases) {
        server->status = c.status;
        server->body = c.body;
        UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), QString());
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker)) << c.name;
        ASSERT_EQ(seen.count(), 1) << c.name;
        for (const QSignalSpy* errors : { &seen.network, &seen.request })
            if (errors->count() && c.expected != request_error)
                ADD_FAILURE() << c.name << ": " << errors->at(0).at(0).toString().toStdString();
        switch (c.expected) {
        case found:
            ASSERT_EQ(seen.found.count(), 1) << c.name;
            EXPECT_EQ(seen.found.at(0).at(0).toString(), QStringLiteral("1.2.3"));
            EXPECT_EQ(seen.found.at(0).at(1).toString(), QString::fromLatin1(c.version)) << c.name;
            EXPECT_EQ(seen.found.at(0).at(2).toUrl(), QUrl(QString::fromLatin1(c.url))) << c.name;
            break;
        case not_found:
            ASSERT_EQ(seen.notFound.count(), 1) << c.name;
            EXPECT_EQ(seen.notFound.at(0).at(0).toString(), QStringLiteral("1.2.3"));
            break;
        case upgrade: {
            ASSERT_EQ(seen.upgrade.count(), 1) << c.name;
            const QList<QVariant> args = seen.upgrade.at(0);
            EXPECT_EQ(args.at(1).toString(), QString::fromLatin1(c.version)) << c.name;
            EXPECT_EQ(args.at(2).toUrl(), QUrl(QString::fromLatin1(c.url))) << c.name;
            EXPECT_EQ(args.at(3).toString().isNull(), c.updateVersion == nullptr) << c.name;
            EXPECT_EQ(args.at(4).toUrl().isEmpty(), c.updateUrl == nullptr) << c.name;
            if (c.updateVersion) {
                EXPECT_EQ(args.at(3).toString(), QString::fromLatin1(c.updateVersion));
                EXPECT_EQ(args.at(4).toUrl(), QUrl(QString::fromLatin1(c.updateUrl)));
            }
            break;
        }
        case request_error:
            ASSERT_EQ(seen.request.count(), 1) << c.name;
            EXPECT_FALSE(seen.request.at(0).at(0).toString().isEmpty());
            break;
        }
    }
}

TEST_F(update_checker_test, request_names_product_version_and_system)
{
    trust_test_certificate();
    server->body = "{}";
    for (const QString& upgradeId : { QString(), QStringLiteral("viewer-2") }) {
        server->requests.clear();
        UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), upgradeId);
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker));
        ASSERT_EQ(server->requests.size(), 1);
        const QUrl request = server->requests[0];
        EXPECT_EQ(request.path(), QStringLiteral("/sw-version-check"));
        const QUrlQuery query(request);
        EXPECT_EQ(query.queryItemValue(QStringLiteral("product")), QStringLiteral("viewer-latest"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("version")), QStringLiteral("1.2.3"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("os")), QStringLiteral("linux"));
        EXPECT_EQ(query.hasQueryItem(QStringLiteral("upgrade")), !upgradeId.isEmpty());
        if (!upgradeId.isEmpty())
            EXPECT_EQ(query.queryItemValue(QStringLiteral("upgrade")), upgradeId);
    }
}

TEST_F(update_checker_test, untrusted_certificate_is_a_network_error)
{
    server->body = R"({"update": {"version": "9.0", "url": "https://dl.example.org/u"}})";
    UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), QString());
    answers seen(checker);
    checker.startCheck();
    ASSERT_TRUE(seen.wait(checker));
    EXPECT_EQ(seen.count(), 1);
    EXPECT_EQ(seen.network.count(), 1);
}

TEST_F(update_checker_test, silent_service_times_out)
{
    trust_test_certificate();
    server->silent = true;
    UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), QString());
    checker.setTransferTimeout(300);
    answers seen(checker);
    checker.startCheck();
    ASSERT_TRUE(seen.wait(checker));
    EXPECT_EQ(seen.count(), 1);
    ASSERT_EQ(seen.network.count(), 1);
}

TEST_F(update_checker_test, plain_http_service_is_never_contacted)
{
    for (const QString& address :
        { QStringLiteral("http://127.0.0.1:%1/sw-version-check").arg(server->serverPort()),
            QStringLiteral("not a url"), QStringLiteral("ftp://127.0.0.1/x") }) {
        UpdateChecker checker(address, QStringLiteral("viewer-latest"), QString());
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker));
        EXPECT_EQ(seen.count(), 1);
        EXPECT_EQ(seen.request.count(), 1) << address.toStdString();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(server->connections, 0);
}
