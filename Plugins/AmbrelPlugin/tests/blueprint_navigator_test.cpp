// The plan navigator panel on surveys in a project: its lists, its moves of the 3D view, playback,
// the time-shift calibration and the command that opens it.
#include "blueprint_navigator_fixture.h"
#include "SurveyEditor/SurveyCameraPose.h"

#include "AmbrelBlueprintNavigatorAction.h"
#include "AmbrelPlugin.h"
#include "BlueprintNavigator.h"
#include "BlueprintNavigatorForm.h"
#include "BlueprintScene.h"
#include "CameraCircle.h"
#include "TrajectoryPath.h"
#include "ViewCircle.h"
#include "dialog_driver.h"

#include <W5MainWindow/Commands.h>
#include <W5MainWindow/Controller.h>
#include <W5MainWindow/MainWindow.h>

#include <W5Db/Items.h>
#include <W5Db/ProjectSelectionModel.h>
#include <W5Db/TreeItemModel.h>
#include <W5Db/WorkspaceManager.h>

#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/projection_sphere.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtGui/QImage>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QAction>
#include <QtWidgets/QActionGroup>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QGraphicsSceneMouseEvent>
#include <QtWidgets/QGraphicsView>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

using navigator_test::navigator_fixture;

namespace {

constexpr double t0 = 1700000000.0;

// A walk along the room, one point a second.
std::vector<Eigen::Vector2d> walk(int seconds, double y = 3.0)
{
    std::vector<Eigen::Vector2d> p;
    for (int i = 0; i <= seconds; ++i)
        p.emplace_back(1.0 + 8.0 * i / seconds, y + 0.5 * std::sin(0.3 * i));
    return p;
}

QStringList menu_texts(QToolButton* button)
{
    QStringList out;
    for (QAction* a : button->menu()->actions())
        out << (a->isSeparator() ? QStringLiteral("--") : a->text());
    return out;
}

QAction* menu_action(QToolButton* button, const QString& text)
{
    for (QAction* a : button->menu()->actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

Eigen::Affine3d view_camera_view(HostMainWindow* window)
{
    return window->glScene()->get_camera_manager()->get_camera()->safeGetGlobalCameraViewMatrix();
}

void double_click(QGraphicsScene* scene, QGraphicsItem* item, const QPointF& at = {})
{
    QGraphicsSceneMouseEvent event(QEvent::GraphicsSceneMouseDoubleClick);
    event.setButton(Qt::LeftButton);
    event.setPos(at);
    event.setScenePos(item->mapToScene(at));
    scene->sendEvent(item, &event);
}

CameraCircle* circle_of(const BlueprintNavigator& n, quint32 cameraId)
{
    for (QGraphicsItem* item : n.scene()->items())
        if (auto* c = dynamic_cast<CameraCircle*>(item); c && c->data(0).toUInt() == cameraId)
            return c;
    return nullptr;
}

void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

TEST(BlueprintNavigatorRules, BestGroupAndTimeText)
{
    // Whether the group met later replaces the best one so far.
    struct rule_case
    {
        int bestKind;
        double bestStart;
        int kind;
        double start;
        bool replaces;
    };
    const rule_case cases[] = {
        { 0, 0, 0, 0, false }, { 0, 0, 1, 50, true }, { 0, 0, 2, 50, true }, { 1, 10, 1, 5, true },
        { 1, 10, 1, 10, false }, { 1, 10, 1, 20, false }, { 1, 10, 3, 99, true }, { 1, 10, 0, 0, false },
        { 2, 10, 3, 5, true }, { 3, 10, 2, 10, false }, { 2, 10, 1, 0, false }, { 2, 10, 0, 0, false },
    };
    for (const rule_case& c : cases) {
        NavigatorGroup best;
        best.kind = c.bestKind;
        best.start_time = c.bestStart;
        NavigatorGroup g;
        g.kind = c.kind;
        g.start_time = c.start;
        EXPECT_EQ(best.yieldsTo(g), c.replaces) << c.bestKind << ' ' << c.bestStart << " <- " << c.kind << ' ' << c.start;
    }
    EXPECT_EQ(BlueprintNavigator::timeText(65.25), QStringLiteral("00:01:05.250"));
    EXPECT_EQ(BlueprintNavigator::timeText(3725.5), QStringLiteral("01:02:05.500"));
    EXPECT_EQ(BlueprintNavigator::timeText(0.0), QStringLiteral("00:00:00.000"));
    EXPECT_EQ(BlueprintNavigator::timeText(59.999), QStringLiteral("00:00:59.999"));
    // Times into a walk, differences of Unix times: their rounding error does not cost a millisecond,
    // and the milliseconds are still truncated.
    const double start = 1700000000.0;
    EXPECT_EQ(BlueprintNavigator::timeText((start + 5.1) - start), QStringLiteral("00:00:05.100"));
    EXPECT_EQ(BlueprintNavigator::timeText((start + 60.0 - 0.001) - start), QStringLiteral("00:00:59.999"));
    EXPECT_EQ(BlueprintNavigator::timeText((start + 120.0) - start - 1e-7), QStringLiteral("00:02:00.000"));
    EXPECT_EQ(BlueprintNavigator::timeText(5.0996), QStringLiteral("00:00:05.099"));
}

TEST_F(navigator_fixture, ListsChooseTheEarliestTrajectoryWithCamerasAndKeepItAcrossLayers)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* late = addCloud(survey, QStringLiteral("late"));
    UnstructuredPointCloudItem* early = addCloud(survey, QStringLiteral("early"));
    UnstructuredPointCloudItem* bare = addCloud(survey, QStringLiteral("bare"));
    AmbrelTrajectoryItem* lateWalk = addTrajectory(late, t0 + 10, walk(20), QStringLiteral("late walk"));
    AmbrelTrajectoryItem* earlyWalk = addTrajectory(early, t0 + 5, walk(20, 2.0), QStringLiteral("early walk"));
    AmbrelTrajectoryItem* bareWalk = addTrajectory(bare, t0, walk(30, 4.0), QStringLiteral("bare walk"));
    for (double t : { 12.0, 18.0 })
        addCamera(lateWalk, t0 + t);
    for (double t : { 8.0, 11.0, 15.0 })
        addCamera(earlyWalk, t0 + t);
    addBlueprintLayer(survey);

    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());
    EXPECT_EQ(n->currentGroup(), early->getID());
    EXPECT_EQ(n->groups().size(), 3);
    EXPECT_EQ(n->groups()[bare->getID()].kind, NavigatorGroup::Trajectory);
    EXPECT_EQ(n->groups()[early->getID()].kind, NavigatorGroup::SingleShotCameras);
    // The blueprint layer is current, its three paths and the current group's cameras are drawn.
    EXPECT_NE(n->currentLayer(), survey->defaultLayer());
    EXPECT_TRUE(n->form()->layersButton->isEnabled());
    int paths = 0, circles = 0;
    for (QGraphicsItem* item : n->scene()->items()) {
        paths += dynamic_cast<TrajectoryPath*>(item) != nullptr;
        circles += dynamic_cast<CameraCircle*>(item) != nullptr;
    }
    EXPECT_EQ(paths, 3);
    EXPECT_EQ(circles, 3);
    // The view starts at the earliest camera.
    EXPECT_EQ(n->currentItemTime(), t0 + 8.0);
    const QStringList cameras = menu_texts(n->form()->camerasButton);
    EXPECT_EQ(cameras, (QStringList { QStringLiteral("early walk"), QStringLiteral("--"), QStringLiteral("frame 1700000008.0"),
                           QStringLiteral("frame 1700000011.0"), QStringLiteral("frame 1700000015.0"),
                           QStringLiteral("--"), QStringLiteral("Adjust camera time offset") }));

    // The trajectory without cameras: its name, a separator and the disabled entry.
    QAction* bareAction = menu_action(n->form()->groupsButton, QStringLiteral("bare walk"));
    ASSERT_NE(bareAction, nullptr);
    bareAction->trigger();
    EXPECT_EQ(n->currentGroup(), bare->getID());
    EXPECT_EQ(menu_texts(n->form()->camerasButton),
        (QStringList { QStringLiteral("bare walk"), QStringLiteral("--"), QStringLiteral("No cameras available") }));
    EXPECT_FALSE(menu_action(n->form()->camerasButton, QStringLiteral("No cameras available"))->isEnabled());

    // Back on the late trajectory, a layer change keeps it although another starts earlier.
    menu_action(n->form()->groupsButton, QStringLiteral("late walk"))->trigger();
    EXPECT_EQ(n->currentGroup(), late->getID());
    QAction* defaultLayer = menu_action(n->form()->layersButton, survey->defaultLayer()->name());
    ASSERT_NE(defaultLayer, nullptr);
    defaultLayer->trigger();
    EXPECT_EQ(n->currentLayer(), survey->defaultLayer());
    EXPECT_EQ(n->currentGroup(), late->getID());
    // Without a blueprint the plan is hidden and nothing is drawn; the lists still work.
    EXPECT_TRUE(n->form()->graphicsView->isHidden());
    EXPECT_TRUE(n->form()->zoomInButton->isHidden());
    EXPECT_EQ(n->items().size(), 2);
    for (const NavigatorItem& i : n->items())
        EXPECT_EQ(i.circle, nullptr);
    (void)bareWalk;
}

TEST_F(navigator_fixture, AnEmptySurveyIsReportedAndClosesThePanel)
{
    struct survey_case
    {
        const char* name;
        bool cloud, trajectory, staticCamera;
        bool empty;
    };
    const survey_case cases[] = {
        { "nothing", false, false, false, true },
        { "bare cloud", true, false, false, true },
        { "static", true, false, true, false },
        { "walked", true, true, false, false },
    };
    for (const survey_case& c : cases) {
        SCOPED_TRACE(c.name);
        AmbrelSurveyItem* survey = addSurvey(QString::fromLatin1(c.name));
        if (c.cloud) {
            UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("cloud_%1").arg(survey->getID()));
            if (c.trajectory)
                addTrajectory(cloud, t0, walk(10), QStringLiteral("walk"));
            if (c.staticCamera)
                addStaticCamera(cloud, { 5, 3, 1.5 });
        }
        QString shown;
        if (c.empty)
            zkw_test::when_modal_shows<QMessageBox>([&](QMessageBox* box) {
                shown = box->text();
                box->button(QMessageBox::Ok)->click();
            });
        QPointer<BlueprintNavigator> n = open(survey);
        EXPECT_EQ(n->isClosing(), c.empty);
        if (c.empty) {
            EXPECT_EQ(shown,
                QStringLiteral("The Ambrel Survey '%1' is empty.\nBlueprint navigator will be closed.").arg(c.name));
            settle();
            EXPECT_TRUE(n.isNull());
        } else {
            EXPECT_FALSE(n->groups().isEmpty());
            EXPECT_EQ(n->form()->layersButton->isEnabled(), false); // only the default layer
        }
    }
}

