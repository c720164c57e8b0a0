#pragma once
#include <W5Core/w5core_export.h>

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Asks the update service, over HTTPS with certificate checks, whether a newer version exists.
// Every startCheck ends with exactly one of the answer signals.
//
// Request: GET <serviceUrl>?product=<update id>&upgrade=<upgrade id>&version=<installed>&os=linux
// (upgrade omitted when empty). Answer: {"update": {"version": "x.y.z", "url": "https://..."},
// "upgrade": {...}}, either member absent or null, at most 1 MiB. Only https download links are offered.
class W5CORE_EXPORT UpdateChecker : public QObject
{
    Q_OBJECT

public:
    UpdateChecker(const QString& serviceUrl, const QString& updateProductId, const QString& upgradeProductId,
        QObject* parent = nullptr);
    ~UpdateChecker() override;

    // 15 s unless changed.
    void setTransferTimeout(int milliseconds);

    // Reads the body of a successful answer and ends the check with its signal (what a finished
    // reply leads to; the readers' fuzz harness feeds it directly).
    void handleAnswer(const QByteArray& body);

public Q_SLOTS:
    void startCheck();

Q_SIGNALS:
    void updateFound(
        const QString& installedVersion, const QString& availableVersion, const QUrl& downloadUrl);
    void updateNotFound(const QString& installedVersion);
    // updateVersion and updateUrl are null when only the upgrade is offered.
    void upgradeFound(const QString& installedVersion, const QString& upgradeVersion, const QUrl& upgradeUrl,
        const QString& updateVersion, const QUrl& updateUrl);
    // No connection, TLS failure, timeout.
    void networkError(const QString& message);
    // HTTP status outside 200-299, a malformed or too long answer, or a link that is not https.
    void requestError(const QString& message);

private:
    void handleReply(QNetworkReply* reply);

    QString m_serviceUrl;
    QString m_updateProductId;
    QString m_upgradeProductId;
    int m_timeoutMs = 15000;
    QNetworkAccessManager* m_network = nullptr;
};
