/*
 * Drives the update dialog against a local HTTPS server whose answers each test chooses, and
 * follows it from page to page. The fixture points the application at that server and clears the
 * stored settings, so each test starts like a fresh installation. Checks come in two kinds:
 * checkForUpdates(false) shows the dialog at once, while checkForUpdates(true) stays hidden unless
 * it has something to offer. Because a dialog may delete itself, the tests hold it in a QPointer
 * and poll for a page or for its deletion. Links it opens are caught and recorded.
 */
#include "UpdateCheckerDialog.h"

#include "dialog_driver.h"
#include <zk_test_support/https_test_server.hpp>

#include <W5Core/Application.h>

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Records the links that the dialog hands to the desktop, so no browser or downloaded file is
// opened. It covers http and file as well as https, so that a link of an unwanted kind would be
// noticed too.
class LinkCatcher : public QObject
{
    Q_OBJECT

public:
    LinkCatcher()
    {
        for (const char* scheme : { "https", "http", "file" }) {
            QDesktopServices::setUrlHandler(scheme, this, "open");
        }
    }
    // Must name the same schemes as the constructor, so that no registration outlasts the object.
    ~LinkCatcher() override
    {
        for (const char* scheme : { "https", "http", "file" }) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl& url) { opened.append(url); }
};

// The raw replies of the update service. An "update" entry and an "upgrade" entry are separate
// offers, and either may be missing.
const QByteArray update_answer
    = R"({"update": {"version": "99.0.0", "url": "https://downloads.example.org/lumora-99.0.0.run"}})";
const QByteArray upgrade_only_answer
    = R"({"upgrade": {"version": "100.0.0", "url": "https://downloads.example.org/lumora-100.run"}})";

// Gives each test its own certificate, server and empty settings. Tests set the server's answer
// and any stored settings first, and only then create the dialog and start the check.
class UpdateCheckerDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString reason;
        const auto certificate = zk::test::make_test_certificate(m_folder.path(), &reason);
        // Without a certificate there can be no HTTPS server, so the test is skipped with the
        // reason. A skip in SetUp() also keeps the test body from running, so the null server is
        // not used.
        if (!certificate) {
            GTEST_SKIP() << reason.toStdString();
        }
        // The certificate has to be trusted before the first request, or the TLS handshake with
        // the local server would fail and each check would end in an error.
        zk::test::trust_certificate(certificate->certificate);
        server = std::make_unique<zk::test::https_test_server>(*certificate);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost)) << server->errorString().toStdString();
        // No answer until a test sets one.
        server->silent = true;
        zk_application::instance()->setUpdateCheckParameters(server->url(), "viewer-latest", QString());
        // Settings outlive a test and even the program. A LastChecked left over from earlier would
        // make silent checks not due and would spoil the tests that expect no stored time.
        QSettings().remove("UpdateChecker");
    }
    void TearDown() override { QSettings().remove("UpdateChecker"); }

    // Writes the stored state of an earlier run. Call it before the dialog is created, so that the
    // dialog opens on these values.
    static void store(int frequency, const QDateTime& lastChecked)
    {
        QSettings settings;
        settings.setValue("UpdateChecker/Frequency", frequency);
        settings.setValue("UpdateChecker/LastChecked", lastChecked);
    }
    static QVariant setting(const char* name) { return QSettings().value(QString("UpdateChecker/") + name); }

    template<class T> static T* child(QPointer<UpdateCheckerDialog>& dialog, const char* name)
    {
        return dialog->findChild<T*>(name);
    }
    // Gives the object name of the current page, or "<deleted>" once the dialog is gone, so that a
    // polling loop can keep asking without touching a destroyed object.
    static QString page(QPointer<UpdateCheckerDialog>& dialog)
    {
        return dialog ? child<QStackedWidget>(dialog, "stackedWidget")->currentWidget()->objectName()
                      : "<deleted>";
    }
    // Polls for up to 20 seconds. On failure it reports the page that was reached and the dialog's
    // error text, which usually tells why the check went another way.
    static ::testing::AssertionResult wait_for_page(QPointer<UpdateCheckerDialog>& dialog, const char* name)
    {
        if (zkw_test::wait_until([&] { return page(dialog) == QLatin1String(name); }, 20000)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
            << "page " << page(dialog).toStdString() << ", error text "
            << (dialog ? child<QLabel>(dialog, "errorMessageLabel")->text().toStdString() : std::string());
    }
    // A plain processEvents() does not deliver deferred deletes, so each poll sends them by hand.
    // The QPointer turns null when the dialog is destroyed, and that ends the wait.
    static bool wait_for_deletion(QPointer<UpdateCheckerDialog>& dialog)
    {
        return zkw_test::wait_until(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return dialog.isNull();
            },
            20000);
    }

    // Holds the certificate files. Members are destroyed in reverse order, so the server goes
    // before the folder.
    QTemporaryDir m_folder;
    std::unique_ptr<zk::test::https_test_server> server;
};

} // namespace

