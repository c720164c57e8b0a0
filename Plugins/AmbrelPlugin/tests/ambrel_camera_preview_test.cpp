// The camera preview as the survey editor drives it: frames of a stream written with the camera
// data writers, the step buttons at the ends of the stream, the detach toggle and the detached window.

#include "AmbrelCameraPreviewWidget.h"

#include "ambrel_test_support.h"

#include <dialog_driver.h>

#include <ScaledPixmapLabel.h>

#include <W5Core/AmbrelTrajectory.h>

#include <zk_ambrel_camera_processing/DataFileWriter.hpp>
#include <zk_ambrel_camera_processing/IdxFileWriter.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

namespace acp = zk::ambrel_camera_processing;

constexpr double kStreamStart = 1700000000.0;
// Seconds after the start of the stream.
constexpr std::array<double, 4> kFrameTimes { 0.0, 0.5, 1.0, 2.0 };

// A 16:9 picture that tells the frames apart: a gradient of its own colour, a bar at its place in
// the stream and its number.
QImage frame_picture(int index)
{
    QImage image(640, 360, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 360);
    sky.setColorAt(0, QColor::fromHsv(60 * index, 120, 240));
    sky.setColorAt(1, QColor::fromHsv(60 * index + 30, 200, 90));
    painter.fillRect(image.rect(), sky);
    painter.fillRect(QRect(40 + 140 * index, 250, 120, 80), QColor(250, 250, 250));
    QFont font = painter.font();
    font.setPixelSize(72);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("frame %1").arg(index));
    return image;
}

QImage comparable(const QImage& image)
{
    return image.convertToFormat(QImage::Format_RGB32);
}

// A streaming camera data file and its index written with the camera data writers, set on a
// trajectory; the decoded payloads are what the preview must show.
struct camera_preview_fixture : ::testing::Test
{
    QTemporaryDir dir;
    QString dataPath;
    QString indexPath;
    std::vector<QImage> decoded;
    AmbrelTrajectory trajectory;
    std::unique_ptr<AmbrelCameraPreviewWidget> widget;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        dataPath = dir.filePath("camera.scamraw");
        indexPath = dir.filePath("camera.scamrawIndex");
        acp::DataFileWriter data(dataPath);
        acp::IdxFileWriter index(indexPath);
        ASSERT_TRUE(data.open());
        ASSERT_TRUE(index.open());
        for (std::size_t i = 0; i < kFrameTimes.size(); ++i) {
            const QByteArray payload = ambrel_test::jpeg_of(frame_picture(int(i)));
            const double time = kStreamStart + kFrameTimes[i];
            const qint64 offset = data.appendFrame(time, 0.0, payload);
            ASSERT_GT(offset, 0);
            ASSERT_TRUE(index.appendRecord({ time, payload.size(), offset }, 0.0));
            decoded.push_back(comparable(QImage::fromData(payload)));
            ASSERT_FALSE(decoded.back().isNull());
        }
        data.close();
        index.close();
        trajectory.setStreamingCamera(dataPath, indexPath, 0.0, Eigen::Affine3d::Identity());
        ASSERT_EQ(trajectory.streamingCameraTimestamps().size(), kFrameTimes.size());

        widget = std::make_unique<AmbrelCameraPreviewWidget>();
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    }

    template<class W> W* child(const char* name) const { return zkw_test::named_child<W>(*widget, name); }
    ScaledPixmapLabel* preview() const { return child<ScaledPixmapLabel>("cameraPreview"); }

    // The frame whose picture the preview holds; -1 for none or a picture of no frame.
    int shownFrame() const
    {
        const QPixmap shown = preview()->sourcePixmap();
        if (shown.isNull())
            return -1;
        const QImage image = comparable(shown.toImage());
        for (std::size_t i = 0; i < decoded.size(); ++i)
            if (image == decoded[i])
                return int(i);
        return -1;
    }

    // Saves a picture of the widget when the test run asks for screenshots.
    void shoot(const QString& name) const
    {
        const QString folder = qEnvironmentVariable("LUMORA_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        EXPECT_TRUE(widget->grab().save(folder + "/" + name + ".png"));
    }
};

// What the survey editor does with the preview: a current frame of the stream, the step buttons
// enabled unless the current frame is the first or the last, the frame shown on every step.
struct stepping_owner
{
    AmbrelCameraPreviewWidget& preview;
    AmbrelTrajectory& trajectory;
    std::vector<double> times = trajectory.streamingCameraTimestamps();
    int current = 0;

