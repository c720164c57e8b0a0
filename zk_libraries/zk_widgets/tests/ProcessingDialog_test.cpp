/*
 * Drives the processing dialog through its own widgets on two small clouds stored in a temporary
 * folder. The fixture registers three toy algorithms that form two steps, writes the clouds and
 * loads them into the dialog; the tests then select rows, edit steps and start runs. Results are
 * checked by reading the clouds back from disk, so the checks cover what a run stores and not just
 * what the dialog shows. Where a modal question or file chooser is expected, its answer is armed
 * before the click that opens it, because that click is blocked while the modal is open.
 */
#include "ProcessingDialog/ProcessingDialog.h"

#include "dialog_driver.h"

#include <W5Core/PointCloud.h>
#include <W5Db/Preprocessing.h>
#include <W5Db/Processor.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <memory>

// Applies change(value) to one coordinate of every point (axis 0..2), or to all three for axis -1.
template<class Change> bool dialog_test_change_points(Model* model, int axis, Change change)
{
    // A model of another type, or a null one, casts to null and gives false, which the algorithms
    // hand on as the result of process().
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(model);
    if (!cloud)
        return false;
    // The coordinates lie interleaved as x, y, z, so index i belongs to axis i % 3 of point i / 3:
    // index 7 is the y of point 2.
    float* xyz = cloud->points();
    for (std::uint32_t i = 0; i < 3 * cloud->getNumPoints(); ++i) {
        if (axis < 0 || int(i % 3) == axis)
            xyz[i] = change(xyz[i]);
    }
    // Writing through the raw pointer tells the cloud nothing, so the change has to be flagged by
    // hand.
    cloud->setModifiedBinaries();
    return true;
}

// Adds dz to every z.
class DialogTestRaise : public AlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double dz MEMBER dz)
public:
    // The tests meet this name twice: as text in the steps table and as the algorithm's element in
    // parameter files.
    DialogTestRaise()
        : AlgorithmItem(QStringLiteral("Raise"), QStringLiteral("Raise"))
    { }
    bool process(Model* model, W5Thread* thread) override
    {
        // Reports only part of the way: the dialog fills the bar when the run ends.
        Q_EMIT thread->updateProgress(10);
        // Axis 2 is z. The narrowing to float loses nothing for the values the tests use, 1.0 and
        // 2.5.
        return dialog_test_change_points(model, 2, [this](float v) { return v + float(dz); });
    }
    // Being a property, it can be reached by name: the browser's spin box and the attribute in a
    // parameter file are both called dz. Tests rely on the default of 1.0 for a processor nobody
    // has edited.
    double dz = 1.0;
};

// Adds dx to every x; the second choice of the same step.
class DialogTestSlide : public AlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double dx MEMBER dx)
public:
    DialogTestSlide()
        : AlgorithmItem(QStringLiteral("Slide"), QStringLiteral("Slide"))
    { }
    bool process(Model* model, W5Thread*) override
    {
        return dialog_test_change_points(model, 0, [this](float v) { return v + float(dx); });
    }
    // Edited and read through the property only; none of the tests runs a processor while this
    // algorithm is selected.
    double dx = 1.0;
};

// Multiplies every coordinate by factor, so the order of the steps shows in the result.
class DialogTestGrow : public AlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double factor MEMBER factor)
public:
    DialogTestGrow()
        : AlgorithmItem(QStringLiteral("Grow"), QStringLiteral("Grow"))
    { }
    bool process(Model* model, W5Thread*) override
    {
        // Axis -1 takes all three coordinates. Growing after a raise of 2.5 turns z = 0.5 into
        // (0.5 + 2.5) * 2 = 6; the other order would give 0.5 * 2 + 2.5 = 3.5.
        return dialog_test_change_points(model, -1, [this](float v) { return v * float(factor); });
    }
    double factor = 2.0;
};

