/*
 * Runs the clean-geometry command on small generated point clouds, from the selection in the
 * project tree to the closing message. The command asks its questions in modal boxes and then
 * works in a job queue, so a timer answers the boxes while the test waits for the queue to empty.
 * Results are judged by comparing the saved cloud files byte for byte and by the texts of the
 * boxes. Both tests share one controller and therefore take their items out of its tree at the
 * end.
 */
#include "AmbrelPlugin.h"

#include <W5MainWindow/Controller.h>

#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// A bumpy plane z = 1 with upward normals in its "Inclination" layer when asked, saved to path.
bool save_plane(const QString& path, const QString& name, bool inclination, const QString& tag = QStringLiteral("3f"))
{
    // Builds 40 by 40 points, 1 cm apart. A tag other than "3f" produces a layer of the wrong
    // type, which the filter is expected to refuse.
    UnstructuredPointCloud cloud;
    cloud.setName(name);
    const int side = 40;
    cloud.resize(side * side);
    float* p = cloud.points();
    for (int i = 0; i < side * side; ++i) {
        p[3 * i] = 0.01f * float(i % side);
        p[3 * i + 1] = 0.01f * float(i / side);
        // The remainder runs from 0 to 12, so the height varies by at most 3 mm around 1 m. For i
        // = 1, 7919 % 13 is 2, which gives 1 - 4 * 0.0005 = 0.998. The bumps are repeatable,
        // unlike random noise.
        p[3 * i + 2] = 1.0f + ((i * 7919) % 13 - 6) * 0.0005f;
    }
    if (inclination) {
        auto layer = std::make_unique<ColorType>(layername::INCLINATION, tag);
        layer->allocateData(cloud.getNumPoints());
        // Only a "3f" layer has three floats per point. With "1f" the index 3 * i + 2 would run
        // past the end of the buffer.
        if (tag == QLatin1String("3f"))
            for (std::uint32_t i = 0; i < cloud.getNumPoints(); ++i)
                static_cast<float*>(layer->readData())[3 * i + 2] = 1.0f;
        cloud.addColor(layer.release());
    }
    cloud.recompute_num_valid_points();
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    return cloud.save(true);
}

// A file that cannot be opened reads as empty bytes.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Answers the command's modal boxes as they come up and keeps their texts.
struct box_answerer
{
    // Polls every 20 ms. This works while command->run() is blocked in a box, because the modal
    // event loop still delivers timer events.
    box_answerer()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (!w->isVisible())
                    continue;
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    texts << box->windowTitle() + QStringLiteral(": ") + box->text();
                    // A box without an Ok button is accepted directly, so the command cannot hang
                    // on it.
                    box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->accept();
                } else if (auto* input = qobject_cast<QInputDialog*>(w)) {
                    // The proposed value is recorded with the label, which lets the test check the
                    // default radius.
                    texts << input->windowTitle() + QStringLiteral(": ") + input->labelText()
                            + QStringLiteral(" = ") + QString::number(input->doubleValue());
                    if (cancelInput)
                        input->reject();
                    else
                        input->accept();
                }
            }
        });
        timer.start(20);
    }
    QTimer timer;
    QStringList texts;
    // Turns the answer to input dialogs into a cancel; message boxes are confirmed either way.
    bool cancelInput = false;
};

} // namespace

