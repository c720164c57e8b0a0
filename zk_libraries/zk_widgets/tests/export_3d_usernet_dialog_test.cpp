/*
 * Exercises the export dialog through its child widgets, found by object name, and through its
 * public getters. Anything modal, whether the folder chooser or the dialog itself, is answered by
 * a timer that has to be armed before the click or exec() that blocks. Folders are made on disk in
 * temporary directories, so the name checks run against known contents.
 */
#include "export_3d_usernet_dialog.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "dialog_driver.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Looks the widgets up once. The pointers belong to the dialog, so this struct must not be used
// after the dialog is destroyed.
struct export_parts
{
    QLineEdit* location;
    QLineEdit* name;
    QLabel* error;
    QPushButton* ok;

    explicit export_parts(zk::gui::export_3d_usernet_dialog& d)
        : location(d.findChild<QLineEdit*>(QStringLiteral("lineEdit_export_dir")))
        , name(d.findChild<QLineEdit*>(QStringLiteral("lineEdit_dest_name")))
        , error(d.findChild<QLabel*>(QStringLiteral("label_directory_error")))
        , ok(d.findChild<QPushButton*>(QStringLiteral("button_ok")))
    { }
};

void browse_to(zk::gui::export_3d_usernet_dialog& dialog, const QString& folder)
{
    // Armed before the click, because the chooser runs inside it. The tests read the new location
    // right after this function, without processing events.
    zkw_test::when_modal_shows<QFileDialog>(
        [folder](QFileDialog* chooser) { zkw_test::type_into_file_dialog(chooser, folder); });
    dialog.findChild<QPushButton*>(QStringLiteral("button_browse"))->click();
}

} // namespace

TEST(export_3d_usernet_dialog, DefaultNameSkipsExistingFolders)
{
    QTemporaryDir dir;
    EXPECT_EQ(zk::gui::export_3d_usernet_dialog::default_folder_name(dir.path()), QStringLiteral("3DUserNet"));
    QFile plain(dir.filePath(QStringLiteral("3DUserNet")));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(zk::gui::export_3d_usernet_dialog::default_folder_name(dir.path()), QStringLiteral("3DUserNet"))
        << "a file of that name is no folder";
    // The file has to go first, since mkdir() cannot create a folder over an entry of the same
    // name.
    QFile::remove(plain.fileName());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("3DUserNet")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("3DUserNet (1)")));
    // The plain name and "(1)" are both taken by folders, so the count goes on to "(2)".
    EXPECT_EQ(zk::gui::export_3d_usernet_dialog::default_folder_name(dir.path()), QStringLiteral("3DUserNet (2)"));

    zk::gui::export_3d_usernet_dialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Export to 3DUserNet"));
    export_parts parts(dialog);
    EXPECT_EQ(parts.location->text(), dialog.export_base_dir_abs_path());
    EXPECT_FALSE(dialog.export_base_dir_abs_path().isEmpty());
    // Computed instead of spelled out, because the start folder depends on the machine and may
    // already hold exports.
    EXPECT_EQ(dialog.export_folder(), zk::gui::export_3d_usernet_dialog::default_folder_name(dialog.export_base_dir_abs_path()));
    EXPECT_EQ(parts.name->text(), dialog.export_folder());
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("label_commercial_info"))->text().count(QStringLiteral("<a href=\"https://")), 3);
    EXPECT_FALSE(dialog.findChild<QLabel*>(QStringLiteral("label_upload_icon"))->pixmap(Qt::ReturnByValue).isNull());
}

TEST(export_3d_usernet_dialog, NamesAreValidatedAgainstTheLocation)
{
    QTemporaryDir dir;
    QDir root(dir.path());
    ASSERT_TRUE(root.mkdir(QStringLiteral("empty")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("full/sub")));
    ASSERT_TRUE(root.mkdir(QStringLiteral("hidden only")));
    // A dot file is left out of a default listing on Unix, yet a folder holding only this one must
    // still count as occupied.
    QFile hidden(root.filePath(QStringLiteral("hidden only/.keep")));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();

    zk::gui::export_3d_usernet_dialog dialog;
    export_parts parts(dialog);
    browse_to(dialog, dir.path());
    EXPECT_EQ(dialog.export_base_dir_abs_path(), QFileInfo(dir.path()).absoluteFilePath());
    EXPECT_EQ(parts.location->text(), dialog.export_base_dir_abs_path());

    struct Case
    {
        const char* typed;
        const char* folder;
        const char* error;
    };
    // The folder is the typed text without outer blanks, even when it is refused, as "a:b" shows.
    // An existing folder is accepted as long as it is empty.
    const Case cases[] = {
        { "  scans  ", "scans", "" },
        { "", "", "The field \"Directory name\" is empty. Please, provide a valid name." },
        { "   ", "", "The field \"Directory name\" is empty. Please, provide a valid name." },
        { "a:b", "a:b", "The following characters are not allowed: \\ / : *? \" < > |" },
        { "empty", "empty", "" },
        { "full", "full", "The directory already exists." },
        { "hidden only", "hidden only", "The directory already exists." },
    };
    for (const Case& c : cases) {
        parts.name->setText(QString::fromLatin1(c.typed));
        EXPECT_EQ(dialog.export_folder(), QString::fromLatin1(c.folder)) << c.typed;
        EXPECT_EQ(parts.error->text(), QString::fromLatin1(c.error)) << c.typed;
        // An empty error string starts with its terminator, so the button is expected to be
        // enabled exactly for the cases without an error.
        EXPECT_EQ(parts.ok->isEnabled(), *c.error == '\0') << c.typed;
    }

    // Another location validates the unchanged name again.
    parts.name->setText(QStringLiteral("sub"));
    // Only full/sub exists, so directly under the root "sub" is a new name.
    EXPECT_TRUE(parts.ok->isEnabled());
    browse_to(dialog, root.filePath(QStringLiteral("full")));
    EXPECT_EQ(dialog.export_folder(), QStringLiteral("sub"));
    EXPECT_TRUE(parts.ok->isEnabled()) << "full/sub is an empty folder";
    QFile inside(root.filePath(QStringLiteral("full/sub/x.txt")));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.close();
    // Neither name nor location changes here. Choosing the same folder again must still look at
    // the disk and notice x.txt.
    browse_to(dialog, root.filePath(QStringLiteral("full")));
    EXPECT_FALSE(parts.ok->isEnabled());

    // The dialog under test is itself the active modal widget once exec() shows it, so the same
    // poll can press Cancel from inside exec().
    zkw_test::when_modal_shows<zk::gui::export_3d_usernet_dialog>([](zk::gui::export_3d_usernet_dialog* shown) {
        shown->findChild<QPushButton*>(QStringLiteral("button_cancel"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
}
