/*
 * Checks in which folder the file and folder choosers open and which one they remember. The memory
 * is an entry in the application's settings; without a usable one the current project's folder is
 * taken if the project file exists, and otherwise the program's folder. Settings and project are
 * shared by the whole process, so each test begins with an object that clears both. Further tests
 * cover a tree for picking several folders and an image preview.
 */
#include "QFileDialogEx.h"

#include "dialog_driver.h"

#include <W5Core/Application.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeView>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

// Has to match the key the choosers use by default, because the tests read and write that entry
// directly.
const QString key = QStringLiteral("currentDirectory");

QString stored()
{
    return QSettings().value(key).toString();
}

// Starts each test without a remembered folder and without a project.
struct CleanState
{
    CleanState()
    {
        QSettings().remove(key);
        zk_application::instance()->setCurrentProject(QString());
    }
    // The object is declared first in each test, so this runs after the other locals are gone,
    // also when a failed assertion ends the test early.
    ~CleanState()
    {
        QSettings().remove(key);
        zk_application::instance()->setCurrentProject(QString());
    }
};

// A folder tree data/scans with three files and data/other.
struct Tree
{
    QTemporaryDir root;
    // Members are initialised in the order of their declaration, so root, data and scans must stay
    // ahead of what is built from them.
    QString data = root.filePath("data");
    QString scans = data + "/scans";
    QString other = data + "/other";
    Tree()
    {
        QDir().mkpath(scans);
        QDir().mkpath(other);
        for (const char* name : { "a.e57", "b.e57", "c.e57" }) {
            QFile file(scans + "/" + name);
            // Opening for writing is what creates the empty file. EXPECT is used because an
            // ASSERT, which returns, cannot stand in a constructor.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
};

QString program_folder()
{
    return QCoreApplication::applicationDirPath();
}

// Picks the given names in the next file dialog; an empty list cancels it.
void choose_in_file_dialog(const QStringList& names, QString* openedIn = nullptr)
{
    // The callback runs later, inside the chooser, so the names are copied; the string behind
    // openedIn must still exist then.
    zkw_test::when_modal_shows<QFileDialog>([names, openedIn](QFileDialog* dialog) {
        // Read first, because the code below may change the directory.
        if (openedIn) {
            *openedIn = dialog->directory().absolutePath();
        }
        if (names.isEmpty()) {
            dialog->reject();
            return;
        }
        QString typed;
        if (names.size() == 1) {
            typed = names.first();
        } else {
            QStringList quoted;
            for (const QString& n : names) {
                quoted << '"' + QFileInfo(n).fileName() + '"';
            }
            // Several files are typed as quoted bare names, such as "a.e57" "b.e57", which the
            // dialog looks up in its current folder. That folder therefore has to be set before
            // the typing.
            dialog->setDirectory(QFileInfo(names.first()).absolutePath());
            typed = quoted.join(' ');
        }
        zkw_test::type_into_file_dialog(dialog, typed);
    });
}

} // namespace

TEST(QFileDialogEx, StartFolderWithoutAUsableMemory)
{
    CleanState clean;
    EXPECT_EQ(QFileDialogEx::getSaveFileDialog(nullptr, "Save", {}, {})->directory().absolutePath(),
        program_folder());

    QSettings().setValue(key, "scans"); // relative: as good as nothing
    EXPECT_EQ(QFileDialogEx::getDirectoryFileDialog(nullptr, "Folder", {})->directory().absolutePath(),
        program_folder());

    QTemporaryDir project;
    const QString projectFile = project.filePath("site.lum");
    zk_application::instance()->setCurrentProject(projectFile);
    EXPECT_EQ(QFileDialogEx::getSaveFileDialog(nullptr, "Save", {}, {})->directory().absolutePath(),
        program_folder())
        << "a project whose file does not exist does not count";
    // The same project is tried again once its file exists, so the file's existence is the only
    // difference.
    QFile file(projectFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // The relative entry is still stored, so this also shows the project's folder stepping in for
    // a memory that cannot be used.
    EXPECT_EQ(QFileDialogEx::getSaveFileDialog(nullptr, "Save", {}, {})->directory().absolutePath(),
        QDir(zk_application::instance()->getCurrentProjectFolder()).absolutePath());

    QSettings().setValue(key, "/no/such/folder/any/more");
    // The first argument asks for a choice of several files; with false the preview test gets a
    // dialog for one. A remembered folder that no longer exists must not keep the dialog from
    // being made.
    auto dialog = QFileDialogEx::getOpenFileDialog(true, false, nullptr, "Open", {}, "*.e57");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->viewMode(), QFileDialog::Detail);
}

TEST(QFileDialogEx, ChoosersRememberTheFolderOfTheChoice)
{
    CleanState clean;
    Tree tree;
    QString openedIn;

    choose_in_file_dialog({ tree.scans + "/a.e57" }, &openedIn);
    EXPECT_EQ(QFileDialogEx::getOpenFileName(nullptr, "Open", {}, "Scans (*.e57)"), tree.scans + "/a.e57");
    EXPECT_EQ(openedIn, program_folder());
    EXPECT_EQ(stored(), tree.scans);

    choose_in_file_dialog({ tree.scans }, &openedIn);
    EXPECT_EQ(QFileDialogEx::getExistingDirectory(nullptr, "Folder"), tree.scans);
    EXPECT_EQ(openedIn, tree.scans) << "the next chooser opens where the last one ended";
    EXPECT_EQ(stored(), tree.data) << "a chosen folder remembers its parent";

    choose_in_file_dialog({ tree.scans + "/a.e57", tree.scans + "/b.e57", tree.scans + "/c.e57" });
    EXPECT_EQ(QFileDialogEx::getOpenFileNames(nullptr, "Open").size(), 3);
    EXPECT_EQ(stored(), tree.scans);

    choose_in_file_dialog({});
    EXPECT_TRUE(QFileDialogEx::getOpenFileNames(nullptr, "Open").isEmpty());
    choose_in_file_dialog({});
    EXPECT_TRUE(QFileDialogEx::getSaveFileName(nullptr, "Save").isEmpty());
    EXPECT_EQ(stored(), tree.scans) << "a cancel stores nothing";

    choose_in_file_dialog({ tree.other + "/new.xml" }, &openedIn);
    EXPECT_EQ(QFileDialogEx::getSaveFileName(nullptr, "Save", tree.other, "XML file (*.xml)"),
        tree.other + "/new.xml");
    EXPECT_EQ(openedIn, tree.other) << "the caller's folder wins for this call";
    EXPECT_EQ(stored(), tree.other);

    choose_in_file_dialog({ tree.scans + "/b.e57" });
    // With a key of its own the chooser stores the folder under that key and leaves the default
    // entry at tree.other.
    QFileDialogEx::getOpenFileName(QStringLiteral("otherKey"), nullptr, "Open", {}, {});
    EXPECT_EQ(QSettings().value("otherKey").toString(), tree.scans);
    EXPECT_EQ(stored(), tree.other);
    // CleanState clears only the default key, so this one is removed here.
    QSettings().remove("otherKey");

    // Given the path of a file, it stores the folder that holds the file.
    QFileDialogEx::updateCurrentDirectory(tree.data + "/scans/c.e57");
    EXPECT_EQ(stored(), tree.scans);
}

TEST(QFileDialogEx, FolderTreeReturnsEverySelectedFolderOnce)
{
    CleanState clean;
    Tree tree;
    QString caption;
    // Capturing by reference works here because the callback runs while the call below is blocked
    // and the locals are alive.
    zkw_test::when_modal_shows<QDialog>([&](QDialog* dialog) {
        caption = dialog->windowTitle();
        auto* view = dialog->findChild<QTreeView*>("treeView");
        auto* model = qobject_cast<QFileSystemModel*>(view->model());
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(view->isColumnHidden(1));
        EXPECT_TRUE(view->isColumnHidden(3));
        EXPECT_EQ(view->currentIndex(), model->index(tree.data));
        // The start folder is the current row; without the clearing it could end up in the result.
        view->selectionModel()->clearSelection();
        for (const QString& folder : { tree.scans, tree.other }) {
            // Rows selects the index of every column, hidden ones too, so one folder stands for
            // several selected indexes. The result must still name it once.
            view->selectionModel()->select(
                model->index(folder), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open)->click();
    });
    const QStringList folders
        = QFileDialogEx::getDirectoryFromTreeFileDialog(nullptr, "Pick scan folders", tree.data);
    EXPECT_EQ(caption, QStringLiteral("Pick scan folders"));
    EXPECT_EQ(folders, (QStringList { tree.scans, tree.other }));
    EXPECT_TRUE(stored().isEmpty()) << "the tree remembers nothing";

    zkw_test::when_modal_shows<QDialog>([](QDialog* dialog) { dialog->reject(); });
    EXPECT_TRUE(QFileDialogEx::getDirectoryFromTreeFileDialog(nullptr, "Pick", tree.data).isEmpty());
}

TEST(QFileDialogEx, ImagePreviewScalesToTheBoxAndIsCached)
{
    CleanState clean;
    QTemporaryDir folder;
    struct Case
    {
        const char* name;
        QSize size;
        QSize shown;
    };
    // The longer side is brought to 200 and the proportions are kept: 400 x 100 is halved to 200 x
    // 50, and 300 x 300 shrinks by a third to fill the box.
    const Case cases[] = {
        { "landscape.png", { 400, 100 }, { 200, 50 } },
        { "portrait.png", { 100, 400 }, { 50, 200 } },
        { "square.png", { 300, 300 }, { 200, 200 } },
    };
    auto dialog
        = QFileDialogEx::getOpenFileDialog(false, true, nullptr, "Open image", folder.path(), "*.png");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    QLabel* preview = dialog->previewLabel();
    EXPECT_EQ(preview->minimumSize(), QSize(200, 200));
    EXPECT_EQ(preview->maximumSize(), QSize(200, 200));
    EXPECT_EQ(preview->frameShape(), QFrame::Box);
    for (const Case& c : cases) {
        QImage image(c.size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QString path = folder.filePath(c.name);
        ASSERT_TRUE(image.save(path));
        // Emitting the signal acts like moving to the file in the list, so the dialog need not be
        // shown.
        Q_EMIT dialog->currentChanged(path);
        EXPECT_EQ(preview->pixmap(Qt::ReturnByValue).size(), c.shown) << c.name;
    }
    // Back on a file already seen: the cached pixmap is shown even though the file is gone.
    QFile::remove(folder.filePath("landscape.png"));
    Q_EMIT dialog->currentChanged(folder.filePath("landscape.png"));
    EXPECT_EQ(preview->pixmap(Qt::ReturnByValue).size(), QSize(200, 50));
    // This name was never written or shown, so neither disk nor cache has a picture; the preview
    // must go blank and not keep the last one.
    Q_EMIT dialog->currentChanged(folder.filePath("not-an-image.txt"));
    EXPECT_TRUE(preview->pixmap(Qt::ReturnByValue).isNull());
}
