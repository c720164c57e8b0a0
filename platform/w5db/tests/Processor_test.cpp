/*
 * Runs registered algorithms over point clouds and checks how their steps are chosen, stored,
 * executed and edited. Two small algorithms with effects that can be computed by hand are
 * registered, a Processor builds its steps from the registry, and process runs the enabled ones
 * and saves the cloud. The Qt properties of an algorithm serve both as its XML attributes and as
 * the source of the browser's editors. The registry is shared by the process, so the fixture fills
 * it before each test and empties it afterwards. The moc output is included at the end because the
 * Q_OBJECT classes are declared in this source file.
 */
#include <W5Db/Preprocessing.h>
#include <W5Db/Processor.h>

#include "TestSupport.h"

#include <W5Core/PointCloud.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDomDocument>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Moves every point along one axis; the parameters cover each kind of editor of the browser.
class ProcTestShift : public AlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double distance MEMBER distance)
    Q_PROPERTY(Axis axis MEMBER axis)
    Q_PROPERTY(bool enabledFlag MEMBER enabledFlag)
    Q_PROPERTY(int repeat MEMBER repeat)
    Q_PROPERTY(QString note MEMBER note)
public:
    // process adds the enumerator to an array index, so X, Y and Z must stay 0, 1 and 2.
    enum Axis { X, Y, Z };
    // Gives the meta-object the key names, so the axis can be stored as the text "Y" and listed by
    // name in a combo box.
    Q_ENUM(Axis)

    ProcTestShift()
        : AlgorithmItem(QStringLiteral("Shift"), QStringLiteral("Shift"))
    { }

    bool process(Model* model, W5Thread*) override
    {
        // A model of another class makes the cast null, and the step reports failure without
        // touching anything.
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(model);
        if (!cloud)
            return false;
        float* xyz = cloud->points();
        // Point i starts at 3 * i and the axis selects the coordinate, so point 2 with axis Z
        // changes index 8. A distance of 0.5 repeated 4 times moves it by 2.
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i)
            xyz[3 * i + int(axis)] += float(distance * repeat);
        // The write went through a raw pointer, so the cloud has to be told that its data changed.
        cloud->setModifiedBinaries();
        return true;
    }

    // Tests that set no parameters rely on these defaults: a run adds 1 * 1 to z, which takes 0.5
    // to 1.5.
    double distance = 1.0;
    Axis axis = Z;
    bool enabledFlag = true;
    int repeat = 1;
    QString note;
};

// Multiplies the coordinates; it shares "distance" with the shift but not as the same meaning.
class ProcTestScale : public AlgorithmItem
{
    Q_OBJECT
    Q_PROPERTY(double distance MEMBER factor)
public:
    ProcTestScale()
        : AlgorithmItem(QStringLiteral("Scale"), QStringLiteral("Scale"))
    { }

    bool process(Model* model, W5Thread*) override
    {
        auto* cloud = qobject_cast<UnstructuredPointCloud*>(model);
        float* xyz = cloud->points();
        // Runs over single floats rather than points, hence three times the point count.
        for (std::uint32_t i = 0; i < 3 * cloud->getNumPoints(); ++i)
            xyz[i] *= float(factor);
        cloud->setModifiedBinaries();
        return true;
    }

    // Published under the property name "distance", so this member is what the XML attribute and
    // the browser editor of that name reach.
    double factor = 2.0;
};

