/*
 * Saves project trees, opens them again and checks that nothing is lost, and that damaged,
 * missing, locked or hostile files are met with an error or a message. Round trips build a tree in
 * one TreeItemModel, end it, open the file in another and compare snapshots, XML nodes or ids. The
 * order matters because an open project is locked against a second tree. The length units and the
 * current project path belong to the whole process; the fixture resets the units around each test.
 * Failed calls return error codes, while readable reasons collect in lastProjectMessages.
 */
#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Application.h>
#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Pose.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UniformTriangleGrid.h>
#include <W5Core/UCS.h>
#include <W5Core/Units.h>

#include "TestSupport.h"

#include <W5Core/File.h>
#include <zk_test_support/hostile_files.hpp>
#include <zk_test_support/log_capture.hpp>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using zk::db::project_error;

namespace {

// A file that cannot be opened reads as empty, which a comparison with earlier content shows as a
// difference.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The error of a result, or no error when it succeeded.
std::error_code errorOf(const tl::expected<void, std::error_code>& result)
{
    // Success becomes the empty error code, so a test that expects a certain error also fails when
    // the call succeeds.
    return result ? std::error_code() : result.error();
}

// Creates missing parent folders first and reports success only when the file accepted the whole
// content.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Everything the project file keeps of an item, in tree order.
QStringList snapshot(const TreeItemModel& model)
{
    QStringList rows;
    // findChildren descends through all levels, so nested items are listed too and a changed tree
    // order changes the result.
    for (const TreeItem* item : model.root()->findChildren<TreeItem*>()) {
        QString file;
        // Canonical paths make relative, absolute and linked spellings of one file compare equal.
        // A file that does not exist gives an empty string.
        if (const auto* modelItem = qobject_cast<const ModelItem*>(item))
            file = QFileInfo(modelItem->getModel()->getFilePath()).canonicalFilePath();
        // Each arg call fills the lowest markers still open, so the values must follow in the
        // order of the numbers. Parent 0 stands for the top level; it cannot be mistaken for an
        // item, as 0 is not a valid id.
        rows.append(QStringLiteral("%1|%2|%3|parent %4|check %5|lock %6|hidden %7|expanded %8|link %9|%10")
                        .arg(item->getID())
                        .arg(QString::fromLatin1(item->metaObject()->className()), item->name())
                        .arg(item->parentItem() == model.root() ? 0u : item->parentItem()->getID())
                        .arg(int(item->checkState()))
                        .arg(item->isLocked())
                        .arg(item->isHiddenInTree())
                        .arg(item->isExpanded())
                        .arg(item->getHyperlink(), file));
    }
    return rows;
}

TreeItem* itemNamed(const TreeItemModel& model, const QString& name)
{
    // The first match in tree order wins, so a test must give the items it looks up different
    // names.
    for (TreeItem* item : model.root()->findChildren<TreeItem*>())
        if (item->name() == name)
            return item;
    return nullptr;
}

struct ProjectFileTest : ::testing::Test
{
    QTemporaryDir dir;
    // The folder is not created here; newProject and the file helpers make it when they need it.
    QString folder() const { return dir.filePath(QStringLiteral("site")); }
    // The name contains a space, which the project path and the lock file name have to carry.
    QString projectPath() const { return dir.filePath(QStringLiteral("site/Site A.lum")); }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The units object outlives each test, so one that sets feet would otherwise change the
        // next.
        UnitsOfMeasure::instance()->setUnitsOfMeasure(UnitsOfMeasure::UMSettings {});
    }
    void TearDown() override { UnitsOfMeasure::instance()->setUnitsOfMeasure(UnitsOfMeasure::UMSettings {}); }
};

} // namespace

