#include "cloud_fixtures.h"

#include "ArrayIO.h"

#include <W5Core/GridPointCloud.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCloud.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace {
QStringList data_files(const Model& model)
{
    return QDir(QFileInfo(model.getFilePath()).absolutePath() + QLatin1Char('/')
        + QFileInfo(model.getFilePath()).completeBaseName() + QStringLiteral("_data"))
        .entryList(QDir::Files, QDir::Name);
}

QString data_file(const Model& model, const QString& prefix)
{
    for (const QString& f : data_files(model))
        if (f.startsWith(prefix))
            return f;
    return QString();
}

std::unique_ptr<UnstructuredPointCloud> open_cloud(const QString& path)
{
    return std::unique_ptr<UnstructuredPointCloud>(
        qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(path)));
}

// Every stored property of two clouds, values of all layers included.
void expect_same_cloud(UnstructuredPointCloud& a, UnstructuredPointCloud& b)
{
    ASSERT_EQ(a.getNumPoints(), b.getNumPoints());
    ASSERT_TRUE(a.load() && b.load());
    EXPECT_EQ(a.name(), b.name());
    EXPECT_EQ(a.getModelView(), b.getModelView());
    EXPECT_EQ(a.sensorUsed(), b.sensorUsed());
    EXPECT_TRUE(std::equal(a.points(), a.points() + 3 * a.getNumPoints(), b.points()));
    EXPECT_TRUE(std::equal(a.getPointStatus(), a.getPointStatus() + a.getNumPoints(), b.getPointStatus()));
    ASSERT_EQ(a.getColorNames(), b.getColorNames());
    for (int i = 0; i < a.getNumColors(); ++i) {
        ColorType* la = a.getColor(i);
        ColorType* lb = b.getColor(i);
        SCOPED_TRACE(la->getColorName().toStdString());
        EXPECT_EQ(la->getTypeTag(), lb->getTypeTag());
        EXPECT_EQ(la->semantics, lb->semantics);
        EXPECT_EQ(la->getMinValue(), lb->getMinValue());
        EXPECT_EQ(la->getMaxMappedValue(), lb->getMaxMappedValue());
        EXPECT_TRUE(la->getColorScale() == lb->getColorScale());
        const auto* va = static_cast<const char*>(la->readData());
        const auto* vb = static_cast<const char*>(lb->readData());
        ASSERT_TRUE(va && vb);
        EXPECT_TRUE(std::equal(va, va + la->getNumPoints() * la->dataTypeSize(), vb));
    }
    ASSERT_EQ(a.targets().size(), b.targets().size());
    for (std::size_t i = 0; i < a.targets().size(); ++i) {
        EXPECT_EQ(a.targets()[i]->name, b.targets()[i]->name);
        EXPECT_EQ(a.targets()[i]->position, b.targets()[i]->position);
        EXPECT_EQ(a.targets()[i]->imagePosition, b.targets()[i]->imagePosition);
        EXPECT_EQ(a.targets()[i]->quality, b.targets()[i]->quality);
    }
}

class ModelPersistence : public ::testing::Test
{
protected:
    void TearDown() override { w5core_io::set_write_fault_hook({}); }

