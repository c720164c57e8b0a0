/*
 * Builds Ambrel surveys in a project tree and checks what the survey and trajectory items find
 * below them. The first test covers which clouds count as the survey's own. The second fills a
 * survey with clouds, a trajectory, cameras, layers and a tag, saves the project, then loads it
 * into a second model and compares the values.
 */
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/PointCollection.h>
#include <W5Core/Units.h>

#include "TestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// Two poses without rotation, 10 units apart along x. Between times 100 and 110 the position moves
// 1 unit in x per unit of time, so time 105 gives x = 5, which the reload check relies on.
Trajectory* straight_walk(double t0, double t1)
{
    return Trajectory::computeTrajectory({ { Eigen::Vector3d(0, 0, 0), Eigen::Quaterniond::Identity(), t0 },
        { Eigen::Vector3d(10, 0, 0), Eigen::Quaterniond::Identity(), t1 } });
}

// Searches the tree at any depth for an item of type T. With duplicate names the first match is
// returned, and null if there is none, so callers assert on the result. The item stays owned by
// the tree.
template<class T> T* named(const TreeItemModel& model, const QString& name)
{
    for (T* item : model.root()->findChildren<T*>())
        if (item->name() == name)
            return item;
    return nullptr;
}
} // namespace

// The survey's clouds are the clouds below it, in groups too, but not the clouds below one of them
// (the 3D panoramas made from a walk's cameras, in their group under the walk's cloud).
TEST(AmbrelItems, SurveyCloudsLeaveOutTheCloudsBelowAnotherCloud)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TreeItemModel model;
    ASSERT_TRUE(model.newProject(dir.filePath("site/walk.lum")));
    auto* survey = qobject_cast<AmbrelSurveyItem*>(model.addItem(new AmbrelSurvey()));
    ASSERT_NE(survey, nullptr);
    // Saves a cloud of 4 points to a file under the project folder and adds it below the given
    // parent. A failed add ends up as a null pointer, which is caught by the joint assertion
    // further down.
    const auto cloud = [&](const QString& name, TreeItem* parent) {
        return qobject_cast<UnstructuredPointCloudItem*>(model.addItem(
            w5db_test::makeSavedCloud(dir.filePath("site/PointClouds/" + name + ".rup"), 4, name), parent));
    };
    UnstructuredPointCloudItem* walk = cloud("walk", survey);
    TreeItem* wing = model.addItem(new GroupItem(QStringLiteral("wing")), survey);
    ASSERT_NE(wing, nullptr);
    UnstructuredPointCloudItem* grouped = cloud("grouped", wing);
    TreeItem* panoramas = model.addItem(new GroupItem(QStringLiteral("Exported panoramas")), walk);
    ASSERT_NE(panoramas, nullptr);
    UnstructuredPointCloudItem* panorama = cloud("panorama", panoramas);
    UnstructuredPointCloudItem* below = cloud("below", grouped);
    ASSERT_TRUE(walk && grouped && panorama && below);
    // The group between survey and grouped does not matter, but a cloud in between does: panorama
    // sits below walk through a group, below sits directly under grouped, and both are left out.
    // The comparison covers the order as well.
    EXPECT_EQ(survey->clouds(), (QList<UnstructuredPointCloudItem*> { walk, grouped }));
}