    void show(int index)
    {
        current = index;
        preview.setPrevEnabled(current > 0);
        preview.setNextEnabled(current + 1 < int(times.size()));
        EXPECT_TRUE(preview.showStreamingFrame(&trajectory, times[std::size_t(current)]));
    }
};

} // namespace

TEST_F(camera_preview_fixture, ShowsTheFrameNearestToTheAskedTime)
{
    EXPECT_EQ(preview()->text(), QStringLiteral("[Preview]"));
    struct nearest_case
    {
        double asked; // seconds after the start of the stream
        int frame;
    };
    for (const nearest_case c : { nearest_case { -30.0, 0 }, { 0.2, 0 }, { 0.3, 1 }, { 1.0, 2 }, { 1.6, 3 },
             { 0.6, 1 }, { 500.0, 3 } }) {
        EXPECT_TRUE(widget->showStreamingFrame(&trajectory, kStreamStart + c.asked)) << c.asked;
        EXPECT_EQ(shownFrame(), c.frame) << c.asked;
        // The label itself shows the picture scaled into its own size.
        EXPECT_FALSE(preview()->pixmap()->isNull()) << c.asked;
        EXPECT_LE(preview()->pixmap()->width(), preview()->width()) << c.asked;
    }
    widget->resize(widget->sizeHint());
    ASSERT_TRUE(widget->showStreamingFrame(&trajectory, kStreamStart + 1.0));
    QCoreApplication::processEvents();
    shoot(QStringLiteral("camera_preview_frame2"));
}

TEST_F(camera_preview_fixture, StepButtonsForwardClicksAndAreDisabledAtTheEndsOfTheStream)
{
    QSignalSpy prev(widget.get(), &AmbrelCameraPreviewWidget::prevClicked);
    QSignalSpy next(widget.get(), &AmbrelCameraPreviewWidget::nextClicked);
    stepping_owner owner { *widget, trajectory };
    QObject::connect(
        widget.get(), &AmbrelCameraPreviewWidget::prevClicked, [&] { owner.show(owner.current - 1); });
    QObject::connect(
        widget.get(), &AmbrelCameraPreviewWidget::nextClicked, [&] { owner.show(owner.current + 1); });
    auto* prevButton = child<QPushButton>("prevCameraButton");
    auto* nextButton = child<QPushButton>("nextCameraButton");

    owner.show(0);
    EXPECT_EQ(shownFrame(), 0);
    EXPECT_FALSE(prevButton->isEnabled());
    EXPECT_TRUE(nextButton->isEnabled());
    // A click on the disabled button at the start of the stream asks for nothing.
    QTest::mouseClick(prevButton, Qt::LeftButton);
    EXPECT_EQ(prev.count(), 0);
    EXPECT_EQ(shownFrame(), 0);

    for (int expected = 1; expected < int(kFrameTimes.size()); ++expected) {
        QTest::mouseClick(nextButton, Qt::LeftButton);
        EXPECT_EQ(next.count(), expected);
        EXPECT_EQ(shownFrame(), expected);
        EXPECT_TRUE(prevButton->isEnabled()) << expected;
        EXPECT_EQ(nextButton->isEnabled(), expected + 1 < int(kFrameTimes.size())) << expected;
    }
    QTest::mouseClick(nextButton, Qt::LeftButton);
    EXPECT_EQ(next.count(), int(kFrameTimes.size()) - 1);
    EXPECT_EQ(shownFrame(), int(kFrameTimes.size()) - 1);

    QTest::mouseClick(prevButton, Qt::LeftButton);
    EXPECT_EQ(prev.count(), 1);
    EXPECT_EQ(shownFrame(), int(kFrameTimes.size()) - 2);
    EXPECT_TRUE(nextButton->isEnabled());
}