    // A grid of 6 x 5 cells with statuses, every layer type, pose, offset, targets and metadata.
    std::unique_ptr<GridPointCloud> make_grid()
    {
        auto grid = std::make_unique<GridPointCloud>();
        grid->resize(6, 5);
        cloud_fixtures::fill_random(*grid, 30, 4);
        grid->resize(6, 5);
        for (std::uint32_t i = 0; i < 30; i += 4)
            grid->setPointStatus(i, Model::PointStatus { 0x10200u + i });
        cloud_fixtures::add_every_layer(*grid);
        grid->setName(QStringLiteral("Scan 7"));
        grid->setSensorUsed(QStringLiteral("Ambrel"));
        grid->setHorizontalFov(1.25);
        Eigen::Affine3d m(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
        m.translation() = Eigen::Vector3d(1.5, -2.25, 0.125);
        zk::Pose pose(m, OffsetReference(612345.5, 5123456.25, 310.0));
        pose.setUTMZone({ 33, zk::North });
        grid->setModelView(pose);
        auto target = std::make_shared<Model::TargetPoint>();
        target->name = QStringLiteral("T1");
        target->position = { 1, 2, 3 };
        target->imagePosition = { 10.5, 20.25 };
        target->quality = 0.5f;
        grid->targets().push_back(target);
        grid->setMetadata(QStringLiteral("operator"), QStringLiteral("survey team"));
        grid->computeBoundingBox();
        grid->setFilePath(m_dir.filePath(QStringLiteral("scan7.rgp")));
        return grid;
    }

    QTemporaryDir m_dir;
};

TEST_F(ModelPersistence, CloudAndGridRoundTripThroughFreshObjects)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());

    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud_fixtures::fill_random(*cloud, 200, 8, true);
    cloud_fixtures::add_every_layer(*cloud);
    cloud->setFilePath(m_dir.filePath(QStringLiteral("merged"))); // suffix added
    EXPECT_TRUE(cloud->getFilePath().endsWith(QStringLiteral("merged.rup")));
    ASSERT_TRUE(cloud->save());

    // Description first: pose, counts, box, layers and targets, with no binaries read.
    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(grid->getFilePath()));
    auto* reopened = qobject_cast<GridPointCloud*>(object.get());
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->getStatus(), Model::Unloaded);
    EXPECT_EQ(reopened->points(), nullptr);
    EXPECT_EQ(reopened->getNumPoints(), 30u);
    EXPECT_EQ(reopened->getWidth(), 6);
    EXPECT_EQ(reopened->getHorizontalFov(), 1.25);
    EXPECT_EQ(reopened->getModelView(), grid->getModelView());
    EXPECT_TRUE(reopened->getLocalBoundingBox().isApprox(grid->getLocalBoundingBox()));
    EXPECT_EQ(reopened->getColorNames(), grid->getColorNames());
    EXPECT_EQ(
        reopened->metadata().value(QStringLiteral("operator")).toString(), QStringLiteral("survey team"));
    EXPECT_FALSE(reopened->isModified());

    // Points on load, layer values on readData.
    ASSERT_TRUE(reopened->load());
    EXPECT_EQ(reopened->getStatus(), Model::Loaded);
    EXPECT_FALSE(reopened->findColor(QStringLiteral("RGB"))->is_data_loaded());
    expect_same_cloud(*grid, *reopened);

    auto reopenedCloud = std::unique_ptr<UnstructuredPointCloud>(
        UnstructuredPointCloud::load_from_xml_file(cloud->getFilePath()));
    ASSERT_NE(reopenedCloud, nullptr);
    EXPECT_EQ(reopenedCloud->getStatus(), Model::Loaded);
    expect_same_cloud(*cloud, *reopenedCloud);
    // A grid description opened as a cloud gives a grid.
    std::unique_ptr<UnstructuredPointCloud> asCloud(
        UnstructuredPointCloud::load_from_xml_file(grid->getFilePath()));
    EXPECT_NE(qobject_cast<GridPointCloud*>(asCloud.get()), nullptr);
}

TEST_F(ModelPersistence, UnloadKeepsTheDescriptionAndReloads)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    grid->loadKdtree(Model::NOT_DRAWABLE);
    grid->unload();
    EXPECT_EQ(grid->getStatus(), Model::Unloaded);
    EXPECT_FALSE(grid->isKdtreeLoaded());
    EXPECT_EQ(grid->getNumPoints(), 30u);
    EXPECT_FALSE(grid->findColor(QStringLiteral("Index"))->is_data_loaded());
    ASSERT_TRUE(grid->load());
    EXPECT_EQ(grid->findColor(QStringLiteral("Index"))->data<std::uint32_t>()[3], 4000000000u - 3);

    // A cloud never written keeps its data: nothing could read it back.
    UnstructuredPointCloud memoryOnly;
    memoryOnly.resize(5);
    memoryOnly.unload();
    EXPECT_EQ(memoryOnly.getStatus(), Model::Loaded);
    EXPECT_NE(memoryOnly.points(), nullptr);
}