TEST_F(navigator_fixture, ACameraCircleMovesTheViewOntoTheCameraAndStepsWrap)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan"));
    AmbrelTrajectoryItem* trajectory = addTrajectory(cloud, t0, walk(20), QStringLiteral("walk"));
    std::vector<BlueprintCameraItem*> cameras;
    for (double t : { 3.0, 7.5, 12.0, 16.0 })
        cameras.push_back(addCamera(trajectory, t0 + t));
    addBlueprintLayer(survey);
    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());
    std::vector<const BlueprintCameraItem*> reported;
    QObject::connect(n, &BlueprintNavigator::current_camera_changed_ambrel,
        [&](const AmbrelSurveyItem*, const BlueprintCameraItem* c) { reported.push_back(c); });

    // A double click on the circle of the third camera.
    CameraCircle* circle = circle_of(*n, cameras[2]->getID());
    ASSERT_NE(circle, nullptr);
    double_click(n->scene(), circle);
    EXPECT_EQ(n->currentItemTime(), t0 + 12.0);
    const Eigen::Affine3d expected = cameras[2]->getCamera()->safeGetGlobalCameraViewMatrix();
    EXPECT_LT((view_camera_view(window()).matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-9)
        << view_camera_view(window()).matrix() << "\n" << expected.matrix();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], cameras[2]);
    EXPECT_EQ(n->form()->timestampButton->text(), QStringLiteral("00:00:12.000"));
    EXPECT_EQ(n->form()->trajectorySlider->value(), 12);
    // The view's marker sits on the camera's plan point.
    ASSERT_NE(n->viewCircle(), nullptr);
    EXPECT_LT(QLineF(n->viewCircle()->pos(), circle->pos()).length(), 1e-6);

    // Steps: next and previous, wrapping at both ends.
    struct step_case
    {
        double from;
        bool next;
        double to;
    };
    for (const step_case& s : { step_case { 16.0, true, 3.0 }, step_case { 3.0, false, 16.0 }, step_case { 7.5, true, 12.0 },
             step_case { 12.0, false, 7.5 } }) {
        for (BlueprintCameraItem* c : cameras)
            if (c->cameraTime() == t0 + s.from)
                menu_action(n->form()->camerasButton, c->name())->trigger();
        ASSERT_EQ(n->currentItemTime(), t0 + s.from);
        s.next ? n->goToNextCamera() : n->goToPreviousCamera();
        EXPECT_EQ(n->currentItemTime(), t0 + s.to) << s.from << (s.next ? " next" : " previous");
        // Each button is enabled while there is a camera its way: on the first camera, next only.
        EXPECT_EQ(n->form()->previousCameraButton->isEnabled(), s.to > 3.0) << s.to;
        EXPECT_EQ(n->form()->nextCameraButton->isEnabled(), s.to < 16.0) << s.to;
    }
    // After a jump to a time between cameras: next goes to the first, previous to the last.
    double_click(n->scene(), n->groups().first().path,
        n->groups().first().path->samples().value(t0 + 10.0));
    EXPECT_EQ(n->currentItemTime(), t0 + 10.0);
    n->goToNextCamera();
    EXPECT_EQ(n->currentItemTime(), t0 + 3.0);
    double_click(n->scene(), n->groups().first().path,
        n->groups().first().path->samples().value(t0 + 10.0));
    n->goToPreviousCamera();
    EXPECT_EQ(n->currentItemTime(), t0 + 16.0);
    // The slider lands on the first camera at or after the second, the last beyond them.
    n->form()->trajectorySlider->setValue(8);
    EXPECT_EQ(n->currentItemTime(), t0 + 12.0);
    n->form()->trajectorySlider->setValue(19);
    EXPECT_EQ(n->currentItemTime(), t0 + 16.0);

    // Not following, the view keeps its rotation and never turns round.
    const Eigen::Matrix3d before = view_camera_view(window()).linear();
    n->form()->followDirectionButton->setChecked(false);
    menu_action(n->form()->camerasButton, cameras[0]->name())->trigger();
    EXPECT_LT((view_camera_view(window()).linear() - before).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((view_camera_view(window()).inverse().translation()
                  - cameras[0]->getCamera()->safeGetGlobalModelViewMatrix().translation())
                  .norm(),
        1e-9);

    // The projector shows a camera's image over the view; a camera without one draws nothing (not a
    // black disc left in the view), and the view is free of it again once the navigator is gone.
    // The overlays exist once the view has drawn in its OpenGL context.
    window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
    zk::graphics::gl_renderer* renderer = window()->glScene()->renderer();
    QElapsedTimer drawn;
    drawn.start();
    while (!(renderer && renderer->shared_resources()) && drawn.elapsed() < 20000) {
        window()->glScene()->update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        renderer = window()->glScene()->renderer();
    }
    ASSERT_TRUE(renderer && renderer->shared_resources() && renderer->shared_resources()->projection_sphere);
    const zk::graphics::projection_sphere& sphere = *renderer->shared_resources()->projection_sphere;
    menu_action(n->form()->camerasButton, cameras[3]->name())->trigger();
    EXPECT_FALSE(sphere.enabled);
    QTemporaryDir dir;
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString file = dir.filePath(QStringLiteral("frame.png"));
    ASSERT_TRUE(picture.save(file));
    cameras[1]->getTypedCamera()->getImage().setFilename(file);
    menu_action(n->form()->camerasButton, cameras[1]->name())->trigger();
    EXPECT_TRUE(sphere.enabled);
    menu_action(n->form()->camerasButton, cameras[2]->name())->trigger();
    EXPECT_FALSE(sphere.enabled);
    menu_action(n->form()->camerasButton, cameras[1]->name())->trigger();
    ASSERT_TRUE(sphere.enabled);
    n->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(sphere.enabled);
}

