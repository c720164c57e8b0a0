/*
 * Follows a point cloud from the project tree through the processing dialog and back. Clouds are
 * written to files in a temporary project, opened as tree items and handed to processClouds; the
 * steps change the file, and the cloud in memory follows when the dialog closes. The fixture sets
 * up the algorithm registry and a new project for each test, because the tree, the controller and
 * the main window come from shared helpers. Edits held only in memory must reach the file before a
 * cloud is offered for processing.
 */
#include "log_capture.h"
#include "test_controller.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/RangeSpikesAlgorithm.h>

#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ThreadSafeMsgBox.h>

#include <W5Db/Command.h>
#include <W5Db/Items.h>
#include <W5Db/Processor.h>
#include <W5Db/TreeItemModel.h>

#include <ProcessingDialog/PreprocessingAlgorithms.h>
#include <ProcessingDialog/ProcessingDialog.h>

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

constexpr int scan_width = 40;
constexpr int scan_height = 30;
// Row 15, column 20, so index 620. It lies well inside the scan, and fill_ceiling puts it at about
// x = 0, y = 0, straight above the scanner.
constexpr std::uint32_t spike_cell = 15 * scan_width + 20;

// A ceiling 2 m above the scanner with 0.1 m between cells; one cell is pushed 1.5 m further up.
template<class Cloud> void fill_ceiling(Cloud& cloud)
{
    // Cells run row by row: i % 40 is the column and i / 40 the row. The spike's squared range is
    // 3.5² = 12.25, against 4.01 for the cell next to it in the row.
    for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i) {
        cloud.points()[3 * i] = -2.0f + 0.1f * float(i % scan_width);
        cloud.points()[3 * i + 1] = -1.5f + 0.1f * float(i / scan_width);
        cloud.points()[3 * i + 2] = i == spike_cell ? 3.5f : 2.0f;
    }
    cloud.computeBoundingBox();
}

// True for columns 2 to 37 and rows 2 to 27. The two outer cells on each side are left out, as a
// window around them can reach past the scan's edge.
bool inner_cell(std::uint32_t i)
{
    const int c = int(i % scan_width), r = int(i / scan_width);
    return c > 1 && c < scan_width - 2 && r > 1 && r < scan_height - 2;
}