TEST_F(ProjectFileTest, SavedProjectReopensEqualInAFreshModel)
{
    QStringList before;
    // The id is kept instead of the item, because the items go away with the model.
    quint32 currentUcs = 0;
    QString outsidePath = dir.filePath(QStringLiteral("elsewhere/outside.rup"));
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        EXPECT_EQ(zk_application::instance()->getCurrentProjectPath(), projectPath());

        auto* scan1 = qobject_cast<UnstructuredPointCloudItem*>(model.addItem(w5db_test::makeSavedCloud(
            folder() + QStringLiteral("/PointClouds/scan 1.rup"), 20, QStringLiteral("scan 1"))));
        ASSERT_NE(scan1, nullptr);
        // The check state, link and lock come back in the snapshot below; point size and
        // subsampling are not part of it and are checked by their getters.
        scan1->setCheckState(Qt::Unchecked);
        scan1->setHyperlink(QStringLiteral("7;9"));
        scan1->setPointSize(5);
        scan1->setSubsampling(3);
        scan1->setLockState(true);

        GroupItem* outer = model.addGroup(QStringLiteral("outer"));
        GroupItem* inner = model.addGroup(QStringLiteral("inner"), outer);
        outer->setExpanded(true);
        inner->setHiddenInTree(true);
        // Two levels deep, inside a group hidden in the tree: neither may keep the grid from being
        // saved.
        model.addItem(w5db_test::makeSavedGrid(
                          folder() + QStringLiteral("/Scans/grid.rgp"), 4, 3, QStringLiteral("grid")),
            inner);
        model.addItem(w5db_test::makeSavedCloud(outsidePath, 5, QStringLiteral("outside")), outer);

        auto* ucs = new UCS();
        ucs->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(1, 2, 3))));
        auto* ucsItem = qobject_cast<UCSItem*>(model.addItem(ucs, outer));
        ucsItem->renameTo(QStringLiteral("station"));
        ucsItem->setXYPlaneGridStep(2.5);
        // Makes a frame other than the global one current, so the reopened project cannot pass by
        // falling back to its default.
        model.set_current_ucs(ucsItem);
        currentUcs = ucsItem->getID();

        UnitsOfMeasure::instance()->setCurrLengthUnit(UnitsOfMeasure::Feet);
        UnitsOfMeasure::instance()->setDecimalsForLinearMeasures(2);

        ASSERT_TRUE(model.saveProject());
        EXPECT_FALSE(model.isProjectModified());
        // Taken while the tree is still filled; closeProject drops the items.
        before = snapshot(model);
        model.closeProject();
        EXPECT_TRUE(zk_application::instance()->getCurrentProjectPath().isEmpty());
        EXPECT_EQ(model.root()->findChildren<TreeItem*>().size(), 1); // only a fresh global frame
    }
    // Back to the defaults, so the feet and the two decimals checked below can come only from the
    // project file.
    UnitsOfMeasure::instance()->setUnitsOfMeasure(UnitsOfMeasure::UMSettings {});

    TreeItemModel reopened;
    const auto loaded = reopened.loadProject(projectPath());
    ASSERT_TRUE(loaded) << reopened.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty())
        << reopened.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(snapshot(reopened), before);
    EXPECT_EQ(reopened.get_current_ucs()->getID(), currentUcs);
    EXPECT_TRUE(
        reopened.getCurrentUCSglobalModelView().isApprox(Eigen::Affine3d(Eigen::Translation3d(1, 2, 3))));
    EXPECT_EQ(reopened.get_current_ucs()->getXYPlaneGridStep(), 2.5);
    EXPECT_EQ(UnitsOfMeasure::instance()->currLengthUnit(), UnitsOfMeasure::Feet);
    EXPECT_EQ(UnitsOfMeasure::instance()->getDecimalsForLinearMeasures(), 2);
    EXPECT_EQ(zk_application::instance()->getCurrentProjectPath(), projectPath());

    // Models stay unloaded until asked for.
    const QList<ModelItem*> models = reopened.getModels();
    // Two clouds and one grid; the groups and the UCS do not count as models.
    ASSERT_EQ(models.size(), 3);
    for (const ModelItem* item : models)
        EXPECT_EQ(item->getModel()->getStatus(), Model::Unloaded) << item->name().toStdString();
    auto* scan1
        = qobject_cast<UnstructuredPointCloudItem*>(reopened.findModelByName(QStringLiteral("scan 1")));
    ASSERT_NE(scan1, nullptr);
    EXPECT_EQ(scan1->getPointSize(), 5);
    EXPECT_EQ(scan1->getSubsampling(), 3);
    ASSERT_TRUE(scan1->load());
    EXPECT_EQ(scan1->getUpc()->getNumPoints(), 20u);
    // Index 3 * 7 + 1 is the y of point 7, and the test cloud has y = 2x: 14.
    EXPECT_FLOAT_EQ(scan1->getUpc()->points()[3 * 7 + 1], 14.0f);
    EXPECT_NE(qobject_cast<GridPointCloudItem*>(reopened.findModelByName(QStringLiteral("grid"))), nullptr);

    // The model inside the project folder is stored relative to it, the other one absolute.
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(readAll(projectPath())));
    QStringList files;
    // The items are stored as a flat list of siblings with parent ids, so this single loop also
    // meets the grid inside two groups.
    for (QDomElement e = doc.documentElement().firstChildElement(QStringLiteral("Items")).firstChildElement();
         !e.isNull(); e = e.nextSiblingElement()) {
        const QDomElement m = e.firstChildElement(QStringLiteral("Model"));
        if (!m.isNull())
            files.append(m.attribute(QStringLiteral("file")));
    }
    EXPECT_TRUE(files.contains(QStringLiteral("PointClouds/scan 1.rup")));
    EXPECT_TRUE(files.contains(QStringLiteral("Scans/grid.rgp")));
    EXPECT_TRUE(files.contains(QFileInfo(outsidePath).absoluteFilePath()));

    // New ids continue after the stored ones.
    quint32 highest = 0;
    // Takes the highest id actually in use, so the check does not rely on the counter stored in
    // the file.
    for (const TreeItem* item : reopened.root()->findChildren<TreeItem*>())
        highest = std::max(highest, item->getID());
    EXPECT_GT(reopened.addGroup(QStringLiteral("new"))->getID(), highest);
}

TEST_F(ProjectFileTest, MeshItemsShowTheirSubMeshesBeforeAndAfterAReopen)
{
    const QString meshPath = folder() + QStringLiteral("/Meshes/walls.rtm");
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        auto* meshes = new TriangleMeshes();
        meshes->setName(QStringLiteral("walls"));
        // Mesh m gets m + 1 triangles and a last vertex at height m, so the two can be told apart
        // after reading: 1 and 2 triangles, 3 in all.
        for (int m = 0; m < 2; ++m) {
            IndexedMesh* mesh = meshes->addMesh(QStringLiteral("wall %1").arg(m));
            mesh->getRawVertexes() = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, float(m) } };
            for (int t = 0; t <= m; ++t)
                mesh->getTriangleVertexes().push_back({ { 0, 1, 2 } });
        }
        // Normals and statistics are derived from the vertices and triangles, so they come after
        // both are filled.
        meshes->computeNormals();
        meshes->updateStatistics();
        QDir().mkpath(QFileInfo(meshPath).absolutePath());
        // Sets the path without writing anything; the file appears with saveProject below.
        meshes->setFilePath(meshPath);
        auto* item = qobject_cast<TriangleMeshesItem*>(model.addItem(meshes));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getTriangleMeshes(), meshes);
        const QList<IndexedMeshItem*> parts = item->findChildren<IndexedMeshItem*>();
        // The sub-mesh items come from adding the mesh item; the test adds none itself.
        ASSERT_EQ(parts.size(), 2);
        EXPECT_EQ(parts[1]->name(), QStringLiteral("wall 1"));
        EXPECT_EQ(parts[1]->getNumTriangles(), 2u);
        item->setDrawTexture(false);
        // A triangle grid of the mesh is a plain model item.
        auto* grid = new UniformTriangleGrid();
        ASSERT_TRUE(grid->setModel(meshes, 0, true));
        grid->setName(QStringLiteral("walls grid"));
        // The same base name as the mesh: both keep their arrays in "walls_data".
        grid->setFilePath(folder() + QStringLiteral("/Meshes/walls.rtg"));
        TreeItem* gridItem = model.addItem(grid);
        ASSERT_NE(gridItem, nullptr);
        // The exact class is checked, because a cast to ModelItem would also accept a derived
        // item.
        EXPECT_STREQ(gridItem->metaObject()->className(), "ModelItem");
        ASSERT_TRUE(model.saveProject()); // saves the mesh and the grid too
        EXPECT_TRUE(QFileInfo::exists(meshPath));
    }

    TreeItemModel reopened;
    ASSERT_TRUE(reopened.loadProject(projectPath()));
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty())
        << reopened.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    auto* item = qobject_cast<TriangleMeshesItem*>(reopened.findModelByName(QStringLiteral("walls")));
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->getDrawTexture());
    // The sub-mesh items below are there although the mesh data has not been read.
    EXPECT_EQ(item->getModel()->getStatus(), Model::Unloaded);
    // One item per sub-mesh, from the description; the project file does not add a second set.
    const QList<IndexedMeshItem*> parts = item->findChildren<IndexedMeshItem*>();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0]->name(), QStringLiteral("wall 0"));
    EXPECT_EQ(parts[0]->getIndexedMesh(), item->getTriangleMeshes()->mesh(0));
    // Loading must fill the existing items and not create new ones, since the pointers in parts
    // are used again afterwards.
    ASSERT_TRUE(item->load());
    EXPECT_EQ(item->findChildren<IndexedMeshItem*>().size(), 2);
    EXPECT_EQ(parts[1]->getNumTriangles(), 2u);
    // The last vertex of mesh 1 was given the height 1, so this also shows that the meshes were
    // not exchanged.
    EXPECT_EQ(item->getTriangleMeshes()->mesh(1)->getRawVertexes()[2].z(), 1.0f);

    auto* gridItem = reopened.findModelByName(QStringLiteral("walls grid"));
    ASSERT_NE(gridItem, nullptr);
    auto* grid = qobject_cast<UniformTriangleGrid*>(gridItem->getModel());
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(gridItem->load());
    // Both meshes are in the grid: 1 + 2 triangles.
    EXPECT_EQ(grid->getNumTriangles(), 3u);

    // Adding the file again finds the item; a fresh model of the file gets its own sub-mesh items.
    EXPECT_EQ(reopened.addModel(meshPath), item);
    TreeItemModel other;
    auto* added = qobject_cast<TriangleMeshesItem*>(other.addModel(meshPath));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->findChildren<IndexedMeshItem*>().size(), 2);
}