namespace {

// A file that cannot be opened gives an empty array, just as an empty file does.
QByteArray read_file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Ties the clouds to their steps: it is stored in each cloud and is also the key of the default
// settings made in SetUp().
const QString dialog_test_sensor = QStringLiteral("DialogTestScanner");

// Points (i, 1, 0.5) for i = 0..n-1.
void write_dialog_test_cloud(const QString& path, std::uint32_t n)
{
    UnstructuredPointCloud cloud;
    cloud.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        cloud.points()[3 * i] = float(i);
        cloud.points()[3 * i + 1] = 1.0f;
        cloud.points()[3 * i + 2] = 0.5f;
    }
    cloud.setSensorUsed(dialog_test_sensor);
    // The box is derived from the points, so it is computed after the loop has filled them and
    // before the save.
    cloud.computeBoundingBox();
    cloud.setFilePath(path);
    // A failed ASSERT leaves only this function, so SetUp() still goes on to load the path.
    ASSERT_TRUE(cloud.save(true));
}

// The returned pointer owns the cloud. Each call reads the file afresh, so a test sees what a run
// stored and not the copy the dialog holds in memory.
std::unique_ptr<UnstructuredPointCloud> read_dialog_test_cloud(const QString& path)
{
    return std::unique_ptr<UnstructuredPointCloud>(UnstructuredPointCloud::load_from_xml_file(path));
}

// Picks the path in the next file dialog, or cancels it for an empty path.
void choose_file(const QString& path)
{
    // This only arms the answer and returns, so it must come before the click that opens the
    // chooser. The path is captured by value because the callback runs after this function has
    // ended.
    zkw_test::when_modal_shows<QFileDialog>([path](QFileDialog* dialog) {
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        zkw_test::type_into_file_dialog(dialog, path);
    });
}

// Fails when any modal dialog shows while the action runs, closing it so the test goes on.
void expect_no_modal(const std::function<void()>& action)
{
    bool shown = false;
    // A modal's own event loop keeps timers going, so this one still fires while action() is
    // blocked and can close the window that blocks it. An action that runs no event loop gives it
    // no tick, and shown stays false.
    QTimer guard;
    guard.setInterval(10);
    QObject::connect(&guard, &QTimer::timeout, [&shown] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            shown = true;
            modal->close();
        }
    });
    guard.start();
    action();
    guard.stop();
    EXPECT_FALSE(shown) << "a modal dialog appeared";
}

// The dialog's controls, found by their object names.
struct DialogTestControls
{
    // The dialog owns these widgets, so the pointers are good only while it lives. findChild()
    // searches the whole widget tree and gives null for a name it does not find.
    explicit DialogTestControls(QDialog* d)
        : tableFiles(d->findChild<QTableWidget*>(QStringLiteral("tableFiles")))
        , tableSteps(d->findChild<QTableWidget*>(QStringLiteral("tableSteps")))
        , buttonStartProcess(d->findChild<QPushButton*>(QStringLiteral("buttonStartProcess")))
        , buttonStopProcess(d->findChild<QPushButton*>(QStringLiteral("buttonStopProcess")))
        , buttonClose(d->findChild<QPushButton*>(QStringLiteral("buttonClose")))
        , saveParamsButton(d->findChild<QPushButton*>(QStringLiteral("saveParamsButton")))
        , loadParamsButton(d->findChild<QPushButton*>(QStringLiteral("loadParamsButton")))
        , buttonSelectAll(d->findChild<QPushButton*>(QStringLiteral("buttonSelectAll")))
        , buttonDeselectAll(d->findChild<QPushButton*>(QStringLiteral("buttonDeselectAll")))
        , pushResetDefault(d->findChild<QPushButton*>(QStringLiteral("pushResetDefault")))
        , buttonRemoveModel(d->findChild<QPushButton*>(QStringLiteral("buttonRemoveModel")))
        , checkUseBackup(d->findChild<QCheckBox*>(QStringLiteral("checkUseBackup")))
        , groupBoxSteps(d->findChild<QGroupBox*>(QStringLiteral("groupBoxSteps")))
    { }
    QTableWidget* tableFiles;
    QTableWidget* tableSteps;
    QPushButton* buttonStartProcess;
    QPushButton* buttonStopProcess;
    QPushButton* buttonClose;
    QPushButton* saveParamsButton;
    QPushButton* loadParamsButton;
    QPushButton* buttonSelectAll;
    QPushButton* buttonDeselectAll;
    QPushButton* pushResetDefault;
    QPushButton* buttonRemoveModel;
    QCheckBox* checkUseBackup;
    QGroupBox* groupBoxSteps;
};

