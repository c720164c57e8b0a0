/*
 * Checks how timed camera samples become a trajectory, how that is saved and read back, and how
 * recorded camera frames find their place on it. Samples go through Trajectory::computeTrajectory,
 * whose result is handed to a Flythrough or AmbrelTrajectory; saving writes a description file and
 * a samples array in a data folder beside it. Synthetic camera streams written to a temporary
 * folder supply frames with known times and colours. Further tests cover angle and JSON
 * transforms, survey layers, annotations, and staged saves that are either published or discarded.
 */
#include <W5Core/AmbrelSurvey.h>
#include <W5Core/AmbrelTrajectory.h>
#include <W5Core/Camera.h>
#include <W5Core/Flythrough.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PointCollection.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>

namespace {
Eigen::Quaterniond about_z(double degrees)
{
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitZ()));
}

double angle_between(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b)
{
    // angularDistance treats q and -q as the same rotation, so the result lies between 0 and 180
    // degrees.
    return a.angularDistance(b) * 180 / M_PI;
}

// Camera stream files as the backpack writes them: a magic line, then (sequence, device time, size)
// headers with their payloads; the index holds (payload start, payload end, device time).
struct stream_files
{
    QString data, index;
    // Byte offsets of the payloads in the data file, one pair per frame, from which tests work out
    // where to cut the file.
    std::vector<qint64> starts, ends;
};

// Fixed little-endian order makes the 24 bytes the same on any host.
void put_triple(QByteArray& out, qint64 a, qint64 b, qint64 c)
{
    char buf[24];
    qToLittleEndian<qint64>(a, buf);
    qToLittleEndian<qint64>(b, buf + 8);
    qToLittleEndian<qint64>(c, buf + 16);
    out.append(buf, 24);
}

// Unix second from which the stream's device times are counted, in microseconds.
constexpr qint64 device_epoch = 1420066800;

// The offset is taken off the times written, so a test must pass the same value to
// setStreamingCamera to get unixTimes back.
stream_files write_stream(const QString& folder, const std::vector<double>& unixTimes, double offset)
{
    stream_files f { folder + "/cam.scamraw", folder + "/cam.scamrawIndex", {}, {} };
    QByteArray data("KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n");
    QByteArray index("KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n");
    for (std::size_t i = 0; i < unixTimes.size(); ++i) {
        QImage image(8, 4, QImage::Format_RGB32);
        // Red is 40 times the frame index, and PNG keeps it exactly, so a decoded pixel tells
        // which frame was returned. Indices above 6 would exceed 255.
        image.fill(QColor(int(i) * 40, 10, 200));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        // For time 100.5 and offset 2 this gives -1420066701500000: the test times lie before the
        // device epoch, so negative values must survive. Rounding avoids losing a microsecond to
        // truncation.
        const qint64 us = std::llround((unixTimes[i] - offset - device_epoch) * 1e6);
        put_triple(data, qint64(i), us, png.size());
        // Taken after the header is appended, so the start points at the PNG bytes and not at the
        // triple.
        f.starts.push_back(data.size());
        data.append(png);
        f.ends.push_back(data.size());
        put_triple(index, f.starts.back(), f.ends.back(), us);
    }
    QFile d(f.data), x(f.index);
    // EXPECT is used since ASSERT can't return from a function with a result. Both files are
    // flushed and closed when d and x go out of scope, before the caller reads them.
    EXPECT_TRUE(d.open(QIODevice::WriteOnly) && d.write(data) == data.size());
    EXPECT_TRUE(x.open(QIODevice::WriteOnly) && x.write(index) == index.size());
    return f;
}
} // namespace