TEST_F(ModelPersistence, ModifiedFlagsDecideWhatIsWritten)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const QString points = data_file(*grid, QStringLiteral("points."));
    const QString reflectance = data_file(*grid, QStringLiteral("Reflectance."));
    const QStringList first = data_files(*grid);

    // Nothing changed: nothing written.
    const QDateTime xmlTime = QFileInfo(grid->getFilePath()).lastModified();
    ASSERT_TRUE(grid->save());
    EXPECT_EQ(data_files(*grid), first);
    EXPECT_EQ(QFileInfo(grid->getFilePath()).lastModified(), xmlTime);

    // Description only.
    grid->setName(QStringLiteral("Renamed"));
    ASSERT_TRUE(grid->save());
    EXPECT_EQ(data_files(*grid), first);
    EXPECT_EQ(open_cloud(grid->getFilePath())->name(), QStringLiteral("Renamed"));

    // One layer changed: only its file is rewritten.
    grid->findColor(QStringLiteral("Reflectance"))->data<float>()[0] = 99.0f;
    grid->findColor(QStringLiteral("Reflectance"))->markModified();
    ASSERT_TRUE(grid->save());
    EXPECT_EQ(data_file(*grid, QStringLiteral("points.")), points);
    EXPECT_NE(data_file(*grid, QStringLiteral("Reflectance.")), reflectance);
    EXPECT_EQ(data_files(*grid).size(), first.size()); // the old generation is gone

    // Binaries: points, statuses and resident layers; layers left on disk stay as they are.
    grid->unload();
    ASSERT_TRUE(grid->load());
    grid->findColor(QStringLiteral("RGB"))->readData();
    const QString index = data_file(*grid, QStringLiteral("Index."));
    const QString rgb = data_file(*grid, QStringLiteral("RGB."));
    grid->points()[0] = 42.0f;
    grid->setModifiedBinaries();
    ASSERT_TRUE(grid->save());
    EXPECT_NE(data_file(*grid, QStringLiteral("points.")), points);
    EXPECT_NE(data_file(*grid, QStringLiteral("RGB.")), rgb);
    EXPECT_EQ(data_file(*grid, QStringLiteral("Index.")), index);

    auto reopened = open_cloud(grid->getFilePath());
    ASSERT_TRUE(reopened->load());
    EXPECT_EQ(reopened->points()[0], 42.0f);
    EXPECT_EQ(reopened->findColor(QStringLiteral("Reflectance"))->data<float>()[0], 99.0f);

    // Removing a layer removes its file at the next save.
    grid->removeColor(QStringLiteral("UV"));
    ASSERT_TRUE(grid->save());
    EXPECT_TRUE(data_file(*grid, QStringLiteral("UV.")).isEmpty());
}

TEST_F(ModelPersistence, LayerWrittenDirectlyFollowsTheLayerProtocol)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud_fixtures::fill_random(*cloud, 40, 1);
    cloud->setFilePath(m_dir.filePath(QStringLiteral("c.rup")));
    ASSERT_TRUE(cloud->save());

    // allocate, fill, setPathName, addColor, writeData(""): true -> unload + setModifiedAttributes
    auto* radius = new ColorType(QStringLiteral("Radius"), QStringLiteral("1f"));
    radius->allocateData(40);
    for (int i = 0; i < 40; ++i)
        radius->data<float>()[i] = 0.01f * i;
    radius->setPathName(cloud->getSubfolderPath());
    cloud->addColor(radius);
    ASSERT_TRUE(radius->writeData(QString()));
    EXPECT_EQ(QFileInfo(radius->getLocation()).fileName(), QStringLiteral("Radius.1f"));
    radius->unload();
    EXPECT_FALSE(radius->is_data_loaded());
    cloud->setModifiedAttributes();
    ASSERT_TRUE(cloud->save());

    auto reopened = open_cloud(cloud->getFilePath());
    ASSERT_TRUE(reopened->load());
    ASSERT_NE(reopened->findColor(QStringLiteral("Radius")), nullptr);
    EXPECT_FLOAT_EQ(reopened->findColor(QStringLiteral("Radius"))->data<float>()[39], 0.39f);

    // A second layer whose name sanitises to the same file must not overwrite the first.
    auto* twin = new ColorType(QStringLiteral("Radius"), QStringLiteral("1f"));
    twin->setColorName(QStringLiteral("Rad/ius"));
    auto* clash = new ColorType(QStringLiteral("Rad:ius"), QStringLiteral("1f"));
    for (ColorType* l : { twin, clash }) {
        l->setPathName(cloud->getSubfolderPath());
        cloud->addColor(l);
        l->data<float>()[0] = l == twin ? 1.0f : 2.0f;
        ASSERT_TRUE(l->writeData());
    }
    EXPECT_NE(twin->getLocation(), clash->getLocation());
    cloud->setModifiedAttributes();
    ASSERT_TRUE(cloud->save());
    auto again = open_cloud(cloud->getFilePath());
    ASSERT_TRUE(again->load());
    EXPECT_EQ(again->findColor(QStringLiteral("Rad/ius"))->data<float>()[0], 1.0f);
    EXPECT_EQ(again->findColor(QStringLiteral("Rad:ius"))->data<float>()[0], 2.0f);
}

