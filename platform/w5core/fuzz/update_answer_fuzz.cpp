// The update service's answer: the body of a successful reply, read by the update checker. Every
// answer ends the check with exactly one signal, and whatever it offers is a newer version with an
// https link.
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/UpdateChecker.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtCore/QVersionNumber>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The seeds are chosen around this value: 1.2.3 equals it, 1.0 is older, 1.2.4 and 1.2.10 are
// newer. Changing it changes what they exercise.
const char* const installed_version = "1.2.3";

// The answers of the checker's tests, and the forms of the service's documented answer.
void write_answer_seeds(const std::filesystem::path& seeds)
{
    const std::pair<const char*, const char*> answers[] = {
        { "update", R"({"update": {"version": "1.3.0", "url": "https://dl.example.org/u"}})" },
        { "same_version", R"({"update": {"version": "1.2.3", "url": "https://dl.example.org/u"}})" },
        { "nothing_offered", R"({"update": null})" },
        { "upgrade_and_update", R"({"upgrade": {"version": "2.0", "url": "https://dl.example.org/up"},
 "update": {"version": "1.2.10", "url": "https://dl.example.org/u"}})" },
        { "old_upgrade", R"({"upgrade": {"version": "1.0", "url": "https://dl.example.org/up"},
 "update": {"version": "1.2.4", "url": "https://dl.example.org/u?x=1#f"}})" },
        { "plain_http_link", R"({"update": {"version": "1.3", "url": "http://dl.example.org/u"}})" },
        { "bad_version", R"({"update": {"version": "1.3beta", "url": "https://dl.example.org/u"}})" },
        { "update_not_an_object", R"({"update": "1.3"})" },
        { "not_an_object", "[1, 2]" },
        { "long_version", R"({"upgrade": {"version": "123456789.0.0.0.0.0.7", "url": "https://h/"}})" },
    };
    for (const auto& [name, body] : answers)
        zk::fuzz::write_seed(seeds, name, body);
}

// Aborting makes the fuzzer treat a broken rule as a crash and keep the input that caused it.
[[noreturn]] void fail(const char* what, const QString& detail = {})
{
    std::fprintf(stderr, "%s %s\n", what, detail.toUtf8().constData());
    std::abort();
}

void check_offer(const QString& version, const QUrl& url)
{
    // Segments compare as numbers, so 1.2.10 is newer than 1.2.3. Text without a leading number
    // parses to a null version, which is not greater and fails here. A suffix is ignored: 1.3beta
    // reads as 1.3 and would pass, so this check does not prove that the text was well formed.
    if (!(QVersionNumber::fromString(version) > QVersionNumber::fromString(QLatin1String(installed_version))))
        fail("offered a version that is not newer:", version);
    // QUrl lowercases the scheme, so HTTPS passes too. The host is tested separately because a
    // link can have the right scheme and still name no server.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty())
        fail("offered a link that is not https:", url.toString());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Lives until the process ends: destroying it among the exit handlers would outlive what it uses.
    new QCoreApplication(*argc, *argv);
    // The same constant feeds check_offer, so the application's version and the one offers are
    // compared with stay equal.
    QCoreApplication::setApplicationVersion(QLatin1String(installed_version));
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_answer_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    // A new checker and counter for each input keep one answer from influencing the next.
    UpdateChecker checker(QStringLiteral("https://updates.example.org/check"), QStringLiteral("viewer"), QString());
    int answers = 0;
    // Connections to a lambda without a context object run directly inside the emit, so signals
    // emitted during handleAnswer are counted by the time it returns.
    QObject::connect(&checker, &UpdateChecker::updateFound,
        [&answers](const QString&, const QString& version, const QUrl& url) {
            ++answers;
            check_offer(version, url);
        });
    QObject::connect(&checker, &UpdateChecker::upgradeFound,
        [&answers](const QString&, const QString& version, const QUrl& url, const QString& update,
            const QUrl& updateUrl) {
            ++answers;
            check_offer(version, url);
            // The optional update is absent only when its version is null and its link is empty. A
            // version that is empty but not null counts as present, and with a link it goes on to
            // check_offer, where it fails as not newer.
            if (update.isNull() != updateUrl.isEmpty())
                fail("an update without its link or a link without its update");
            if (!update.isNull())
                check_offer(update, updateUrl);
        });
    QObject::connect(&checker, &UpdateChecker::updateNotFound, [&answers](const QString&) { ++answers; });
    QObject::connect(&checker, &UpdateChecker::networkError, [&answers](const QString&) { ++answers; });
    QObject::connect(&checker, &UpdateChecker::requestError, [&answers](const QString& message) {
        ++answers;
        if (message.isEmpty())
            fail("an error without a message");
    });
    // The length is passed explicitly, so zero bytes inside the input reach the parser instead of
    // ending the text.
    checker.handleAnswer(QByteArray(reinterpret_cast<const char*>(bytes), int(size)));
    // Zero means the checker stayed silent; two or more means it reported several outcomes, such
    // as an update and an error, for one answer.
    if (answers != 1)
        fail("answers:", QString::number(answers));
    return 0;
}
