/*
 * Runs UpdateChecker against an HTTPS server on this machine and checks which of its five signals
 * answers each check. A test sets what the server will say, creates a checker for the server's
 * address, attaches the spies, starts the check and waits; exactly one signal must arrive. The
 * fixture fixes the application version at 1.2.3, which decides whether an offer counts as newer,
 * and restores the version and the default TLS configuration afterwards. Both are process-wide, so
 * a test that needs the server's certificate accepted has to ask for it itself.
 */
#include <W5Core/UpdateChecker.h>

#include "qt_printers.h"

#include <zk_test_support/https_test_server.hpp>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using https_server = zk::test::https_test_server;

// Every answer signal of one checker, in arrival order.
struct answers
{
    // The spies must be attached before startCheck(), since a signal emitted earlier would go
    // unrecorded.
    explicit answers(UpdateChecker& checker)
        : found(&checker, &UpdateChecker::updateFound)
        , notFound(&checker, &UpdateChecker::updateNotFound)
        , upgrade(&checker, &UpdateChecker::upgradeFound)
        , network(&checker, &UpdateChecker::networkError)
        , request(&checker, &UpdateChecker::requestError)
    { }
    // Counts all five signals together, so a total of 1 also proves that no signal of another kind
    // came.
    int count() const
    {
        return found.count() + notFound.count() + upgrade.count() + network.count() + request.count();
    }
    // Waits (bounded) for the first answer, then lets any second answer show.
    bool wait(UpdateChecker& checker)
    {
        // An answer that has already arrived would not quit a loop started after it, and the wait
        // would last the full 20 seconds.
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
        // Delivers what is still queued, so that a second answer shows up in count() as well.
        QCoreApplication::processEvents();
        // False means that the time ran out without an answer.
        return count() > 0;
    }
    QSignalSpy found, notFound, upgrade, network, request;
};

class update_checker_test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The certificate is made once for the whole suite, and its folder stays until the last
        // test has run.
        s_dir = std::make_unique<QTemporaryDir>();
        QString reason;
        // Stays empty when no certificate can be made; SetUp then skips the tests instead of
        // failing them.
        s_certificate = zk::test::make_test_certificate(s_dir->path(), &reason);
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override
    {
        if (!s_certificate)
            GTEST_SKIP() << "openssl or TLS support missing";
        // Version and TLS configuration are saved before anything changes them, because TearDown
        // writes back whatever is stored here.
        m_version = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        m_defaultTls = QSslConfiguration::defaultConfiguration();
        server = std::make_unique<https_server>(*s_certificate);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp. Without a server nothing was saved, and
        // restoring would replace the application version with an empty one.
        if (!server)
            return;
        QSslConfiguration::setDefaultConfiguration(m_defaultTls);
        QCoreApplication::setApplicationVersion(m_version);
    }

    // The test's certificate becomes a trusted authority, as a real service's chain would be.
    void trust_test_certificate() { zk::test::trust_certificate(s_certificate->certificate); }

    std::unique_ptr<https_server> server;

private:
    static inline std::unique_ptr<QTemporaryDir> s_dir;
    static inline std::optional<zk::test::test_certificate> s_certificate;
    QString m_version;
    QSslConfiguration m_defaultTls;
};

} // namespace

TEST_F(update_checker_test, answers_of_the_service)
{
    // Selects the one spy that must have recorded the answer of a case.
    enum expected_signal { found, not_found, upgrade, request_error };
    struct answer_case
    {
        const char* name;
        int status;
        const char* body;
        expected_signal expected;
        const char* version;
        const char* url;
        // Both are null when the upgrade signal must carry no update beside the upgrade.
        const char* updateVersion;
        const char* updateUrl;
    };
    // Versions compare by their numbers, not as text: 1.2.10 is newer than 1.2.3 although it sorts
    // before it as a string. When both offers are newer, the upgrade signal carries both; an offer
    // that is older is dropped, and an old upgrade leaves a newer update to be reported by itself.
    // An answer with a link other than https, a version that is not purely numeric or an entry of
    // the wrong type is a request error, not merely "nothing found".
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
    // Once is enough for all cases, as the setting lasts until TearDown. Without it each case
    // would end in a network error before its body was looked at.
    trust_test_certificate();
    for (const answer_case& c : cases) {
        server->status = c.status;
        server->body = c.body;
        // A new checker for each case, so that no state is carried over. The empty last argument
        // means that no upgrade product is asked for.
        UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), QString());
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker)) << c.name;
        ASSERT_EQ(seen.count(), 1) << c.name;
        // Shows the text of an unexpected error first; the ASSERT in the switch would only report
        // a wrong count and end the test.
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
            // The arguments are version and link of the upgrade at 1 and 2, then version and link
            // of the accompanying update at 3 and 4.
            const QList<QVariant> args = seen.upgrade.at(0);
            EXPECT_EQ(args.at(1).toString(), QString::fromLatin1(c.version)) << c.name;
            EXPECT_EQ(args.at(2).toUrl(), QUrl(QString::fromLatin1(c.url))) << c.name;
            // A missing update must be a null string and an empty link, which lets a receiver tell
            // it from a real one.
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

