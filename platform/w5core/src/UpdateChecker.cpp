/*
 * Asks an https service whether a newer version of the running program exists and reports the
 * outcome by signals. startCheck() builds the query and sends it, handleReply() sorts out the
 * finished reply, and handleAnswer() parses the JSON and compares versions. requestError stands
 * for a bad address, an oversized or malformed answer or a status outside 200 to 299; networkError
 * means that no HTTP status arrived. Otherwise the outcome is upgradeFound, updateFound or
 * updateNotFound. A bad address is reported before startCheck() returns, while the other outcomes
 * follow once the reply has finished.
 */
#include <W5Core/UpdateChecker.h>

#include "W5CoreLog.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVersionNumber>

#include <optional>

namespace {

// The answer is a few hundred bytes; a longer one is refused rather than read into memory whole.
constexpr qint64 max_answer_bytes = 1024 * 1024;
// Marks a reply aborted for its length, so that handleReply() can tell this abort from a timeout.
const char* const too_large_property = "w5AnswerTooLarge";

struct offered_version
{
    QVersionNumber version;
    QString text;
    QUrl url;
};

QString update_text(const char* text)
{
    return QCoreApplication::translate("UpdateChecker", text);
}

bool is_https(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// Reads one member of the answer; nullopt with error set when it is present but malformed.
std::optional<offered_version> read_offer(
    const QJsonObject& answer, const QString& key, QString& error, bool& malformed)
{
    const QJsonValue value = answer.value(key);
    // A missing member and an explicit null both mean "nothing offered", which is no error:
    // malformed stays as the caller set it.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // Set ahead of the checks and cleared once they have passed, so that each early return below
    // leaves it set.
    malformed = true;
    if (!value.isObject()) {
        error = update_text("The answer of the update service is not valid.");
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    const QString versionText = object.value(QStringLiteral("version")).toString();
    // Whole dotted numbers only: "1.3beta" is no version.
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,9}(\\.\\d{1,9})*$"));
    // fromString() reads the leading numbers and stops at other text, so the pattern has to judge
    // the whole string. Its limit of nine digits keeps a segment within int: 999999999 is below
    // 2147483647.
    const QVersionNumber version = QVersionNumber::fromString(versionText);
    if (!dotted.match(versionText).hasMatch() || version.isNull()) {
        error = update_text("The update service sent an invalid version \"%1\".").arg(versionText);
        return std::nullopt;
    }
    const QString urlText = object.value(QStringLiteral("url")).toString();
    const QUrl url(urlText, QUrl::StrictMode);
    if (!is_https(url)) {
        error
            = update_text("The update service sent a download link that is not https: \"%1\".").arg(urlText);
        return std::nullopt;
    }
    malformed = false;
    return offered_version { version, versionText, url };
}

} // namespace

UpdateChecker::UpdateChecker(const QString& serviceUrl, const QString& updateProductId,
    const QString& upgradeProductId, QObject* parent)
    : QObject(parent)
    , m_serviceUrl(serviceUrl)
    , m_updateProductId(updateProductId)
    , m_upgradeProductId(upgradeProductId)
    , m_network(new QNetworkAccessManager(this))
{ }

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setTransferTimeout(int milliseconds)
{
    // Zero and negative values select 15 seconds. The value is read when a request is made, so a
    // change does not affect one already running.
    m_timeoutMs = milliseconds > 0 ? milliseconds : 15000;
}

void UpdateChecker::startCheck()
{
    QUrl url(m_serviceUrl, QUrl::StrictMode);
    if (!is_https(url)) {
        // Answers are trusted only from an authenticated server.
        const QString message
            = update_text("The update service address is not an https address: \"%1\".").arg(m_serviceUrl);
        W5_LOG(w5core_log::warning, "{}", message);
        Q_EMIT requestError(message);
        return;
    }
    // Starts from the query already in the service address, so its own items are kept and ours are
    // appended.
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("product"), m_updateProductId);
    if (!m_upgradeProductId.isEmpty())
        query.addQueryItem(QStringLiteral("upgrade"), m_upgradeProductId);
    query.addQueryItem(QStringLiteral("version"), QCoreApplication::applicationVersion());
    query.addQueryItem(QStringLiteral("os"), QStringLiteral("linux"));
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setTransferTimeout(m_timeoutMs);
    // A redirect from https to plain http is refused; otherwise the https check above would hold
    // for the first address alone.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkReply* reply = m_network->get(request);
    const auto refuseLongAnswer = [reply](qint64 length) {
        if (length > max_answer_bytes && !reply->property(too_large_property).toBool()) {
            // The mark must come before abort(), which makes the reply emit finished() and so
            // leads into handleReply().
            reply->setProperty(too_large_property, true);
            reply->abort();
        }
    };
    // Refuses early by the announced length. Without a Content-Length header the value is 0 and
    // passes, and the readyRead check below then counts the bytes that have really arrived.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, refuseLongAnswer] {
        refuseLongAnswer(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    connect(reply, &QNetworkReply::readyRead, this,
        [reply, refuseLongAnswer] { refuseLongAnswer(reply->bytesAvailable()); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleReply(reply); });
}

void UpdateChecker::handleReply(QNetworkReply* reply)
{
    // Deferred deletion at the top covers all the returns below and keeps the reply usable until
    // this slot is done.
    reply->deleteLater();
    if (reply->property(too_large_property).toBool() || reply->bytesAvailable() > max_answer_bytes) {
        const QString message = update_text("The answer of the update service is larger than 1 MiB.");
        W5_LOG(w5core_log::warning, "Update check failed: {}", message);
        Q_EMIT requestError(message);
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt also sets an error for statuses such as 404. Those have a valid status and go on to the
    // status check, so networkError is left for replies that never got one.
    if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
        // An expired transfer timeout cancels the request, hence the wording; aborts for length
        // were handled above.
        const QString message = reply->error() == QNetworkReply::OperationCanceledError
            ? update_text("The update service did not answer in time.")
            : reply->errorString();
        W5_LOG(w5core_log::warning, "Update check failed: {}", message);
        Q_EMIT networkError(message);
        return;
    }
    const int code = status.toInt();
    if (code < 200 || code > 299) {
        const QString message = update_text("The update service answered with HTTP status %1.").arg(code);
        W5_LOG(w5core_log::warning, "Update check failed: {}", message);
        Q_EMIT requestError(message);
        return;
    }
    handleAnswer(reply->readAll());
}

void UpdateChecker::handleAnswer(const QByteArray& body)
{
    const QString installed = QCoreApplication::applicationVersion();
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    QString error;
    bool malformed = false;
    std::optional<offered_version> update;
    std::optional<offered_version> upgrade;
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = update_text("The answer of the update service is not valid.");
        malformed = true;
    } else {
        const QJsonObject answer = document.object();
        update = read_offer(answer, QStringLiteral("update"), error, malformed);
        // Skipped after a malformed update, so that error keeps the first message. One bad member
        // rejects the whole answer.
        if (!malformed)
            upgrade = read_offer(answer, QStringLiteral("upgrade"), error, malformed);
    }
    if (malformed) {
        W5_LOG(w5core_log::warning, "Update check failed: {}", error);
        Q_EMIT requestError(error);
        return;
    }

    const QVersionNumber current = QVersionNumber::fromString(installed);
    // Versions compare number by number, so 1.10 is newer than 1.9. A missing offer counts as not
    // newer.
    const bool updateNewer = update && update->version > current;
    // A newer upgrade takes precedence, and a newer update travels with it. With 2.0 installed,
    // upgrade 3.0 and update 2.1 give one upgradeFound carrying both; with update 2.0 its text and
    // link are empty.
    if (upgrade && upgrade->version > current) {
        Q_EMIT upgradeFound(installed, upgrade->text, upgrade->url, updateNewer ? update->text : QString(),
            updateNewer ? update->url : QUrl());
    } else if (updateNewer) {
        Q_EMIT updateFound(installed, update->text, update->url);
    } else {
        Q_EMIT updateNotFound(installed);
    }
}
