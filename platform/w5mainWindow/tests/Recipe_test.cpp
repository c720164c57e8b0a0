/*
 * Exercises the recipe window, which shows one panel at a time, and the drop field that its panels
 * can use to receive tree items. Panels come from creators registered by key in a factory shared
 * by the whole process, so tests that register one take it back afterwards. Showing another panel
 * tells the current one that it is closing and hides it, but keeps it for later. The drop field
 * only reports a matching item through a signal; its owner decides whether to bind it with
 * setItem.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/PropertyEditorWidget.h>
#include <W5MainWindow/Recipe.h>

#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/UCS.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItem.h>

#include <QApplication>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A panel that records the recipe window's calls and, on "Use selection", takes the first
// selected item.
class recording_panel : public IBaseRecipyWidget
{
public:
    // Takes the front of the selection shared through the workspace manager, so a test sets the
    // tree's selection before it clicks the button. An empty selection gives false and leaves
    // taken null.
    bool itemAccepted() override
    {
        calls << QStringLiteral("itemAccepted");
        const QList<TreeItem*> selected = w5mw_test::ready_controller()
                                              ->workspaceManager()
                                              ->projectSelectionModel()
                                              ->selectedItems();
        taken = selected.isEmpty() ? nullptr : selected.front();
        return taken != nullptr;
    }
    void recipyWindowClosing() override { calls << QStringLiteral("recipyWindowClosing"); }

    QStringList calls;
    // Goes null by itself if the item is deleted, so no stale pointer is compared.
    QPointer<TreeItem> taken;
};

// Registers recording panels for a key for the life of the object, and takes the registration back.
class registered_panel
{
public:
    // The stored creator captures this, so the object must stay at its address and outlive any
    // window that may still call it. Tests therefore declare it before their window, which is then
    // destroyed first.
    explicit registered_panel(RecipeWindow::Recipy key)
        : m_key(key)
    {
        RecipyWindowFactory::instance().creators()[key] = [this] {
            ++made;
            panel = new recording_panel();
            // The key's number goes into the title, so a test can tell from the window's title
            // label which panel is shown: key 28 gives "Panel 28".
            panel->setWindowTitle(QStringLiteral("Panel %1").arg(int(m_key)));
            return panel.data();
        };
    }
    ~registered_panel() { RecipyWindowFactory::instance().creators().erase(m_key); }
    // A copy would erase the same key a second time, while the creator still pointed at the first
    // object.
    registered_panel(const registered_panel&) = delete;
    registered_panel& operator=(const registered_panel&) = delete;

    // Only watches the panel made last. The window that asked for the panel keeps it, so this goes
    // null once the panel is destroyed.
    QPointer<recording_panel> panel;
    // Counts calls of the creator; it stays at 1 as long as the window reuses its panel.
    int made = 0;

private:
    RecipeWindow::Recipy m_key;
};

// A recipe window of its own, so that each case starts with no panel shown.
std::unique_ptr<RecipeWindow> fresh_window()
{
    // Only the window is new. The creators stay shared, so a panel registered elsewhere can still
    // be shown here.
    auto window = std::make_unique<RecipeWindow>();
    window->resize(400, 500);
    return window;
}

TEST(RecipeWindow, MainWindowHostsItInTheRecipesDock)
{
    HostMainWindow* window = w5mw_test::host_window();
    ASSERT_NE(window->recipeWindow(), nullptr);
    // Found by object name, so the name is part of what the test fixes, along with the title.
    auto* dock = window->findChild<QDockWidget*>(QStringLiteral("RecipesDock"));
    ASSERT_NE(dock, nullptr);
    EXPECT_EQ(dock->windowTitle(), QStringLiteral("Recipes"));
    EXPECT_EQ(dock->widget(), window->recipeWindow());
}

TEST(RecipeWindow, PanelOfAPluginsStaticInitialiserIsShown)
{
    // The test plug-in registered recipe 27 while it loaded, before the main window existed.
    HostMainWindow* window = w5mw_test::host_window();
    // The plug-in leaves this mark on the application object, which exists without a main window
    // and so can carry the result until now.
    EXPECT_TRUE(qApp->property("w5mw_test_plugin.panelRegisteredWithoutWindow").toBool());
    IBaseRecipyWidget* panel = window->recipeWindow()->showRecipy(RecipeWindow::ReferenceMapFromMesh);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), QStringLiteral("w5mw_test_plugin_panel"));
    EXPECT_EQ(window->recipeWindow()->currentRecipy(), panel);
    // The window keeps it: a second show gives the same panel.
    EXPECT_EQ(window->recipeWindow()->showRecipy(RecipeWindow::ReferenceMapFromMesh), panel);
    EXPECT_TRUE(window->recipeWindow()->isAncestorOf(panel));
    // The main window is shared between tests, so its panel is closed again. Closing leaves no
    // current panel.
    window->recipeWindow()->closeCurrent();
    EXPECT_EQ(window->recipeWindow()->currentRecipy(), nullptr);
}

TEST(RecipeWindow, KeyWithoutCreatorLogsAndGivesNull)
{
    // No creator at all, and a null one as static initialisers insert before they set it.
    RecipyWindowFactory::instance().creators().emplace(RecipeWindow::AmbrelSurveyEditor, nullptr);
    // Both keys must end alike: a null result, a log entry, no current panel and nothing kept
    // under the key. The message carries the key's number, 30 for the absent creator and 28 for
    // the empty one.
    const struct
    {
        RecipeWindow::Recipy key;
        const char* message;
    } cases[] = {
        { RecipeWindow::SendToAmbrel, "No panel is registered for recipe 30" },
        { RecipeWindow::AmbrelSurveyEditor, "No panel is registered for recipe 28" },
    };
    auto window = fresh_window();
    for (const auto& c : cases) {
        w5mw_test::log_capture log;
        EXPECT_EQ(window->showRecipy(c.key), nullptr) << c.message;
        EXPECT_TRUE(log.has(QString::fromLatin1(c.message), 8)) << c.message;
        EXPECT_EQ(window->currentRecipy(), nullptr);
        EXPECT_EQ(window->recipy(c.key), nullptr);
    }
    // Takes the empty creator out again, so that the shared factory is left without an entry that
    // cannot make a panel.
    RecipyWindowFactory::instance().creators().erase(RecipeWindow::AmbrelSurveyEditor);
}

TEST(RecipeWindow, SecondPanelClosesTheFirstAndPanelsAreMadeOnce)
{
    registered_panel survey(RecipeWindow::AmbrelSurveyEditor);
    registered_panel send(RecipeWindow::SendToAmbrel);
    auto window = fresh_window();
    window->show();

    ASSERT_NE(window->showRecipy(RecipeWindow::AmbrelSurveyEditor), nullptr);
    // Holds on to the first object separately: if the creator ran again, survey.panel would move
    // to the new panel and a comparison with it would prove nothing.
    QPointer<recording_panel> first = survey.panel;
    EXPECT_TRUE(first->isVisible());
    // Showing the shown panel again tells it nothing.
    window->showRecipy(RecipeWindow::AmbrelSurveyEditor);
    EXPECT_TRUE(first->calls.isEmpty());

    ASSERT_NE(window->showRecipy(RecipeWindow::SendToAmbrel), nullptr);
    // The first panel hears of the closing exactly once, while the new one has no calls yet.
    EXPECT_EQ(first->calls, QStringList { QStringLiteral("recipyWindowClosing") });
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(send.panel->isVisible());
    EXPECT_TRUE(send.panel->calls.isEmpty());
    EXPECT_EQ(window->currentRecipy(), send.panel.data());

    // Back to the first: the same object, the second one is told.
    EXPECT_EQ(window->showRecipy(RecipeWindow::AmbrelSurveyEditor), first.data());
    EXPECT_EQ(send.panel->calls, QStringList { QStringLiteral("recipyWindowClosing") });
    EXPECT_EQ(survey.made, 1);
    EXPECT_EQ(send.made, 1);
    EXPECT_EQ(window->findChild<QLabel*>(QStringLiteral("recipyTitle"))->text(), QStringLiteral("Panel 28"));
}

TEST(RecipeWindow, UseSelectionAndCloseButtons)
{
    registered_panel survey(RecipeWindow::AmbrelSurveyEditor);
    auto window = fresh_window();
    window->show();
    // The buttons are looked up by object name, which must stay the same for this test to find
    // them.
    auto* use = window->findChild<QPushButton*>(QStringLiteral("useSelectionButton"));
    auto* close = window->findChild<QPushButton*>(QStringLiteral("closeRecipyButton"));
    ASSERT_NE(use, nullptr);
    ASSERT_NE(close, nullptr);
    // Nothing to use or close without a panel.
    EXPECT_FALSE(use->isEnabled());
    EXPECT_FALSE(close->isEnabled());

    TreeItemModel* tree = w5mw_test::project_tree();
    TreeItem* group = tree->addGroup(QStringLiteral("Chosen"));
    // The selection is made on the shared tree, and the panel reads it through the workspace
    // manager; the window itself is not given the item.
    tree->setItemSelection(group);
    window->showRecipy(RecipeWindow::AmbrelSurveyEditor);
    ASSERT_TRUE(use->isEnabled());
    QTest::mouseClick(use, Qt::LeftButton);
    EXPECT_EQ(survey.panel->calls, QStringList { QStringLiteral("itemAccepted") });
    EXPECT_EQ(survey.panel->taken, group);

    // Close: the panel lets go, hides, and the window shows none.
    QTest::mouseClick(close, Qt::LeftButton);
    // The list still holds the earlier call, so this also checks the order: accepted first,
    // closing second.
    EXPECT_EQ(survey.panel->calls,
        (QStringList { QStringLiteral("itemAccepted"), QStringLiteral("recipyWindowClosing") }));
    EXPECT_FALSE(survey.panel->isVisible());
    EXPECT_EQ(window->currentRecipy(), nullptr);
    EXPECT_FALSE(use->isEnabled());
    // A panel that hides itself leaves the window without a current panel too.
    window->showRecipy(RecipeWindow::AmbrelSurveyEditor);
    EXPECT_TRUE(survey.panel->isVisible());
    // The panel hides itself here without any button of the window, and the window must notice
    // that on its own.
    survey.panel->hideMe();
    EXPECT_EQ(window->currentRecipy(), nullptr);
    tree->removeItem(group);
}

TEST(RecipeWindow, ReplaceQuestionFollowsTheAnswer)
{
    IBaseRecipyWidget panel;
    panel.setWindowTitle(QStringLiteral("Survey editor"));
    for (const auto answer : { QMessageBox::Yes, QMessageBox::No }) {
        ThreadSafeMsgBox::setAutoAnswer(answer);
        w5mw_test::log_capture log;
        // Starts as the opposite of the expected result. For Yes it goes in as false and must come
        // out true; for No it goes in as true and must come out false. A call that left the
        // reference alone would fail both times.
        bool replace = answer != QMessageBox::Yes;
        panel.handleShapeAlreadyPresentInRecipy(QStringLiteral("Survey"), replace);
        EXPECT_EQ(replace, answer == QMessageBox::Yes);
        EXPECT_TRUE(log.has(
            QStringLiteral("Survey editor: A Survey is already present in this tool. Do you want to replace it?")));
    }
    // The automatic answer is shared state, so Yes is put back after the loop has ended on No.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
}

// The drag data the project tree makes for the items.
std::unique_ptr<QMimeData> tree_drag(const QList<TreeItem*>& items)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    QModelIndexList indexes;
    for (TreeItem* item : items)
        indexes << tree->indexOf(item);
    return std::unique_ptr<QMimeData>(tree->mimeData(indexes));
}

TEST(RecipyDropWidget, DropAcceptsOnlyItsClass)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    TreeItem* group = tree->addGroup(QStringLiteral("Not a frame"));
    TreeItem* frame = tree->addItem(new UCS());
    ASSERT_NE(frame, nullptr);
    ASSERT_TRUE(frame->inherits("UCSItem"));

    // Covers the matching item in either position, no match, a base class and an empty class name.
    // With { group, frame } and "UCSItem" the group is passed over and the frame reported; an
    // empty name accepts nothing.
    const struct
    {
        const char* accepted;
        QList<TreeItem*> dragged;
        TreeItem* expected;
    } cases[] = {
        { "UCSItem", { group }, nullptr },
        { "UCSItem", { group, frame }, frame },
        { "UCSItem", { frame, group }, frame },
        { "GroupItem", { frame }, nullptr },
        { "GroupItem", { frame, group }, group },
        // A base class accepts its subclasses.
        { "EntityItem", { group, frame }, frame },
        { "", { frame }, nullptr },
    };
    HostMainWindow* window = w5mw_test::host_window();
    for (const auto& c : cases) {
        // Adds the accepted class to failure messages, since the same checks run for every row.
        SCOPED_TRACE(c.accepted);
        RecipyDropWidget drop;
        drop.initialize(QString::fromLatin1(c.accepted), QString(), QStringLiteral("Drop here"),
            w5mw_test::ready_controller()->modelCommands(), tree, window->propertyEditor());
        QSignalSpy changed(&drop, &RecipyDropWidget::itemChanged);
        const auto data = tree_drag(c.dragged);
        QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers at once, so the accepted flag can be read on the next line. Entering
        // and dropping must agree: a drag that was refused must not be taken on release.
        QApplication::sendEvent(&drop, &enter);
        EXPECT_EQ(enter.isAccepted(), c.expected != nullptr);
        QDropEvent dropped(QPointF(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&drop, &dropped);
        EXPECT_EQ(dropped.isAccepted(), c.expected != nullptr);
        if (c.expected) {
            // Stops here if there was no signal, because the next line reads the first argument of
            // the first one.
            ASSERT_EQ(changed.count(), 1);
            EXPECT_EQ(changed.front().front().value<TreeItem*>(), c.expected);
        } else {
            EXPECT_EQ(changed.count(), 0);
        }
        // The drop reports; the owner binds.
        EXPECT_EQ(drop.currentItem(), nullptr);
    }
    // Data that is no project-tree drag is refused.
    RecipyDropWidget drop;
    drop.initialize(QStringLiteral("UCSItem"), QString(), QString(), nullptr, tree, nullptr);
    QMimeData text;
    // The text is the ID of a real frame, so the refusal can only be due to the kind of data and
    // not to an unknown item.
    text.setText(QString::number(frame->getID()));
    QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&drop, &enter);
    EXPECT_FALSE(enter.isAccepted());
    tree->removeItem(group);
    tree->removeItem(frame);
}

TEST(RecipyDropWidget, ShownItemDeletedLeavesNoItem)
{
    TreeItemModel* tree = w5mw_test::project_tree();
    HostMainWindow* window = w5mw_test::host_window();
    TreeItem* frame = tree->addItem(new UCS());
    frame->setName(QStringLiteral("Site frame"));
    RecipyDropWidget drop;
    drop.initialize(QStringLiteral("UCSItem"), QString(), QStringLiteral("Drop a frame here"), nullptr, tree,
        window->propertyEditor());
    auto* label = drop.findChild<QLabel*>(QStringLiteral("dropLabel"));
    ASSERT_NE(label, nullptr);
    // Binding is the owner's part, done directly here without a drag.
    drop.setItem(frame);
    EXPECT_EQ(drop.currentItem(), frame);
    EXPECT_EQ(label->text(), QStringLiteral("Site frame"));
    // A click on the shown item shows it in the property editor.
    window->propertyEditor()->clear();
    drop.show();
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(window->propertyEditor()->item(), frame);

    // The field must let go of an item that is deleted elsewhere, and show its prompt again,
    // without a call to clear().
    tree->removeItem(frame);
    EXPECT_EQ(drop.currentItem(), nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Drop a frame here"));
    // clear() after that, and a new item afterwards, work as usual.
    drop.clear();
    // A second frame shows that the field is still usable after losing its first item.
    TreeItem* other = tree->addItem(new UCS());
    drop.setItem(other);
    EXPECT_EQ(drop.currentItem(), other);
    drop.clear();
    EXPECT_EQ(drop.currentItem(), nullptr);
    tree->removeItem(other);
}

} // namespace