// Each test gets a fresh object with its own folder, clouds and dialog, so no edit reaches the
// next test. Row r of the files table belongs to paths[r], because the clouds are added in that
// order.
class ProcessingDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The registry is static, so algorithms left by other tests in the same program would show
        // up as further steps or choices.
        Processor::clearRegisteredAlgorithms();
        // Raise and Slide share the name Offset and the bit 0x4, which makes them two choices of
        // one step. Raise is registered first and is the one selected at the start; Grow has its
        // own bit and so its own step.
        Processor::registerAlgorithm(
            QStringLiteral("Offset"), QStringLiteral("Offset"), 0x4, [] { return new DialogTestRaise; });
        Processor::registerAlgorithm(
            QStringLiteral("Offset"), QStringLiteral("Offset"), 0x4, [] { return new DialogTestSlide; });
        Processor::registerAlgorithm(
            QStringLiteral("Scale"), QStringLiteral("Scale"), 0x40, [] { return new DialogTestGrow; });
        PreprocessingSettings both;
        // 0x44 is 0x4 | 0x40, the bits of both registered steps.
        both.steps = 0x44;
        PreprocessingSettingsHub::instance().setDefaultSettings(dialog_test_sensor, both, FileFilterName());

        for (int i = 0; i < 2; ++i) {
            paths[i] = folder.filePath(QStringLiteral("cloud%1.rup").arg(i));
            // The clouds get 3 and 4 points, so swapped files would be noticed, while point 2,
            // which the tests read, exists in both.
            write_dialog_test_cloud(paths[i], 3 + i);
        }
        dialog = std::make_unique<ProcessingDialog>();
        for (const QString& path : paths) {
            Processor* processor = dialog->loadModel(path);
            ASSERT_NE(processor, nullptr);
            dialog->addProcessor(processor);
        }
        dialog->initStepTableAndSelectAllItems();
        ui = std::make_unique<DialogTestControls>(dialog.get());
    }
    void TearDown() override
    {
        // The dialog goes first, since its processors still hold objects made by the registered
        // algorithms. From here on the pointers in ui dangle and must not be used.
        dialog.reset();
        Processor::clearRegisteredAlgorithms();
    }

    void selectRows(std::initializer_list<int> rows)
    {
        // Each row is added with Select to an emptied selection, so { 0, 1 } ends with both rows
        // and an empty list with none.
        ui->tableFiles->clearSelection();
        for (const int row : rows)
            ui->tableFiles->selectionModel()->select(ui->tableFiles->model()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    double raise(int row) const
    {
        // Meaningful only while Raise is selected in step 0. Slide has no dz, and the invalid
        // variant that property() then gives would read as 0.0.
        return dialog->processorAt(row)->steps().at(0)->getSelectedAlgorithm()->property("dz").toDouble();
    }

    // Starts the run and waits until the dialog is back to editing.
    void runAll()
    {
        // A test that expects a question at the start has to arm the answer before it calls this
        // helper.
        ui->buttonStartProcess->click();
        ASSERT_TRUE(dialog->isRunning());
        EXPECT_FALSE(ui->buttonClose->isEnabled());
        EXPECT_TRUE(ui->buttonStopProcess->isEnabled());
        // Waits for the Close button as well as for the end of the run, because the callers use
        // the controls right afterwards. A failed ASSERT leaves only this helper, not the calling
        // test.
        ASSERT_TRUE(
            zkw_test::wait_until([this] { return !dialog->isRunning() && ui->buttonClose->isEnabled(); }));
    }

    QTemporaryDir folder;
    std::array<QString, 2> paths;
    std::unique_ptr<ProcessingDialog> dialog;
    std::unique_ptr<DialogTestControls> ui;
};

} // namespace