// An answer is at most 1 MiB: a longer one is refused whatever it holds, and not read whole.
TEST_F(update_checker_test, answers_longer_than_one_mebibyte_are_refused)
{
    // The offer is valid and newer than 1.2.3, so a refusal can only come from the length.
    const QByteArray offer = R"({"update": {"version": "1.3.0", "url": "https://dl.example.org/u"}, "pad": ")";
    // Pads the open string to exactly the wanted size, the 2 being the closing quote and brace.
    // The offer takes 76 bytes, so 1 MiB needs 1048576 - 76 - 2 = 1048498 filler characters. The
    // size must be at least 78, or the filler length turns negative.
    const auto answer_of = [&](int bytes) {
        return offer + QByteArray(bytes - offer.size() - 2, 'x') + "\"}";
    };
    // The limit is inclusive: 1048576 bytes pass and 1048577 do not.
    const struct
    {
        const char* name;
        int bytes;
        bool accepted;
    } cases[] = {
        { "exactly 1 MiB", 1024 * 1024, true },
        { "one byte more", 1024 * 1024 + 1, false },
        { "64 MiB", 64 * 1024 * 1024, false },
    };
    trust_test_certificate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->answer(200, answer_of(c.bytes));
        // Guards the padding itself, since one byte too few or too many would test the wrong side
        // of the limit.
        ASSERT_EQ(server->body.size(), c.bytes);
        UpdateChecker checker(server->url(), QStringLiteral("viewer-latest"), QString());
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker));
        ASSERT_EQ(seen.count(), 1);
        if (c.accepted) {
            EXPECT_EQ(seen.found.count(), 1);
        } else {
            ASSERT_EQ(seen.request.count(), 1);
            EXPECT_EQ(seen.request.at(0).at(0).toString(),
                QStringLiteral("The answer of the update service is larger than 1 MiB."));
        }
    }
}

TEST_F(update_checker_test, request_names_product_version_and_system)
{
    trust_test_certificate();
    // An empty object offers nothing, which is enough here because only the request is examined.
    server->body = "{}";
    for (const QString& upgradeId : { QString(), QStringLiteral("viewer-2") }) {
        // The server collects requests over its whole life, so the list is emptied for the second
        // round.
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
        // The expected value ties this test to a Linux build.
        EXPECT_EQ(query.queryItemValue(QStringLiteral("os")), QStringLiteral("linux"));
        // Without an upgrade product the parameter must be absent, not present with an empty
        // value.
        EXPECT_EQ(query.hasQueryItem(QStringLiteral("upgrade")), !upgradeId.isEmpty());
        if (!upgradeId.isEmpty())
            EXPECT_EQ(query.queryItemValue(QStringLiteral("upgrade")), upgradeId);
    }
}

TEST_F(update_checker_test, untrusted_certificate_is_a_network_error)
{
    // A newer version with an https link, so nothing but the certificate can keep it from being
    // reported.
    server->body = R"({"update": {"version": "9.0", "url": "https://dl.example.org/u"}})";
    // The certificate is deliberately not made an authority here. This relies on TearDown having
    // undone that for the tests before.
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
    // Far below the 20 seconds of answers::wait, so the checker's own timeout has to end the
    // check.
    checker.setTransferTimeout(300);
    answers seen(checker);
    checker.startCheck();
    ASSERT_TRUE(seen.wait(checker));
    EXPECT_EQ(seen.count(), 1);
    ASSERT_EQ(seen.network.count(), 1);
}

TEST_F(update_checker_test, plain_http_service_is_never_contacted)
{
    // The first address names the port of the running server, so any attempt to connect would be
    // counted there. The others are no address at all and another scheme.
    for (const QString& address :
        { QStringLiteral("http://127.0.0.1:%1/sw-version-check").arg(server->serverPort()),
            QStringLiteral("not a url"), QStringLiteral("ftp://127.0.0.1/x") }) {
        UpdateChecker checker(address, QStringLiteral("viewer-latest"), QString());
        answers seen(checker);
        checker.startCheck();
        ASSERT_TRUE(seen.wait(checker));
        EXPECT_EQ(seen.count(), 1);
        // Refused as a request error: the address itself is wrong, and no network failure took
        // place.
        EXPECT_EQ(seen.request.count(), 1) << address.toStdString();
    }
    // Gives the server the chance to notice a pending connection before its counter is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(server->connections, 0);
}