TEST_F(ModelPersistence, SaveInterruptedAtEveryFileKeepsThePreviousVersion)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const QStringList firstFiles = data_files(*grid);
    auto previous = make_grid(); // the same content, kept in memory to compare with

    // Change everything, then fail the k-th write of each attempt until a save gets through.
    grid->setName(QStringLiteral("Second"));
    for (int i = 0; i < grid->getNumColors(); ++i)
        grid->getColor(i)->readData();
    grid->points()[4] = -1.0f;
    grid->setModifiedBinaries();

    int attempts = 0;
    for (int failAt = 0;; ++failAt) {
        int writes = 0;
        QStringList failed;
        w5core_io::set_write_fault_hook([&](const QString& path) {
            if (writes++ == failAt) {
                failed << QFileInfo(path).fileName();
                return true;
            }
            return false;
        });
        const bool saved = grid->save();
        w5core_io::set_write_fault_hook({});
        ++attempts;
        if (failed.isEmpty()) {
            ASSERT_TRUE(saved);
            break;
        }
        SCOPED_TRACE(failed.front().toStdString());
        EXPECT_FALSE(saved);
        EXPECT_TRUE(grid->isModified()); // still dirty: nothing was lost
        EXPECT_EQ(data_files(*grid), firstFiles); // the failed attempt left nothing behind
        auto reopened = open_cloud(grid->getFilePath());
        ASSERT_NE(reopened, nullptr);
        expect_same_cloud(*previous, *reopened);
    }
    // 2 main arrays + 6 layers + the description, plus the successful attempt.
    EXPECT_EQ(attempts, 10);
    auto reopened = open_cloud(grid->getFilePath());
    ASSERT_TRUE(reopened->load());
    EXPECT_EQ(reopened->name(), QStringLiteral("Second"));
    EXPECT_EQ(reopened->points()[4], -1.0f);
    EXPECT_EQ(data_files(*grid).size(), firstFiles.size());
}

// A save killed before its commit leaves whole generation files and temporaries that its model's
// description never lists; the next successful save removes them, and nothing else of the folder.
TEST_F(ModelPersistence, NextSaveRemovesWhatAKilledSaveLeft)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const QStringList listedFiles = data_files(*grid);
    const QString folder = QFileInfo(grid->getFilePath()).absolutePath() + QLatin1Char('/')
        + QFileInfo(grid->getFilePath()).completeBaseName() + QStringLiteral("_data");

    // What a killed save leaves: its arrays of the next generation, complete, and a temporary of
    // one more; beside them a file that no save wrote.
    QStringList stray;
    for (const QString& name : listedFiles) {
        QString next = name;
        next.replace(QRegularExpression(QStringLiteral("\\.1\\.arr$")), QStringLiteral(".2.arr"));
        ASSERT_NE(next, name);
        ASSERT_TRUE(QFile::copy(folder + QLatin1Char('/') + name, folder + QLatin1Char('/') + next));
        stray << next;
    }
    stray << QStringLiteral("points.3.arr.tmp") << QStringLiteral("Reflectance.layer.tmp");
    for (const QString& name : { QStringLiteral("points.3.arr.tmp"), QStringLiteral("Reflectance.layer.tmp"),
             QStringLiteral("notes.txt") }) {
        QFile f(folder + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("partly written");
    }

    grid->setName(QStringLiteral("After the kill"));
    grid->points()[2] = 42.0f;
    grid->setModifiedBinaries();
    ASSERT_TRUE(grid->save());

    const QStringList after = data_files(*grid);
    for (const QString& name : stray)
        EXPECT_FALSE(after.contains(name)) << name.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("notes.txt")));
    // The new generation (3: above every generation file found) and the other file, nothing more.
    EXPECT_EQ(after.size(), listedFiles.size() + 1) << after.join(QLatin1Char(' ')).toStdString();
    for (const QString& name : after)
        EXPECT_TRUE(name.endsWith(QLatin1String(".3.arr")) || name == QLatin1String("notes.txt"))
            << name.toStdString();
    auto reopened = open_cloud(grid->getFilePath());
    ASSERT_TRUE(reopened->load());
    EXPECT_EQ(reopened->name(), QStringLiteral("After the kill"));
    EXPECT_EQ(reopened->points()[2], 42.0f);
}