class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Cleared first as well, so that a registration made elsewhere in the process cannot add
        // steps to the ones counted below.
        Processor::clearRegisteredAlgorithms();
        // Both algorithms name the step "Move" and so become two choices of one step, with indexes
        // in registration order: Shift 0, Scale 1. The value 0x4 is the bit that switches this
        // step on in PreprocessingSettings::steps.
        Processor::registerAlgorithm(
            QStringLiteral("Move"), QStringLiteral("Move points"), 0x4, [] { return new ProcTestShift; });
        Processor::registerAlgorithm(
            QStringLiteral("Move"), QStringLiteral("Move points"), 0x4, [] { return new ProcTestScale; });
        // An algorithm without an implementation, in a step of its own.
        Processor::registerAlgorithm(QStringLiteral("Normals"), QStringLiteral("Normals"), 0x40,
            [] { return new AlgorithmItem(QStringLiteral("Plain"), QStringLiteral("Plain")); });
        // A fatal failure in SetUp keeps the test body from running without its folder.
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { Processor::clearRegisteredAlgorithms(); }

    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(ProcessorTest, DefaultSettingsComeFromSensorThenSuffixThenDefault)
{
    // The hub is one object for the whole process and the entries added here are not taken out
    // again, so the sensor name and the suffix are ones the other tests do not use.
    auto& hub = PreprocessingSettingsHub::instance();
    PreprocessingSettings sensor;
    sensor.steps = 0x40;
    PreprocessingSettings bySuffix;
    bySuffix.steps = 0x4;
    // This entry has an empty file filter and is found by the sensor name; the next one is reached
    // through the suffix "ptst".
    hub.setDefaultSettings(QStringLiteral("TestSensor"), sensor, FileFilterName());
    hub.setDefaultSettings(QStringLiteral("TestSuffix"), bySuffix,
        FileFilterName(W5::PointClouds, W5::PointClouds,
            Core::MimeType(QStringLiteral("application/x-proc-test"), { QStringLiteral("ptst") }, {})));
    EXPECT_TRUE(hub.keys().contains(QStringLiteral("default")));
    EXPECT_TRUE(hub.keys().contains(QStringLiteral("TestSensor")));

    struct Case
    {
        const char* sensor;
        const char* file;
        std::uint32_t steps;
        bool moveEnabled;
        bool normalsEnabled;
    };
    // The first row matches both entries, and its result 0x40 instead of 0x4 proves which one has
    // priority.
    const Case cases[] = {
        { "TestSensor", "a.ptst", 0x40, false, true }, // the sensor wins over the suffix
        { "Unknown", "b.PTST", 0x4, true, false }, // suffix, case-insensitive
        { "", "c.rup", 0, false, false }, // neither: the built-in default runs nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        UnstructuredPointCloud cloud;
        cloud.setSensorUsed(QString::fromLatin1(c.sensor));
        // No file is created: the lookup needs the suffix of the path and nothing from the disk.
        cloud.setFilePath(path(QString::fromLatin1(c.file)));
        EXPECT_EQ(hub.getDefaultSettings(&cloud).steps, c.steps);

        Processor processor(&cloud);
        processor.loadStepsFromModel();
        // Three registrations give two steps, because two of them share a step name.
        ASSERT_EQ(processor.steps().size(), 2);
        EXPECT_EQ(processor.steps().at(0)->xmlNodeName(), QStringLiteral("Move"));
        EXPECT_EQ(processor.steps().at(0)->objectName(), QStringLiteral("Move points"));
        EXPECT_EQ(processor.steps().at(0)->algorithmItems().size(), 2);
        EXPECT_EQ(processor.steps().at(0)->isEnabled(), c.moveEnabled);
        // The mask decides each step by its own bit: 0x40 leaves Move off and turns Normals on.
        EXPECT_EQ(processor.steps().at(1)->isEnabled(), c.normalsEnabled);
    }
    // Without a model there is neither sensor nor suffix, which leads to the same empty default.
    EXPECT_EQ(hub.getDefaultSettings(nullptr).steps, 0u);
}

TEST_F(ProcessorTest, UseBackupIsKeptInTheSettings)
{
    auto& hub = PreprocessingSettingsHub::instance();
    // Removes a value stored by an earlier run, so the next line sees what applies when the key is
    // absent.
    QSettings().remove(QStringLiteral("Preprocessing/UseBackup"));
    EXPECT_TRUE(hub.useBackup());
    hub.setUseBackup(false);
    // Read through a separate QSettings object, which shows that the value went into the settings
    // and not just into the hub.
    EXPECT_FALSE(QSettings().value(QStringLiteral("Preprocessing/UseBackup")).toBool());
    EXPECT_FALSE(hub.useBackup());
    // Ends with the backup on, the same answer as with no stored value.
    hub.setUseBackup(true);
    EXPECT_TRUE(hub.useBackup());
}