// Finds a child by type and object name. ASSERT_NE needs a function that returns void, so a
// missing widget is reported by its name and null goes back to the caller.
template<class W> W* child(QWidget* parent, const char* name)
{
    auto* w = parent->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Compares the text of column 0 and gives -1 if no row has the name; the caller checks the result
// before using it as an index.
int step_row(QTableWidget* steps, const QString& name)
{
    for (int row = 0; row < steps->rowCount(); ++row)
        if (steps->item(row, 0)->text() == name)
            return row;
    return -1;
}

class ProcessClouds : public ::testing::Test
{
protected:
    // The registry is static and outlives a test, so it is emptied before registering again. The
    // order matters: the range gate test expects the gate at index 0 and the spike remover at
    // index 1.
    void SetUp() override
    {
        // The steps as the program registers them: the dialog's own, then the main window's.
        Processor::clearRegisteredAlgorithms();
        registerPreprocessingAlgorithms();
        RangeSpikesAlgorithm::registerWithProcessors();
        // The tree is shared with other tests, so a project that is still open is closed before
        // the new one is made.
        tree->closeProject();
        ASSERT_TRUE(tree->newProject(dir.filePath(QStringLiteral("p/p.lum"))).has_value());
    }
    // Runs before the members are destroyed, so the project closes while its temporary folder
    // still exists.
    void TearDown() override { tree->closeProject(); }

    QTemporaryDir dir;
    TreeItemModel* tree = w5mw_test::project_tree();
    ModelCommands* commands = w5mw_test::ready_controller()->modelCommands();
};

TEST_F(ProcessClouds, CommandSitsInTheCloudProcessingMenuAndNeedsClouds)
{
    HostMainWindow* window = w5mw_test::host_window();
    zk::Command* command = nullptr;
    for (zk::Command* c : window->workspaceManager()->commands())
        if (c->identifier() == QLatin1String("lum.ui.actions.process.clouds"))
            command = c;
    ASSERT_NE(command, nullptr);
    QMenu* cloudProcessing
        = window->categoryMenu(QStringLiteral("lum.ui.action.category.data.management.cloud.processing"));
    ASSERT_NE(cloudProcessing, nullptr);
    EXPECT_TRUE(cloudProcessing->actions().contains(command->action()));
    // A sub-menu of Data Management, not a menu of the menu bar.
    EXPECT_TRUE(window->categoryMenu(QStringLiteral("lum.ui.action.category.data.management"))
                    ->actions()
                    .contains(cloudProcessing->menuAction()));
    EXPECT_FALSE(window->menuBar()->actions().contains(cloudProcessing->menuAction()));
    // A selected group gives the command nothing to process: it logs a request to select clouds
    // instead. An empty list passed directly opens no dialog either.
    GroupItem* group = tree->addGroup(QStringLiteral("Not a cloud"));
    tree->setItemSelection(group);
    w5mw_test::log_capture log;
    command->action()->trigger();
    EXPECT_TRUE(log.has(QStringLiteral("Select the point clouds to process in the project tree."), 64));
    EXPECT_EQ(commands->processClouds({}), nullptr);
}

TEST_F(ProcessClouds, RangeSpikesRemoverRunsUnderTheRangeGateAndTheProjectReadsTheResult)
{
    GridPointCloud scan;
    scan.setName(QStringLiteral("ceiling"));
    scan.resize(scan_width, scan_height);
    fill_ceiling(scan);
    scan.setFilePath(dir.filePath(QStringLiteral("p/ceiling.rup")));
    ASSERT_TRUE(scan.save(true));
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(tree->addModel(scan.getFilePath()));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->load());
    // The bit is clear before the run, so finding it set later can only come from the processing.
    ASSERT_EQ(item->getUpc()->getPointStatus()[spike_cell].status & 0x200u, 0u);

    // The group is passed along with the cloud to show that it gets no row: two items go in and
    // rowCount is 1.
    ProcessingDialog* dialog = commands->processClouds({ item, tree->addGroup(QStringLiteral("Other")) });
    ASSERT_NE(dialog, nullptr);
    // Becomes null when the dialog is destroyed, which the end of the test relies on.
    QPointer<ProcessingDialog> alive = dialog;
    EXPECT_EQ(dialog->rowCount(), 1);
    auto* steps = child<QTableWidget>(dialog, "tableSteps");
    const int gate = step_row(steps, QStringLiteral("Range gate"));
    ASSERT_EQ(gate, 0);
    // The range gate offers the gate itself first, then the spike remover.
    ProcessingStep* step = dialog->processorAt(0)->steps().at(gate);
    ASSERT_EQ(step->algorithmItems().size(), 2);
    EXPECT_EQ(step->algorithmItems().at(0)->xmlNodeName(), QStringLiteral("RangeGate"));
    EXPECT_EQ(step->algorithmItems().at(1)->xmlNodeName(), QStringLiteral("RangeSpikesRemover"));
    EXPECT_EQ(step->algorithmItems().at(1)->objectName(), QStringLiteral("Range spikes remover"));

    // Only the range gate step, with the spike remover chosen.
    for (int row = 0; row < steps->rowCount(); ++row)
        steps->item(row, 0)->setCheckState(row == gate ? Qt::Checked : Qt::Unchecked);
    // The slot is given an algorithm index but no step, so the range gate row is made current
    // first. Index 1 is the spike remover, as checked above.
    steps->setCurrentCell(gate, 1);
    dialog->stepAlgorithmChanged(1);
    EXPECT_EQ(step->getSelectedAlgorithm()->xmlNodeName(), QStringLiteral("RangeSpikesRemover"));
    // As the parameter browser writes it: squared ranges may differ from their window's mean by
    // 1.44 m², which the spike exceeds and its neighbours (their mean raised by the spike) do not.
    ASSERT_TRUE(step->getSelectedAlgorithm()->setProperty("threshold", 1.2));
    // The work goes on after the click returns, so the test waits until the run has ended and the
    // dialog can be closed.
    child<QPushButton>(dialog, "buttonStartProcess")->click();
    ASSERT_TRUE(w5mw_test::wait_until([&] {
        return !dialog->isRunning() && child<QPushButton>(dialog, "buttonClose")->isEnabled();
    }));
    EXPECT_EQ(qobject_cast<QLabel*>(child<QTableWidget>(dialog, "tableFiles")->cellWidget(0, 1))->text(),
        QStringLiteral("Done"));

    // The file holds the flagged spike; closing the dialog reads it into the project's cloud.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(scan.getFilePath()));
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(saved->getPointStatus()[spike_cell].status & 0x200u, 0u);
    for (std::uint32_t i = 0; i < saved->getNumPoints(); ++i)
        if (inner_cell(i) && i != spike_cell)
            ASSERT_EQ(saved->getPointStatus()[i].status & 0x200u, 0u) << i;
    // The project's cloud is still the one read before the run; only the file has changed so far.
    EXPECT_EQ(item->getUpc()->getPointStatus()[spike_cell].status & 0x200u, 0u);
    // Cleared here so that the last check shows that reading the result back does not mark the
    // project as modified.
    tree->setProjectModified(false);
    child<QPushButton>(dialog, "buttonClose")->click();
    // The test is not inside an event loop that would carry out a deferred deletion, so those
    // events are delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(item->getUpc()->getStatus(), Model::Loaded);
    EXPECT_NE(item->getUpc()->getPointStatus()[spike_cell].status & 0x200u, 0u);
    EXPECT_FALSE(tree->isProjectModified());
}

TEST_F(ProcessClouds, UnsavedChangesAreSavedFirstOrTheCloudIsLeftOut)
{
    UnstructuredPointCloud cloud;
    cloud.resize(scan_width * scan_height);
    fill_ceiling(cloud);
    cloud.setFilePath(dir.filePath(QStringLiteral("p/edited.rup")));
    ASSERT_TRUE(cloud.save(true));
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(tree->addModel(cloud.getFilePath()));
    ASSERT_TRUE(item->load());
    // The file keeps the first x value of -2 while memory holds 7, so the two can be told apart.
    // Writing through the raw pointer tells the cloud nothing, hence the explicit call that marks
    // it as modified.
    item->getUpc()->points()[0] = 7.0f;
    item->getUpc()->setModifiedBinaries();

    // Declined: nothing to process, and the edit stays in memory.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::No);
    {
        w5mw_test::log_capture log;
        EXPECT_EQ(commands->processClouds({ item }), nullptr);
        EXPECT_FALSE(log.containing("is not processed: its changes are not saved").empty());
    }
    EXPECT_EQ(item->getUpc()->points()[0], 7.0f);
    // Accepted: saved, then offered.
    ThreadSafeMsgBox::setAutoAnswer(QMessageBox::Yes);
    ProcessingDialog* dialog = commands->processClouds({ item });
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(item->getUpc()->isModified());
    // Read from the file again, because the value in memory would be 7 even if nothing had been
    // saved.
    std::unique_ptr<UnstructuredPointCloud> saved(UnstructuredPointCloud::load_from_xml_file(cloud.getFilePath()));
    EXPECT_EQ(saved->points()[0], 7.0f);
    // No run was started, so the dialog is deleted directly, before TearDown closes the project.
    delete dialog;
}

} // namespace