TEST_F(navigator_fixture, ATrajectoryWithoutCamerasStepsBySecondsAndPlaysInSecondsToItsEnd)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan"));
    addTrajectory(cloud, t0, walk(4), QStringLiteral("walk"));
    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());
    EXPECT_EQ(n->currentItemTime(), t0);
    EXPECT_FALSE(n->form()->previousCameraButton->isEnabled());
    EXPECT_TRUE(n->form()->nextCameraButton->isEnabled());
    n->goToNextCamera();
    EXPECT_EQ(n->currentItemTime(), t0 + 1);
    EXPECT_TRUE(n->form()->previousCameraButton->isEnabled());
    n->goToPreviousCamera();
    n->goToPreviousCamera();
    EXPECT_EQ(n->currentItemTime(), t0 + 4); // wrapped from before the start to the end
    n->goToNextCamera();
    EXPECT_EQ(n->currentItemTime(), t0); // and from past the end to the start
    // Switching following on goes a second ahead.
    n->form()->followDirectionButton->setChecked(false);
    n->form()->followDirectionButton->setChecked(true);
    EXPECT_EQ(n->currentItemTime(), t0 + 1);

    // No camera, no frame rate: playback goes a second at a time and stops at the end.
    n->form()->playButton->click();
    ASSERT_TRUE(n->isPlaying());
    EXPECT_EQ(n->playInterval(), 1000);
    int moves = 0;
    QObject::connect(n, &BlueprintNavigator::current_camera_changed_trajectory, [&] { ++moves; });
    QElapsedTimer clock;
    clock.start();
    while (n->isPlaying() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    EXPECT_FALSE(n->isPlaying());
    EXPECT_EQ(n->currentItemTime(), t0 + 4);
    EXPECT_EQ(moves, 3);

    // Play again on the last second starts over from the first one instead of stopping unseen.
    n->form()->playButton->click();
    EXPECT_TRUE(n->isPlaying());
    EXPECT_EQ(n->currentItemTime(), t0);
    n->form()->playButton->click();
    EXPECT_FALSE(n->isPlaying());
}