// The runs build on each other, so their order matters: the stored z of point 2 goes from 0.5 to
// 6, stays at 6 in the rerun from the backup, and becomes 17 without it.
TEST_F(ProcessingDialogTest, RunsTwoStepsOverTwoCloudsFromTheirBackups)
{
    ASSERT_EQ(dialog->rowCount(), 2);
    EXPECT_EQ(ui->tableFiles->item(0, 0)->text(), QStringLiteral("cloud0"));
    // Columns 1 and 2 hold widgets, a label and a progress bar, so they are read with cellWidget()
    // and not item().
    EXPECT_EQ(qobject_cast<QLabel*>(ui->tableFiles->cellWidget(0, 1))->text(), QStringLiteral("Ready"));
    ASSERT_EQ(ui->tableSteps->rowCount(), 2);
    EXPECT_EQ(ui->tableSteps->item(0, 0)->text(), QStringLiteral("Offset"));
    EXPECT_EQ(ui->tableSteps->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(ui->tableSteps->item(0, 1)->text(), QStringLiteral("Raise"));

    // The first cloud's raise gets 2.5 in the parameter browser and goes into a parameter file.
    selectRows({ 0 });
    ui->tableSteps->setCurrentCell(0, 0);
    // Looked up only after the current cell is set, because the browser's contents follow the
    // current step.
    auto* dz = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("dz"));
    ASSERT_NE(dz, nullptr);
    dz->setValue(2.5);
    EXPECT_DOUBLE_EQ(raise(0), 2.5);
    // Row 1 was not selected during the edit, so it keeps its default.
    EXPECT_DOUBLE_EQ(raise(1), 1.0);
    const QString parameters = folder.filePath(QStringLiteral("parameters.xml"));
    choose_file(parameters);
    ui->saveParamsButton->click();
    QFile file(parameters);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("<?xml version='1.0' encoding='utf-8'?>")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("<ProcessingParameters>"))) << text.toStdString();

    // Loaded with both rows selected, both processors get the file's steps.
    selectRows({ 0, 1 });
    choose_file(parameters);
    ui->loadParamsButton->click();
    EXPECT_DOUBLE_EQ(raise(0), 2.5);
    EXPECT_DOUBLE_EQ(raise(1), 2.5);
    // Loading has to replace the steps: appending the file's two would give four.
    ASSERT_EQ(dialog->processorAt(1)->steps().size(), 2);

    // The test has not set this itself; the first two runs depend on it being on from the start.
    ASSERT_TRUE(dialog->useBackup());
    runAll();
    for (int row = 0; row < 2; ++row) {
        auto* bar = qobject_cast<QProgressBar*>(ui->tableFiles->cellWidget(row, 2));
        EXPECT_EQ(bar->value(), bar->maximum());
    }
    // Raise, then grow: ((i, 1, 0.5) + (0, 0, 2.5)) * 2.
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        auto cloud = read_dialog_test_cloud(paths[c]);
        ASSERT_NE(cloud, nullptr);
        ASSERT_EQ(cloud->getNumPoints(), std::uint32_t(3 + c));
        // Point 2 starts as (2, 1, 0.5) in both clouds, so one set of expected numbers serves for
        // both.
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 0], 4.0f);
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 1], 2.0f);
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 2], 6.0f);
        // Replaces the points in this object by those kept from before the run.
        ASSERT_TRUE(cloud->loadBackup(true));
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 0], 2.0f);
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 2], 0.5f);
    }

    // A second run from the backups gives the same result, not a twice processed cloud.
    runAll();
    // Going on from the stored result would give (6 + 2.5) * 2 = 17 here.
    EXPECT_FLOAT_EQ(read_dialog_test_cloud(paths[0])->points()[3 * 2 + 2], 6.0f);

    // Without the backup the run goes on from the stored result, which becomes the new backup.
    ui->checkUseBackup->setChecked(false);
    runAll();
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        auto cloud = read_dialog_test_cloud(paths[c]);
        // 17 is (6 + 2.5) * 2, and the backup now holds that 6 in place of the original 0.5.
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 2], 17.0f);
        ASSERT_TRUE(cloud->loadBackup(true));
        EXPECT_FLOAT_EQ(cloud->points()[3 * 2 + 2], 6.0f);
    }
}

