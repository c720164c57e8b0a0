/*
 * Gives network tests a local TLS peer with answers they choose. make_test_certificate runs
 * openssl and loads the result, trust_certificate adds it to the process-wide TLS defaults, and
 * https_test_server presents it on each connection. Trust has to be set before a client makes its
 * connection, as the defaults apply to new ones only. The server works through signals, so its
 * thread needs a running event loop while a client waits.
 */
#pragma once
// A small HTTPS server on 127.0.0.1 for tests of network clients, with a self-signed certificate
// made by openssl. Header-only: test programs that include it link Qt5::Network themselves.

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUrl>

#include <optional>

namespace zk::test {

struct test_certificate
{
    QSslCertificate certificate;
    QSslKey key;
};

// A certificate for 127.0.0.1 made in folder; none (with a reason) without openssl or TLS support.
inline std::optional<test_certificate> make_test_certificate(const QString& folder, QString* reason)
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty() || !QSslSocket::supportsSsl()) {
        *reason = QStringLiteral("openssl or TLS support missing");
        return std::nullopt;
    }
    QProcess make;
    make.setWorkingDirectory(folder);
    // -nodes leaves the key unencrypted, so it loads below without a passphrase. The
    // subjectAltName entry carries the address that clients compare with the host they connect to.
    make.start(openssl,
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
            QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
            QStringLiteral("-out"), QStringLiteral("cert.pem"), QStringLiteral("-days"), QStringLiteral("2"),
            QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
            QStringLiteral("subjectAltName=IP:127.0.0.1") });
    // waitForFinished is also false when openssl did not start or is still running after 60
    // seconds.
    if (!make.waitForFinished(60000) || make.exitCode() != 0) {
        *reason = QStringLiteral("openssl could not make a certificate: ")
            + QString::fromLocal8Bit(make.readAllStandardError());
        return std::nullopt;
    }
    QFile certFile(folder + QStringLiteral("/cert.pem"));
    QFile keyFile(folder + QStringLiteral("/key.pem"));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("no certificate files");
        return std::nullopt;
    }
    // QSsl::Ec has to match the -newkey ec above. Content that does not parse gives null objects,
    // not an error, hence the check that follows.
    test_certificate made { QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Ec, QSsl::Pem) };
    if (made.certificate.isNull() || made.key.isNull()) {
        *reason = QStringLiteral("unreadable certificate files");
        return std::nullopt;
    }
    return made;
}

// Makes the certificate a trusted authority of this process, as a real service's chain would be;
// clients keep their normal certificate checks.
inline void trust_certificate(const QSslCertificate& certificate)
{
    // The default configuration is handed out as a copy, so the change counts only once it is set
    // back.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(tls);
}

// Answers every request with status and body (JSON), or not at all while silent.
class https_test_server : public QTcpServer
{
public:
    explicit https_test_server(test_certificate certificate)
        : m_certificate(std::move(certificate))
    { }

    // Status, body and silent are read when a request arrives, so a change affects the next
    // request, also on a connection already open.
    int status = 200;
    QByteArray body;
    // A silent server still records the request and keeps the connection open, so the client runs
    // into its own timeout.
    bool silent = false;
    QList<QUrl> requests; // the target of every request, in arrival order
    QByteArray last_request_line;
    // Counted before the TLS handshake, so a client that rejects the certificate raises this but
    // adds nothing to requests.
    int connections = 0;

    void answer(int answer_status, const QByteArray& answer_body)
    {
        status = answer_status;
        body = answer_body;
        silent = false;
    }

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
        socket->setLocalCertificate(m_certificate.certificate);
        socket->setPrivateKey(m_certificate.key);
        // A request may arrive in several pieces, so the buffer outlives each readyRead call; the
        // disconnected handler frees it.
        auto* buffer = new QByteArray;
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // An empty line ends the HTTP header; until then the handler waits for more.
            if (!buffer->contains("\r\n\r\n"))
                return;
            last_request_line = buffer->left(buffer->indexOf("\r\n"));
            buffer->clear();
            // "GET /a?b=1 HTTP/1.1" splits into three parts, of which the second is the target
            // "/a?b=1".
            const QList<QByteArray> parts = last_request_line.split(' ');
            if (parts.size() >= 2)
                requests.append(QUrl(QString::fromLatin1(parts[1])));
            if (silent)
                return;
            socket->write("HTTP/1.1 " + QByteArray::number(status)
                + " Answer\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            // Closes only after the pending answer has been written.
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            // The socket is still emitting its signal here, so it is deleted later from the event
            // loop.
            socket->deleteLater();
        });
        // Comes last, as the handshake needs the certificate and key set above.
        socket->startServerEncryption();
    }

private:
    test_certificate m_certificate;
};

} // namespace zk::test