namespace {

// A camera stream as the backpack records it, for frames at the given Unix times: the data file (a
// magic line, then a header of sequence number, device microseconds and payload size before each
// PNG frame) and its index (payload start, payload end and device microseconds per frame).
void write_camera_stream(const QString& data, const QString& index, const std::vector<double>& times)
{
    constexpr double device_epoch = 1420066800.0;
    const auto triple = [](QByteArray& out, qint64 a, qint64 b, qint64 c) {
        for (qint64 v : { a, b, c }) {
            char bytes[8];
            qToLittleEndian<qint64>(v, bytes);
            out.append(bytes, 8);
        }
    };
    QByteArray stream("KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n");
    QByteArray positions("KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n");
    for (std::size_t i = 0; i < times.size(); ++i) {
        QImage frame(16, 8, QImage::Format_RGB32);
        frame.fill(QColor(20, 40 + int(i), 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        frame.save(&buffer, "PNG");
        const qint64 us = std::llround((times[i] - device_epoch) * 1e6);
        triple(stream, qint64(i), us, png.size());
        const qint64 start = stream.size();
        stream.append(png);
        triple(positions, start, stream.size(), us);
    }
    QFile d(data), x(index);
    ASSERT_TRUE(d.open(QIODevice::WriteOnly) && d.write(stream) == stream.size());
    ASSERT_TRUE(x.open(QIODevice::WriteOnly) && x.write(positions) == positions.size());
}

} // namespace

TEST_F(navigator_fixture, AStreamIsWalkedFrameByFrameAndPlayedAtItsFrameRate)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan"));
    AmbrelTrajectoryItem* trajectory = addTrajectory(cloud, t0, walk(8), QStringLiteral("walk"));
    // 21 frames, 4 a second, from half a second into the walk: 4.2 frames a second over their span.
    std::vector<double> frames;
    for (int k = 0; k <= 20; ++k)
        frames.push_back(t0 + 0.5 + 0.25 * k);
    QTemporaryDir folder;
    write_camera_stream(folder.filePath("cam.scamraw"), folder.filePath("cam.scamrawIndex"), frames);
    auto* walk_entity = qobject_cast<AmbrelTrajectory*>(trajectory->getFlythrough());
    ASSERT_NE(walk_entity, nullptr);
    walk_entity->setStreamingCamera(
        folder.filePath("cam.scamraw"), folder.filePath("cam.scamrawIndex"), 0.0, Eigen::Affine3d::Identity());
    ASSERT_TRUE(trajectory->hasStreamingCamera());
    addBlueprintLayer(survey);
    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());

