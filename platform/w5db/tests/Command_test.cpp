/*
 * Checks when commands run, how the workspace manager registers and finds them, and how item class
 * names turn into readable words. A counting template wraps three kinds of command: one that takes
 * any selection, one that needs exactly one point cloud and one that needs at least one. The tests
 * change the selection in the tree and then trigger the commands directly or through their menu
 * action.
 */
#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/PointCloud.h>
#include <W5Core/UCS.h>

#include <QAction>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

const zk::ActionInfo plainInfo { "test.plain", "Plain", "Does plain things.", "", "" };
const zk::ActionInfo onlyOneInfo { "test.only.one", "Blueprint\nNavigator", "Needs one cloud.", "", "" };
const zk::ActionInfo atLeastInfo { "test.at.least", "Clean geometry", "Needs clouds.", "", "Ctrl+K" };

// Counts runs; the flag of the base is set as the plug-ins do right after construction.
template<class Base> class Counting : public Base
{
public:
    Counting(const zk::ActionInfo& info, bool runWithoutSelection)
        : Base(info)
    {
        this->m_runWithoutSelection = runWithoutSelection;
    }
    // Keeps the manager as seen during init(), which proves that it was set before init() was
    // called.
    void init() override { initWorkspace = this->workspaceManager(); }
    void run() override { ++runs; }
    int runs = 0;
    zk::WorkspaceManager* initWorkspace = nullptr;
};

using PlainCommand = Counting<zk::Command>;
using OnlyOneCloud = Counting<zk::Command_OnlyOne<UnstructuredPointCloudItem>>;
using AtLeastOneCloud = Counting<zk::Command_AtLeastOne<UnstructuredPointCloudItem>>;

enum class Selection { Empty, OneFitting, FittingAndOther, TwoFitting };

// One row of the table: the selection and the flag go in, and the three booleans say whether each
// command is expected to run.
struct CommandCase
{
    Selection selection;
    bool runWithoutSelection;
    bool plainRuns;
    bool onlyOneRuns;
    bool atLeastOneRuns;
};

} // namespace

TEST(Command, RunsOnlyWithAFittingSelection)
{
    // Only fitting items are counted, so a cloud next to another kind of item still satisfies the
    // command for exactly one. The flag lifts the requirement for an empty selection only: two
    // clouds still stop that command when the flag is set.
    const std::vector<CommandCase> cases = {
        { Selection::Empty, false, true, false, false },
        { Selection::Empty, true, true, true, true },
        { Selection::OneFitting, false, true, true, true },
        { Selection::OneFitting, true, true, true, true },
        { Selection::FittingAndOther, false, true, true, true },
        { Selection::FittingAndOther, true, true, true, true },
        { Selection::TwoFitting, false, true, false, true },
        { Selection::TwoFitting, true, true, false, true },
    };
    for (const CommandCase& c : cases) {
        const std::string label = "selection " + std::to_string(int(c.selection))
            + (c.runWithoutSelection ? " running without selection" : "");
        // Each case gets its own workspace, which also deletes the commands registered with it, so
        // no count carries over.
        zk::WorkspaceManager workspace;
        auto* plain = new PlainCommand(plainInfo, c.runWithoutSelection);
        auto* onlyOne = new OnlyOneCloud(onlyOneInfo, c.runWithoutSelection);
        auto* atLeast = new AtLeastOneCloud(atLeastInfo, c.runWithoutSelection);
        // Registration comes before the selection is made, so the status computed at registration
        // is out of date for the cases that select something and has to be refreshed.
        workspace.registerCommand(plain);
        workspace.registerCommand(onlyOne);
        workspace.registerCommand(atLeast);

        TreeItemModel* tree = workspace.projectHierarchy();
        TreeItem* cloud1 = tree->addItem(new UnstructuredPointCloud());
        TreeItem* cloud2 = tree->addItem(new UnstructuredPointCloud());
        TreeItem* other = tree->addItem(new UCS());
        QList<TreeItem*> selected;
        if (c.selection == Selection::OneFitting)
            selected = { cloud1 };
        else if (c.selection == Selection::FittingAndOther)
            selected = { other, cloud1 };
        else if (c.selection == Selection::TwoFitting)
            selected = { cloud1, cloud2 };
        tree->setItemSelection(selected);

        // The status follows the selection through the selection model's signal.
        EXPECT_EQ(onlyOne->isActive(), c.onlyOneRuns) << label;
        EXPECT_EQ(atLeast->isActive(), c.atLeastOneRuns) << label;
        // An inactive command explains in the status tip what it needs. Its action stays enabled
        // all the same, so the refusal happens in the command and not in the menu.
        EXPECT_EQ(onlyOne->action()->statusTip(),
            c.onlyOneRuns ? onlyOne->tooltip() : onlyOne->getActionNotActiveMessage())
            << label;
        EXPECT_TRUE(onlyOne->action()->isEnabled()) << label;

        // The spy starts before the triggers, because its count must equal the number of runs: a
        // refused command must not announce itself as triggered.
        QSignalSpy triggered(onlyOne, &zk::Command::triggered);
        for (zk::Command* command : { static_cast<zk::Command*>(plain), static_cast<zk::Command*>(onlyOne),
                 static_cast<zk::Command*>(atLeast) })
            command->trigger();
        // The menu action takes the same way.
        workspace.menuBarAction(QString::fromLatin1(atLeastInfo.identifier))->activate(QAction::Trigger);

        EXPECT_EQ(plain->runs, 1) << label;
        EXPECT_EQ(onlyOne->runs, c.onlyOneRuns ? 1 : 0) << label;
        EXPECT_EQ(triggered.size(), onlyOne->runs) << label;
        // Two runs are expected, one from trigger() and one from the menu action.
        EXPECT_EQ(atLeast->runs, c.atLeastOneRuns ? 2 : 0) << label;
    }
}