TEST_F(ProjectFileTest, CamerasOfEveryClassReopenEqual)
{
    QStringList written;
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        auto* perspective = new PerspectiveCamera();
        // Each camera gets a value of its own projection type, which a reader falling back to a
        // default projection would lose.
        perspective->getProjection()->setFOVY(35.0);
        auto* ortho = new OrthoCamera();
        ortho->getProjection()->setDimensions(4.0, 3.0);
        auto* sphere = new SphereCamera();
        sphere->getProjection()->setVerticalMin(-45.0);
        auto* cylinder = new CylinderCamera();
        cylinder->getProjection()->setHeight(5.0);
        Camera* cameras[] = { perspective, ortho, sphere, cylinder };
        for (int i = 0; i < 4; ++i) {
            cameras[i]->setName(QStringLiteral("camera %1").arg(i));
            // Positions differ by index, so cameras that changed places would be noticed.
            cameras[i]->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(i, 2.0 * i, 1.5))));
            auto* item = qobject_cast<CameraItem*>(model.addItem(cameras[i]));
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->getCamera(), cameras[i]);
            item->setRecordedTime(1.7e9 + i);
            item->setTimeOffset(0.25);
            // Set for one camera only, so a flag applied to all or to none fails.
            item->setProjector(i == 2);
            // The node is written after the name and pose are set, and it is the reference for the
            // reopened camera.
            QDomDocument doc;
            doc.appendChild(cameras[i]->writeNode(doc));
            written.append(doc.toString());
        }
        EXPECT_NE(qobject_cast<PerspectiveCameraItem*>(itemNamed(model, QStringLiteral("camera 0")))->getTypedCamera(),
            nullptr);
        ASSERT_TRUE(model.saveProject());
    }
    TreeItemModel reopened;
    ASSERT_TRUE(reopened.loadProject(projectPath()));
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty())
        << reopened.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    // In the order of the cameras array above; the index ties name, class and stored XML together.
    const char* itemClasses[] = { "PerspectiveCameraItem", "OrthoCameraItem", "SphereCameraItem", "CylinderCameraItem" };
    for (int i = 0; i < 4; ++i) {
        auto* item = qobject_cast<CameraItem*>(itemNamed(reopened, QStringLiteral("camera %1").arg(i)));
        ASSERT_NE(item, nullptr) << i;
        EXPECT_STREQ(item->metaObject()->className(), itemClasses[i]);
        ASSERT_NE(item->getCamera(), nullptr);
        QDomDocument doc;
        doc.appendChild(item->getCamera()->writeNode(doc));
        EXPECT_EQ(doc.toString(), written[i]);
        // The camera time is the recorded time plus the offset, here 1.7e9 + i + 0.25. A double
        // holds these values exactly, so plain equality works.
        EXPECT_EQ(item->cameraTime(), 1.7e9 + i + 0.25);
        EXPECT_EQ(item->isProjector(), i == 2);
    }
    EXPECT_NE(qobject_cast<SphereCameraItem*>(itemNamed(reopened, QStringLiteral("camera 2")))->getTypedCamera(), nullptr);
}