TEST_F(ModelPersistence, FailedLayerWriteLeavesTheStoredLayer)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud_fixtures::fill_random(*cloud, 10, 3);
    cloud_fixtures::add_every_layer(*cloud);
    cloud->setFilePath(m_dir.filePath(QStringLiteral("l.rup")));
    ASSERT_TRUE(cloud->save());
    ColorType* layer = cloud->findColor(QStringLiteral("Reflectance"));
    ASSERT_TRUE(layer->writeData(QStringLiteral("direct.layer")));
    layer->data<float>()[0] = 123.0f;
    layer->markModified();
    w5core_io::set_write_fault_hook([](const QString&) { return true; });
    EXPECT_FALSE(layer->writeData(QStringLiteral("direct.layer")));
    w5core_io::set_write_fault_hook({});
    layer->unload(); // changed values are not dropped
    ASSERT_TRUE(layer->is_data_loaded());
    EXPECT_EQ(layer->data<float>()[0], 123.0f);

    // The file written before the failure is intact: old values, no temporary left.
    std::vector<float> stored(10);
    ASSERT_TRUE(w5core_io::read_array(
        cloud->getSubfolderPath() + QStringLiteral("/direct.layer"), stored.data(), 10, 1, 4));
    EXPECT_EQ(stored[1], 0.25f);
    EXPECT_EQ(stored[0], 0.0f);
    EXPECT_FALSE(QFileInfo::exists(cloud->getSubfolderPath() + QStringLiteral("/direct.layer.tmp")));

    ColorType empty(QStringLiteral("Reflectance"), QStringLiteral("1f"));
    empty.setPathName(cloud->getSubfolderPath());
    EXPECT_FALSE(empty.writeData()); // no values
}

TEST_F(ModelPersistence, BackupSurvivesAndRestores)
{
    auto cloud = std::make_unique<UnstructuredPointCloud>();
    cloud_fixtures::fill_random(*cloud, 25, 6);
    cloud->setFilePath(m_dir.filePath(QStringLiteral("b.rup")));
    ASSERT_TRUE(cloud->save());
    const std::vector<float> original(cloud->points(), cloud->points() + 75);
    cloud->unload();
    cloud->backupPoints(); // on an unloaded cloud: copies the stored arrays
    ASSERT_TRUE(cloud->hasBackup());

    ASSERT_TRUE(cloud->load());
    cloud->points()[0] = 1000.0f;
    cloud->setPointStatus(2, Model::INVALID);
    cloud->setModifiedBinaries();
    ASSERT_TRUE(cloud->save());
    cloud->unload();

    auto reopened = open_cloud(cloud->getFilePath());
    ASSERT_TRUE(reopened->hasBackup());
    ASSERT_TRUE(reopened->loadBackup(false));
    EXPECT_EQ(reopened->getStatus(), Model::Loaded);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), reopened->points()));
    EXPECT_EQ(reopened->getPointStatus()[2], Model::INVALID); // statuses kept
    ASSERT_TRUE(reopened->loadBackup(true));
    EXPECT_EQ(reopened->getPointStatus()[2], Model::VALID);
    EXPECT_FALSE(UnstructuredPointCloud().loadBackup(true));
}

TEST_F(ModelPersistence, SaveUnderANewPathKeepsTheOldModel)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const QString oldPath = grid->getFilePath();
    grid->unload(); // binaries not resident: copied from the old location
    grid->setFilePath(m_dir.filePath(QStringLiteral("copy.rgp")));
    ASSERT_TRUE(grid->save());
    auto original = open_cloud(oldPath);
    auto copy = open_cloud(grid->getFilePath());
    ASSERT_TRUE(original && copy);
    expect_same_cloud(*original, *copy);
}

// ---- staged saves (several models switched by one commit of their caller) ----

namespace {
// Every file of a folder and its sub-folders with its content.
std::map<QString, QByteArray> folder_contents(const QString& folder)
{
    std::map<QString, QByteArray> contents;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        f.open(QIODevice::ReadOnly);
        contents[QDir(folder).relativeFilePath(f.fileName())] = f.readAll();
    }
    return contents;
}