TEST_F(ProcessorTest, StepNodesRoundTripThroughCreateStep)
{
    UnstructuredPointCloud cloud;
    Processor processor(&cloud);
    processor.setDefaultSteps();
    ProcessingStep* move = processor.steps().at(0);
    auto* shift = qobject_cast<ProcTestShift*>(move->getSelectedAlgorithm());
    ASSERT_NE(shift, nullptr);
    // Each value differs from its default, so a parameter dropped on the way cannot pass as read.
    shift->distance = 0.25;
    shift->axis = ProcTestShift::Y;
    shift->enabledFlag = false;
    shift->repeat = 3;
    // The text holds characters that XML must escape in an attribute.
    shift->note = QStringLiteral("a & <b>");
    move->setEnabled(false);

    QDomDocument document;
    const QDomElement element = move->appendStepNode(document);
    EXPECT_EQ(element.tagName(), QStringLiteral("Step"));
    EXPECT_EQ(element.attribute(QStringLiteral("name")), QStringLiteral("Move"));
    EXPECT_EQ(element.attribute(QStringLiteral("algorithm")), QStringLiteral("Shift"));
    // The enum is written as its key name, not as the number 1.
    EXPECT_EQ(element.firstChildElement(QStringLiteral("Shift")).attribute(QStringLiteral("axis")),
        QStringLiteral("Y"));

    // Through the text, as a parameter file carries it.
    QDomElement root = document.createElement(processor.xmlNodeName());
    document.appendChild(root);
    // appendChild moves a node that already has a parent, so the step ends up below the root.
    root.appendChild(element);
    QDomDocument reread;
    // Indented output puts white space between the elements, and reading must not trip over it.
    ASSERT_TRUE(reread.setContent(document.toString(4)));
    std::unique_ptr<ProcessingStep> copy(
        processor.createStep(reread.documentElement().firstChildElement(QStringLiteral("Step"))));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled());
    EXPECT_EQ(copy->selectedAlgorithmIndex(), 0);
    const auto* read = qobject_cast<ProcTestShift*>(copy->getSelectedAlgorithm());
    ASSERT_NE(read, nullptr);
    // createStep builds algorithm objects of its own; editing the copy does not change the step it
    // came from.
    EXPECT_NE(read, shift);
    EXPECT_DOUBLE_EQ(read->distance, 0.25);
    EXPECT_EQ(read->axis, ProcTestShift::Y);
    EXPECT_FALSE(read->enabledFlag);
    EXPECT_EQ(read->repeat, 3);
    EXPECT_EQ(read->note, QStringLiteral("a & <b>"));

    // The second algorithm is chosen by its node name.
    move->setCurrent(QStringLiteral("Scale"));
    // Index 1 can only come from the name "Scale" in the node, as a newly built step would
    // otherwise start with its first algorithm.
    std::unique_ptr<ProcessingStep> scale(processor.createStep(move->appendStepNode(document)));
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(scale->selectedAlgorithmIndex(), 1);
}