    // One group of the stream kind; its path is sampled at the frames; the list offers the stream.
    ASSERT_EQ(n->groups().size(), 1);
    const NavigatorGroup& g = n->groups().first();
    EXPECT_EQ(g.kind, NavigatorGroup::StreamingCamera);
    ASSERT_NE(g.path, nullptr);
    const QList<double> sampled = g.path->samples().keys();
    EXPECT_EQ(std::vector<double>(sampled.begin(), sampled.end()), frames);
    QAction* stream = menu_action(n->form()->camerasButton, QStringLiteral("Trajectory Camera"));
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->isChecked());

    // It opens at the walk's start, snapped to the frame nearest it, the first; the steps go frame
    // by frame and wrap.
    const Flythrough* flythrough = trajectory->getFlythrough();
    const auto eye_at = [&](double t) {
        return flythrough->safeLocalToGlobal(flythrough->trajectory()->interpolateTime(t).position);
    };
    EXPECT_EQ(n->currentItemTime(), frames[0]);
    EXPECT_FALSE(n->form()->previousCameraButton->isEnabled());
    EXPECT_TRUE(n->form()->nextCameraButton->isEnabled());
    n->goToNextCamera();
    EXPECT_EQ(n->currentItemTime(), frames[1]);
    EXPECT_LT((view_camera_view(window()).inverse().translation() - eye_at(frames[1])).norm(), 1e-9);
    EXPECT_TRUE(n->form()->previousCameraButton->isEnabled());
    n->goToPreviousCamera();
    EXPECT_EQ(n->currentItemTime(), frames[0]);
    EXPECT_FALSE(n->form()->previousCameraButton->isEnabled());
    n->goToPreviousCamera();
    EXPECT_EQ(n->currentItemTime(), frames.back());
    EXPECT_FALSE(n->form()->nextCameraButton->isEnabled());
    EXPECT_LT((view_camera_view(window()).inverse().translation() - eye_at(frames.back())).norm(), 1e-9);

    // Playback three frames before the end: at trunc(1000 / 4.2) ms a frame, stopping on the last.
    n->goToPreviousCamera();
    n->goToPreviousCamera();
    n->goToPreviousCamera();
    ASSERT_EQ(n->currentItemTime(), frames[17]);
    int moves = 0;
    QObject::connect(n, &BlueprintNavigator::current_camera_changed_trajectory, [&] { ++moves; });
    n->form()->playButton->click();
    ASSERT_TRUE(n->isPlaying());
    EXPECT_EQ(n->playInterval(), 238);
    QElapsedTimer clock;
    clock.start();
    while (n->isPlaying() && clock.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_FALSE(n->isPlaying());
    EXPECT_EQ(n->currentItemTime(), frames.back());
    EXPECT_EQ(moves, 3);
}