void copy_folder(const QString& from, const QString& to)
{
    for (const auto& [name, bytes] : folder_contents(from)) {
        QDir().mkpath(QFileInfo(to + QLatin1Char('/') + name).absolutePath());
        QFile f(to + QLatin1Char('/') + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
}
} // namespace

TEST_F(ModelPersistence, StagedSaveLeavesTheStoredVersionUntilItIsPublished)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const std::uint64_t stored = grid->generation();
    const auto storedFiles = data_files(*grid).size();
    auto previous = make_grid();
    const auto before = folder_contents(m_dir.path());

    grid->setName(QStringLiteral("Staged"));
    grid->points()[4] = -7.0f;
    grid->setModifiedBinaries();
    ASSERT_TRUE(grid->stageSave());
    ASSERT_TRUE(grid->hasStagedSave());
    EXPECT_GT(grid->generation(), stored);
    // Every file there was is there unchanged; a reader sees the stored version.
    const auto staged = folder_contents(m_dir.path());
    for (const auto& [name, bytes] : before) {
        ASSERT_TRUE(staged.count(name)) << name.toStdString();
        EXPECT_EQ(staged.at(name), bytes) << name.toStdString();
    }
    EXPECT_GT(staged.size(), before.size());
    auto reader = open_cloud(grid->getFilePath());
    ASSERT_NE(reader, nullptr);
    expect_same_cloud(*previous, *reader);

    ASSERT_TRUE(grid->publishStagedSave());
    EXPECT_FALSE(grid->hasStagedSave());
    EXPECT_FALSE(grid->isModified());
    auto reopened = open_cloud(grid->getFilePath());
    ASSERT_TRUE(reopened && reopened->load());
    EXPECT_EQ(reopened->name(), QStringLiteral("Staged"));
    EXPECT_EQ(reopened->points()[4], -7.0f);
    // The new generation replaced the old one file for file; nothing staged is left.
    EXPECT_EQ(data_files(*grid).size(), storedFiles);
    for (const QString& name : data_files(*grid))
        EXPECT_TRUE(name.endsWith(QStringLiteral(".%1.arr").arg(grid->generation()))) << name.toStdString();
}

TEST_F(ModelPersistence, DiscardedStagedSaveLeavesNothingAndTheModelModified)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    const auto before = folder_contents(m_dir.path());
    grid->points()[0] = 99.0f;
    grid->setModifiedBinaries();
    ASSERT_TRUE(grid->stageSave());
    grid->discardStagedSave();
    EXPECT_FALSE(grid->hasStagedSave());
    EXPECT_EQ(folder_contents(m_dir.path()), before);
    EXPECT_TRUE(grid->isModified());

    // A failing write while staging leaves nothing either, and reports the failure.
    int writes = 0;
    w5core_io::set_write_fault_hook([&](const QString&) { return ++writes == 2; });
    EXPECT_FALSE(grid->stageSave());
    w5core_io::set_write_fault_hook({});
    EXPECT_FALSE(grid->hasStagedSave());
    EXPECT_EQ(folder_contents(m_dir.path()), before);

    // Nothing to write: nothing staged, and the stored generation stands.
    ASSERT_TRUE(grid->save());
    const std::uint64_t stored = grid->generation();
    EXPECT_TRUE(grid->stageSave());
    EXPECT_FALSE(grid->hasStagedSave());
    EXPECT_EQ(grid->generation(), stored);
}

// What a process stopped between its caller's commit and the publication leaves: the stored
// version and the staged one. Finishing takes the staged one for the generation that was
// committed, and only for it; an orphan of a save stopped earlier is removed by the next save.
TEST_F(ModelPersistence, StagedSaveLeftByAStoppedProcessIsFinishedOrOutlived)
{
    auto grid = make_grid();
    ASSERT_TRUE(grid->save());
    grid->setName(QStringLiteral("Committed"));
    grid->points()[1] = 55.0f;
    grid->setModifiedBinaries();
    ASSERT_TRUE(grid->stageSave());
    const std::uint64_t committed = grid->generation();
    const QString left = m_dir.filePath(QStringLiteral("left"));
    const QString again = m_dir.filePath(QStringLiteral("again"));
    copy_folder(m_dir.path(), left);
    copy_folder(left, again);
    grid->discardStagedSave();
    const QString path = left + QStringLiteral("/scan7.rgp");

    EXPECT_FALSE(Model::completeStagedSave(path, committed - 1));
    EXPECT_FALSE(Model::completeStagedSave(path, committed + 1));
    ASSERT_EQ(open_cloud(path)->name(), QStringLiteral("Scan 7"));
    // An orphan: the next save of the stored version goes past its generation and removes it.
    {
        auto stored = open_cloud(path);
        ASSERT_TRUE(stored->load());
        stored->setName(QStringLiteral("Saved on its own"));
        ASSERT_TRUE(stored->save());
        EXPECT_GT(stored->generation(), committed);
        // Only the name changed: the stored arrays stay, the orphan's files are gone.
        EXPECT_EQ(data_files(*stored), data_files(*grid));
        EXPECT_FALSE(Model::completeStagedSave(path, committed));
        EXPECT_EQ(open_cloud(path)->name(), QStringLiteral("Saved on its own"));
    }

    // Committed: finishing puts the staged description in place, once.
    const QString committedPath = again + QStringLiteral("/scan7.rgp");
    ASSERT_TRUE(Model::completeStagedSave(committedPath, committed));
    EXPECT_FALSE(Model::completeStagedSave(committedPath, committed));
    auto finished = open_cloud(committedPath);
    ASSERT_TRUE(finished && finished->load());
    EXPECT_EQ(finished->name(), QStringLiteral("Committed"));
    EXPECT_EQ(finished->points()[1], 55.0f);
    EXPECT_EQ(finished->generation(), committed);
}

