// The crash dialog: its form against the layout and texts it must show, and what Quit and Restart do
// with a real crash database, a real HTTPS service and the real message boxes.
#include "courier_fixture.hpp"
#include "crash_report.hpp"
#include "fault_courier_dialog.hpp"
#include "modal_answerer.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QTest>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <sys/stat.h>

using namespace courier_test;

namespace {

// Looks a child up by object name and type, at any depth. A child of another type counts as
// missing. Since this function returns a value it cannot use ASSERT, so a miss is recorded as a
// failure and the null pointer still reaches the caller.
template <typename T>
T* child(const QWidget& dialog, const char* name)
{
    T* found = dialog.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// A layout's items by object name, "spacer" for spacers.
QStringList layout_items(const QLayout* layout)
{
    QStringList names;
    // A null layout gives an empty list, so the caller's comparison fails with readable output
    // instead of a crash. Items keep their layout order, which the tests rely on when they later
    // ask for an item by index.
    for (int i = 0; layout != nullptr && i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // An item is a widget, a nested layout or a spacer, and the accessors for the other two
        // kinds return null. A nested layout adds its own name only; its items are not listed.
        if (item->widget() != nullptr)
            names << item->widget()->objectName();
        else if (item->layout() != nullptr)
            names << item->layout()->objectName();
        else if (item->spacerItem() != nullptr)
            names << QStringLiteral("spacer");
    }
    return names;
}

// Built on first use and then shared by the tests that need it. The same object is given to the
// HTTPS service and, through its cert member, to the upload settings, so both ends of the
// connection agree on it.
const certificate& dialog_certificate()
{
    static const certificate cert(QStringLiteral("IP:127.0.0.1"));
    return cert;
}

// A crash site with one report and one log, ready for the dialog.
struct dialog_site
{
    crash_site site;

    dialog_site()
    {
        // The contents are 4 and 3 bytes long, sizes that the refusal cases repeat to leave a file
        // as it is. The stem "3f2a" matters too: a saved report goes into a folder of that name.
        site.add_report("3f2a.dmp", "dump", 1);
        site.add_log("run.log", "log", 1);
    }
};

// The click is handled before mouseClick returns, including any message box that runs its own
// event loop. A modal_answerer must therefore exist before this call, and its seen() list can be
// checked right after it. The ASSERT leaves this helper only, not the calling test.
void click(QPushButton* button)
{
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace

// Widgets and layouts are found by their object names, so renaming one in the form breaks this
// test even if the window looks the same. No button is clicked here.
TEST(FaultCourierDialog, FormHasThePartsObjectsLayoutAndSetUp)
{
    // The crash site is a temporary that ends with this statement, so nothing further down may
    // depend on its folders.
    fault_courier_dialog dialog(crash_site().options());
    EXPECT_EQ(dialog.objectName(), "fault_courier_dialog");
    EXPECT_EQ(dialog.size(), QSize(502, 588));

    struct object_case
    {
        const char* name;
        const char* class_name;
    };
    // The loop's list takes its element type from the first entry, which is why that one spells
    // out object_case and the others can be bare braces.
    for (const object_case& c :
         {object_case{"verticalLayout", "QVBoxLayout"}, {"horizontalLayout", "QHBoxLayout"},
          {"horizontalLayout_2", "QHBoxLayout"}, {"verticalLayout_2", "QVBoxLayout"}, {"horizontalLayout_3", "QHBoxLayout"},
          {"label_app_icon", "QLabel"}, {"label_main_description", "QLabel"}, {"label_3", "QLabel"},
          {"group_box_send_feedback", "QGroupBox"}, {"label_report_description", "QLabel"},
          {"text_edit_comment", "QPlainTextEdit"}, {"check_box_send_email", "QCheckBox"},
          {"line_edit_email", "QLineEdit"}, {"label_email_privacy_notice", "QLabel"},
          {"button_restart", "QPushButton"}, {"button_quit", "QPushButton"}}) {
        // Searching for QObject rather than QWidget lets one lookup cover layouts as well, since a
        // layout is a QObject but not a widget.
        const QObject* object = dialog.findChild<QObject*>(QString::fromLatin1(c.name));
        ASSERT_NE(object, nullptr) << c.name;
        // className() gives the object's exact class, so a subclass with its own meta-object would
        // fail here although the typed lookups further down would accept it.
        EXPECT_STREQ(object->metaObject()->className(), c.class_name) << c.name;
    }

    EXPECT_EQ(dialog.layout()->objectName(), "verticalLayout");
    // The order is part of the check: the two text rows, then the feedback group, then the button
    // row, from top to bottom.
    EXPECT_EQ(layout_items(dialog.layout()),
              (QStringList{"horizontalLayout", "horizontalLayout_2", "group_box_send_feedback", "horizontalLayout_3"}));
    auto* top = child<QHBoxLayout>(dialog, "horizontalLayout");
    EXPECT_EQ(layout_items(top), (QStringList{"label_app_icon", "label_main_description"}));
    EXPECT_EQ(top->contentsMargins().top(), 6);
    EXPECT_EQ(top->contentsMargins().right(), 0);
    EXPECT_EQ(top->contentsMargins().bottom(), 6);
    auto* second = child<QHBoxLayout>(dialog, "horizontalLayout_2");
    EXPECT_EQ(layout_items(second), (QStringList{"label_3"}));
    EXPECT_EQ(second->contentsMargins().top(), 0);
    EXPECT_EQ(second->contentsMargins().bottom(), 20);
    auto* group = child<QGroupBox>(dialog, "group_box_send_feedback");
    EXPECT_EQ(group->layout()->objectName(), "verticalLayout_2");
    EXPECT_EQ(layout_items(group->layout()), (QStringList{"label_report_description", "text_edit_comment",
                                                          "check_box_send_email", "line_edit_email",
                                                          "label_email_privacy_notice"}));
    auto* buttons = child<QHBoxLayout>(dialog, "horizontalLayout_3");
    EXPECT_EQ(layout_items(buttons), (QStringList{"spacer", "button_restart", "button_quit"}));
    // Indexes 0, 1 and 2 follow the order just compared: spacer, Restart, Quit. The expanding
    // spacer comes first and takes up the free width, which keeps both buttons at the right edge.
    QSpacerItem* spacer = buttons->itemAt(0)->spacerItem();
    EXPECT_EQ(spacer->sizeHint(), QSize(40, 20));
    EXPECT_TRUE(spacer->expandingDirections() & Qt::Horizontal);
    EXPECT_EQ(buttons->itemAt(1)->alignment(), Qt::AlignRight);
    EXPECT_EQ(buttons->itemAt(2)->alignment(), Qt::AlignRight);

    auto* icon = child<QLabel>(dialog, "label_app_icon");
    EXPECT_EQ(icon->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(icon->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(icon->minimumSize(), QSize(0, 0));
    EXPECT_EQ(icon->maximumSize(), QSize(64, 64));
    EXPECT_TRUE(icon->hasScaledContents());
    // The margin counts on every side, so a label at its largest size of 64 by 64 leaves 64 - 2 *
    // 8 = 48 pixels each way for the scaled picture.
    EXPECT_EQ(icon->margin(), 8);
    // This proves only that the label shows some picture. The resource is loaded on its own below,
    // so a missing icon file is told apart from a label that was not given one.
    EXPECT_FALSE(icon->pixmap(Qt::ReturnByValue).isNull());
    const QPixmap form_icon(QStringLiteral(":/images/Korvinet.ico"));
    ASSERT_FALSE(form_icon.isNull()) << "the form's icon resource";
    EXPECT_EQ(form_icon.size(), QSize(64, 64));

    auto* main_description = child<QLabel>(dialog, "label_main_description");
    EXPECT_EQ(main_description->sizePolicy().horizontalPolicy(), QSizePolicy::MinimumExpanding);
    EXPECT_EQ(main_description->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_TRUE(main_description->font().bold());
    // 75 is QFont::Bold on the 0 to 99 weight scale of Qt 5; Qt 6 uses another scale, where bold
    // is 700.
    EXPECT_EQ(main_description->font().weight(), 75);
    EXPECT_TRUE(main_description->wordWrap());
    EXPECT_TRUE(child<QLabel>(dialog, "label_3")->wordWrap());
    EXPECT_EQ(child<QLabel>(dialog, "label_3")->margin(), 0);
    EXPECT_TRUE(group->isFlat());
    EXPECT_TRUE(group->isCheckable());
    // Sending a report is on from the start and the user has to uncheck the group to opt out,
    // whereas contact by e-mail, checked below, starts off.
    EXPECT_TRUE(group->isChecked());
    EXPECT_TRUE(child<QLabel>(dialog, "label_report_description")->wordWrap());
    EXPECT_EQ(child<QPlainTextEdit>(dialog, "text_edit_comment")->cursorWidth(), 1);
    auto* send_email = child<QCheckBox>(dialog, "check_box_send_email");
    auto* email = child<QLineEdit>(dialog, "line_edit_email");
    auto* notice = child<QLabel>(dialog, "label_email_privacy_notice");
    EXPECT_FALSE(send_email->isChecked());
    EXPECT_FALSE(email->isEnabled());
    EXPECT_EQ(email->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_TRUE(email->text().isEmpty());
    EXPECT_FALSE(notice->isEnabled());
    EXPECT_TRUE(notice->wordWrap());
    // The default button is the one that Enter presses in a dialog, so Enter quits and does not
    // restart the application.
    EXPECT_TRUE(child<QPushButton>(dialog, "button_quit")->isDefault());
    EXPECT_FALSE(child<QPushButton>(dialog, "button_restart")->isDefault());

    // The e-mail box switches the address field and its notice.
    send_email->setChecked(true);
    EXPECT_TRUE(email->isEnabled());
    EXPECT_TRUE(notice->isEnabled());
    send_email->setChecked(false);
    EXPECT_FALSE(email->isEnabled());
    EXPECT_FALSE(notice->isEnabled());
}

TEST(FaultCourierDialog, TextsNameTheApplicationAndTheOrganisation)
{
    struct text_case
    {
        const char* org;
        const char* managed_by;
    };
    // The second case has an empty organisation name. The name is replaced by nothing while the
    // spaces around it stay, hence the two spaces in "managed by  to provide".
    for (const text_case& c : {text_case{"Quorvex", "managed by Quorvex to provide"}, text_case{"", "managed by  to provide"}}) {
        fault_courier_options options = crash_site().options();
        options.org_name = c.org;
        fault_courier_dialog dialog(options);
        EXPECT_EQ(dialog.windowTitle(), "Lumora Viewer error report");
        EXPECT_EQ(child<QLabel>(dialog, "label_main_description")->text(),
                  "Lumora Viewer has encountered a problem and needs to close. We are sorry for the inconvenience.");
        EXPECT_EQ(child<QLabel>(dialog, "label_3")->text(),
                  "If you were in the middle of something, the information you were working on might be lost.");
        EXPECT_EQ(child<QGroupBox>(dialog, "group_box_send_feedback")->title(), "Help us improve Lumora Viewer");
        EXPECT_EQ(child<QLabel>(dialog, "label_report_description")->text(),
                  "Lumora Viewer created an error report that you can send to help us improve our software. We will "
                  "treat this report as confidential and anonymous.");
        EXPECT_EQ(child<QPlainTextEdit>(dialog, "text_edit_comment")->placeholderText(),
                  "You can add a comment here if you want");
        EXPECT_EQ(child<QCheckBox>(dialog, "check_box_send_email")->text(), "Allow to be contacted about this report");
        EXPECT_EQ(child<QLineEdit>(dialog, "line_edit_email")->placeholderText(), "Enter your email address here");
        EXPECT_EQ(child<QPushButton>(dialog, "button_restart")->text(), "Restart Lumora Viewer");
        EXPECT_EQ(child<QPushButton>(dialog, "button_quit")->text(), "Quit");

        const QString org = QString::fromLatin1(c.org);
        // The name occurs three times in the notice, and replace() fills in all three. The text is
        // compared character by character, so the typographic apostrophes and the double space
        // before "improve" have to match as well.
        const QString expected =
            QStringLiteral("By sending your email address you accept that your data will be internally managed by %1 "
                           "to provide support and  improve the performances of %1\u2019s software and products. Your "
                           "email address will be accessible to %1\u2019s Technical and Administration departments and "
                           "will not be used for any commercial or marketing actions.")
                .replace(QStringLiteral("%1"), org);
        const QString notice = child<QLabel>(dialog, "label_email_privacy_notice")->text();
        EXPECT_EQ(notice, expected) << c.org;
        // The fragment is written out by hand for each case, so this check does not depend on the
        // replacement that built the expected text.
        EXPECT_TRUE(notice.contains(QString::fromLatin1(c.managed_by))) << c.org;
    }
}

TEST(FaultCourierDialog, WithFeedbackUncheckedQuitEndsWithoutReadingTheDatabase)
{
    // A database that cannot be read: reading it would end in an error box.
    crash_site site;
    fault_courier_options options = site.options();
    options.crash_db_folder = site.root / "absent";
    options.log_folder = site.root / "absent_logs";
    fault_courier_dialog dialog(options);
    dialog.show();
    // Unchecking the group is what makes Quit skip the report. Were it left checked, the absent
    // folders set above would come into play.
    child<QGroupBox>(dialog, "group_box_send_feedback")->setChecked(false);
    // No answer is queued because no box is expected. The answerer still has to be there, as the
    // empty seen() list is the evidence that none came up.
    modal_answerer answerer({});
    click(child<QPushButton>(dialog, "button_quit"));
    EXPECT_TRUE(answerer.seen().empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(FaultCourierDialog, TellsWhyAReportCouldNotBeSent)
{
    // Each arrange function spoils a fresh crash site that has no report yet. The expected texts
    // fall into two groups: "couldn't be found" when no usable report is there, and "couldn't be
    // processed" when a report exists but settings.txt cannot be used.
    struct failure_case
    {
        const char* what;
        std::function<void(crash_site&)> arrange;
        QMessageBox::Icon icon;
        QString text;
    };
    const std::vector<failure_case> cases = {
        {"no report", [](crash_site&) {}, QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be found."},
        {"no settings",
         [](crash_site& s) {
             s.add_report("3f2a.dmp", "dump", 1);
             // The report is added first so that the missing settings file is the only thing
             // wrong; without a report the other text would be shown.
             fs::remove(s.db / "settings.txt");
         },
         QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be processed."},
        {"reports folder gone", [](crash_site& s) { fs::remove_all(s.db / "reports"); }, QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be found."},
        {"settings file is a FIFO",
         [](crash_site& s) {
             s.add_report("3f2a.dmp", "dump", 1);
             fs::remove(s.db / "settings.txt");
             // A plain blocking open of a FIFO for reading waits until someone opens it for
             // writing, and nobody does here. The expected box can come up only if the dialog does
             // not wait on it. The ASSERT works because the lambda returns nothing, and it leaves
             // only the lambda.
             ASSERT_EQ(::mkfifo((s.db / "settings.txt").c_str(), 0600), 0);
         },
         QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be processed."},
        {"only a link to another file in reports",
         [](crash_site& s) {
             write_file(s.root / "secret.txt", "private");
             // The link has the name of a proper report, so a lookup by name alone would accept
             // it. The expected text shows that a link does not count as a report.
             fs::create_symlink(s.root / "secret.txt", s.db / "reports" / "3f2a.dmp");
         },
         QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be found."},
        {"reports folder is a link to another folder",
         [](crash_site& s) {
             fs::create_directory(s.root / "outside");
             write_file(s.root / "outside" / "3f2a.dmp", "private");
             fs::remove_all(s.db / "reports");
             // Here the file itself is an ordinary one and only the folder above it is a link, so
             // checking the file alone would not be enough to turn it down.
             fs::create_directory_symlink(s.root / "outside", s.db / "reports");
         },
         QMessageBox::Critical,
         "Your report has not been submitted because the Lumora Viewer crash information couldn't be found."},
    };
    for (const failure_case& c : cases) {
        crash_site site;
        c.arrange(site);
        // The upload address is left empty on purpose. A dialog that got past the database problem
        // would say that submission is disabled, so the exact text below also shows that the
        // database is checked first.
        store_upload_settings(settings_for("", QString()));
        fault_courier_dialog dialog(site.options());
        dialog.show();
        modal_answerer answerer({modal_answerer::press(QMessageBox::Close)});
        click(child<QPushButton>(dialog, "button_quit"));
        // An ASSERT, because front() on an empty list is undefined. It ends the whole test, so the
        // cases after a failing one are not run.
        ASSERT_EQ(answerer.seen().size(), 1u) << c.what;
        const seen_box& box = answerer.seen().front();
        EXPECT_EQ(box.icon, c.icon) << c.what;
        EXPECT_EQ(box.text, c.text) << c.what;
        EXPECT_EQ(box.title, "Lumora Viewer error report") << c.what;
        // Close is the only button, since without a usable report there is nothing to offer for
        // saving.
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Close)) << c.what;
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
    }
}

// A refused address and a report too large to send say so, and offer to save the report.
TEST(FaultCourierDialog, TellsOfARefusedAddressOrATooLargeReportAndOffersToSave)
{
    // Both cases have a readable report that must not be sent. No service is started for them, and
    // the expected texts carry no error code, unlike those of an upload that was tried and failed.
    struct refusal_case
    {
        const char* what;
        std::string url;
        // Sizes given to the files before the click. 4 and 3 are the lengths of "dump" and "log",
        // so with these values the files stay unchanged.
        std::uint64_t report_bytes;
        std::uint64_t log_bytes;
        QString text;
    };
    const std::vector<refusal_case> cases = {
        {"http address", "http://127.0.0.1:9/submit", 4, 3,
         "Your report has not been submitted because the address of the crash report service was refused: only an "
         "https address ending in /submit is used.\n\nDo you want to save the crash report to disk?"},
        {"report too large", "https://127.0.0.1:9/submit", largest_report_bytes + 1, 3,
         "Your report has not been submitted because the Lumora Viewer crash information is larger than 64 MiB.\n\n"
         "Do you want to save the crash report to disk?"},
    };
    for (const refusal_case& c : cases) {
        dialog_site d;
        // Growing a file this way fills the new part with zero bytes, so the test needs no buffer
        // of that size.
        fs::resize_file(d.site.db / "reports" / "3f2a.dmp", c.report_bytes);
        fs::resize_file(d.site.logs / "run.log", c.log_bytes);
        store_upload_settings(settings_for(c.url, dialog_certificate().cert));
        fault_courier_dialog dialog(d.site.options());
        dialog.show();
        modal_answerer answerer({modal_answerer::press(QMessageBox::Close)});
        click(child<QPushButton>(dialog, "button_quit"));
        ASSERT_EQ(answerer.seen().size(), 1u) << c.what;
        const seen_box& box = answerer.seen().front();
        EXPECT_EQ(box.icon, QMessageBox::Warning) << c.what;
        EXPECT_EQ(box.text, c.text) << c.what;
        // Save is offered here, unlike in the database failures, because the report itself could
        // be read.
        EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Save | QMessageBox::Close)) << c.what;
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
    }
}

// A log folder that cannot be read and a log too large to send leave only the log out: the report is
// sent, or saved, and the user is told that it holds no log.
TEST(FaultCourierDialog, AReportGoesWithoutALogThatCannotGoAndSaysSo)
{
    // The blank line at the end separates the thanks from the note about the log. A report sent
    // with its log gets the same thanks without that ending.
    const QString thanks = "Thank you for your feedback. Your report has been submitted and will be analyzed by our "
                           "support team.\n\n";
    const QString no_folder = "The Lumora Viewer log folder could not be read: the report holds no log file.";
    struct log_case
    {
        const char* what;
        std::function<void(crash_site&)> arrange;
        QString note;
    };
    const std::vector<log_case> cases = {
        {"log folder missing", [](crash_site& s) { fs::remove_all(s.logs); }, no_folder},
        {"log folder is a file",
         [](crash_site& s) {
             // The folder has to go first, since the file takes over its very path.
             fs::remove_all(s.logs);
             write_file(s.logs, "not a folder");
         },
         no_folder},
        {"log folder is a link to another folder",
         [](crash_site& s) {
             fs::create_directory(s.root / "outside");
             write_file(s.root / "outside" / "newer.log", "private");
             fs::last_write_time(s.root / "outside" / "newer.log", at_second(500));
             // The real folder is moved aside to free its name for the link. Following the link
             // would find newer.log, whereas the case expects the note that the folder could not
             // be read.
             fs::rename(s.logs, s.root / "logs.real");
             fs::create_directory_symlink(s.root / "outside", s.logs);
         },
         no_folder},
        {"log too large", [](crash_site& s) { fs::resize_file(s.logs / "run.log", largest_log_bytes + 1); },
         "The Lumora Viewer log file is larger than 16 MiB and was left out of the report."},
    };
    for (const log_case& c : cases) {
        dialog_site d;
        c.arrange(d.site);
        https_service service(dialog_certificate(), 200);
        // The address comes from the service just started, so the settings are stored anew for
        // each case and before the click that uses them.
        store_upload_settings(settings_for(service.url(), dialog_certificate().cert));
        fault_courier_dialog dialog(d.site.options());
        dialog.show();
        modal_answerer answerer({modal_answerer::press(QMessageBox::Ok)});
        click(child<QPushButton>(dialog, "button_quit"));
        ASSERT_EQ(answerer.seen().size(), 1u) << c.what;
        EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Information) << c.what;
        EXPECT_EQ(answerer.seen()[0].text, thanks + c.note) << c.what;
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        // requests() holds one list of parts per request. The two parts are the dump and the
        // metadata, so there is no room for a log.
        ASSERT_EQ(requests[0].size(), 2u) << c.what;
        EXPECT_EQ(requests[0][0].name, "dumpfile") << c.what;
        EXPECT_EQ(requests[0][0].content, "dump") << c.what;
        EXPECT_EQ(requests[0][1].name, "metadata") << c.what;
    }

    // Saved when it cannot be sent: the saved report holds no log, and the user is told so.
    dialog_site d;
    fs::remove_all(d.site.logs);
    store_upload_settings(settings_for("", QString()));
    const fs::path out = d.site.root / "saved";
    fs::create_directory(out);
    fault_courier_dialog dialog(d.site.options());
    dialog.show();
    // The answers are used in the order the boxes appear: Save in the box that says submission is
    // disabled, the folder in the chooser, then Ok in the box that tells the result. They show up
    // as entries 0, 1 and 2 of seen().
    modal_answerer answerer({modal_answerer::press(QMessageBox::Save), modal_answerer::choose_folder(qpath(out)),
                             modal_answerer::press(QMessageBox::Ok)});
    click(child<QPushButton>(dialog, "button_quit"));
    ASSERT_EQ(answerer.seen().size(), 3u);
    EXPECT_EQ(answerer.seen()[2].icon, QMessageBox::Information);
    EXPECT_EQ(answerer.seen()[2].text,
              "The crash report has been saved to " + qpath(out / "3f2a") + ".\n\n" + no_folder);
    EXPECT_EQ(read_file(out / "3f2a" / "3f2a.dmp"), "dump");
    // The two entries are the dump and metadata.json; a log would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(out / "3f2a"), fs::directory_iterator()), 2);
}

TEST(FaultCourierDialog, SendsTheEmailOnlyWhenAllowed)
{
    struct email_case
    {
        bool allowed;
        std::string expected;
    };
    for (const email_case& c : {email_case{false, ""}, email_case{true, "user@example.org"}}) {
        dialog_site site;
        https_service service(dialog_certificate(), 200);
        store_upload_settings(settings_for(service.url(), dialog_certificate().cert));
        fault_courier_dialog dialog(site.site.options());
        dialog.show();
        // The field holds an address either way; only the check box decides.
        child<QCheckBox>(dialog, "check_box_send_email")->setChecked(true);
        child<QLineEdit>(dialog, "line_edit_email")->setText("user@example.org");
        child<QCheckBox>(dialog, "check_box_send_email")->setChecked(c.allowed);
        // The literal is split because a hex escape takes in every hex digit that follows: without
        // the break the "e" would become part of the last escape. The text is not plain ASCII, so
        // it also tests that the comment survives the way into the JSON and back.
        child<QPlainTextEdit>(dialog, "text_edit_comment")->setPlainText(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e"));
        modal_answerer answerer({modal_answerer::press(QMessageBox::Ok)});
        click(child<QPushButton>(dialog, "button_quit"));

        ASSERT_EQ(answerer.seen().size(), 1u);
        EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Information);
        EXPECT_EQ(answerer.seen()[0].text, "Thank you for your feedback. Your report has been submitted and will be "
                                           "analyzed by our support team.");
        EXPECT_EQ(answerer.seen()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The metadata is read from the last part, so this holds whether or not a log part comes
        // before it.
        const QJsonObject metadata = QJsonDocument::fromJson(requests[0].back().content).object();
        // value() on a missing key also reads as an empty string, so without this check the case
        // without consent would pass even if the field were left out.
        ASSERT_TRUE(metadata.contains("user_email")) << "the e-mail is always sent, possibly empty";
        EXPECT_EQ(metadata.value("user_email").toString().toStdString(), c.expected);
        EXPECT_EQ(metadata.value("user_comment").toString(), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e"));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
}

TEST(FaultCourierDialog, AServerErrorOffersToSaveAndTellsTheSaveResult)
{
    struct save_case
    {
        const char* what;
        bool save;
        bool folder_blocked; // a file already has the report folder's name
        // The boxes expected after the folder chooser. %1 stands for the path of the report's own
        // folder and is filled in at the comparison, since that path is known only once the site
        // exists.
        std::vector<std::pair<QMessageBox::Icon, QString>> boxes_after_chooser;
    };
    const std::vector<save_case> cases = {
        {"Close saves nothing", false, false, {}},
        {"Save into a folder", true, false, {{QMessageBox::Information, "The crash report has been saved to %1."}}},
        {"a report folder that cannot be made", true, true,
         {{QMessageBox::Critical, "Your report has not been submitted because an internal error occurred."}}},
    };
    for (const save_case& c : cases) {
        dialog_site site;
        https_service service(dialog_certificate(), 500);
        store_upload_settings(settings_for(service.url(), dialog_certificate().cert));
        const fs::path out = site.site.root / "saved";
        fs::create_directory(out);
        // A plain file named "3f2a" makes it impossible to create a folder of that name in the
        // chosen place.
        if (c.folder_blocked)
            write_file(out / "3f2a", "in the way");

        fault_courier_dialog dialog(site.site.options());
        dialog.show();
        // The list must match the boxes to come: one answer for Close, or three for Save, namely
        // Save, the folder, and Ok for the result.
        std::vector<modal_answerer::answer> answers{modal_answerer::press(c.save ? QMessageBox::Save : QMessageBox::Close)};
        if (c.save) {
            answers.push_back(modal_answerer::choose_folder(qpath(out)));
            answers.push_back(modal_answerer::press(QMessageBox::Ok));
        }
        modal_answerer answerer(answers);
        click(child<QPushButton>(dialog, "button_quit"));

        ASSERT_GE(answerer.seen().size(), 1u) << c.what;
        const seen_box& upload_box = answerer.seen()[0];
        EXPECT_EQ(upload_box.icon, QMessageBox::Warning) << c.what;
        // For a reply that reports an error, the code shown is the HTTP status, here the 500 the
        // service was told to give.
        EXPECT_EQ(upload_box.text, "Your report has not been submitted because an error occurred during the upload "
                                   "process.\nError code: 500\n\nDo you want to save the crash report to disk?")
            << c.what;
        EXPECT_EQ(upload_box.buttons, QMessageBox::Save | QMessageBox::Close) << c.what;
        // A single request shows that a failed upload is not tried again on its own.
        EXPECT_EQ(service.requests().size(), 1u) << c.what;
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
        if (!c.save) {
            EXPECT_EQ(answerer.seen().size(), 1u) << c.what;
            // The chosen folder was made empty above, so a count of 0 proves that Close wrote
            // nothing into it.
            EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 0) << c.what;
            continue;
        }
        // Two boxes come before the result, the upload error and the chooser, so with one result
        // box the total is 3 and the result is entry 2.
        ASSERT_EQ(answerer.seen().size(), 2u + c.boxes_after_chooser.size()) << c.what;
        EXPECT_EQ(answerer.seen()[1].kind, "folder") << c.what;
        EXPECT_EQ(answerer.seen()[1].text, "Choose an existing directory where to create the crash report") << c.what;
        const seen_box& result_box = answerer.seen()[2];
        EXPECT_EQ(result_box.icon, c.boxes_after_chooser[0].first) << c.what;
        // replace() changes the string in place, so it works on a copy of the constant case. The
        // error text has no %1 and comes through unchanged.
        EXPECT_EQ(result_box.text, QString(c.boxes_after_chooser[0].second).replace("%1", qpath(out / "3f2a")))
            << c.what;
        if (!c.folder_blocked) {
            EXPECT_EQ(read_file(out / "3f2a" / "3f2a.dmp"), "dump") << c.what;
            EXPECT_EQ(read_file(out / "3f2a" / "run.log"), "log") << c.what;
            EXPECT_TRUE(fs::exists(out / "3f2a" / "metadata.json")) << c.what;
        }
    }
}

TEST(FaultCourierDialog, SubmissionWithoutAServiceAddressOffersToSave)
{
    // The site is complete, so the missing address is the only obstacle and the box can offer
    // Save.
    dialog_site site;
    store_upload_settings(settings_for("", QString()));
    fault_courier_dialog dialog(site.site.options());
    dialog.show();
    modal_answerer answerer({modal_answerer::press(QMessageBox::Close)});
    click(child<QPushButton>(dialog, "button_quit"));
    ASSERT_EQ(answerer.seen().size(), 1u);
    EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Warning);
    EXPECT_EQ(answerer.seen()[0].text, "Your report has not been submitted because crash report submission is "
                                       "disabled in this version of Lumora Viewer.\n\nDo you want to save the crash "
                                       "report to disk?");
    EXPECT_EQ(answerer.seen()[0].buttons, QMessageBox::Save | QMessageBox::Close);
}

TEST(FaultCourierDialog, AStalledServiceLeavesTheWindowAliveAndEndsWithinTheTimeOut)
{
    dialog_site site;
    https_service service(dialog_certificate(), 200, true);
    // The time-out of 1500 ms is short enough for a test, yet leaves room for many ticks of the 20
    // ms timer started below.
    store_upload_settings(settings_for(service.url(), dialog_certificate().cert, std::chrono::milliseconds(1500)));
    fault_courier_dialog dialog(site.site.options());
    dialog.show();
    // A window that is not yet exposed gets no paint events, so the paint count below would mean
    // nothing without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    // While the upload waits, the event loop keeps running: timers fire, the disabled window repaints
    // and a close request is refused.
    int ticks_while_disabled = 0;
    int paints_while_disabled = 0;
    bool close_refused = false;
    struct paint_counter : QObject
    {
        int* count;
        const QWidget* target;
        bool eventFilter(QObject* object, QEvent* event) override
        {
            // Only paints of the dialog itself while it is disabled count; those before the click
            // or after the upload are ignored. Returning false lets the event go on, so the window
            // is still painted.
            if (object == target && event->type() == QEvent::Paint && !target->isEnabled())
                ++*count;
            return false;
        }
    } counter;
    counter.count = &paints_while_disabled;
    counter.target = &dialog;
    dialog.installEventFilter(&counter);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&]() {
        // Ticks count only during the upload. An enabled dialog means it has not started or is
        // over, and an active modal widget means the result box is up.
        if (dialog.isEnabled() || QApplication::activeModalWidget() != nullptr)
            return;
        ++ticks_while_disabled;
        // Asks for a repaint on each counted tick, as an unchanged window might get no paint event
        // at all.
        dialog.update();
        // Tried once, on the fifth tick, about 5 * 20 = 100 ms into the upload and so well before
        // the time-out. A dialog that is still visible after close() has refused the request.
        if (ticks_while_disabled == 5) {
            dialog.close();
            close_refused = dialog.isVisible();
        }
    });
    tick.start(20);

    modal_answerer answerer({modal_answerer::press(QMessageBox::Close)});
    QElapsedTimer clock;
    clock.start();
    click(child<QPushButton>(dialog, "button_quit"));
    // Generous bounds for slow machines: 10 seconds against a time-out of 1.5, and 10 ticks where
    // 1500 / 20 = 75 would fit.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_GE(ticks_while_disabled, 10);
    EXPECT_GE(paints_while_disabled, 1);
    EXPECT_TRUE(close_refused);
    ASSERT_EQ(answerer.seen().size(), 1u);
    // When no reply arrives, the code shown is curl's own result rather than an HTTP status.
    EXPECT_EQ(answerer.seen()[0].text,
              QStringLiteral("Your report has not been submitted because an error occurred during the upload "
                             "process.\nError code: %1\n\nDo you want to save the crash report to disk?")
                  .arg(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(FaultCourierDialog, RestartStartsTheProgramWithItsProjectOrWithNoArgument)
{
    struct restart_case
    {
        const char* what;
        std::string project;
        QStringList expected; // the argument count, then the arguments
    };
    const std::vector<restart_case> cases = {
        {"with a project", "/data/projects/hall 3.lum", {"1", "/data/projects/hall 3.lum"}},
        {"without a project", "", {"0"}},
    };
    for (const restart_case& c : cases) {
        crash_site site;
        const fs::path program = site.root / "crashed program";
        const fs::path out = site.root / "started.txt";
        write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + out.string() + ".part\" && mv \"" +
                                out.string() + ".part\" \"" + out.string() + "\"\n");
        // A freshly written file is not executable, and the script could not be started without
        // this.
        fs::permissions(program, fs::perms::owner_all);
        fault_courier_options options = site.options();
        options.exe_path = program;
        options.project_file = c.project;
        fault_courier_dialog dialog(options);
        dialog.show();
        // With feedback off, Restart goes straight to starting the program, so no box is expected
        // and no upload settings are needed.
        child<QGroupBox>(dialog, "group_box_send_feedback")->setChecked(false);
        modal_answerer answerer({});
        click(child<QPushButton>(dialog, "button_restart"));
        EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.what;
        EXPECT_TRUE(answerer.seen().empty()) << c.what;
        // The program runs as a separate process and may finish after the click returns, so its
        // output is waited for. The wait also keeps the site alive until the script has written
        // there.
        ASSERT_TRUE(QTest::qWaitFor([&]() { return fs::exists(out); }, 10000)) << c.what << ": the program was not started";
        QStringList lines = QString::fromStdString(read_file(out)).split('\n');
        // The script ends its output with a newline, so split() leaves an empty last entry: "0\n"
        // becomes "0" and "". Only that one is dropped, so an empty argument would still show.
        lines.removeLast();
        EXPECT_EQ(lines, c.expected) << c.what;
    }
}