TEST_F(ProcessingDialogTest, StepChoicesApplyToEverySelectedProcessor)
{
    selectRows({ 0, 1 });
    ui->tableSteps->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(dialog->processorAt(0)->steps().at(1)->isEnabled());
    EXPECT_FALSE(dialog->processorAt(1)->steps().at(1)->isEnabled());

    // Only the selected rows follow.
    selectRows({ 1 });
    // The button means all steps of the selected rows, not all rows, so processor 0 keeps its
    // second step off.
    ui->buttonSelectAll->click();
    EXPECT_FALSE(dialog->processorAt(0)->steps().at(1)->isEnabled());
    EXPECT_TRUE(dialog->processorAt(1)->steps().at(1)->isEnabled());

    selectRows({ 0, 1 });
    ui->buttonDeselectAll->click();
    for (int row = 0; row < 2; ++row) {
        EXPECT_FALSE(dialog->processorAt(row)->steps().at(0)->isEnabled());
        EXPECT_FALSE(dialog->processorAt(row)->steps().at(1)->isEnabled());
    }

    // A new algorithm for the offset step of both processors, and its parameters in the browser.
    ui->tableSteps->setCurrentCell(0, 1);
    // Index 1 is Slide, the second algorithm registered for the step. The call works on the
    // current cell, hence the line before it, and on both rows, which are still selected.
    dialog->stepAlgorithmChanged(1);
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(dialog->processorAt(row)->steps().at(0)->getSelectedAlgorithm()->xmlNodeName(),
            QStringLiteral("Slide"));
    auto* dx = dialog->findChild<QDoubleSpinBox*>(QStringLiteral("dx"));
    ASSERT_NE(dx, nullptr);
    // Each processor has its own algorithm object, so this one spin box has to write to two of
    // them.
    dx->setValue(-3.0);
    for (int row = 0; row < 2; ++row)
        EXPECT_DOUBLE_EQ(
            dialog->processorAt(row)->steps().at(0)->getSelectedAlgorithm()->property("dx").toDouble(), -3.0);

    // The reset must undo both kinds of edit made above: the switch to Slide and the steps turned
    // off.
    ui->pushResetDefault->click();
    EXPECT_EQ(dialog->processorAt(0)->steps().at(0)->getSelectedAlgorithm()->xmlNodeName(),
        QStringLiteral("Raise"));
    EXPECT_TRUE(dialog->processorAt(1)->steps().at(1)->isEnabled());

    // A QPointer turns null when its object is deleted, so it can show that the processor itself
    // was destroyed and not only its row.
    QPointer<Processor> removed = dialog->processorAt(0);
    selectRows({ 0 });
    ui->buttonRemoveModel->click();
    EXPECT_TRUE(removed.isNull());
    ASSERT_EQ(dialog->rowCount(), 1);
    EXPECT_EQ(ui->tableFiles->item(0, 0)->text(), QStringLiteral("cloud1"));
    EXPECT_EQ(ui->tableSteps->rowCount(), 0);
}

TEST_F(ProcessingDialogTest, ParameterFilesThatDoNotFitChangeNothing)
{
    struct Case
    {
        const char* name;
        const char* content;
    };
    // In unknown_step.xml a valid step with dz 9 comes before the unknown one, so a loader that
    // applied steps while still reading would leave raise(0) at 9. In bad_value.xml everything is
    // known except that "high" is no number.
    const Case cases[] = {
        { "not_xml.xml", "this is not xml" },
        { "no_steps.xml", "<ProcessingParameters/>" },
        { "unknown_step.xml",
            R"(<ProcessingParameters><Step name="Offset" enabled="1" algorithm="Raise"><Raise dz="9"/></Step>)"
            R"(<Step name="Melt" enabled="1" algorithm="Raise"/></ProcessingParameters>)" },
        { "bad_value.xml",
            R"(<ProcessingParameters><Step name="Offset" enabled="1" algorithm="Raise"><Raise dz="high"/></Step>)"
            R"(</ProcessingParameters>)" },
    };
    selectRows({ 0, 1 });
    // These are pointers, so an equal list afterwards means that the step objects were not even
    // rebuilt with the same values.
    const QList<ProcessingStep*> before = dialog->processorAt(1)->steps();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        // Closing flushes the content, which the dialog is about to read through its own file
        // handle.
        file.close();
        choose_file(path);
        ui->loadParamsButton->click();
        EXPECT_EQ(dialog->processorAt(1)->steps(), before);
        EXPECT_DOUBLE_EQ(raise(0), 1.0);
        EXPECT_EQ(ui->tableSteps->rowCount(), 2);
    }

    // Saving needs exactly one selected row.
    for (const auto& rows : { std::initializer_list<int> {}, std::initializer_list<int> { 0, 1 } }) {
        selectRows(rows);
        expect_no_modal([this] { ui->saveParamsButton->click(); });
    }
}