TEST(Trajectory, SortsDropsRepeatedTimesAndPassesThroughEverySample)
{
    // Even without samples an object comes back, owned by the caller, with zero times and length.
    std::unique_ptr<Trajectory> empty(Trajectory::computeTrajectory({}));
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(empty->getFirstTime(), 0);
    EXPECT_EQ(empty->getLastTime(), 0);
    EXPECT_EQ(empty->length, 0);
    EXPECT_TRUE(empty->interpolateTime(3).position.isZero());

    // Out of order, one repeated time (the first of the two is kept) and a curve in the plane.
    const std::vector<KeyPair> samples = {
        { Eigen::Vector3d(10, 0, 0), about_z(90), 20 },
        { Eigen::Vector3d(0, 0, 0), about_z(0), 10 },
        { Eigen::Vector3d(5, 5, 1), about_z(45), 15 },
        { Eigen::Vector3d(99, 99, 99), about_z(10), 15 },
        { Eigen::Vector3d(12, 8, 1), about_z(170), 30 },
    };
    std::unique_ptr<Trajectory> t(Trajectory::computeTrajectory(samples));
    ASSERT_EQ(t->getDataToFit().size(), 4u);
    EXPECT_EQ(t->getFirstTime(), 10);
    EXPECT_EQ(t->getLastTime(), 30);
    // Four samples give three segments, while cumulative_lengths has one entry per sample, the
    // last being the full length.
    EXPECT_EQ(t->getPosSpline().segments.size(), 3u);
    ASSERT_EQ(t->getPosSpline().cumulative_lengths.size(), 4u);
    EXPECT_DOUBLE_EQ(t->getPosSpline().cumulative_lengths.back(), t->length);
    struct at_sample
    {
        double time;
        Eigen::Vector3d position;
        double yaw;
    };
    // Times 5 and 40 lie outside the samples and are held at the first and last pose, not
    // extrapolated.
    const at_sample cases[] = { { 10, { 0, 0, 0 }, 0 }, { 15, { 5, 5, 1 }, 45 }, { 20, { 10, 0, 0 }, 90 },
        { 30, { 12, 8, 1 }, 170 }, { 5, { 0, 0, 0 }, 0 }, { 40, { 12, 8, 1 }, 170 } };
    for (const at_sample& c : cases) {
        const KeyPair k = t->interpolateTime(c.time);
        EXPECT_LT((k.position - c.position).norm(), 1e-9) << c.time;
        EXPECT_LT(angle_between(k.orientation, about_z(c.yaw)), 1e-9) << c.time;
    }
    // Between samples: orientation by slerp at the time fraction, position on the curve.
    const KeyPair mid = t->interpolateTime(25);
    // 25 is halfway from 20 to 30, so the yaw is 90 + 0.5 * 80 = 130.
    EXPECT_NEAR(angle_between(mid.orientation, about_z(130)), 0, 1e-9);
    EXPECT_EQ(mid.time, 25);
    // The path is longer than its chords and shorter than a wild detour.
    double chords = 0;
    for (std::size_t i = 1; i < t->getDataToFit().size(); ++i)
        chords += (t->getDataToFit()[i].position - t->getDataToFit()[i - 1].position).norm();
    // The chords add up to about 22.6, the shortest way through the four points, so a curve
    // through them must be longer.
    EXPECT_GT(t->length, chords);
    EXPECT_LT(t->length, chords * 1.3);
}

TEST(Trajectory, ArcLengthOfAStraightWalkIsItsDistance)
{
    // Uneven times along a line: the arc length does not depend on the speed.
    std::unique_ptr<Trajectory> t(Trajectory::computeTrajectory({ { Eigen::Vector3d(0, 0, 0), about_z(0), 0 },
        { Eigen::Vector3d(1, 0, 0), about_z(0), 1 }, { Eigen::Vector3d(4, 0, 0), about_z(0), 2 },
        { Eigen::Vector3d(10, 0, 0), about_z(0), 5 } }));
    EXPECT_NEAR(t->length, 10, 1e-6);
    for (double m : { 0.0, 0.5, 2.5, 7.25, 10.0 }) {
        const KeyPair k = t->interpolateLength(m);
        EXPECT_NEAR(k.position.x(), m, 1e-6) << m;
        EXPECT_NEAR(t->lengthAtTime(k.time), m, 1e-6) << m;
    }
    EXPECT_NEAR(t->interpolateLength(-3).position.x(), 0, 1e-12);
    EXPECT_NEAR(t->interpolateLength(30).position.x(), 10, 1e-12);

    Flythrough f;
    // The flythrough takes over the trajectory; t is null from here on.
    f.setTrajectory(t.release());
    // Looking along +x with +z up: the camera's -z axis is the walking direction.
    const Eigen::Affine3d pose = f.cameraInterpolateLength(5).inverse();
    // The function returns the world-to-camera transform; inverted, its columns are the camera
    // axes in world coordinates, with column 2 pointing backwards.
    EXPECT_LT((pose.linear().col(2) - Eigen::Vector3d(-1, 0, 0)).norm(), 1e-6);
    EXPECT_LT((pose.linear().col(1) - Eigen::Vector3d(0, 0, 1)).norm(), 1e-6);
    EXPECT_NEAR(pose.translation().x(), 5, 1e-6);
}