TEST_F(navigator_fixture, TheNearestCameraFartherThanHalfAMetreWins)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan"));
    SphereCameraItem* close = addStaticCamera(cloud, { 5.0, 3.5, 1.5 });
    SphereCameraItem* far = addStaticCamera(cloud, { 5.0, 6.0, 1.5 });
    SphereCameraItem* farther = addStaticCamera(cloud, { 9.0, 3.0, 1.5 });
    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());
    EXPECT_EQ(n->items().size(), 3);
    std::vector<const SphereCameraItem*> reported;
    QObject::connect(n, &BlueprintNavigator::current_camera_changed_static,
        [&](const AmbrelSurveyItem*, const SphereCameraItem* c) { reported.push_back(c); });
    const Eigen::Vector3d point = global(survey, { 5.0, 3.0, 1.5 }); // 0.5 m and 3 m from the first two
    ASSERT_TRUE(n->goToNearestCamera(point));
    EXPECT_EQ(n->currentItemTime(), double(far->getID()));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], far);
    // From the camera, the view looks at the point.
    const Eigen::Affine3d view = view_camera_view(window());
    const Eigen::Vector3d eye = view.inverse().translation();
    EXPECT_LT((eye - far->getCamera()->safeGetGlobalModelViewMatrix().translation()).norm(), 1e-9);
    const Eigen::Vector3d ahead = view * point;
    EXPECT_NEAR(ahead.x(), 0.0, 1e-9);
    EXPECT_NEAR(ahead.y(), 0.0, 1e-9);
    EXPECT_LT(ahead.z(), 0.0);
    (void)close;
    (void)farther;
}