TEST_F(camera_preview_fixture, ClearingAndMissingFramesLeaveNoStalePicture)
{
    AmbrelTrajectory withoutCamera;
    AmbrelTrajectory unreadable;
    const QString copy = dir.filePath("gone.scamraw");
    ASSERT_TRUE(QFile::copy(dataPath, copy));
    unreadable.setStreamingCamera(copy, indexPath, 0.0, Eigen::Affine3d::Identity());
    ASSERT_TRUE(unreadable.hasStreamingCamera());
    ASSERT_TRUE(QFile::remove(copy));

    struct missing_case
    {
        const char* what;
        AmbrelTrajectory* trajectory; // null: clearPreview itself
        bool call;
    };
    for (const missing_case c :
        { missing_case { "cleared", nullptr, false }, { "no trajectory", nullptr, true },
            { "no streaming camera", &withoutCamera, true }, { "data file gone", &unreadable, true } }) {
        ASSERT_TRUE(widget->showStreamingFrame(&trajectory, kStreamStart)) << c.what;
        ASSERT_EQ(shownFrame(), 0) << c.what;
        if (c.call)
            EXPECT_FALSE(widget->showStreamingFrame(c.trajectory, kStreamStart + 1.0)) << c.what;
        else
            widget->clearPreview();
        EXPECT_EQ(preview()->text(), QStringLiteral("(No preview available)")) << c.what;
        EXPECT_TRUE(preview()->sourcePixmap().isNull()) << c.what;
        EXPECT_TRUE(!preview()->pixmap() || preview()->pixmap()->isNull()) << c.what;
    }
    // A frame after the cleared preview shows again.
    EXPECT_TRUE(widget->showStreamingFrame(&trajectory, kStreamStart + 2.0));
    EXPECT_EQ(shownFrame(), 3);
}

TEST_F(camera_preview_fixture, DetachToggleSignalsOnlyTheUsersChanges)
{
    QSignalSpy toggled(widget.get(), &AmbrelCameraPreviewWidget::attachDetachToggled);
    auto* detach = child<QToolButton>("detachCameraButton");
    EXPECT_FALSE(widget->isDetached());
    EXPECT_FALSE(detach->isChecked());

    widget->setDetached(true);
    EXPECT_TRUE(widget->isDetached());
    EXPECT_TRUE(detach->isChecked());
    widget->setDetached(false);
    EXPECT_FALSE(detach->isChecked());
    EXPECT_EQ(toggled.count(), 0);
    // The button's own blocking is left as it was.
    detach->blockSignals(true);
    widget->setDetached(true);
    EXPECT_TRUE(detach->signalsBlocked());
    detach->blockSignals(false);
    widget->setDetached(false);
    EXPECT_FALSE(detach->signalsBlocked());
    EXPECT_EQ(toggled.count(), 0);

    // The user's clicks are forwarded; the flag waits for the owner's confirmation.
    QTest::mouseClick(detach, Qt::LeftButton);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.takeFirst().at(0).toBool());
    EXPECT_FALSE(widget->isDetached());
    widget->setDetached(true);
    QTest::mouseClick(detach, Qt::LeftButton);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_FALSE(toggled.takeFirst().at(0).toBool());
    EXPECT_TRUE(widget->isDetached());
}

TEST_F(camera_preview_fixture, ClosingTheDetachedWindowAsksToAttachAndKeepsItOpen)
{
    QSignalSpy toggled(widget.get(), &AmbrelCameraPreviewWidget::attachDetachToggled);
    ASSERT_TRUE(widget->showStreamingFrame(&trajectory, kStreamStart + 0.5));
    widget->setDetached(true);

    EXPECT_FALSE(widget->close());
    EXPECT_TRUE(widget->isVisible());
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_FALSE(toggled.takeFirst().at(0).toBool());
    EXPECT_EQ(shownFrame(), 1);
    // A second close asks again.
    EXPECT_FALSE(widget->close());
    EXPECT_EQ(toggled.count(), 1);

    // The owner attaches it again: now a close closes it, and asks nothing.
    toggled.clear();
    widget->setDetached(false);
    EXPECT_TRUE(widget->close());
    EXPECT_FALSE(widget->isVisible());
    EXPECT_EQ(toggled.count(), 0);
}

TEST_F(camera_preview_fixture, SizeHintLeavesASixteenByNinePictureAboveTheButtons)
{
    auto* detach = child<QToolButton>("detachCameraButton");
    QLayout* layout = widget->layout();
    ASSERT_NE(layout, nullptr);
    const QMargins margins = layout->contentsMargins();
    EXPECT_EQ(margins, QMargins());

    widget->resize(widget->sizeHint());
    QCoreApplication::processEvents();
    ASSERT_EQ(widget->size(), widget->sizeHint());
    const QRect picture = preview()->geometry();
    EXPECT_EQ(picture.size(), QSize(480, 270));
    // The button row takes the rest: the detach button's height below the gap.
    EXPECT_EQ(widget->height() - picture.bottom() - 1 - detach->height(),
        widget->sizeHint().height() - 270 - detach->sizeHint().height());
    EXPECT_EQ(detach->geometry().bottom(), widget->height() - 1);
}