TEST_F(ProcessorTest, CreateStepRefusesWhatItCannotDescribe)
{
    UnstructuredPointCloud cloud;
    Processor processor(&cloud);
    struct Case
    {
        const char* xml;
        bool accepted;
    };
    // The element must be a Step, its name a registered step, its algorithm one of that step's
    // choices, and each value must convert to the type of its property: "far" is no number and "W"
    // no key of Axis. A missing parameter element is no error.
    const Case cases[] = {
        { R"(<Step name="Move" enabled="1" algorithm="Shift"><Shift distance="2" axis="X"/></Step>)", true },
        { R"(<Step name="Move" enabled="1" algorithm="Shift"/>)", true }, // defaults kept
        { R"(<Step name="Unknown" enabled="1" algorithm="Shift"/>)", false },
        { R"(<Step name="Move" enabled="1" algorithm="Missing"/>)", false },
        { R"(<Step name="Move" enabled="1" algorithm="Shift"><Shift distance="far"/></Step>)", false },
        { R"(<Step name="Move" enabled="1" algorithm="Shift"><Shift axis="W"/></Step>)", false },
        { R"(<Other name="Move" enabled="1" algorithm="Shift"/>)", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        QDomDocument document;
        // The texts are all well-formed XML, so a refusal comes from createStep and not from the
        // parser.
        ASSERT_TRUE(document.setContent(QString::fromLatin1(c.xml)));
        std::unique_ptr<ProcessingStep> step(processor.createStep(document.documentElement()));
        EXPECT_EQ(step != nullptr, c.accepted);
    }
    // A refused value leaves the parameters as they were.
    ProcTestShift shift;
    QDomDocument document;
    document.setContent(QStringLiteral(R"(<Shift distance="5" repeat="many"/>)"));
    // The distance alone would be valid, yet it stays at 1 because "many" is no integer: a node is
    // taken as a whole or not at all.
    EXPECT_FALSE(shift.readNode(document.documentElement()));
    EXPECT_DOUBLE_EQ(shift.distance, 1.0);
}

TEST_F(ProcessorTest, ProcessRunsEnabledStepsInOrderAndSavesWithABackup)
{
    std::unique_ptr<UnstructuredPointCloud> stored(
        w5db_test::makeSavedCloud(path(QStringLiteral("line.rup")), 4, QStringLiteral("line")));
    // With its data out of memory, the run has to load the cloud from the file first.
    stored->unload();
    auto* cloud = stored.release();
    PreProcessorItem processor(cloud, true);
    ASSERT_EQ(processor.steps().size(), 2);
    // Shift by +1 in z, the step without implementation, then a scale by 3 added as a third step:
    // the result shows both that the enabled steps ran and in which order.
    processor.steps().at(0)->setEnabled(true);
    processor.steps().at(1)->setEnabled(true); // no implementation: reported, the rest still runs
    // Declared outside the lambda, so the tree still exists when createStep reads the element that
    // the lambda returns.
    QDomDocument document;
    std::unique_ptr<ProcessingStep> scaleStep(processor.createStep([&] {
        document.setContent(QStringLiteral(
            R"(<Step name="Move" enabled="1" algorithm="Scale"><Scale distance="3"/></Step>)"));
        return document.documentElement();
    }()));
    ASSERT_NE(scaleStep, nullptr);
    // createStep leaves the new step outside the processor's list; addStep puts it at the end,
    // which makes it run last.
    processor.addStep(scaleStep.release());
    processor.setUseBackup(true);

    // The spies must be connected before the run, since process emits its signals while it
    // executes in this call.
    QSignalSpy started(&processor, &W5Thread::startProcess);
    QSignalSpy progress(&processor, &W5Thread::updateProgress);
    QSignalSpy messages(&processor, &W5Thread::message);
    processor.process();

    // The step that fails is announced like the others.
    ASSERT_EQ(started.size(), 3);
    EXPECT_EQ(started.at(0).at(0).toString(), QStringLiteral("Move points"));
    EXPECT_EQ(started.at(1).at(0).toString(), QStringLiteral("Normals"));
    ASSERT_FALSE(progress.isEmpty());
    // Progress reaches 100 although one step failed.
    EXPECT_EQ(progress.last().at(0).toInt(), 100);
    ASSERT_FALSE(messages.isEmpty());
    EXPECT_EQ(messages.last().at(0).toString(), QStringLiteral("1 step(s) failed"));

    // Shift first, then scale: (x, 2x, 0.5 + 1) * 3.
    std::unique_ptr<UnstructuredPointCloud> reread(
        UnstructuredPointCloud::load_from_xml_file(path(QStringLiteral("line.rup"))));
    ASSERT_NE(reread, nullptr);
    ASSERT_EQ(reread->getNumPoints(), 4u);
    // Point 2 starts as (2, 4, 0.5). The shift gives z = 1.5 and the scale (6, 12, 4.5); in the
    // opposite order z would be 0.5 * 3 + 1 = 2.5.
    EXPECT_FLOAT_EQ(reread->points()[3 * 2 + 0], 6.0f);
    EXPECT_FLOAT_EQ(reread->points()[3 * 2 + 1], 12.0f);
    EXPECT_FLOAT_EQ(reread->points()[3 * 2 + 2], 4.5f);
    ASSERT_TRUE(reread->hasBackup());
    ASSERT_TRUE(reread->loadBackup(true));
    // The backup holds the coordinates from before the run, not those between two steps.
    EXPECT_FLOAT_EQ(reread->points()[3 * 2 + 0], 2.0f);
    EXPECT_FLOAT_EQ(reread->points()[3 * 2 + 2], 0.5f);
}

TEST_F(ProcessorTest, ProcessWithoutBackupKeepsNoneAndACanceledRunSavesNothing)
{
    {
        std::unique_ptr<UnstructuredPointCloud> cloud(
            w5db_test::makeSavedCloud(path(QStringLiteral("a.rup")), 3, QStringLiteral("a")));
        Processor processor(cloud.get());
        processor.setDefaultSteps();
        processor.steps().at(0)->setEnabled(true);
        processor.setUseBackup(false);
        processor.process();
        EXPECT_FALSE(cloud->hasBackup());
        // Index 2 is the z of the first point, 0.5 + 1.
        EXPECT_FLOAT_EQ(cloud->points()[2], 1.5f);
    }
    {
        std::unique_ptr<UnstructuredPointCloud> cloud(
            w5db_test::makeSavedCloud(path(QStringLiteral("b.rup")), 3, QStringLiteral("b")));
        Processor processor(cloud.get());
        processor.setDefaultSteps();
        processor.steps().at(0)->setEnabled(true);
        // The request comes before the run starts and still counts: process does not clear it on
        // entry.
        processor.cancelProcess();
        QSignalSpy messages(&processor, &W5Thread::message);
        processor.process();
        // The enabled shift did not touch the points, so the cancel is looked at before the first
        // step.
        EXPECT_FLOAT_EQ(cloud->points()[2], 0.5f);
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_EQ(messages.last().at(0).toString(), QStringLiteral("Canceled"));
    }
}

TEST_F(ProcessorTest, PropertyBrowserEditsTheCommonPropertiesOfAllItems)
{
    ProcTestShift first;
    ProcTestShift second;
    ProcTestScale scale;
    PropertyBrowser browser;

    browser.setSelectedItems({ &first, &second });
    // Each editor carries the property name as its object name, which is how the tests find it.
    auto* distance = browser.findChild<QDoubleSpinBox*>(QStringLiteral("distance"));
    auto* axis = browser.findChild<QComboBox*>(QStringLiteral("axis"));
    auto* flag = browser.findChild<QCheckBox*>(QStringLiteral("enabledFlag"));
    auto* repeat = browser.findChild<QSpinBox*>(QStringLiteral("repeat"));
    auto* note = browser.findChild<QLineEdit*>(QStringLiteral("note"));
    ASSERT_TRUE(distance && axis && flag && repeat && note);
    EXPECT_EQ(axis->currentText(), QStringLiteral("Z"));

    distance->setValue(0.5);
    // Looked up by text, so the test does not depend on the order of the entries.
    axis->setCurrentIndex(axis->findText(QStringLiteral("X")));
    flag->setChecked(false);
    repeat->setValue(4);
    note->setText(QStringLiteral("edited"));
    // QLineEdit emits editingFinished on Return or loss of focus and not on setText, so the test
    // sends it by hand.
    Q_EMIT note->editingFinished();
    for (const ProcTestShift* item : { &first, &second }) {
        EXPECT_DOUBLE_EQ(item->distance, 0.5);
        EXPECT_EQ(item->axis, ProcTestShift::X);
        EXPECT_FALSE(item->enabledFlag);
        EXPECT_EQ(item->repeat, 4);
        EXPECT_EQ(item->note, QStringLiteral("edited"));
    }

    // Only what all items have is shown; the shared name edits both kinds.
    browser.setSelectedItems({ &first, &scale });
    EXPECT_EQ(browser.findChild<QComboBox*>(QStringLiteral("axis")), nullptr);
    // Looked up again instead of using the old pointer, since a new selection can bring new
    // editors.
    distance = browser.findChild<QDoubleSpinBox*>(QStringLiteral("distance"));
    ASSERT_NE(distance, nullptr);
    distance->setValue(7.0);
    EXPECT_DOUBLE_EQ(first.distance, 7.0);
    // The same edit reaches a member with another name, because the browser goes through the
    // property.
    EXPECT_DOUBLE_EQ(scale.factor, 7.0);
    // No longer selected, the second shift keeps the value from the earlier edit.
    EXPECT_DOUBLE_EQ(second.distance, 0.5);

    browser.setSelectedItems({});
    EXPECT_EQ(browser.findChild<QDoubleSpinBox*>(QStringLiteral("distance")), nullptr);
}

#include "Processor_test.moc"