TEST_F(navigator_fixture, ASurveyDeletedWhileShownClosesTheNavigator)
{
    for (bool throughTheTree : { false, true }) {
        SCOPED_TRACE(throughTheTree ? "removed from the project" : "deleted");
        AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
        UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan_%1").arg(int(throughTheTree)));
        AmbrelTrajectoryItem* t = addTrajectory(cloud, t0, walk(10), QStringLiteral("walk"));
        addCamera(t, t0 + 2);
        addBlueprintLayer(survey);
        QPointer<BlueprintNavigator> n = open(survey);
        window()->setBlueprintNavigator(n);
        ASSERT_FALSE(n->isClosing());
        // The survey and everything under it are shown; another survey is not.
        AmbrelSurveyItem* other = addSurvey(QStringLiteral("other"));
        for (TreeItem* inside : std::initializer_list<TreeItem*> { survey, cloud, t, t->blueprintCameras().first() })
            EXPECT_TRUE(n->showsItem(inside)) << inside->name().toStdString();
        EXPECT_FALSE(n->showsItem(other));
        EXPECT_FALSE(n->showsItem(nullptr));
        if (throughTheTree)
            Lum3Controller::instance()->projectCommands()->removeItems({ survey }, false);
        else
            delete survey;
        ASSERT_FALSE(n.isNull());
        EXPECT_TRUE(n->isClosing());
        // What the panel's buttons and the command object still reach does nothing.
        n->onZoomIn();
        n->onZoomFit();
        n->onManageCameras();
        n->goToNextCamera();
        n->playTrajectory();
        EXPECT_FALSE(n->goToNearestCamera(Eigen::Vector3d::Zero()));
        settle();
        EXPECT_TRUE(n.isNull());
        EXPECT_EQ(window()->blueprintNavigator(), nullptr);
    }
}

TEST_F(navigator_fixture, CalibrationShiftsTheOffsetResetsItAndMarksTheTrajectoryModified)
{
    AmbrelSurveyItem* survey = addSurvey(QStringLiteral("survey"));
    UnstructuredPointCloudItem* cloud = addCloud(survey, QStringLiteral("scan"));
    AmbrelTrajectoryItem* trajectory = addTrajectory(cloud, t0, walk(20), QStringLiteral("walk"));
    BlueprintCameraItem* a = addCamera(trajectory, t0 + 4.0, 2.5);
    BlueprintCameraItem* b = addCamera(trajectory, t0 + 10.0, 0.3);
    addBlueprintLayer(survey);
    model->setProjectModified(false);
    const double bTime = b->cameraTime();
    BlueprintNavigator* n = open(survey);
    ASSERT_FALSE(n->isClosing());

    struct range_case
    {
        BlueprintCameraItem* camera;
        double value, spinMin, spinMax;
        int sliderMin, sliderMax;
    };
    for (const range_case& c : { range_case { a, 2.5, -2.0, 3.5, -200, 350 }, range_case { b, 0.3, -2.0, 2.0, -200, 200 } }) {
        n->open_calibration_mode(c.camera);
        ASSERT_TRUE(n->isCalibrating());
        timeshift_calibration_widget* w = n->calibrationWidget();
        ASSERT_NE(w, nullptr);
        EXPECT_DOUBLE_EQ(w->time_offset_spinbox->value(), c.value);
        EXPECT_DOUBLE_EQ(w->time_offset_spinbox->minimum(), c.spinMin);
        EXPECT_DOUBLE_EQ(w->time_offset_spinbox->maximum(), c.spinMax);
        EXPECT_EQ(w->time_offset_slider->minimum(), c.sliderMin);
        EXPECT_EQ(w->time_offset_slider->maximum(), c.sliderMax);
        EXPECT_FALSE(n->form()->playButton->isEnabled());
        EXPECT_FALSE(n->form()->timestampButton->isEnabled());
    }
    // Open on b: the slider gives one change of 0.37 s, the camera moves along to its new time.
    timeshift_calibration_widget* w = n->calibrationWidget();
    QSignalSpy changes(w, &timeshift_calibration_widget::calibration_offset_changed);
    const Eigen::Vector3d placed = b->getCamera()->safeGetGlobalModelViewMatrix().translation();
    w->time_offset_slider->setValue(37);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_DOUBLE_EQ(changes[0][0].toDouble(), 0.37);
    EXPECT_DOUBLE_EQ(w->time_offset_spinbox->value(), 0.37);
    EXPECT_DOUBLE_EQ(b->getTimeOffset(), 0.37);
    EXPECT_EQ(n->currentItemTime(), b->cameraTime());
    EXPECT_TRUE(n->items().contains(b->cameraTime()));
    EXPECT_FALSE(n->items().contains(bTime));
    const Trajectory* path = trajectory->getFlythrough()->trajectory();
    const Eigen::Vector3d onPath
        = trajectory->getFlythrough()->safeLocalToGlobal(path->interpolateTime(t0 + 10.37).position);
    EXPECT_LT((b->getCamera()->safeGetGlobalModelViewMatrix().translation() - onPath).norm(), 1e-9);
    EXPECT_GT((placed - onPath).norm(), 1e-3);
    // The distance along the position spline, by the very function the survey editor gives its cameras.
    EXPECT_EQ(b->getDistance(), survey_camera::distance_along(*path, t0 + 10.37));
    // The view follows the camera, keeping its rotation.
    EXPECT_LT((view_camera_view(window()).inverse().translation() - onPath).norm(), 1e-9);
    // Typing in the spin box sets the slider by hundredths.
    w->time_offset_slider->setValue(10);
    w->time_offset_spinbox->setValue(0.374);
    EXPECT_EQ(w->time_offset_slider->value(), 37);
    // To all single-shot cameras at once.
    w->apply_to_combobox->setCurrentIndex(1);
    EXPECT_DOUBLE_EQ(a->getTimeOffset(), w->time_offset_spinbox->value());
    EXPECT_TRUE(trajectory->isModified());
    EXPECT_TRUE(model->isProjectModified());

    // While open, trajectory steps, the time selector and playback do nothing.
    const double at = n->currentItemTime();
    n->goToNextTrajectory();
    n->playTrajectory();
    EXPECT_FALSE(n->isPlaying());
    EXPECT_EQ(n->currentItemTime(), at);

    // Reset restores every offset, place and key; the mode stays open and Reset works again.
    w->undo_button->click();
    EXPECT_DOUBLE_EQ(a->getTimeOffset(), 2.5);
    EXPECT_DOUBLE_EQ(b->getTimeOffset(), 0.3);
    EXPECT_LT((b->getCamera()->safeGetGlobalModelViewMatrix().translation() - placed).norm(), 1e-9);
    EXPECT_TRUE(n->items().contains(bTime));
    EXPECT_TRUE(n->isCalibrating());
    EXPECT_EQ(n->currentItemTime(), bTime);

    // Apply keeps a change and closes the mode; the circles are rebuilt at the new times.
    w->time_offset_slider->setValue(-50);
    w->close_button->click();
    EXPECT_FALSE(n->isCalibrating());
    EXPECT_DOUBLE_EQ(b->getTimeOffset(), -0.5);
    EXPECT_TRUE(n->items().contains(b->cameraTime()));
    EXPECT_NE(n->items()[b->cameraTime()].circle, nullptr);
    EXPECT_TRUE(n->form()->playButton->isEnabled());
}