// Covers a cancelled radius, a selection in which one cloud lacks the layer, and a cloud that the
// filter refuses.
TEST(AmbrelCleanGeometryTest, FiltersTheCloudsWithInclinationAndWarnsOfTheOthers)
{
    // One controller serves the whole process, so it is created by whichever test runs first and
    // reused by the other.
    Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
    if (!controller->mainWindow(0))
        controller->initAll();
    zk::WorkspaceManager* manager = controller->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    AmbrelPlugin plugin;
    plugin.setWorkspaceManager(manager);
    plugin.initCommands(manager);
    zk::Command* command = manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.clean.geometry"));
    ASSERT_NE(command, nullptr);

    QTemporaryDir dir;
    const QString paths[] = { dir.filePath(QStringLiteral("a.rup")), dir.filePath(QStringLiteral("bare.rup")),
        dir.filePath(QStringLiteral("c.rup")) };
    const char* names[] = { "a", "bare", "c" };
    QList<TreeItem*> items;
    for (int i = 0; i < 3; ++i) {
        // The middle cloud, "bare", is saved without the layer.
        ASSERT_TRUE(save_plane(paths[i], QString::fromLatin1(names[i]), i != 1));
        TreeItem* item = model->addModelWithOffsetCheck(paths[i], nullptr);
        ASSERT_NE(item, nullptr);
        items << item;
    }
    // The file contents before any run, to tell filtered clouds from untouched ones.
    const QByteArray before[] = { read_all(paths[0]), read_all(paths[1]), read_all(paths[2]) };

    // Cancelling the radius ends the command before any queue.
    {
        box_answerer answers;
        answers.cancelInput = true;
        model->setItemSelection(items);
        command->run();
        EXPECT_FALSE(controller->has_active_jobs());
        EXPECT_EQ(read_all(paths[0]), before[0]);
    }

    box_answerer answers;
    model->setItemSelection(items);
    command->run();
    QElapsedTimer timer;
    timer.start();
    // The closing message can arrive after the last job has ended, so the loop waits for both, for
    // two minutes at most.
    while (timer.elapsed() < 120000 && (controller->has_active_jobs() || answers.texts.size() < 3))
        QTest::qWait(20);
    ASSERT_FALSE(controller->has_active_jobs());
    EXPECT_EQ(answers.texts,
        (QStringList { QStringLiteral("Clean geometry: Missing inclination layer for point cloud \"bare\""),
            QStringLiteral("Clean geometry parameter: Radius size [m] = 0.06"),
            QStringLiteral("Clean geometry filter: Clean geometry has been applied to the selected point clouds.") }));
    // The clouds with the layer were rewritten; "bare" kept its bytes.
    EXPECT_NE(read_all(paths[0]), before[0]);
    EXPECT_EQ(read_all(paths[1]), before[1]);
    EXPECT_NE(read_all(paths[2]), before[2]);
    EXPECT_FALSE(controller->job_manager()->queue_was_stopped());

    // A cloud the filter refuses (normals of the wrong type) is named as failed, not reported done.
    const QString badPath = dir.filePath(QStringLiteral("bad.rup"));
    ASSERT_TRUE(save_plane(badPath, QStringLiteral("bad"), true, QStringLiteral("1f")));
    TreeItem* bad = model->addModelWithOffsetCheck(badPath, nullptr);
    ASSERT_NE(bad, nullptr);
    items << bad;
    answers.texts.clear();
    model->setItemSelection(QList<TreeItem*> { items[0], bad });
    command->run();
    timer.restart();
    while (timer.elapsed() < 120000 && (controller->has_active_jobs() || answers.texts.size() < 2))
        QTest::qWait(20);
    ASSERT_FALSE(controller->has_active_jobs());
    // The layer exists, so there is no warning about a missing one: just the radius question and
    // the closing message.
    ASSERT_EQ(answers.texts.size(), 2);
    EXPECT_EQ(answers.texts[1],
        QStringLiteral("Clean geometry filter: Clean geometry could not be applied to these point clouds: bad"));

    // The selection is emptied first, so that it does not refer to items that are being removed.
    model->setItemSelection(QList<TreeItem*> {});
    for (TreeItem* item : items)
        model->removeItem(item);
}

// Stops the queue right after it was started and expects the closing message to report the
// cancellation.
TEST(AmbrelCleanGeometryTest, StoppingTheQueueSaysTheOperationWasCanceled)
{
    Lum3Controller* controller = Lum3Controller::instance() ? Lum3Controller::instance() : new Lum3Controller(464);
    if (!controller->mainWindow(0))
        controller->initAll();
    zk::WorkspaceManager* manager = controller->workspaceManager();
    TreeItemModel* model = manager->projectHierarchy();
    AmbrelPlugin plugin;
    plugin.setWorkspaceManager(manager);
    plugin.initCommands(manager);
    zk::Command* command = manager->findCommand(QStringLiteral("lum.ui.actions.ambrel.clean.geometry"));
    ASSERT_NE(command, nullptr);
    QTemporaryDir dir;
    QList<TreeItem*> items;
    for (const char* name : { "first", "second" }) {
        const QString path = dir.filePath(QString::fromLatin1(name) + ".rup");
        ASSERT_TRUE(save_plane(path, QString::fromLatin1(name), true));
        items << model->addModelWithOffsetCheck(path, nullptr);
    }
    box_answerer answers;
    model->setItemSelection(items);
    command->run();
    // run() returns while the queue is still at work; otherwise there would be nothing left to
    // stop.
    ASSERT_TRUE(controller->has_active_jobs());
    // As the job dialog's Cancel button does.
    controller->job_manager()->request_stop();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && (controller->has_active_jobs() || answers.texts.size() < 2))
        QTest::qWait(20);
    // The radius question and the closing message; both clouds have the layer, so no warning comes
    // first.
    ASSERT_EQ(answers.texts.size(), 2);
    EXPECT_EQ(answers.texts[1], QStringLiteral("Clean geometry filter: Operation canceled"));
    model->setItemSelection(QList<TreeItem*> {});
    for (TreeItem* item : items)
        model->removeItem(item);
}
