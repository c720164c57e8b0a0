#include "test_controller.h"

#include <W5MainWindow/PropertyEditorWidget.h>

#include <W5Core/PointCloud.h>
#include <W5Core/QtUtils.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>

#include <zk_utils/log_source.hpp>
#include <zk_utils/logger.hpp>

#include <PlainTextEditDialog.h>

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <thread>

namespace {

using zk::utils::logging::log_level;

void log_at(log_level level, const std::string& text)
{
    zk::utils::logging::logger::instance().log("MainWindow_test.cpp", 1, level, text);
}

// The dock's lines with the text colour of each.
struct dock_line
{
    QString text;
    QColor colour;
};

std::vector<dock_line> dock_lines(const HostMainWindow* window)
{
    std::vector<dock_line> lines;
    const QTextDocument* doc = window->logWindow()->editor()->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty())
            continue;
        const QColor colour
            = b.begin().atEnd() ? QColor() : b.begin().fragment().charFormat().foreground().color();
        lines.push_back({ b.text(), colour });
    }
    return lines;
}

QString property_value(PropertyEditorWidget* editor, const QString& name)
{
    auto* table = editor->findChild<QTreeWidget*>();
    for (int i = 0; table && i < table->topLevelItemCount(); ++i)
        if (table->topLevelItem(i)->text(0) == name)
            return table->topLevelItem(i)->text(1);
    return {};
}

} // namespace

// The dock is the user's log: levels 64, 128 and 256 only, each record once (a message logged for the
// developer and the user appears once), with its time, level word and the level's colour.
TEST(MainWindowTest, LogDockShowsTheUserLevelsOnceWithTimeLevelAndColour)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window, nullptr);
    window->logWindow()->clear();
    w5mw_test::host_qt_sink sink;
    // Records cross to the GUI thread by a queued connection, also from workers.
    std::thread worker([] {
        log_at(log_level::debug, "debug line");
        log_at(log_level::info, "developer info");
        log_at(log_level::warning, "developer warning");
        log_at(log_level::user_info,
            "for the user: Gr\xc3\xbc\xc3\x9f"
            "e");
        zk::utils::logging::log_for_user("MainWindow_test.cpp", 2, log_level::warning, "told twice");
        log_at(log_level::user_error, "it broke");
    });
    worker.join();
    ASSERT_TRUE(w5mw_test::wait_until([&] { return dock_lines(window).size() >= 3; }));
    QCoreApplication::processEvents();

    const std::vector<dock_line> lines = dock_lines(window);
    ASSERT_EQ(lines.size(), 3u);
    const struct
    {
        const char* word;
        QString text;
        QColor colour;
    } expected[] = {
        { "INFO",
            QString::fromUtf8("for the user: Gr\xc3\xbc\xc3\x9f"
                              "e"),
            QColor("black") },
        { "WARNING", QStringLiteral("told twice"), QColor("darkred") },
        { "ERROR", QStringLiteral("it broke"), QColor("red") },
    };
    const QRegularExpression timed(QStringLiteral(R"(^\d\d:\d\d:\d\d \((\w+)\): (.*)$)"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].word);
        const auto m = timed.match(lines[i].text);
        ASSERT_TRUE(m.hasMatch()) << lines[i].text.toStdString();
        EXPECT_EQ(m.captured(1), QString::fromLatin1(expected[i].word));
        EXPECT_EQ(m.captured(2), expected[i].text);
        EXPECT_EQ(lines[i].colour, expected[i].colour) << lines[i].colour.name().toStdString();
    }
    // The status bar shows the last one in its level's colour.
    EXPECT_EQ(window->statusMessage()->text(), QStringLiteral("it broke"));
    EXPECT_EQ(window->statusMessage()->property("logLevel").toString(), QStringLiteral("critical"));
    EXPECT_EQ(window->statusMessage()->palette().color(QPalette::WindowText), QColor("red"));
}