TEST_F(ProcessingDialogTest, ModifiedModelsAskBeforeTheRun)
{
    UnstructuredPointCloud* cloud = qobject_cast<UnstructuredPointCloud*>(dialog->processorAt(0)->getModel());
    ASSERT_NE(cloud, nullptr);
    // Index 2 is the z of point 0. Only the copy in memory changes; the file still holds 0.5.
    cloud->points()[2] = 42.0f;
    cloud->setModifiedBinaries();
    ASSERT_TRUE(cloud->isModified());

    // "Stop" to the backup question: nothing runs, nothing is touched.
    QString question;
    zkw_test::click_message_box_button(QStringLiteral("Stop"), &question);
    ui->buttonStartProcess->click();
    EXPECT_TRUE(question.contains(QStringLiteral("you have selected to use the backup data")));
    EXPECT_FALSE(dialog->isRunning());
    // No run has begun, so no end of a run will enable the controls again; a refused start must
    // leave them usable.
    EXPECT_TRUE(ui->buttonStartProcess->isEnabled());
    EXPECT_TRUE(ui->groupBoxSteps->isEnabled());
    EXPECT_FLOAT_EQ(cloud->points()[2], 42.0f);

    // Without backups: Cancel keeps the change, Yes saves it before the run.
    ui->checkUseBackup->setChecked(false);
    zkw_test::answer_message_box(QMessageBox::Cancel, &question);
    // Called directly, so the save question can be tested without a run. Cancel makes the
    // processor not valid for a run.
    EXPECT_FALSE(dialog->validProcessor(dialog->processorAt(0)));
    EXPECT_TRUE(question.contains(QStringLiteral("Save it now?")));
    EXPECT_TRUE(cloud->isModified());

    zkw_test::answer_message_box(QMessageBox::Yes);
    // The click inside runAll() meets the armed Yes. Running on the stored 0.5 would end at (0.5 +
    // 1) * 2 = 3.
    runAll();
    // Saved 42, then raised by 1 and doubled.
    EXPECT_FLOAT_EQ(read_dialog_test_cloud(paths[0])->points()[2], 86.0f);
}

// A caller whose models the run writes at once has the dialog say so before anything is touched.
TEST_F(ProcessingDialogTest, AStartConfirmationComesFirstAndStopTouchesNothing)
{
    // Comparing raw bytes catches every change to the file, also one that would not show in the
    // loaded points.
    const QByteArray stored = read_file_bytes(paths[0]);
    dialog->setStartConfirmation(QStringLiteral("The run writes the stored clouds at once."));
    QString question;
    zkw_test::answer_message_box(QMessageBox::No, &question);
    ui->buttonStartProcess->click();
    EXPECT_EQ(question, QStringLiteral("The run writes the stored clouds at once."));
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_TRUE(ui->buttonStartProcess->isEnabled());
    EXPECT_EQ(read_file_bytes(paths[0]), stored);

    // The confirmation comes with each start, so the second one needs an answer of its own.
    zkw_test::answer_message_box(QMessageBox::Yes);
    runAll();
    EXPECT_NE(read_file_bytes(paths[0]), stored);
}

TEST_F(ProcessingDialogTest, KeysDoNotCloseTheDialog)
{
    dialog->show();
    ASSERT_TRUE(zkw_test::wait_until([this] { return dialog->isVisible(); }));
    for (const int key : { int(Qt::Key_Escape), int(Qt::Key_Return) }) {
        // A plain QDialog rejects on Escape and presses its default button on Return. The event is
        // sent straight to the dialog, so the focus does not matter.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dialog.get(), &press);
        EXPECT_TRUE(dialog->isVisible());
    }
    ui->buttonClose->click();
    EXPECT_FALSE(dialog->isVisible());
}

#include "ProcessingDialog_test.moc"