TEST_F(UpdateCheckerDialogTest, FoundUpdateOffersItsDownload)
{
    LinkCatcher links;
    // The server is silent after SetUp(), so an answer has to be set before the check starts.
    server->answer(200, update_answer);
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Check for Updates"));
    EXPECT_EQ(child<QComboBox>(dialog, "frequencyComboBox")->currentIndex(), 1);
    // Row 1 is only the default being shown. Storing it on opening would make an untouched
    // installation look as if the user had chosen a frequency.
    EXPECT_FALSE(setting("Frequency").isValid()) << "opening the dialog stores no frequency";
    dialog->checkForUpdates(false);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(page(dialog), QStringLiteral("checkPage"));
    EXPECT_EQ(child<QLabel>(dialog, "label")->text(), QStringLiteral("Checking for updates, please wait..."));

    ASSERT_TRUE(wait_for_page(dialog, "updateAvailablePage"));
    EXPECT_TRUE(server->last_request_line.contains("product=viewer-latest"));
    const QString installed = QCoreApplication::applicationVersion();
    EXPECT_EQ(child<QLabel>(dialog, "currentVersionLabel")->text(),
        QStringLiteral("The version currently installed is %1").arg(installed));
    EXPECT_EQ(child<QLabel>(dialog, "updateVersionLabel")->text(),
        QStringLiteral("The version available online is <b>99.0.0</b>"));
    // isHidden() tells whether the widget itself was hidden, whatever the state of its parents, so
    // it shows what the dialog decided for each button.
    EXPECT_FALSE(child<QPushButton>(dialog, "updateButton")->isHidden());
    EXPECT_TRUE(child<QPushButton>(dialog, "upgradeButton")->isHidden());
    EXPECT_TRUE(child<QLabel>(dialog, "upgradeVersionLabel")->isHidden());
    // The difference is negative when the stored time lies ahead of now: a time three seconds
    // ahead gives -3 and passes, one ten seconds ahead gives -10 and fails.
    EXPECT_GT(setting("LastChecked").toDateTime().secsTo(QDateTime::currentDateTimeUtc()), -5);

    child<QPushButton>(dialog, "updateButton")->click();
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://downloads.example.org/lumora-99.0.0.run"));
    // Following the download link also ends the dialog, which deletes itself; the test must not
    // delete it again.
    EXPECT_TRUE(wait_for_deletion(dialog));
}

TEST_F(UpdateCheckerDialogTest, UpToDateShowsTheSuccessPage)
{
    // An empty object offers neither an update nor an upgrade. That is a valid answer, so the
    // check counts as done and its time is stored.
    server->answer(200, "{}");
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    dialog->checkForUpdates(false);
    ASSERT_TRUE(wait_for_page(dialog, "successPage"));
    EXPECT_EQ(child<QLabel>(dialog, "successMessageLabel")->text(),
        QStringLiteral("The current version %1 is up to date.").arg(QCoreApplication::applicationVersion()));
    EXPECT_TRUE(setting("LastChecked").isValid());
    child<QPushButton>(dialog, "closeButton")->click();
    EXPECT_TRUE(wait_for_deletion(dialog));
}

TEST_F(UpdateCheckerDialogTest, UpgradeWithoutUpdateShowsOnlyTheUpgrade)
{
    LinkCatcher links;
    server->answer(200, upgrade_only_answer);
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    dialog->checkForUpdates(false);
    ASSERT_TRUE(wait_for_page(dialog, "updateAvailablePage"));
    EXPECT_TRUE(child<QPushButton>(dialog, "updateButton")->isHidden());
    EXPECT_TRUE(child<QLabel>(dialog, "updateVersionLabel")->isHidden());
    EXPECT_FALSE(child<QPushButton>(dialog, "upgradeButton")->isHidden());
    EXPECT_EQ(child<QLabel>(dialog, "upgradeVersionLabel")->text(),
        QStringLiteral("The major upgrade version available online is <b>100.0.0</b>"));
    child<QPushButton>(dialog, "upgradeButton")->click();
    ASSERT_EQ(links.opened.size(), 1);
    EXPECT_EQ(links.opened[0], QUrl("https://downloads.example.org/lumora-100.run"));
}