TEST(Command, RegistrationAndLookUp)
{
    zk::WorkspaceManager workspace;
    QSignalSpy registered(&workspace, &zk::WorkspaceManager::commandRegistered);
    auto* first = new OnlyOneCloud(onlyOneInfo, false);
    workspace.registerCommand(first);
    EXPECT_EQ(first->initWorkspace, &workspace);
    EXPECT_EQ(first->parent(), &workspace);
    EXPECT_EQ(registered.size(), 1);
    EXPECT_EQ(workspace.findCommand(QStringLiteral("test.only.one")), first);
    EXPECT_EQ(workspace.menuBarAction(QStringLiteral("test.only.one")), first->action());
    EXPECT_EQ(workspace.findCommand(QStringLiteral("unknown")), nullptr);
    EXPECT_EQ(workspace.menuBarAction(QStringLiteral("unknown")), nullptr);

    // A later command with the same identifier shadows the earlier one; both stay registered.
    auto* second = new OnlyOneCloud(onlyOneInfo, false);
    workspace.registerCommand(second);
    EXPECT_EQ(workspace.findCommand(QStringLiteral("test.only.one")), second);
    EXPECT_EQ(workspace.commands(), (QList<zk::Command*> { first, second }));
    // Deleting a command directly is allowed: its destroyed signal takes it out of the manager's
    // list, and the earlier command with that identifier is found again.
    delete second;
    EXPECT_EQ(workspace.findCommand(QStringLiteral("test.only.one")), first);

    // Qt's meta-object system does not support class templates, so the name checked is that of a
    // non-template base.
    EXPECT_TRUE(first->inherits("zk::Command_OnlyOne_t"));
    EXPECT_EQ(first->acceptedClassNames(), QStringList { QStringLiteral("UnstructuredPointCloudItem") });
    // The line break in the command's text is carried into the message as it stands.
    EXPECT_EQ(first->getActionNotActiveMessage(),
        QStringLiteral(
            "To execute the command \"Blueprint\nNavigator\", please select exactly one point cloud."));
    // Built on the stack and never registered, so it has no workspace manager. Its texts and
    // shortcut come from the action info alone.
    const AtLeastOneCloud atLeast(atLeastInfo, false);
    EXPECT_EQ(atLeast.getActionNotActiveMessage(),
        QStringLiteral("To execute the command \"Clean geometry\", please select at least one point cloud."));
    EXPECT_EQ(atLeast.action()->shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
    EXPECT_EQ(atLeast.text(), QStringLiteral("Clean geometry"));
    EXPECT_EQ(atLeast.identifier(), QStringLiteral("test.at.least"));

    // Without a workspace manager no selection can fit.
    EXPECT_FALSE(atLeast.isSelectionValid());
}

TEST(Command, FriendlyNames)
{
    // A name loses its namespace and the Item ending, is split into words and put in lower case,
    // so GeometricShapeItem gives "geometric shape". Abbreviations such as UCS and 2D keep their
    // capitals, as does the name Ambrel. "structured scan" cannot be derived from
    // GridPointCloudItem by splitting, and a bare Item must not become empty.
    const std::vector<std::pair<const char*, const char*>> cases = {
        { "UnstructuredPointCloudItem", "point cloud" },
        { "GridPointCloudItem", "structured scan" },
        { "AmbrelSurveyItem", "Ambrel survey" },
        { "UCSItem", "UCS" },
        { "GCSItem", "GCS" },
        { "GeometricShapeItem", "geometric shape" },
        { "W5TargetItem", "W5 target" },
        { "DepthGrid2DItem", "depth grid 2D" },
        { "PointShapes_GroupItem", "point shapes group" },
        { "zk::SomethingItem", "something" },
        { "Item", "item" },
    };
    for (const auto& [className, expected] : cases)
        EXPECT_EQ(zk::Command::friendlyName(QString::fromLatin1(className)), QString::fromLatin1(expected))
            << className;
}