TEST(AmbrelItems, SurveyTreeFindsCloudsTrajectoriesCamerasAndLayersAndReopensEqual)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString project = dir.filePath("site/walk.lum");
    // The units are held by a shared instance, so they are put back to default settings to keep
    // other tests from influencing this one.
    UnitsOfMeasure::instance()->setUnitsOfMeasure(UnitsOfMeasure::UMSettings {});
    {
        // The inner scope destroys the first model before the project is loaded again, so the
        // later checks see only what was written to disk.
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(project));
        auto* surveyObject = new AmbrelSurvey();
        surveyObject->setName("survey");
        auto* survey = qobject_cast<AmbrelSurveyItem*>(model.addItem(surveyObject));
        ASSERT_NE(survey, nullptr);
        // The tree gives a new survey its tag group at once, and only one.
        AmbrelSurveyTag_GroupItem* tags = survey->tagGroup();
        ASSERT_NE(tags, nullptr);
        EXPECT_EQ(survey->tagGroup(), tags);
        EXPECT_EQ(tags->parentItem(), survey);

        auto* cloudA = qobject_cast<UnstructuredPointCloudItem*>(model.addItem(
            w5db_test::makeSavedCloud(dir.filePath("site/PointClouds/a.rup"), 10, "a"), survey));
        auto* cloudB = qobject_cast<UnstructuredPointCloudItem*>(model.addItem(
            w5db_test::makeSavedCloud(dir.filePath("site/PointClouds/b.rup"), 5, "b"), survey));
        ASSERT_TRUE(cloudA && cloudB);
        auto* walk = new AmbrelTrajectory();
        walk->setName("walk a");
        walk->setTrajectory(straight_walk(100, 110));
        auto* trajectory = new AmbrelTrajectoryItem(walk);
        trajectory->setInterpolation(0.25);
        ASSERT_EQ(model.addItem(trajectory, cloudA), trajectory);
        // Locked before the cameras are added: the counts below show that a locked trajectory
        // still takes children, and the lock itself has to survive the reload.
        trajectory->setLockState(true);
        // The trajectory is looked up through the cloud it lies under, so cloudB, which has none,
        // yields null.
        EXPECT_EQ(survey->trajectoryFlythrough(cloudA), trajectory);
        EXPECT_EQ(survey->trajectoryFlythrough(cloudB), nullptr);
        EXPECT_EQ(survey->clouds(), (QList<UnstructuredPointCloudItem*> { cloudA, cloudB }));

        // The later frame is added first, so insertion order and time order differ. After the
        // reload, cameras[0] must still be the frame at 104.
        for (double t : { 104.0, 101.0 }) {
            auto* camera = new BlueprintCameraItem(new SphereCamera());
            camera->setName(QStringLiteral("frame %1").arg(t));
            camera->setTimestamp(t);
            camera->setTimeOffset(0.5);
            camera->setDistance(t - 100);
            camera->setCalibrationPose(Eigen::Affine3d(Eigen::Translation3d(0, 0, t)));
            model.addItem(camera, trajectory);
        }
        EXPECT_EQ(trajectory->blueprintCameras().size(), 2);
        EXPECT_EQ(survey->blueprintCameras(cloudA).size(), 2);
        // The camera with the closest timestamp is returned: 101.4 is 0.4 away from 101, and 103
        // is 1 away from 104 but 2 away from 101.
        EXPECT_EQ(trajectory->trajectoryCamera(101.4)->name(), "frame 101");
        EXPECT_EQ(trajectory->trajectoryCamera(103)->name(), "frame 104");
        EXPECT_EQ(trajectory->trajectoryCamera(101.4)->trajectory(), trajectory);
        EXPECT_EQ(trajectory->nearestTrajectoryCameraTimestamp(7.5), 7.5); // no stream

        AmbrelSurveyLayerItem* upper = survey->createLayer();
        ASSERT_NE(upper, nullptr);
        // Index 0 belongs to the default layer, so the first created layer gets 1.
        EXPECT_EQ(upper->index(), 1);
        ASSERT_NE(survey->defaultLayer(), nullptr);
        EXPECT_TRUE(survey->defaultLayer()->is_default());
        EXPECT_FALSE(upper->has_custom_name());
        upper->setName("first floor");
        EXPECT_TRUE(upper->has_custom_name());
        upper->getLayer()->setElevation(3.5);
        AmbrelSurveyLayerItem* extra = survey->createLayer();
        // A created layer can be removed again, but the default layer at index 0 is refused. Two
        // layers remain, both in the tree and in the survey object, which must stay in step.
        EXPECT_TRUE(survey->removeLayer(extra->index()));
        EXPECT_FALSE(survey->removeLayer(0));
        EXPECT_EQ(survey->layers().size(), 2);
        EXPECT_EQ(surveyObject->layers().size(), 2);
        // No blueprint has this id, so the lookup gives null. The id itself is kept, and the
        // reload expects it back unchanged.
        upper->set_blueprint_id(9999);
        EXPECT_EQ(survey->blueprint(upper), nullptr);

        auto* note = new Annotation();
        note->setName("tag 1");
        note->addPoint(zk::Point3D(Eigen::Vector3d(1, 2, 3), {}), OffsetReference());
        auto* noteItem = new AnnotationItem(note);
        noteItem->setColorID(Qt::red);
        model.addItem(noteItem, tags);
        EXPECT_EQ(noteItem->getAnnotation(), note);

        survey->recomputeBoundingBox();
        // The maximum in x is 9 although the trajectory runs to x = 10, so the path does not widen
        // the box.
        EXPECT_NEAR(surveyObject->getLocalBoundingBox().max().x(), 9, 1e-6);
        EXPECT_NEAR(surveyObject->getLocalBoundingBox().max().y(), 18, 1e-6);
        ASSERT_TRUE(model.saveProject());
        // The test never gave the trajectory a file name. Saving the project has to choose one in
        // the Trajectories folder and write the file.
        EXPECT_TRUE(QFileInfo::exists(walk->getFilename()));
        EXPECT_TRUE(walk->getFilename().startsWith(dir.filePath("site/Trajectories/")));
    }
    TreeItemModel reopened;
    ASSERT_TRUE(reopened.loadProject(project));
    // Loading must raise no message at all, not even for the layer's unmatched blueprint id.
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty())
        << reopened.lastProjectMessages().join('\n').toStdString();
    auto* survey = named<AmbrelSurveyItem>(reopened, "survey");
    ASSERT_NE(survey, nullptr);
    ASSERT_NE(survey->getSurvey(), nullptr);
    // Since a new survey gets a tag group by itself, loading could end up with that one plus the
    // saved one. Counting the children shows that exactly one is there.
    int tagGroups = 0;
    for (TreeItem* child : survey->childItems())
        tagGroups += qobject_cast<AmbrelSurveyTag_GroupItem*>(child) != nullptr;
    EXPECT_EQ(tagGroups, 1);
    const QList<UnstructuredPointCloudItem*> clouds = survey->clouds();
    ASSERT_EQ(clouds.size(), 2);
    AmbrelTrajectoryItem* trajectory = survey->trajectoryFlythrough(clouds[0]);
    ASSERT_NE(trajectory, nullptr);
    EXPECT_TRUE(trajectory->isLocked());
    EXPECT_EQ(trajectory->interpolation(), 0.25);
    ASSERT_NE(trajectory->getAmbrelTrajectory(), nullptr);
    ASSERT_NE(trajectory->getAmbrelTrajectory()->trajectory(), nullptr);
    EXPECT_NEAR(trajectory->getAmbrelTrajectory()->trajectory()->interpolateTime(105).position.x(), 5, 1e-9);
    const QList<BlueprintCameraItem*> cameras = trajectory->blueprintCameras();
    ASSERT_EQ(cameras.size(), 2);
    EXPECT_EQ(cameras[0]->getTimestamp(), 104);
    // Timestamp and offset are stored separately, and the camera time is their sum: 104 + 0.5 =
    // 104.5.
    EXPECT_EQ(cameras[0]->cameraTime(), 104.5);
    EXPECT_EQ(cameras[0]->getDistance(), 4);
    EXPECT_EQ(cameras[0]->calibrationPose().translation().z(), 104);
    const QList<AmbrelSurveyLayerItem*> layers = survey->layers();
    ASSERT_EQ(layers.size(), 2);
    EXPECT_EQ(layers[1]->name(), "first floor");
    EXPECT_EQ(layers[1]->blueprint_id(), 9999u);
    ASSERT_NE(layers[1]->getLayer(), nullptr);
    EXPECT_EQ(layers[1]->getLayer()->elevation(), 3.5);
    // The loaded item must refer to the survey's own default layer object, not to an equal copy.
    EXPECT_EQ(layers[0]->getLayer(), survey->getSurvey()->defaultLayer());
    auto* note = named<AnnotationItem>(reopened, "tag 1");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->parentItem(), survey->tagGroup());
    ASSERT_NE(note->getAnnotation(), nullptr);
    EXPECT_EQ(note->getAnnotation()->getGlobalPoint(0), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(note->getColorID(), QColor(Qt::red));
    EXPECT_NEAR(survey->getSurvey()->getLocalBoundingBox().max().y(), 18, 1e-6);
}