TEST_F(ProjectFileTest, PolylinesAndShapesReopenEqualWithTheirTypedItems)
{
    QStringList written;
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        auto* line = new PolyLine();
        // One string of two points; getStrings holds a list of such strings.
        line->getStrings() = { { { 1, 2, 3 }, { 4, 5, 6 } } };
        auto* section = new CrossSection();
        section->getStrings() = { { { 0, 0, 0 }, { 0, 1, 0 } } };
        W5Entity* objects[] = { line, section, new PointShape(Eigen::Vector3d(1, 1, 1)),
            new SphereShape(2.0), new Plane(Eigen::Affine3d::Identity(), 3.0, 4.0), new CylinderShape(1.0, 5.0),
            new ConeShape(0.5, 1.5), new CircleShape(0.75),
            new SegmentShape(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 0)) };
        int k = 0;
        for (W5Entity* object : objects) {
            // k is raised between the two uses: the first object is called "object 0" and stands
            // at x = 1.
            object->setName(QStringLiteral("object %1").arg(k++));
            object->setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(k, 0.5, -1))));
            ASSERT_NE(model.addItem(object), nullptr) << object->metaObject()->className();
            QDomDocument doc;
            doc.appendChild(object->writeNode(doc));
            written.append(doc.toString());
        }
        ASSERT_TRUE(model.saveProject());
    }
    TreeItemModel reopened;
    ASSERT_TRUE(reopened.loadProject(projectPath()));
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty())
        << reopened.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    // Same order as objects; some item names are not the object's class name plus "Item", as with
    // SphereShape and SphereItem.
    const char* itemClasses[] = { "PolyLineItem", "CrossSectionItem", "PointShapeItem", "SphereItem", "PlaneItem",
        "CylinderItem", "ConeItem", "CircleItem", "SegmentShapeItem" };
    for (int i = 0; i < 9; ++i) {
        TreeItem* item = itemNamed(reopened, QStringLiteral("object %1").arg(i));
        ASSERT_NE(item, nullptr) << i;
        EXPECT_STREQ(item->metaObject()->className(), itemClasses[i]);
        const auto* object = qobject_cast<const W5Object*>(item->getObject());
        ASSERT_NE(object, nullptr);
        QDomDocument doc;
        doc.appendChild(object->writeNode(doc));
        // The comparison covers whatever the object writes of itself, including name and pose,
        // without a list of getters.
        EXPECT_EQ(doc.toString(), written[i]);
    }
    EXPECT_NE(qobject_cast<CrossSectionItem*>(itemNamed(reopened, QStringLiteral("object 1")))->getCrossSection(), nullptr);
    // A cross section is also usable as a polyline item, so code written for polylines handles
    // both.
    EXPECT_NE(qobject_cast<PolyLineItem*>(itemNamed(reopened, QStringLiteral("object 1")))->getPolyLine(), nullptr);
    // The polyline and the cross section live in files of their own, referenced like models.
    const QByteArray projectFile = readAll(projectPath());
    for (const char* name : { "object 0", "object 1" }) {
        const PolyLine* line = qobject_cast<PolyLineItem*>(itemNamed(reopened, QString::fromLatin1(name)))->getPolyLine();
        EXPECT_TRUE(line->getFilePath().startsWith(folder() + QStringLiteral("/Trajectories/"))) << name;
        EXPECT_TRUE(QFileInfo::exists(line->getFilePath())) << name;
        // The reference is relative to the project folder, which lets the folder be moved as a
        // whole.
        EXPECT_TRUE(projectFile.contains(
            "file=\"" + QDir(folder()).relativeFilePath(line->getFilePath()).toUtf8() + "\""))
            << name;
    }
    // With the geometry in files of its own, an inline copy would be a second version of the same
    // data.
    EXPECT_FALSE(projectFile.contains("<PolyLine"));
    EXPECT_FALSE(projectFile.contains("<CrossSection"));
    EXPECT_EQ(qobject_cast<SphereItem*>(itemNamed(reopened, QStringLiteral("object 3")))->sphere()->getRadius(), 2.0);
    // The plane of 3 by 4 lies centred on its origin, so its box ends at y = 4 / 2 = 2.
    EXPECT_EQ(qobject_cast<GeometricShapeItem*>(itemNamed(reopened, QStringLiteral("object 4")))->geometricShape()->getLocalBoundingBox().max().y(), 2.0);
    EXPECT_TRUE(qobject_cast<SegmentShapeItem*>(itemNamed(reopened, QStringLiteral("object 8")))->hasEndPoint());
}

TEST_F(ProjectFileTest, InMemoryModelsAreWrittenIntoTheProjectBeforeTheProjectFile)
{
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath()));
    // No file path is given, so the save has to choose one.
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(3);
    cloud->setName(QStringLiteral("fresh"));
    model.addItem(cloud);
    // The project file refers to models by path, so the cloud needs its path and file before that
    // reference can be written.
    ASSERT_TRUE(model.saveProject());
    ASSERT_FALSE(cloud->getFilePath().isEmpty());
    EXPECT_TRUE(cloud->getFilePath().startsWith(folder() + QStringLiteral("/PointClouds/")));
    EXPECT_TRUE(QFileInfo::exists(cloud->getFilePath()));
}

namespace {

// One damaged file with its expected outcome: an error when it does not open, the surviving
// top-level names when it does, and a piece of a message in both cases.
struct DamagedCase
{
    const char* what;
    QByteArray content;
    bool opens;
    int error; // when it does not open
    QStringList expectedNames; // top-level names after the global frame, when it opens
    const char* message; // part of one of the messages
};

// Wraps items in a valid project of version 1. The counter 20 lies above the ids in the cases, so
// it causes no message of its own.
QByteArray project(const QByteArray& items, const QByteArray& extra = {})
{
    return "<?xml version=\"1.0\"?>\n<LumoraProject version=\"1\" name=\"x\">" + extra
        + "<Items nextId=\"20\">" + items + "</Items></LumoraProject>";
}

// Parent 0 puts the item at the top level. The name goes in without escaping, so callers must pass
// plain text.
QByteArray group(int id, int parent, const char* name, const char* cls = "GroupItem")
{
    return QStringLiteral("<Item class=\"%1\" id=\"%2\" parent=\"%3\" name=\"%4\"/>")
        .arg(QString::fromLatin1(cls))
        .arg(id)
        .arg(parent)
        .arg(QString::fromLatin1(name))
        .toUtf8();
}

QString topLevel(const TreeItemModel& model)
{
    // Direct children only, in order. The global frame is left out because each tree has one,
    // whether the file names it or not.
    QStringList names;
    for (const TreeItem* item : model.root()->childItems()) {
        if (item != model.gcs())
            names.append(item->name());
    }
    return names.join(QLatin1Char(','));
}

} // namespace

