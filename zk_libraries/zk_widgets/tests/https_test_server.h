/*
 * Takes TLS connections, reads each request up to the end of its headers and sends back the one
 * answer the test has set, or nothing. start() has to succeed first, because it makes the key and
 * certificate used for the connections and opens the port that url() names. Sockets work through
 * the event loop, so the test must process events while a request is under way.
 */
#pragma once

// A small HTTPS server on 127.0.0.1 for the update-check tests. Its self-signed certificate is made
// with openssl when the server starts and is trusted by this process only, so the client keeps its
// normal certificate checks.

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <optional>

namespace zkw_test {

class https_test_server : public QTcpServer
{
public:
    // False (with a reason) when no certificate could be made.
    bool start(QString* reason)
    {
        const QString key = m_folder.filePath("key.pem");
        const QString cert = m_folder.filePath("cert.pem");
        QProcess openssl;
        // The key is written without a passphrase, so it can be read back below. The address is
        // also given as subjectAltName, because clients match an IP address against that entry.
        openssl.start("openssl",
            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
            *reason = "openssl could not make a certificate: "
                + QString::fromLocal8Bit(openssl.readAllStandardError());
            return false;
        }
        QFile keyFile(key);
        QFile certFile(cert);
        if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly)) {
            *reason = "no certificate files";
            return false;
        }
        m_key = QSslKey(keyFile.readAll(), QSsl::Rsa);
        m_certificate = QSslCertificate(certFile.readAll());
        // The default configuration applies to connections set up later, so start() must run
        // before the client makes its request.
        QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
        trusted.addCaCertificate(m_certificate);
        QSslConfiguration::setDefaultConfiguration(trusted);
        // No port is given, so the system picks a free one.
        if (!listen(QHostAddress::LocalHost)) {
            *reason = errorString();
            return false;
        }
        return true;
    }

    QString url() const { return QStringLiteral("https://127.0.0.1:%1/sw-version-check").arg(serverPort()); }

    // The answer to every following request; no answer at all when never set or after silence().
    void answer(int status, const QByteArray& body) { m_answer = std::make_pair(status, body); }
    void silence() { m_answer.reset(); }

    int requests() const { return m_requests; }
    const QByteArray& lastRequestLine() const { return m_lastRequestLine; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        // A request can arrive in pieces, so they are collected here. The buffer is shared by both
        // callbacks and freed on disconnection.
        auto* buffer = new QByteArray;
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n")) {
                return;
            }
            // Counted before the answer is looked up, so a request left in silence counts too.
            ++m_requests;
            m_lastRequestLine = buffer->left(buffer->indexOf("\r\n"));
            buffer->clear();
            if (!m_answer) {
                return;
            }
            const auto& [status, body] = *m_answer;
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + " Answer\r\n";
            reply += "Content-Type: application/json\r\nConnection: close\r\n";
            reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            socket->write(reply);
            // Closes only after the pending reply has been written.
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, [socket, buffer] {
            delete buffer;
            socket->deleteLater();
        });
        // Key and certificate must be set before the handshake starts.
        socket->startServerEncryption();
    }

private:
    QTemporaryDir m_folder;
    QSslKey m_key;
    QSslCertificate m_certificate;
    std::optional<std::pair<int, QByteArray>> m_answer;
    int m_requests = 0;
    QByteArray m_lastRequestLine;
};

} // namespace zkw_test