// ---- damaged inputs ----

enum class fails_at { description, load, layer, layer_dropped };

struct damage_case
{
    const char* name;
    std::function<void(const QString& xmlPath, const QString& dataDir)> damage;
    fails_at stage;
};

QDomDocument read_xml(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QDomDocument doc;
    doc.setContent(&f);
    return doc;
}

void write_xml(const QString& path, const QDomDocument& doc)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(doc.toByteArray());
}

void edit_xml(const QString& path, const std::function<void(QDomElement root)>& edit)
{
    QDomDocument doc = read_xml(path);
    edit(doc.documentElement());
    write_xml(path, doc);
}

QDomElement array_element(QDomElement root, const QString& role, const QString& layer = QString())
{
    for (QDomElement a
         = root.firstChildElement(QStringLiteral("Data")).firstChildElement(QStringLiteral("Array"));
         !a.isNull(); a = a.nextSiblingElement())
        if (a.attribute(QStringLiteral("role")) == role && a.attribute(QStringLiteral("layer")) == layer)
            return a;
    return {};
}

QString array_path(
    const QString& xml, const QString& dir, const QString& role, const QString& layer = QString())
{
    return dir + QLatin1Char('/')
        + array_element(read_xml(xml).documentElement(), role, layer).attribute(QStringLiteral("file"));
}

void truncate_file(const QString& path, qint64 keep)
{
    QFile f(path);
    f.resize(keep);
}

const damage_case kDamage[] = {
    { "truncated_points", [](auto& xml, auto& dir) { truncate_file(array_path(xml, dir, "points"), 60); },
        fails_at::load },
    { "raw_points_file",
        [](auto& xml, auto& dir) {
            QFile f(array_path(xml, dir, "points"));
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(QByteArray(60 * 12, '\x01'));
        },
        fails_at::load },
    { "missing_status_file", [](auto& xml, auto& dir) { QFile::remove(array_path(xml, dir, "status")); },
        fails_at::load },
    { "wrong_point_count",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.firstChildElement(QStringLiteral("Cloud")).setAttribute(QStringLiteral("points"), 61);
            });
        },
        fails_at::description },
    { "array_count_larger_than_file",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.firstChildElement(QStringLiteral("Cloud")).setAttribute(QStringLiteral("points"), 70);
                root.firstChildElement(QStringLiteral("Grid")).setAttribute(QStringLiteral("height"), 7);
                for (const char* role : { "points", "status" }) {
                    QDomElement a = array_element(root, QLatin1String(role));
                    a.setAttribute(QStringLiteral("count"), 70);
                    a.setAttribute(QStringLiteral("bytes"), 70 * (role[0] == 'p' ? 12 : 4));
                }
            });
        },
        fails_at::load },
    { "forged_huge_count",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.firstChildElement(QStringLiteral("Cloud"))
                    .setAttribute(QStringLiteral("points"), 4000000000u);
                root.firstChildElement(QStringLiteral("Grid")).setAttribute(QStringLiteral("width"), 100000);
                root.firstChildElement(QStringLiteral("Grid")).setAttribute(QStringLiteral("height"), 40000);
                for (const char* role : { "points", "status" }) {
                    QDomElement a = array_element(root, QLatin1String(role));
                    a.setAttribute(QStringLiteral("count"), 4000000000u);
                    a.setAttribute(
                        QStringLiteral("bytes"), QString::number(4000000000ull * (role[0] == 'p' ? 12 : 4)));
                }
            });
        },
        fails_at::load },
    { "count_beyond_32_bits",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                array_element(root, QStringLiteral("points"))
                    .setAttribute(QStringLiteral("count"), QStringLiteral("8589934592"));
            });
        },
        fails_at::description },
    { "bytes_not_matching_count",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                array_element(root, QStringLiteral("status")).setAttribute(QStringLiteral("bytes"), 3);
            });
        },
        fails_at::description },
    { "file_outside_data_folder",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                array_element(root, QStringLiteral("status"))
                    .setAttribute(QStringLiteral("file"), QStringLiteral("../../x.arr"));
            });
        },
        fails_at::description },
    { "not_xml",
        [](auto& xml, auto&) {
            QFile f(xml);
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write("<W5Model class=\"GridPointCloud\" version=\"1\"><Cloud points=");
        },
        fails_at::description },
    { "unknown_class",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.setAttribute(QStringLiteral("class"), QStringLiteral("Teapot"));
            });
        },
        fails_at::description },
    { "newer_version",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) { root.setAttribute(QStringLiteral("version"), 2); });
        },
        fails_at::description },
    { "non_finite_pose",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.firstChildElement(QStringLiteral("Pose"))
                    .firstChildElement(QStringLiteral("GlobalReference"))
                    .setAttribute(QStringLiteral("x"), QStringLiteral("inf"));
            });
        },
        fails_at::description },
    { "grid_size_not_matching",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                root.firstChildElement(QStringLiteral("Grid")).setAttribute(QStringLiteral("width"), 7);
            });
        },
        fails_at::description },
    { "truncated_layer",
        [](auto& xml, auto& dir) { truncate_file(array_path(xml, dir, "layer", "Reflectance"), 50); },
        fails_at::layer },
    { "damaged_layer_bytes",
        [](auto& xml, auto& dir) {
            QFile f(array_path(xml, dir, "layer", "Reflectance"));
            f.open(QIODevice::ReadWrite);
            QByteArray bytes = f.readAll();
            for (int i = 60; i < bytes.size() - 8; ++i)
                bytes[i] = static_cast<char>(0xFF);
            f.seek(0);
            f.write(bytes);
        },
        fails_at::layer },
    { "layer_count_differs",
        [](auto& xml, auto&) {
            edit_xml(xml, [](QDomElement root) {
                QDomElement a = array_element(root, QStringLiteral("layer"), QStringLiteral("Reflectance"));
                a.setAttribute(QStringLiteral("count"), 59);
                a.setAttribute(QStringLiteral("bytes"), 59 * 4);
            });
        },
        fails_at::layer_dropped },
};