TEST_F(ProjectFileTest, DamagedProjectFilesOpenWhatTheyCanOrFailCleanly)
{
    // Damage to the file as a whole fails the open, while damage to one item costs that item
    // alone. Children of a skipped item move to the top level. With a duplicate id 2, the child
    // that names parent 2 is also expected at the top level and not below A.
    const std::vector<DamagedCase> cases = {
        { "not XML", "<LumoraProject version=\"1\"><Items>", false, int(project_error::malformed_content), {},
            "XML" },
        { "another root", "<Something/>", false, int(project_error::not_a_project_file), {},
            "not a project file" },
        { "newer version", "<LumoraProject version=\"2\"><Items/></LumoraProject>", false,
            int(project_error::unsupported_version), {}, "version 2" },
        { "no item list", "<LumoraProject version=\"1\"/>", false, int(project_error::malformed_content), {},
            "no items" },
        { "unknown class: skipped, its child goes to the top level",
            project(group(2, 0, "A") + group(3, 2, "X", "NoSuchItem") + group(4, 3, "child of X")), true, 0,
            { "A", "child of X" }, "unknown item class" },
        { "duplicate id: the second is skipped",
            project(group(2, 0, "A") + group(2, 0, "B") + group(5, 2, "child")), true, 0, { "A", "child" },
            "used by an earlier item" },
        { "parent pointing nowhere", project(group(2, 0, "A") + group(3, 99, "orphan")), true, 0,
            { "A", "orphan" }, "parent 99" },
        { "current UCS pointing nowhere", project(group(2, 0, "A"), "<CurrentUCS id=\"77\"/>"), true, 0,
            { "A" }, "current UCS 77" },
        { "item without id", project(group(0, 0, "bad") + group(2, 0, "A")), true, 0, { "A" },
            "no valid id" },
        // A polyline written inline into the project file still opens.
        { "inline polyline",
            project(group(2, 0, "A")
                + "<Item class=\"PolyLineItem\" id=\"3\" parent=\"0\" name=\"line\"><PolyLine name=\"line\">"
                  "<String count=\"2\">0 0 0 1 1 1</String></PolyLine></Item>"
                + group(4, 0, "B", "NoSuchItem")),
            true, 0, { "A", "line" }, "unknown item class" },
    };
    const QString path = folder() + QStringLiteral("/damaged.lum");
    for (const DamagedCase& c : cases) {
        ASSERT_TRUE(writeAll(path, c.content));
        // A new model per case, so neither items nor messages carry over.
        TreeItemModel model;
        const auto result = model.loadProject(path);
        const QString messages = model.lastProjectMessages().join(QLatin1Char('\n'));
        EXPECT_EQ(bool(result), c.opens) << c.what;
        if (!c.opens) {
            ASSERT_FALSE(result) << c.what;
            // The case stores a plain number, so the code is put together again with the project
            // category; number and category must both match.
            EXPECT_EQ(errorOf(result), std::error_code(c.error, zk::db::project_category())) << c.what;
            // A failed open must not leave a path that a later save would write to.
            EXPECT_TRUE(model.projectFilePath().isEmpty()) << c.what;
        } else {
            EXPECT_EQ(topLevel(model), c.expectedNames.join(QLatin1Char(','))) << c.what;
            // None of these files names a usable current UCS, so the global frame takes that
            // place.
            EXPECT_EQ(model.get_current_ucs(), model.gcs()) << c.what;
        }
        // Checked for files that open too: skipped items must be reported to the user.
        EXPECT_TRUE(messages.contains(QString::fromLatin1(c.message), Qt::CaseInsensitive))
            << c.what << ": " << messages.toStdString();
        // Never rewritten on its own.
        EXPECT_EQ(readAll(path), c.content) << c.what;
        // Gives up the lock before the next round writes and opens the same path.
        model.closeProject();
    }
    EXPECT_EQ(zk::db::project_category().name(), std::string("w5db_project_error"));
}

TEST_F(ProjectFileTest, AnIdCounterThatCollidesIsRepaired)
{
    // Counters at the top of the range, below ids in use, and unreadable: new items never take 0 or
    // an id in use, and all of them come back at the next open.
    struct CounterCase
    {
        const char* counter;
        bool warns;
    };
    // 4294967295 is the largest quint32, so counting on from it wraps to 0. Counting on from 3
    // gives 3, 4 and then 5, which "old child" already has. These three are handled without a
    // message; a counter of 0 or one that is no number brings a warning.
    const CounterCase cases[] = { { "4294967295", false }, { "4294967294", false }, { "3", false },
        { "0", true }, { "many", true } };
    const QString path = folder() + QStringLiteral("/counter.lum");
    for (const CounterCase& c : cases) {
        const QByteArray content = "<?xml version=\"1.0\"?>\n<LumoraProject version=\"1\" name=\"x\">"
                                   "<Items nextId=\""
            + QByteArray(c.counter) + "\">" + group(1, 0, "Global", "GCSItem") + group(2, 0, "old")
            + group(5, 2, "old child") + "</Items></LumoraProject>";
        ASSERT_TRUE(writeAll(path, content));
        QSet<quint32> ids;
        {
            TreeItemModel model;
            ASSERT_TRUE(model.loadProject(path)) << c.counter;
            const QString messages = model.lastProjectMessages().join(QLatin1Char('\n'));
            EXPECT_EQ(messages.contains(QStringLiteral("id counter")), c.warns)
                << c.counter << ": " << messages.toStdString();
            // The frame keeps its stored id, even when the counter is unusable.
            ASSERT_EQ(model.gcs()->getID(), 1u) << c.counter;
            for (const char* name : { "new 1", "new 2", "new 3" }) {
                const GroupItem* added = model.addGroup(QString::fromLatin1(name));
                EXPECT_NE(added->getID(), 0u) << c.counter;
                // If the new id were already taken, this lookup could return the older item.
                EXPECT_EQ(model.findItemByID(added->getID()), added) << c.counter << " " << name;
            }
            for (const TreeItem* item : model.root()->findChildren<TreeItem*>())
                ids.insert(item->getID());
            // A set drops duplicates, so a count of 6 proves that the ids are all different.
            EXPECT_EQ(ids.size(), 6) << c.counter; // the global frame, two old items, three new
            ASSERT_TRUE(model.saveProject()) << c.counter;
            model.closeProject();
        }
        TreeItemModel reopened;
        ASSERT_TRUE(reopened.loadProject(path)) << c.counter;
        // "old child" is absent from the list because it is still below "old".
        EXPECT_EQ(topLevel(reopened), QStringLiteral("old,new 1,new 2,new 3")) << c.counter;
        QSet<quint32> again;
        for (const TreeItem* item : reopened.root()->findChildren<TreeItem*>())
            again.insert(item->getID());
        // Ids must survive the save unchanged, as parents and the current UCS are stored by id.
        EXPECT_EQ(again, ids) << c.counter;
        reopened.closeProject();
    }
}

TEST_F(ProjectFileTest, AFailedOpenLeavesTheOpenProjectAlone)
{
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath()));
    model.addGroup(QStringLiteral("keep me"));
    const QString broken = dir.filePath(QStringLiteral("other/broken.lum"));
    // The text breaks off inside a tag, so the parser fails after the file has been found and
    // read.
    ASSERT_TRUE(writeAll(broken, "<LumoraProject version=\"1\"><Items><Item"));
    EXPECT_FALSE(model.loadProject(broken));
    EXPECT_FALSE(model.loadProject(dir.filePath(QStringLiteral("missing.lum"))));
    EXPECT_EQ(model.projectFilePath(), projectPath());
    EXPECT_EQ(zk_application::instance()->getCurrentProjectPath(), projectPath());
    EXPECT_EQ(topLevel(model), QStringLiteral("keep me"));
    // The added group is still unsaved, and the failed opens must not hide that.
    EXPECT_TRUE(model.isProjectModified());
    // The failed open released no lock: a second tree still cannot open the project.
    TreeItemModel second;
    EXPECT_EQ(
        errorOf(second.loadProject(projectPath())), std::error_code(project_error::locked_by_other_program));
    // Nor does a new project replace the existing file.
    const QByteArray onDisk = readAll(projectPath());
    // The error is io_error and not the lock error: newProject stops at a file that exists.
    EXPECT_EQ(errorOf(second.newProject(projectPath())), std::error_code(project_error::io_error));
    EXPECT_EQ(readAll(projectPath()), onDisk);
}