TEST_F(navigator_fixture, TheCommandKeepsThePanelOfItsSurveyAndReplacesIt)
{
    AmbrelSurveyItem* first = addSurvey(QStringLiteral("first"));
    AmbrelTrajectoryItem* t1 = addTrajectory(addCloud(first, QStringLiteral("one")), t0, walk(10), QStringLiteral("w1"));
    AmbrelSurveyItem* second = addSurvey(QStringLiteral("second"));
    addTrajectory(addCloud(second, QStringLiteral("two")), t0, walk(10), QStringLiteral("w2"));
    auto* command = qobject_cast<AmbrelBlueprintNavigatorAction*>(
        manager->findCommand(QStringLiteral("lum.ui.actions.blueprint.navigator")));
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->text(), QStringLiteral("Blueprint\nNavigator"));
    EXPECT_TRUE(QFile::exists(command->iconPath()));

    // A cloud of the survey selected with it: the survey is found.
    model->setItemSelection(QList<TreeItem*> { t1, first });
    command->run();
    QPointer<BlueprintNavigator> shown = command->navigator();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown->survey(), first);
    EXPECT_EQ(window()->blueprintNavigator(), shown.data());
    command->run();
    EXPECT_EQ(command->navigator(), shown.data());

    model->setItemSelection(QList<TreeItem*> { second });
    command->run();
    ASSERT_NE(command->navigator(), nullptr);
    EXPECT_NE(command->navigator(), shown.data());
    EXPECT_EQ(command->navigator()->survey(), second);
    EXPECT_EQ(window()->blueprintNavigator(), command->navigator());
    settle();
    EXPECT_TRUE(shown.isNull());
    opened.emplace_back(command->navigator());
}