TEST(Flythrough, SavesAndReopensItsSamplesPoseAndStreamAndRefusesDamage)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const stream_files files = write_stream(dir.path(), { 100.0, 100.5, 101.0 }, 2.0);

    AmbrelTrajectory a;
    a.setName("walk");
    a.setTrajectory(Trajectory::computeTrajectory({ { Eigen::Vector3d(0, 0, 0), about_z(0), 99 },
        { Eigen::Vector3d(4, 0, 0), about_z(90), 103 } }));
    Eigen::Affine3d place = Eigen::Affine3d::Identity();
    place.translation() = Eigen::Vector3d(1000, 2000, 3);
    a.safeSetGlobalModelViewMatrix(place);
    Eigen::Affine3d calibration = Eigen::Affine3d::Identity();
    calibration.translation() = Eigen::Vector3d(0, 0, 0.5);
    a.setCameraCalibrationPose(calibration);
    a.setStreamingCamera(files.data, files.index, 2.0, Eigen::Affine3d::Identity());
    const QString path = dir.filePath("walk.rtr");
    ASSERT_TRUE(a.saveToFile(path));
    EXPECT_EQ(a.getFilename(), QFileInfo(path).absoluteFilePath());
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("walk_data/samples.arr")));

    std::unique_ptr<Flythrough> read(Flythrough::createFromFile(path));
    auto* back = qobject_cast<AmbrelTrajectory*>(read.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), "walk");
    ASSERT_NE(back->trajectory(), nullptr);
    EXPECT_EQ(back->trajectory()->getDataToFit().size(), 2u);
    // Time 101 is halfway between 99 and 103, hence x = 2.
    EXPECT_LT((back->trajectory()->interpolateTime(101).position - Eigen::Vector3d(2, 0, 0)).norm(), 1e-9);
    EXPECT_TRUE(back->safeGetGlobalModelViewMatrix().isApprox(place));
    EXPECT_TRUE(back->cameraCalibrationPose().isApprox(calibration));
    ASSERT_TRUE(back->hasStreamingCamera());
    const std::vector<double> times = back->streamingCameraTimestamps();
    ASSERT_EQ(times.size(), 3u);
    // The frame times come out right only if the offset of 2 was saved along with the stream's
    // file names.
    EXPECT_NEAR(times[1], 100.5, 1e-6);

    std::unique_ptr<W5Object> viaFactory(ObjectFactory::instance()->createObject(path));
    EXPECT_NE(qobject_cast<AmbrelTrajectory*>(viaFactory.get()), nullptr);
    // save() writes only a changed trajectory, to its own file.
    const QDateTime written = QFileInfo(path).lastModified();
    EXPECT_TRUE(back->save());
    EXPECT_EQ(QFileInfo(path).lastModified(), written);
    back->setName("renamed");
    // After setFilename the next save writes to the new place, samples included, as the reread
    // below confirms.
    back->setFilename(dir.filePath("moved.rtr"));
    EXPECT_TRUE(back->save());
    std::unique_ptr<Flythrough> moved(Flythrough::createFromFile(dir.filePath("moved.rtr")));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->name(), "renamed");
    EXPECT_EQ(moved->trajectory()->getDataToFit().size(), 2u);
    // Without a file name there is nowhere to save to; the plain one below shows that a missing
    // trajectory alone is no obstacle.
    EXPECT_FALSE(Flythrough().save());

    // A plain flythrough stays one; broken descriptions and arrays are refused.
    Flythrough plain;
    ASSERT_TRUE(plain.saveToFile(dir.filePath("plain.rtr")));
    std::unique_ptr<Flythrough> plainBack(Flythrough::createFromFile(dir.filePath("plain.rtr")));
    ASSERT_NE(plainBack, nullptr);
    EXPECT_EQ(qobject_cast<AmbrelTrajectory*>(plainBack.get()), nullptr);
    EXPECT_EQ(plainBack->trajectory(), nullptr);
    EXPECT_EQ(AmbrelTrajectory::createFromFile(dir.filePath("plain.rtr")), nullptr);

    QFile description(path);
    ASSERT_TRUE(description.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(description.readAll());
    description.close();
    struct damage
    {
        const char* what;
        QString content;
    };
    // Apart from the first, each case damages one thing in a copy of the valid text, since replace
    // changes its string in place. The outside path still resolves to the existing samples file,
    // so it is refused for its form and not because nothing is there.
    const damage cases[] = {
        { "not xml", "<AmbrelTrajectory" },
        { "unknown class", QString(text).replace("AmbrelTrajectory", "Camera") },
        { "more samples than the array", QString(text).replace("count=\"2\"", "count=\"3\"") },
        { "array outside the data folder", QString(text).replace("samples.arr", "../walk_data/samples.arr") },
        { "bad calibration", QString(text).replace(QRegularExpression("<CalibrationPose>[^<]*"), "<CalibrationPose>1 2") },
    };
    for (const damage& c : cases) {
        QFile out(dir.filePath("walk.rtr"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.content.toUtf8());
        out.close();
        EXPECT_EQ(Flythrough::createFromFile(path), nullptr) << c.what;
    }
    EXPECT_EQ(Flythrough::createFromFile(dir.filePath("missing.rtr")), nullptr);
}

TEST(AmbrelTrajectory, StreamFramesAreNearestInTimeAndPosedOnTheTrajectory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const double offset = 0.25;
    const stream_files files = write_stream(dir.path(), { 100.0, 101.0, 102.0, 103.0 }, offset);

    AmbrelTrajectory a;
    EXPECT_FALSE(a.hasStreamingCamera());
    double none = 5;
    // The time is passed by reference because the frame's own time is written back to it, hence a
    // variable.
    EXPECT_FALSE(a.getStreamingCameraImage(none).isLoaded());
    EXPECT_EQ(a.createStreamingCameraFrame(100), nullptr);
    EXPECT_EQ(a.getCameraFPS(), 0);

    a.setTrajectory(Trajectory::computeTrajectory(
        { { Eigen::Vector3d(0, 0, 0), about_z(0), 100 }, { Eigen::Vector3d(3, 0, 0), about_z(0), 103 } }));
    Eigen::Affine3d toImu = Eigen::Affine3d::Identity();
    // The trajectory's orientation is the identity, so this offset shows directly as y = 0.1 in
    // the camera position.
    toImu.translation() = Eigen::Vector3d(0, 0.1, 0);
    a.setStreamingCamera(files.data, files.index, offset, toImu);
    ASSERT_TRUE(a.hasStreamingCamera());
    // The rate is frames over time span, 4 frames in 3 seconds, and not intervals over span, which
    // would give 1.
    EXPECT_NEAR(a.getCameraFPS(), 4.0 / 3.0, 1e-9);

    struct nearest_case
    {
        double asked, frame;
        int index;
    };
    for (const nearest_case c : { nearest_case { 90, 100, 0 }, { 101.4, 101, 1 }, { 101.6, 102, 2 }, { 500, 103, 3 } }) {
        // Goes in as the asked time and comes back as the frame's: 101.4 becomes 101, 101.6
        // becomes 102, and times outside the stream get the first or last frame.
        double t = c.asked;
        const W5Image image = a.getStreamingCameraImage(t);
        ASSERT_TRUE(image.isLoaded()) << c.asked;
        EXPECT_NEAR(t, c.frame, 1e-6) << c.asked;
        EXPECT_EQ(image.getImage().pixelColor(0, 0).red(), c.index * 40) << c.asked;
        EXPECT_EQ(image.getFilename(), files.data + "#" + QString::number(c.index));

        double frameTime = 0;
        int frameIndex = -1;
        std::unique_ptr<SphereCamera> camera(a.createStreamingCameraFrame(c.asked, &frameTime, &frameIndex));
        ASSERT_NE(camera, nullptr);
        EXPECT_EQ(frameIndex, c.index);
        EXPECT_NEAR(frameTime, c.frame, 1e-6);
        EXPECT_EQ(camera->getProjection()->getResolutionWidth(), 8);
        EXPECT_TRUE(camera->getImage().isLoaded());
        const Eigen::Vector3d at = camera->safeGetGlobalModelViewMatrix().translation();
        // The walk covers one unit per second from x = 0 at time 100, so x is the frame time minus
        // 100. Asking for 101.6 gives 2, not 1.6: the pose belongs to the frame and not to the
        // request.
        EXPECT_LT((at - Eigen::Vector3d(c.frame - 100, 0.1, 0)).norm(), 1e-6) << c.asked;
    }

    // Without its index the data file itself is walked; a cut payload ends the list there.
    QFile::remove(files.index);
    QFile data(files.data);
    // Three bytes of the third payload are missing, so frames 0 and 1 remain and the fourth isn't
    // reached.
    ASSERT_TRUE(data.resize(files.ends[2] - 3));
    a.setStreamingCamera(files.data, files.index, offset, toImu);
    EXPECT_EQ(a.streamingCameraTimestamps().size(), 2u);
    // An index pointing past its data file is not trusted either.
    write_stream(dir.path(), { 100.0, 101.0 }, offset);
    // The new index still lists two frames, but only two bytes of the second payload exist, so
    // just the first is accepted.
    ASSERT_TRUE(QFile(files.data).resize(files.starts[1] + 2));
    a.setStreamingCamera(files.data, files.index, offset, toImu);
    EXPECT_EQ(a.streamingCameraTimestamps().size(), 1u);
    // Not a stream: no frames, no crash.
    QFile other(dir.filePath("other.scamraw"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // The magic line begins like the real one and enough bytes follow for a 24-byte header, so the
    // refusal rests on the rest of that line.
    other.write("KWB-OWQ-DAMIK-SOMETHINGELSE\n0123456789012345678901234567890123456789");
    other.close();
    a.setStreamingCamera(other.fileName(), {}, 0, toImu);
    // Setting a bad stream also drops the frames of the previous one.
    EXPECT_FALSE(a.hasStreamingCamera());
}

TEST(AmbrelTrajectory, AnglesAndCameraToImuTransforms)
{
    // Rz(yaw) Ry(pitch) Rx(roll), degrees.
    const Eigen::Affine3d r = AmbrelTrajectory::ypr2R(90, 0, 0);
    EXPECT_LT((r * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitY()).norm(), 1e-12);
    const Eigen::Matrix3d expected = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ())
        * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
                                         .toRotationMatrix();
    // Three different non-zero angles make a wrong order of rotations show up.
    EXPECT_TRUE(AmbrelTrajectory::ypr2R(0.3 * 180 / M_PI, -0.2 * 180 / M_PI, 0.1 * 180 / M_PI)
                    .linear()
                    .isApprox(expected, 1e-12));

    // The image of the origin reveals the translation, and the image of the x unit point reveals
    // the rotation as well.
    struct json_case
    {
        const char* text;
        bool ok;
        Eigen::Vector3d imageOfOrigin, imageOfX;
    };
    // Nine numbers are a matrix by rows: the x unit turns to (0,1,0), and adding (1,2,3) gives
    // (1,3,3). Four are a quaternion with w first, here 90 degrees about z. Sixteen are a full
    // matrix by rows. Refused input yields the identity, so the origin and the x unit stay where
    // they are.
    const json_case cases[] = {
        { R"({"rotation":[0,-1,0, 1,0,0, 0,0,1],"translation":[1,2,3]})", true, { 1, 2, 3 }, { 1, 3, 3 } },
        { R"({"rotation":[0.7071067811865476,0,0,0.7071067811865476],"translation":[0,0,1]})", true, { 0, 0, 1 },
            { 0, 1, 1 } },
        { "[1,0,0,5, 0,1,0,6, 0,0,1,7, 0,0,0,1]", true, { 5, 6, 7 }, { 6, 6, 7 } },
        { R"({"rotation":[1,0,0],"translation":[1,2,3]})", false, { 0, 0, 0 }, { 1, 0, 0 } },
        { R"({"rotation":[0,0,0,0, 0,0,0,0, 0],"translation":[1,2,3]})", false, { 0, 0, 0 }, { 1, 0, 0 } },
        { R"({"rotation":[1,0,0,0]})", false, { 0, 0, 0 }, { 1, 0, 0 } },
        { "not json", false, { 0, 0, 0 }, { 1, 0, 0 } },
        { "[1,2,3]", false, { 0, 0, 0 }, { 1, 0, 0 } },
    };
    for (const json_case& c : cases) {
        // Starts as the opposite of the expected value, so the function has to set it.
        bool ok = !c.ok;
        const Eigen::Affine3d m = AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(c.text, false, ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_LT((m * Eigen::Vector3d::Zero() - c.imageOfOrigin).norm(), 1e-9) << c.text;
        EXPECT_LT((m * Eigen::Vector3d::UnitX() - c.imageOfX).norm(), 1e-9) << c.text;
        const Eigen::Affine3d inv = AmbrelTrajectory::json_camera_to_imu_transform_to_matrix4(c.text, true);
        EXPECT_TRUE((inv * m).matrix().isIdentity(1e-9)) << c.text;
    }
}

TEST(AmbrelSurvey, LayersKeepTheDefaultAndRoundTripWithAnnotations)
{
    AmbrelSurvey survey;
    ASSERT_EQ(survey.layers().size(), 1);
    EXPECT_TRUE(survey.defaultLayer()->isDefault());
    // A new survey already holds its default layer at index 0, which can't be removed.
    EXPECT_FALSE(survey.removeLayer(0));
    AmbrelSurveyLayer* first = survey.createLayer();
    AmbrelSurveyLayer* second = survey.createLayer();
    EXPECT_EQ(first->index(), 1);
    EXPECT_EQ(second->index(), 2);
    // The argument is a layer's index, so a second removal of 1 finds nothing although two layers
    // besides... the default and second remain.
    EXPECT_TRUE(survey.removeLayer(1));
    EXPECT_FALSE(survey.removeLayer(1));
    // The freed index 1 is not handed out again.
    EXPECT_EQ(survey.createLayer()->index(), 3);
    second->setBox(Eigen::AlignedBox3d(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(11, 7, 5.5)));
    EXPECT_EQ(second->origin(), Eigen::Vector2d(1, 2));
    EXPECT_EQ(second->size(), Eigen::Vector2d(10, 5));
    EXPECT_EQ(second->elevation(), 3);
    // The ceiling is a height above the elevation: 5.5 - 3 = 2.5.
    EXPECT_EQ(second->ceiling(), 2.5);
    survey.setBoundingBox(Eigen::AlignedBox3d(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1)));

    QDomDocument doc;
    doc.appendChild(survey.writeNode(doc));
    AmbrelSurvey back;
    ASSERT_TRUE(back.parseNode(doc.documentElement()));
    ASSERT_EQ(back.layers().size(), 3);
    EXPECT_EQ(back.layers()[1]->index(), 2);
    EXPECT_EQ(back.layers()[1]->size(), Eigen::Vector2d(10, 5));
    EXPECT_EQ(back.layers()[2]->index(), 3);
    EXPECT_TRUE(back.getLocalBoundingBox().isApprox(survey.getLocalBoundingBox()));
    // Two layers of one index, or none of index 0, is not a survey.
    QDomDocument twice;
    twice.setContent(doc.toString().replace("index=\"3\"", "index=\"2\""));
    EXPECT_FALSE(AmbrelSurvey().parseNode(twice.documentElement()));
    QDomDocument noDefault;
    noDefault.setContent(doc.toString().replace("index=\"0\"", "index=\"9\""));
    EXPECT_FALSE(AmbrelSurvey().parseNode(noDefault.documentElement()));

    Annotation note;
    note.setName("door");
    note.setText("west door");
    // The second argument is the reference that counts for the global position; the point's own
    // (9,9,9) plays no part. (1,2,3) + (100,0,0), shifted by (0,10,0), gives (101,12,3).
    note.addPoint(zk::Point3D(Eigen::Vector3d(1, 2, 3), OffsetReference(9, 9, 9)), OffsetReference(100, 0, 0));
    Eigen::Affine3d shift = Eigen::Affine3d::Identity();
    shift.translation() = Eigen::Vector3d(0, 10, 0);
    note.safeSetGlobalModelViewMatrix(shift);
    EXPECT_EQ(note.getNumPoints(), 1);
    EXPECT_EQ(note.getGlobalPoint(0), Eigen::Vector3d(101, 12, 3));
    EXPECT_EQ(note.getGlobalPoint(1), Eigen::Vector3d::Zero());
    QDomDocument noteDoc;
    noteDoc.appendChild(note.writeNode(noteDoc));
    Annotation noteBack;
    ASSERT_TRUE(noteBack.parseNode(noteDoc.documentElement()));
    EXPECT_EQ(noteBack.text(), "west door");
    EXPECT_EQ(noteBack.getPoint(0), note.getPoint(0));
    EXPECT_EQ(noteBack.getGlobalPoint(0), Eigen::Vector3d(101, 12, 3));
}

// A staged save changes no stored file until it is published; then the old samples file goes. A
// staged description left by a stop is put in place only under its own digest.
TEST(Flythrough, StagedSaveSwitchesDescriptionAndSamplesTogether)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // x marks the version of the trajectory, so the first sample read back tells which save is in
    // force.
    const auto walk = [](double x) {
        return Trajectory::computeTrajectory({ { Eigen::Vector3d(x, 0, 0), about_z(0), 1 },
            { Eigen::Vector3d(x, 4, 0), about_z(90), 2 } });
    };
    // One entry per file with its relative path and its first 32 bytes in hex, so equal lists mean
    // the same files with the same beginnings. They are sorted because QDirIterator promises no
    // order.
    const auto contents = [&] {
        QStringList files;
        QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            f.open(QIODevice::ReadOnly);
            files << QDir(dir.path()).relativeFilePath(f.fileName()) + QLatin1Char(' ')
                    + QString::fromLatin1(f.readAll().toHex().left(64));
        }
        files.sort();
        return files;
    };
    const QString path = dir.filePath("walk.rtr");
    const auto firstX = [&](const QString& file) {
        std::unique_ptr<Flythrough> read(Flythrough::createFromFile(file));
        // -1 stands for a file that can't be read and differs from the x values 0 to 3 used here.
        return read && read->trajectory() ? read->trajectory()->getDataToFit().front().position.x() : -1.0;
    };
    Flythrough flythrough;
    flythrough.setTrajectory(walk(0));
    ASSERT_TRUE(flythrough.saveToFile(path));
    ASSERT_TRUE(QFileInfo::exists(dir.filePath("walk_data/samples.arr")));
    // A save on its own writes new samples beside the stored ones and drops those once the new
    // description is in place.
    flythrough.setTrajectory(walk(1));
    ASSERT_TRUE(flythrough.saveToFile(path));
    EXPECT_EQ(QDir(dir.filePath("walk_data")).entryList(QDir::Files), QStringList { "samples.1.arr" });
    EXPECT_EQ(firstX(path), 1.0);
    const QStringList stored = contents();

    flythrough.setTrajectory(walk(2));
    ASSERT_TRUE(flythrough.stageSave());
    ASSERT_FALSE(flythrough.stagedDigest().isEmpty());
    EXPECT_EQ(firstX(path), 1.0);
    flythrough.discardStagedSave();
    EXPECT_EQ(contents(), stored);

    // Discarding left the trajectory marked as changed, so it can be staged again.
    ASSERT_TRUE(flythrough.stageSave());
    ASSERT_TRUE(flythrough.publishStagedSave());
    EXPECT_TRUE(flythrough.stagedDigest().isEmpty());
    EXPECT_EQ(firstX(path), 2.0);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("walk_data/samples.arr")));
    EXPECT_EQ(contents().size(), stored.size());
    EXPECT_FALSE(flythrough.isModified());
    ASSERT_TRUE(flythrough.stageSave()); // unchanged: nothing staged
    EXPECT_TRUE(flythrough.stagedDigest().isEmpty());

    // What a stop after the project file leaves, as a copy of the folder.
    flythrough.setTrajectory(walk(3));
    ASSERT_TRUE(flythrough.stageSave());
    const QString digest = flythrough.stagedDigest();
    const QString stopped = dir.filePath("stopped");
    QStringList files;
    // The list is completed before copying starts, because the target folder lies inside the one
    // being walked and its new files could otherwise be picked up as well.
    for (QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files << it.next();
    for (const QString& from : files) {
        const QString to = stopped + QLatin1Char('/') + QDir(dir.path()).relativeFilePath(from);
        QDir().mkpath(QFileInfo(to).absolutePath());
        ASSERT_TRUE(QFile::copy(from, to));
    }
    // Drops the staged files beside the original only; the copy keeps its own, as the stop would
    // leave them.
    flythrough.discardStagedSave();
    const QString copy = stopped + QStringLiteral("/walk.rtr");
    // Swapping the first character for one that surely differs gives a wrong digest of the right
    // length; the refusal leaves version 2 in place.
    EXPECT_FALSE(Flythrough::completeStagedSave(copy, QString(digest).replace(0, 1, digest[0] == 'a' ? "b" : "a")));
    EXPECT_EQ(firstX(copy), 2.0);
    ASSERT_TRUE(Flythrough::completeStagedSave(copy, digest));
    EXPECT_EQ(firstX(copy), 3.0);
}