// A FIFO, a link to one, a link loop or a file over the limit in place of the project file, or of one
// cloud's description in the project folder: the open answers at once. The project file is refused
// with a message naming it and saying why; a cloud's description skips that cloud only, and the log
// says why.
TEST_F(ProjectFileTest, HostileProjectFilesAndDescriptionsAreRefusedAtOnce)
{
    using zk::test_support::hostile_entry;
    const QString keptPath = folder() + QStringLiteral("/PointClouds/kept.rup");
    const QString hostilePath = folder() + QStringLiteral("/PointClouds/hostile.rup");
    // The limit is the size that the oversized entry has to pass; projectOpens tells whether the
    // damage is confined to one model.
    struct target_case
    {
        const char* what;
        QString path;
        qint64 limit;
        bool projectOpens;
    };
    const target_case targets[] = {
        { "the project file", projectPath(), W5File::maxProjectFileBytes, false },
        // Over the largest description of any class, so that no reader parses it.
        { "a cloud's description", hostilePath, PolyLine::maxDescriptionBytes, true },
    };
    for (const target_case& target : targets) {
        for (const hostile_entry entry : zk::test_support::hostile_entries) {
            SCOPED_TRACE(std::string(target.what) + " as " + zk::test_support::name_of(entry));
            // The previous round left its hostile entry in place, so each round starts from an
            // empty folder. In the very first round there is no folder to remove.
            ASSERT_TRUE(!QFileInfo::exists(folder()) || QDir(folder()).removeRecursively());
            {
                TreeItemModel model;
                // A complete, valid project is written first, so the one entry replaced afterwards
                // is the sole cause of what follows.
                ASSERT_TRUE(model.newProject(projectPath()));
                model.addItem(w5db_test::makeSavedCloud(keptPath, 4, QStringLiteral("kept")));
                model.addItem(w5db_test::makeSavedCloud(hostilePath, 5, QStringLiteral("hostile")));
                ASSERT_TRUE(model.saveProject());
                model.closeProject();
            }
            zk::test_support::make_hostile(target.path, entry, target.limit);
            // Capturing starts after the setup, so it holds the records of the open and not those
            // of the saves before it.
            zk::test_support::log_capture seen;
            TreeItemModel model;
            bool opened = false;
            // Opening a FIFO for reading blocks until some program opens it for writing. The
            // helper limits the wait, so a blocked open becomes a failed check instead of a
            // hanging test.
            EXPECT_TRUE(zk::test_support::returns_in_time(
                target.path, [&] { opened = bool(model.loadProject(projectPath())); }))
                << "the open waited for a writer";
            EXPECT_EQ(opened, target.projectOpens);
            const QString messages = model.lastProjectMessages().join(QLatin1Char('\n'));
            EXPECT_TRUE(messages.contains(target.path)) << messages.toStdString();
            // A link that leads nowhere is a missing model file: its item stays, unloaded.
            const bool missing = target.projectOpens && entry == hostile_entry::link_loop;
            if (target.projectOpens) {
                // The other cloud of the project must not suffer from its neighbour.
                EXPECT_NE(model.findModelByName(QStringLiteral("kept")), nullptr);
                auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.findModelByName(QStringLiteral("hostile")));
                if (missing)
                    EXPECT_TRUE(item && item->isFileMissing());
                else
                    EXPECT_EQ(item, nullptr);
                model.closeProject();
            } else {
                EXPECT_TRUE(model.projectFilePath().isEmpty());
            }
            // The user is told why (a link that leads nowhere is told as missing).
            EXPECT_TRUE(messages.contains(QString::fromLatin1(missing ? "missing" : zk::test_support::reason_of(entry))))
                << messages.toStdString();
            // The missing case starts as told, because the message above already covers it and no
            // log record is demanded.
            bool told = missing;
            // The log is searched for the path in native form, and one record with that path must
            // also contain the reason.
            for (const auto& record : seen.containing(QDir::toNativeSeparators(target.path).toStdString()))
                told = told || record.text.find(zk::test_support::reason_of(entry)) != std::string::npos;
            EXPECT_TRUE(told) << "the log names the file and says that it " << zk::test_support::reason_of(entry);
        }
    }
}