void PrintTo(const damage_case& c, std::ostream* os)
{
    *os << c.name;
}

class DamagedModel : public ::testing::TestWithParam<damage_case>
{
};

TEST_P(DamagedModel, FailsCleanly)
{
    QTemporaryDir dir;
    auto grid = std::make_unique<GridPointCloud>();
    grid->resize(10, 6);
    cloud_fixtures::fill_random(*grid, 60, 2);
    grid->resize(10, 6);
    cloud_fixtures::add_every_layer(*grid);
    grid->setFilePath(dir.filePath(QStringLiteral("d.rgp")));
    ASSERT_TRUE(grid->save());
    const QString xml = grid->getFilePath();
    const QString dataDir = grid->getSubfolderPath();
    grid.reset();

    GetParam().damage(xml, dataDir);
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<W5Object> object(ObjectFactory::instance()->createObject(xml));
    auto* cloud = qobject_cast<GridPointCloud*>(object.get());
    switch (GetParam().stage) {
    case fails_at::description:
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(UnstructuredPointCloud::load_from_xml_file(xml), nullptr);
        break;
    case fails_at::load:
        ASSERT_NE(cloud, nullptr);
        EXPECT_FALSE(cloud->load());
        EXPECT_EQ(cloud->getStatus(), Model::Unloaded);
        EXPECT_EQ(cloud->points(), nullptr);
        break;
    case fails_at::layer:
        ASSERT_NE(cloud, nullptr);
        ASSERT_TRUE(cloud->load());
        EXPECT_EQ(cloud->findColor(QStringLiteral("Reflectance"))->readData(), nullptr);
        EXPECT_NE(cloud->findColor(QStringLiteral("RGB"))->readData(), nullptr);
        break;
    case fails_at::layer_dropped:
        ASSERT_NE(cloud, nullptr);
        ASSERT_TRUE(cloud->load());
        EXPECT_EQ(cloud->findColor(QStringLiteral("Reflectance")), nullptr);
        EXPECT_EQ(cloud->getNumColors(), 5);
        break;
    }
    // A forged size is refused before anything is allocated or read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedModel, ::testing::ValuesIn(kDamage),
    [](const auto& info) { return std::string(info.param.name); });
} // namespace