// A check that fails must not store its time, or the next silent check would be put off although
// nothing was learnt. All four kinds of failure end on the same page with a text of their own.
TEST_F(UpdateCheckerDialogTest, ErrorsAndTimeoutsShowTheErrorPageAndKeepTheLastCheck)
{
    // An empty answer means that the server accepts the request but never replies.
    struct Case
    {
        const char* name;
        std::optional<std::pair<int, QByteArray>> answer;
    };
    const Case cases[] = {
        { "server error", std::make_pair(500, QByteArray("{}")) },
        { "not an answer", std::make_pair(200, QByteArray("<html>")) },
        { "plain http link",
            std::make_pair(200,
                QByteArray(R"({"update": {"version": "99.0", "url": "http://downloads.example.org/x"}})")) },
        { "no answer in time", std::nullopt },
    };
    for (const Case& c : cases) {
        if (c.answer) {
            server->answer(c.answer->first, c.answer->second);
        } else {
            server->silent = true;
        }
        QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
        // Half a second lets the case without an answer fail well within the 20 seconds that
        // wait_for_page() allows.
        dialog->checker()->setTransferTimeout(500);
        dialog->checkForUpdates(false);
        ASSERT_TRUE(wait_for_page(dialog, "errorPage")) << c.name;
        EXPECT_EQ(child<QLabel>(dialog, "label_2")->text(),
            QStringLiteral("An error occurred while checking for updates."));
        EXPECT_FALSE(child<QLabel>(dialog, "errorMessageLabel")->text().isEmpty()) << c.name;
        EXPECT_FALSE(setting("LastChecked").isValid()) << c.name;
        // The error page stays open until it is closed, so the dialog is deleted here before the
        // next case creates its own.
        delete dialog;
    }
}

// Text from the service is shown as it is, never as markup: a link or image in it stays text.
TEST_F(UpdateCheckerDialogTest, ServerTextIsShownAsPlainText)
{
    // Uses single quotes only, because a double quote would end the JSON string it is put into. As
    // a link it is not acceptable, so the dialog refuses the answer and quotes the text in its
    // error message.
    const QString markup = QStringLiteral("<a href='https://elsewhere.example.org'><img src='x'>click</a>");
    server->answer(200,
        QStringLiteral(R"({"update": {"version": "99.0", "url": "%1"}})").arg(markup).toUtf8());
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    dialog->checkForUpdates(false);
    ASSERT_TRUE(wait_for_page(dialog, "errorPage"));
    auto* error = child<QLabel>(dialog, "errorMessageLabel");
    EXPECT_TRUE(error->text().contains(markup)) << error->text().toStdString();
    EXPECT_EQ(error->textFormat(), Qt::PlainText);

    // The offered versions are set in bold; anything else in them is text.
    dialog->handleUpgradeFound("1.0.0", "3.0<img src='x'>", QUrl("https://downloads.example.org/up"),
        "2.0<i>", QUrl("https://downloads.example.org/upd"));
    // These labels do use markup for the bold version, so the version itself must be escaped:
    // "3.0<img src='x'>" becomes "3.0&lt;img src='x'&gt;" between the bold tags.
    EXPECT_EQ(child<QLabel>(dialog, "upgradeVersionLabel")->text(),
        QStringLiteral("The major upgrade version available online is <b>3.0&lt;img src='x'&gt;</b>"));
    EXPECT_EQ(child<QLabel>(dialog, "updateVersionLabel")->text(),
        QStringLiteral("The version available online is <b>2.0&lt;i&gt;</b>"));
    delete dialog;
}

// Calls the result handlers directly, so no server answer is needed. A result whose only link is
// refused leads to the error page; if one of two links is acceptable, that offer is still shown.
TEST_F(UpdateCheckerDialogTest, InsecureLinksAreNeverOffered)
{
    LinkCatcher links;
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    dialog->handleUpdateFound("1.0.0", "2.0.0", QUrl("file:///usr/bin/xterm"));
    EXPECT_EQ(page(dialog), QStringLiteral("errorPage"));
    dialog->handleUpgradeFound("1.0.0", "3.0.0", QUrl("https://downloads.example.org/up"), "2.0.0",
        QUrl("http://downloads.example.org/upd"));
    EXPECT_EQ(page(dialog), QStringLiteral("updateAvailablePage"));
    EXPECT_TRUE(child<QPushButton>(dialog, "updateButton")->isHidden()) << "the plain http update is dropped";
    EXPECT_FALSE(child<QPushButton>(dialog, "upgradeButton")->isHidden());
    EXPECT_TRUE(links.opened.isEmpty());
    // The scheme alone is not enough: this URL is https but names no host.
    EXPECT_FALSE(UpdateCheckerDialog::isOfferableUrl(QUrl("https:relative")));
    delete dialog;
}

// A silent check contacts the server only if the stored frequency and last check make it due.
// Whether it does or not, the dialog must stay hidden and remove itself when there is nothing to
// offer.
TEST_F(UpdateCheckerDialogTest, SilentChecksRunOnlyWhenDue)
{
    server->answer(200, "{}");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // An empty frequency stores nothing at all, as on a fresh installation. An invalid lastChecked
    // together with a frequency is stored as one year ago.
    struct Case
    {
        const char* name;
        std::optional<int> frequency;
        QDateTime lastChecked;
        bool contacts;
    };
    // Frequency 2 is weekly, so three days are too few and eight are enough. Frequency 1 is daily,
    // so two days are enough. The unknown value 7 counts as daily, so a check one hour ago is not
    // due again yet.
    const Case cases[] = {
        { "fresh installation", std::nullopt, QDateTime(), true },
        { "never", 0, QDateTime(), false },
        { "weekly, three days ago", 2, now.addDays(-3), false },
        { "weekly, eight days ago", 2, now.addDays(-8), true },
        { "daily, two days ago", 1, now.addDays(-2), true },
        { "stored 7 reads as daily", 7, now.addSecs(-3600), false },
    };
    for (const Case& c : cases) {
        // A case that contacts the server stores a new LastChecked, which would otherwise decide
        // the next case.
        QSettings().remove("UpdateChecker");
        if (c.frequency) {
            // For "never" the year-old time matters: the check would be long overdue at a daily or
            // weekly frequency, so only the frequency 0 can be what holds it back.
            store(*c.frequency, c.lastChecked.isValid() ? c.lastChecked : now.addYears(-1));
        }
        // The server is shared by all cases, so only the growth of its request list tells whether
        // this case made contact.
        const auto before = server->requests.size();
        QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
        dialog->checkForUpdates(true);
        EXPECT_FALSE(dialog->isVisible()) << c.name;
        // The deletion also marks the end of the check, so the requests can be counted after it.
        ASSERT_TRUE(wait_for_deletion(dialog)) << c.name << ": a silent check leaves no dialog behind";
        EXPECT_EQ(server->requests.size() > before, c.contacts) << c.name;
        if (c.contacts) {
            EXPECT_GT(setting("LastChecked").toDateTime(), now.addSecs(-5)) << c.name;
        }
        if (!c.frequency) {
            EXPECT_FALSE(setting("Frequency").isValid()) << "a fresh installation stores no frequency";
        }
    }
}

TEST_F(UpdateCheckerDialogTest, SilentCheckShowsAFoundUpdateAndIgnoresErrors)
{
    server->answer(200, update_answer);
    QPointer<UpdateCheckerDialog> found = new UpdateCheckerDialog;
    found->checkForUpdates(true);
    // A silent check that finds something brings up the dialog and leaves it open, so it has to be
    // deleted by hand here.
    ASSERT_TRUE(wait_for_page(found, "updateAvailablePage"));
    EXPECT_TRUE(found->isVisible());
    delete found;

    // A time left from the first half could make the second check not due, and it would also break
    // the last assertion.
    QSettings().remove("UpdateChecker");
    server->answer(503, "{}");
    QPointer<UpdateCheckerDialog> failed = new UpdateCheckerDialog;
    failed->checkForUpdates(true);
    ASSERT_TRUE(wait_for_deletion(failed));
    EXPECT_FALSE(setting("LastChecked").isValid()) << "the next start tries again";
}

TEST_F(UpdateCheckerDialogTest, FrequencyAndNextCheck)
{
    // Frequency 3 is monthly. One month after 31 January 2023 would be 31 February, so the date
    // falls back to the last day, 28 February, at the same time of day.
    store(3, QDateTime(QDate(2023, 1, 31), QTime(10, 0), Qt::UTC));
    QPointer<UpdateCheckerDialog> dialog = new UpdateCheckerDialog;
    EXPECT_EQ(dialog->frequency(), 3);
    EXPECT_EQ(dialog->nextUpdateCheckTimestamp(), QDateTime(QDate(2023, 2, 28), QTime(10, 0), Qt::UTC));
    // Changing the list stores the new frequency at once. The next check then follows from the
    // same last one: 31 January plus seven days is 7 February.
    child<QComboBox>(dialog, "frequencyComboBox")->setCurrentIndex(2);
    EXPECT_EQ(setting("Frequency").toInt(), 2);
    EXPECT_EQ(dialog->nextUpdateCheckTimestamp(), QDateTime(QDate(2023, 2, 7), QTime(10, 0), Qt::UTC));
    child<QComboBox>(dialog, "frequencyComboBox")->setCurrentIndex(0);
    // Row 0 means never, and an invalid time stands for "no next check".
    EXPECT_FALSE(dialog->nextUpdateCheckTimestamp().isValid());
    delete dialog;

    QSettings().remove("UpdateChecker");
    QPointer<UpdateCheckerDialog> fresh = new UpdateCheckerDialog;
    // With nothing stored, the last check counts as the start of 1970, so a daily check is due
    // straight away.
    EXPECT_EQ(fresh->lastChecked(), QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(fresh->frequency(), 1);
    delete fresh;
}

#include "UpdateCheckerDialog_test.moc"