// Every change of a model's points, layers or attributes, by whatever code and on whatever thread,
// marks the project modified; reading a model back and a change saved before its notice arrived do not.
TEST_F(ProjectFileTest, EveryChangeOfAModelMarksTheProjectModified)
{
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath()));
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.addItem(
        w5db_test::makeSavedCloud(folder() + QStringLiteral("/PointClouds/scan.rup"), 20, QStringLiteral("scan"))));
    ASSERT_NE(item, nullptr);
    UnstructuredPointCloud* cloud = item->getUpc();
    // Starts from a saved project, so the flag can be raised only by the changes below.
    ASSERT_TRUE(model.saveProject());
    // Change notices reach the project through the event loop. A second pass delivers what the
    // handling of the first may have queued.
    const auto settled = [] { QCoreApplication::processEvents(); QCoreApplication::processEvents(); };
    settled();
    ASSERT_FALSE(model.isProjectModified());

    // The rows run in order on the same cloud and build on each other: the layer removed is the
    // one added before it, and the last status change needs the colour layer from the row above.
    const struct
    {
        const char* change;
        std::function<void()> run;
    } changes[] = {
        { "a status written in place", [&] {
             // Writing through the pointer raises no notice; setModifiedBinaries sends it.
             cloud->getPointStatus()[3].status |= 0x2u;
             cloud->setModifiedBinaries();
         } },
        { "statuses written on a worker thread", [&] {
             // The thread is joined before the row ends, so the write is complete and just the
             // notice still has to cross to the main thread.
             std::thread([&] {
                 cloud->getPointStatus()[4].status |= 0x400u;
                 cloud->setModifiedBinaries();
             }).join();
         } },
        { "a layer added", [&] { cloud->addColor(new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f"))); } },
        { "a layer removed", [&] { cloud->removeColor(QStringLiteral("Intensity")); } },
        { "a colour layer with its colours added", [&] {
             auto* rgb = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
             // Filled to one colour per point before it is added, so the cloud never holds a layer
             // of the wrong length.
             rgb->allocateData(cloud->getNumPoints());
             cloud->addColor(rgb);
         } },
        { "a status written beside the loaded colour layer", [&] {
             // Confirms the precondition of this row: the colours are still in memory when the
             // status changes.
             ASSERT_TRUE(cloud->findColor(QStringLiteral("RGB"))->is_data_loaded());
             cloud->getPointStatus()[7].status |= 0x2u;
             cloud->setModifiedBinaries();
         } },
        { "the item's attributes", [&] { item->setModifiedAttributes(); } },
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        c.run();
        // Handles events until the flag is set, for at most 5 seconds; a plain check could come
        // before the notice.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model.isProjectModified(); }, 5000));
        ASSERT_TRUE(model.saveProject());
        // Lets late notices of the change just saved arrive; they must not mark the project again.
        settled();
        EXPECT_FALSE(model.isProjectModified());
    }

    // No edits: the model read back from its files, and a change saved before its notice came.
    cloud->unload();
    // unload is followed by the description and then the data, the same way as a first read.
    ASSERT_TRUE(cloud->loadXML());
    ASSERT_TRUE(cloud->load());
    cloud->getPointStatus()[5].status |= 0x2u;
    cloud->setModifiedBinaries();
    // Saved before events are handled, so the notice arrives when the change is already on disk.
    ASSERT_TRUE(model.saveProject());
    settled();
    EXPECT_FALSE(model.isProjectModified());

    // Reopened, the project is as saved until the next edit.
    ASSERT_TRUE(model.loadProject(projectPath()));
    auto* reopened = model.root()->findChild<UnstructuredPointCloudItem*>();
    ASSERT_NE(reopened, nullptr);
    ASSERT_TRUE(reopened->load());
    // Sets the starting point after the load, so the next check sees only what is still waiting in
    // the event loop.
    model.setProjectModified(false);
    settled();
    EXPECT_FALSE(model.isProjectModified());
    // The bit set just before the last save came back from the file, so ignoring its late notice
    // lost nothing.
    EXPECT_EQ(reopened->getUpc()->getPointStatus()[5].status, 0x2u);
    reopened->getUpc()->getPointStatus()[6].status |= 0x2u;
    reopened->getUpc()->setModifiedBinaries();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.isProjectModified(); }, 5000));
}

TEST_F(ProjectFileTest, MissingModelFileKeepsAnUnloadedItemAndIsNeverWritten)
{
    const QString cloudPath = folder() + QStringLiteral("/PointClouds/gone.rup");
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        model.addItem(w5db_test::makeSavedCloud(cloudPath, 4, QStringLiteral("gone")));
        ASSERT_TRUE(model.saveProject());
        model.closeProject();
    }
    // The file goes after the project is closed, so the project still refers to it.
    ASSERT_TRUE(QFile::remove(cloudPath));

    TreeItemModel model;
    ASSERT_TRUE(model.loadProject(projectPath()));
    EXPECT_TRUE(model.lastProjectMessages().join(QLatin1Char(' ')).contains(QStringLiteral("missing")));
    auto* item = qobject_cast<UnstructuredPointCloudItem*>(model.findModelByName(QStringLiteral("gone")));
    ASSERT_NE(item, nullptr);
    // The item stays in the tree with a flag, so a file that returns later is still referred to.
    EXPECT_TRUE(item->isFileMissing());
    EXPECT_EQ(item->getModel()->getStatus(), Model::Unloaded);
    // Loading fails cleanly instead of giving an empty cloud that a save could write out.
    EXPECT_FALSE(item->load());
    // A missing model does not stop the save, and the next check shows that no empty file takes
    // its place.
    ASSERT_TRUE(model.saveProject());
    EXPECT_FALSE(QFileInfo::exists(cloudPath));
    // The user can still remove it.
    model.removeItem(item);
    EXPECT_TRUE(model.getModels().isEmpty());
}

TEST_F(ProjectFileTest, SaveIsAtomicAndFailsWithoutTouchingTheProjectFile)
{
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath()));
    model.addGroup(QStringLiteral("saved"));
    ASSERT_TRUE(model.saveProject());
    const QByteArray saved = readAll(projectPath());

    // A model that cannot be written stops the save before the project file is touched.
    ASSERT_TRUE(writeAll(dir.filePath(QStringLiteral("a-file")), "x"));
    auto* cloud = new UnstructuredPointCloud();
    cloud->resize(2);
    cloud->setFilePath(dir.filePath(QStringLiteral("a-file/below/cloud.rup")));
    model.addItem(cloud);
    model.addGroup(QStringLiteral("unsaved"));
    const auto result = model.saveProject();
    ASSERT_FALSE(result);
    // The failed model write is passed on as the error of the whole save.
    EXPECT_EQ(errorOf(result), std::error_code(project_error::io_error));
    // The group added after the first save is not in the file either: the old content stays byte
    // for byte.
    EXPECT_EQ(readAll(projectPath()), saved);
    // The flag may fall only after a complete save, otherwise the unsaved group could be lost on
    // closing.
    EXPECT_TRUE(model.isProjectModified());

    // A target that is a folder fails the same way, leaving nothing behind.
    const QString asFolder = dir.filePath(QStringLiteral("folder.lum"));
    QDir().mkpath(asFolder);
    EXPECT_EQ(errorOf(model.saveProject(asFolder)), std::error_code(project_error::io_error));
    // Hidden files are listed too, since temporary files often begin with a dot.
    const QStringList left = QDir(folder()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        EXPECT_FALSE(name.contains(QStringLiteral("tmp"), Qt::CaseInsensitive)) << name.toStdString();
    // A failed save under another name leaves the model with its old project.
    EXPECT_EQ(model.projectFilePath(), projectPath());
}