// A status message is the answer to what the user did last: the next command or another project
// makes it stale.
TEST(MainWindowTest, StatusMessageGoesWhenACommandStartsOrTheProjectChanges)
{
    HostMainWindow* window = w5mw_test::host_window();
    TreeItemModel* tree = w5mw_test::project_tree();
    w5mw_test::host_qt_sink sink;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s/s.lum"));
    ASSERT_TRUE(tree->newProject(path).has_value());

    const auto raiseError = [&] {
        log_at(log_level::user_error, "stale error");
        return w5mw_test::wait_until(
            [&] { return window->statusMessage()->text() == QStringLiteral("stale error"); });
    };
    ASSERT_TRUE(raiseError());
    zk::Command* showLog
        = w5mw_test::ready_controller()->workspaceManager()->findCommand("lum.ui.actions.windows.log");
    ASSERT_NE(showLog, nullptr);
    showLog->action()->trigger();
    EXPECT_TRUE(window->statusMessage()->text().isEmpty());
    EXPECT_TRUE(window->statusMessage()->property("logLevel").toString().isEmpty());

    ASSERT_TRUE(raiseError());
    ASSERT_TRUE(tree->saveProject().has_value());
    ASSERT_TRUE(w5mw_test::ready_controller()->load_project(path).has_value());
    EXPECT_TRUE(window->statusMessage()->text().isEmpty());

    ASSERT_TRUE(raiseError());
    tree->closeProject();
    EXPECT_TRUE(window->statusMessage()->text().isEmpty());

    // And it does not stay for ever: a minute for problems (here shortened), while the log keeps it.
    ASSERT_TRUE(raiseError());
    auto* timer = window->findChild<QTimer*>(QStringLiteral("statusMessageTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 60000);
    timer->start(1);
    EXPECT_TRUE(w5mw_test::wait_until([&] { return window->statusMessage()->text().isEmpty(); }));
    EXPECT_TRUE(window->logWindow()->getText().contains(QStringLiteral("stale error")));
}

// The Properties dock follows a rename of the shown item and forgets an item that is removed.
TEST(MainWindowTest, PropertiesFollowARenameAndForgetARemovedItem)
{
    HostMainWindow* window = w5mw_test::host_window();
    TreeItemModel* tree = w5mw_test::project_tree();
    tree->closeProject();
    GroupItem* group = tree->addGroup(QStringLiteral("Before"));
    TreeItem* child = tree->addGroup(QStringLiteral("Inner"), group);
    tree->setItemSelection(child);
    PropertyEditorWidget* editor = window->propertyEditor();
    ASSERT_EQ(editor->item(), child);
    EXPECT_EQ(property_value(editor, QStringLiteral("Name")), QStringLiteral("Inner"));

    // As the tree's editor does it.
    ASSERT_TRUE(tree->setData(tree->indexOf(child), QStringLiteral("After"), Qt::EditRole));
    EXPECT_EQ(property_value(editor, QStringLiteral("Name")), QStringLiteral("After"));
    // A change of another item leaves the shown one alone.
    ASSERT_TRUE(tree->setData(tree->indexOf(group), QStringLiteral("Outer"), Qt::EditRole));
    EXPECT_EQ(property_value(editor, QStringLiteral("Name")), QStringLiteral("After"));

    tree->removeItem(group);
    EXPECT_EQ(editor->item(), nullptr);
    EXPECT_TRUE(property_value(editor, QStringLiteral("Name")).isEmpty());
    tree->closeProject();
}

// "Points" counts what the cloud holds: deleted and invalid points are gone, hidden ones are told
// apart; an edit of the statuses shows once the item's properties are read again.
TEST(MainWindowTest, PropertiesCountThePointsTheCloudHolds)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    tree->closeProject();
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(10);
    Model::PointStatus* status = cloud->getPointStatus();
    status[0].status = 0x2u; // deleted
    status[1].status = 0x1u; // invalid
    status[2].status = 0x400u; // hidden
    status[3].status = 0x402u; // hidden, then deleted
    status[4].status = 0x00070000u; // labelled
    cloud->setName(QStringLiteral("counted"));
    TreeItem* item = tree->addItem(cloud);
    ASSERT_NE(item, nullptr);
    tree->setItemSelection(item);
    PropertyEditorWidget* editor = w5mw_test::host_window()->propertyEditor();
    ASSERT_EQ(editor->item(), item);
    EXPECT_EQ(property_value(editor, QStringLiteral("Points")), QStringLiteral("7 (1 hidden)"));

    status[2].status = 0u;
    status[5].status = 0x2u;
    cloud->setModifiedBinaries();
    item->updateProperties();
    EXPECT_EQ(property_value(editor, QStringLiteral("Points")), QStringLiteral("6"));
    tree->closeProject();
}