TEST_F(ProjectFileTest, SaveAsCopiesTheProjectFoldersAndLeavesTheOldProject)
{
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(projectPath()));
    const QString cloudPath = folder() + QStringLiteral("/PointClouds/scan.rup");
    model.addItem(w5db_test::makeSavedCloud(cloudPath, 6, QStringLiteral("scan")));
    // No item refers to this file, so it can reach the copy only if the folder is copied as a
    // whole. Its content is never read as an image.
    ASSERT_TRUE(writeAll(folder() + QStringLiteral("/Images/photo.jpg"), "jpeg"));
    auto* line = new PolyLine();
    line->setName(QStringLiteral("outline"));
    line->getStrings() = { { { 0, 0, 0 }, { 3, 4, 0 } } };
    model.addItem(line);
    ASSERT_TRUE(model.saveProject());
    // Both files are kept as bytes, to show later that work on the copy does not reach back.
    const QByteArray oldFile = readAll(projectPath());
    const QByteArray oldLine = readAll(line->getFilePath());

    const QString newPath = dir.filePath(QStringLiteral("copy/Copy.lum"));
    ASSERT_TRUE(model.saveProject(newPath))
        << model.lastProjectMessages().join(QLatin1Char('\n')).toStdString();
    // From here on the model works on the copy, and the next save goes there.
    EXPECT_EQ(model.projectFilePath(), newPath);
    EXPECT_EQ(zk_application::instance()->getCurrentProjectPath(), newPath);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath(QStringLiteral("copy/Images/photo.jpg"))));
    // The models' paths move along. If they still pointed into the old folder, editing the copy
    // would change the old project.
    EXPECT_EQ(model.getModels().first()->getModel()->getFilePath(),
        dir.filePath(QStringLiteral("copy/PointClouds/scan.rup")));
    EXPECT_TRUE(line->getFilePath().startsWith(dir.filePath(QStringLiteral("copy/Trajectories/"))));
    // The copy's polyline changes; the old project's file stays as it was.
    line->getStrings()[0].push_back(Eigen::Vector3d(5, 5, 5));
    ASSERT_TRUE(model.saveProject());
    EXPECT_EQ(readAll(projectPath()), oldFile);
    EXPECT_EQ(readAll(folder() + QStringLiteral("/Trajectories/outline.rpl")), oldLine);
    model.closeProject();

    TreeItemModel copy;
    ASSERT_TRUE(copy.loadProject(newPath));
    ASSERT_EQ(copy.getModels().size(), 1);
    EXPECT_TRUE(copy.getModels().first()->load());
    EXPECT_EQ(
        qobject_cast<UnstructuredPointCloud*>(copy.getModels().first()->getModel())->getNumPoints(), 6u);
    const auto* copied = qobject_cast<PolyLineItem*>(itemNamed(copy, QStringLiteral("outline")));
    ASSERT_NE(copied, nullptr);
    // Two points from before the copy and the one added after it.
    EXPECT_EQ(copied->getPolyLine()->getStrings()[0].size(), 3u);
    TreeItemModel original;
    // The two projects have separate locks, so the original opens while the copy is still open.
    EXPECT_TRUE(original.loadProject(projectPath()));
}

TEST_F(ProjectFileTest, LocksOfRunningProgramsHoldAndStaleLocksAreTakenOver)
{
    {
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(projectPath()));
        model.closeProject();
    }
    // The lock lies beside the project file and carries its full name, so projects in one folder
    // do not block each other.
    const QString lockFile = folder() + QStringLiteral("/.~lock~.#Site A.lum#");

    // Another running program holds the project.
    QProcess other;
    // A real second process gives a live process id; it sleeps far longer than the checks need and
    // is killed below.
    other.start(QStringLiteral("sleep"), { QStringLiteral("30") });
    ASSERT_TRUE(other.waitForStarted());
    // Read after waitForStarted, when the link in /proc points at the started program and no
    // longer at the forked test.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(other.processId())).symLinkTarget();
    // The lock holds two lines, the path of the executable and the process id.
    ASSERT_TRUE(writeAll(lockFile, exe.toUtf8() + "\n" + QByteArray::number(other.processId()) + "\n"));
    TreeItemModel model;
    EXPECT_EQ(
        errorOf(model.loadProject(projectPath())), std::error_code(project_error::locked_by_other_program));
    EXPECT_TRUE(model.projectFilePath().isEmpty());

    // Once that program has ended its lock is stale.
    other.kill();
    // Waiting also collects the ended process. Until then its id would still exist in the process
    // table and the lock could look alive.
    ASSERT_TRUE(other.waitForFinished());
    ASSERT_TRUE(model.loadProject(projectPath()));
    // Reopening its own project keeps the lock.
    ASSERT_TRUE(model.loadProject(projectPath()));

    // Held by this program now: a second tree is refused until the first closes the project.
    TreeItemModel second;
    // Both trees run in one process, so comparing process ids is not enough to tell them apart.
    EXPECT_EQ(
        errorOf(second.loadProject(projectPath())), std::error_code(project_error::locked_by_other_program));
    model.closeProject();
    // Closing removes the lock file, and the second tree can then take the project.
    EXPECT_FALSE(QFileInfo::exists(lockFile));
    EXPECT_TRUE(second.loadProject(projectPath()));

    // A damaged lock file names no running program.
    second.closeProject();
    // The second line is no number, so no process can be looked up and the lock counts as stale.
    ASSERT_TRUE(writeAll(lockFile, "/usr/bin/whatever\nnot a number\n"));
    EXPECT_TRUE(model.loadProject(projectPath()));

    // A folder in place of the lock file cannot be read nor removed: the project opens, unlocked.
    model.closeProject();
    // The inner folder keeps the outer one from being removed as an empty directory.
    ASSERT_TRUE(QDir().mkpath(lockFile + QStringLiteral("/inside")));
    // Failing to take a lock is not a reason to refuse the project.
    EXPECT_TRUE(model.loadProject(projectPath()));
    EXPECT_EQ(model.projectFilePath(), projectPath());
    EXPECT_TRUE(QFileInfo(lockFile).isDir()) << "what is not a lock file is left alone";
    model.closeProject();
    EXPECT_TRUE(QDir(lockFile).removeRecursively());
}

TEST_F(ProjectFileTest, ExtraElementsTravelWithTheProject)
{
    QString readBack;
    {
        TreeItemModel model;
        // Registers one callback that writes the element and, here left empty, one that reads it;
        // either side can be missing.
        model.setExtraProjectElement(QStringLiteral("ViewCamera"),
            [](QDomDocument& doc) {
                QDomElement e = doc.createElement(QStringLiteral("ViewCamera"));
                e.setAttribute(QStringLiteral("fov"), QStringLiteral("42"));
                return e;
            },
            {});
        // newProject writes the project file itself and no save follows, so the writer has to be
        // registered before this call.
        ASSERT_TRUE(model.newProject(projectPath()));
        model.closeProject();
    }
    TreeItemModel model;
    // Registered before the load, because the reader is called while loadProject goes through the
    // file.
    model.setExtraProjectElement(QStringLiteral("ViewCamera"), {},
        [&](const QDomElement& e) { readBack = e.attribute(QStringLiteral("fov")); });
    ASSERT_TRUE(model.loadProject(projectPath()));
    // The value was written by another model, so it can have come only through the project file.
    EXPECT_EQ(readBack, QStringLiteral("42"));
}
