/*
 * Checks that camera calibrations survive being written to disk and read back, and that unusable
 * files are refused with a null result. The tests work in a temporary folder: they either build a
 * calibration, save it and load the copy, or write XML by hand and load that. The suffix picks the
 * dialect, and the version decides whether the camera matrix is turned on its way through the
 * file. Log messages are captured as well, since a refusal has to tell the user which file or
 * which part was at fault. Two guards lower process limits for the length of a scope to make
 * saving fail, so the checks that open files again stand after that scope.
 */
#include "log_capture.hpp"

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <W5Core/Camera.h>
#include <W5Core/FileFilterName.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ObjectFactory.h>

#include <Eigen/Geometry>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using zk::vision::camera_calibration;

// Lowers the largest file the process may write while it lives; a write past it fails instead of
// raising the signal.
class file_size_limit
{
public:
    explicit file_size_limit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        // The signal is ignored before the limit drops: by default SIGXFSZ ends the process, while
        // an ignored one lets the write return with EFBIG.
        m_previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_previous;
        // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again,
        // so lowering that one too would keep the destructor from restoring it.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Undoes the constructor in reverse order: the limit is raised before the old handler returns,
    // so no write can meet the low limit with the default action in place.
    ~file_size_limit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previous_handler);
    }
    // The limit belongs to the whole process, so a copy would restore it a second time, and
    // possibly too early.
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;

private:
    rlimit m_previous {};
    void (*m_previous_handler)(int) = nullptr;
};

// Lowers the limit of open descriptors to the lowest free one, so that no new file can be opened.
class descriptor_limit
{
public:
    descriptor_limit()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_previous);
        // dup returns the lowest unused descriptor number, which is free again after the close.
        // The limit is one more than the highest number a new descriptor may get: if 7 is the
        // lowest free one, a limit of 7 allows only 0 to 6, and those are all taken. Descriptors
        // that are already open keep working.
        const int lowest_free = ::dup(STDERR_FILENO);
        EXPECT_GE(lowest_free, 0);
        ::close(lowest_free);
        rlimit lowered = m_previous;
        lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    // Has to run before a test opens its files again, so the guard lives in a block of its own.
    ~descriptor_limit() { ::setrlimit(RLIMIT_NOFILE, &m_previous); }
    descriptor_limit(const descriptor_limit&) = delete;
    descriptor_limit& operator=(const descriptor_limit&) = delete;

private:
    rlimit m_previous {};
};

// Each test gets a fresh fixture, and with it an empty folder that is removed afterwards and a log
// capture that lasts for the whole test. Messages therefore add up within a test; a loop that
// needs them apart creates a capture of its own.
class CalibrationFile : public ::testing::Test
{
protected:
    // Replaces a file of the same name, which lets loops reuse one path. The QFile is closed when
    // the method returns, so the content is on disk before the caller loads it.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    // load_from_file hands over a raw pointer that the caller owns. A refused file gives null,
    // which stays null here for the tests to check.
    std::unique_ptr<camera_calibration> load(const QString& path)
    {
        return std::unique_ptr<camera_calibration>(camera_calibration::load_from_file(path));
    }

    QTemporaryDir m_dir;
    zk::algorithms::testing::log_capture m_logs;
};

// A rigid pose about a slanted axis, with three different translation values. No rotation entry is
// zero or repeated by symmetry, so a transposed matrix, a swapped row or a lost sign shows up in a
// comparison.
Eigen::Matrix4d file_test_pose()
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(0.25, -1.5, 3.125);
    return m;
}

void expect_matrix_near(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double tol)
{
    // Eigen stores this matrix by columns, so a(i) is row i % 4 of column i / 4: a failure at
    // entry 12 concerns row 0, column 3, the x translation. A tolerance of 0.0 asks for equal
    // values, as EXPECT_NEAR accepts a difference equal to its bound.
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a(i), b(i), tol) << "entry " << i;
}

// Gives nearly every field a value of its own, saves, looks at the raw text and then compares the
// loaded copy field by field. Two flags are set only to show that the file does not carry them:
// compensate_tilted_lens and the valid mark of a pair both come back false.
TEST_F(CalibrationFile, Version2RoundTrip)
{
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = 4000;
    c->height = 3000;
    // The many decimals matter: fx is later compared for equality, so the text must hold enough
    // digits to give the same double back.
    c->fx = 3012.123456789;
    c->fy = 3001.5;
    c->cx = 2001.25;
    c->cy = 1499.75;
    // The coefficients climb from -0.004 at i = 0 to 0.009 at i = 13, all different, so two
    // swapped slots cannot go unnoticed.
    for (int i = 0; i < 14; ++i)
        c->distortion[static_cast<std::size_t>(i)] = 0.001 * (i + 1) - 0.005;
    // Called once the size and the focal lengths are set, since fov_x is compared after loading.
    c->update_fov();
    c->focal_length = 24.5;
    c->sensor_width = 36.0;
    c->sensor_height = 24.0;
    c->pan_angle = 33.3;
    c->tilt_angle = -2.5;
    // Absolute paths below the folder that will also hold the calibration, which is what lets the
    // file store them relative to itself. Neither file exists, and neither saving nor loading
    // needs it to.
    c->image_path = m_dir.filePath(QStringLiteral("images/photo.jpg"));
    c->model_path = m_dir.filePath(QStringLiteral("scan.upc"));
    c->to_camera_kind = zk::vision::world_to_camera;
    c->to_camera_matrix = file_test_pose();
    // The inverse is used so that the model pose differs from the camera matrix and the two cannot
    // be mixed up without a failure.
    c->model_pose.setLocalViewMatrix(Eigen::Affine3d(file_test_pose().inverse()));
    c->trajectory_id = 7;
    c->trajectory_timestamp = 1234.5;
    // Transposing moves the translation into the bottom row. Setting that row back to 0 0 0 1
    // leaves a valid pose again, the inverse rotation with no translation.
    c->trajectory_matrix = file_test_pose().transpose().eval();
    c->trajectory_matrix.row(3) = Eigen::RowVector4d(0, 0, 0, 1);
    c->compensate_tilted_lens = true;
    for (int i = 0; i < 3; ++i) {
        zk::vision::projection_pair p;
        p.image_x = 10.5f * i;
        p.image_y = 20.25f;
        p.grid_x = 3.0f;
        p.grid_y = 4.0f + i;
        // The middle pair has no image label on purpose: on reading it is named after its position
        // counted from one, so index 1 comes back as "2".
        p.image_label = i == 1 ? QString() : QStringLiteral("img%1").arg(i);
        p.grid_label = QStringLiteral("grid%1").arg(i);
        // One third has no finite decimal form, so this coordinate is compared with a tolerance,
        // unlike -2.0 below.
        p.model_x = 1.0 / 3.0;
        p.model_y = -2.0 * i;
        p.model_z = 1e-7;
        p.valid = true;
        c->pairs.push_back(p);
    }
    const QString path = m_dir.filePath(QStringLiteral("cal.cal"));
    ASSERT_TRUE(c->save_to_file(path, 2));
    QFile raw(path);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray text = raw.readAll();
    EXPECT_TRUE(text.startsWith("<?xml version='1.0' encoding='utf-8'?>"));
    // The path was set as an absolute one; the file must hold only the part below its own folder,
    // so that the folder can be moved as a whole.
    EXPECT_TRUE(text.contains("Image=\"images/photo.jpg\""));

    auto back = load(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->model_type(), zk::vision::opencv);
    EXPECT_EQ(back->width, 4000);
    EXPECT_EQ(back->height, 3000);
    EXPECT_EQ(back->fx, c->fx);
    EXPECT_EQ(back->cy, c->cy);
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(back->distortion[i], c->distortion[i]);
    EXPECT_NEAR(back->fov_x, c->fov_x, 1e-9);
    EXPECT_NEAR(back->focal_length, 24.5, 1e-12);
    EXPECT_NEAR(back->sensor_height, 24.0, 1e-12);
    EXPECT_NEAR(back->pan_angle, 33.3, 1e-12);
    EXPECT_EQ(back->tilt_angle, -2.5);
    EXPECT_EQ(back->image_path, c->image_path);
    EXPECT_EQ(back->model_path, c->model_path);
    // The plain number pins the value behind world_to_camera, which is the kind the other tests
    // expect as 1 when a World2CameraMatrix is read.
    EXPECT_EQ(back->to_camera_kind, 1);
    expect_matrix_near(back->to_camera_matrix, c->to_camera_matrix, 1e-15);
    expect_matrix_near(back->trajectory_matrix, c->trajectory_matrix, 1e-15);
    expect_matrix_near(back->model_pose.getLocalViewMatrix().matrix(), c->model_pose.getLocalViewMatrix().matrix(),
                       1e-12);
    EXPECT_EQ(back->trajectory_id, 7);
    EXPECT_EQ(back->trajectory_timestamp, 1234.5);
    EXPECT_FALSE(back->compensate_tilted_lens);
    // Stops the test on a wrong count, because the lines below index the pairs directly.
    ASSERT_EQ(back->pairs.size(), 3u);
    EXPECT_EQ(back->pairs[0].image_label, QStringLiteral("img0"));
    EXPECT_EQ(back->pairs[1].image_label, QStringLiteral("2"));
    EXPECT_EQ(back->pairs[2].grid_label, QStringLiteral("grid2"));
    // The last pair has i = 2, so image_x is 10.5 * 2 = 21 and grid_y is 4 + 2 = 6.
    EXPECT_EQ(back->pairs[2].image_x, 21.0f);
    EXPECT_EQ(back->pairs[2].grid_y, 6.0f);
    EXPECT_NEAR(back->pairs[0].model_x, 1.0 / 3.0, 1e-12);
    EXPECT_EQ(back->pairs[1].model_y, -2.0);
    EXPECT_FALSE(back->pairs[0].valid);

    // No trajectory: none is written, and none comes back.
    c->trajectory_id = -1;
    ASSERT_TRUE(c->save_to_file(path, 2));
    // The handle still stands at the end of the earlier content, so it is closed and opened again
    // to read the newly saved file.
    raw.close();
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_FALSE(raw.readAll().contains("Trajectory"));
    EXPECT_TRUE(load(path)->trajectory_matrix.isIdentity());
}

// Version 1 stores the camera matrix turned. The turn must be applied to what is written and not
// to the object itself, whether the save succeeds or fails.
TEST_F(CalibrationFile, LegacySaveTurnsOnlyTheFile)
{
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    c->to_camera_matrix = file_test_pose();
    const Eigen::Matrix4d before = c->to_camera_matrix;
    const QString path = m_dir.filePath(QStringLiteral("legacy.cal"));
    ASSERT_TRUE(c->save_to_file(path, 1));
    ASSERT_TRUE(c->save_to_file(path, 1));
    // Saving twice must not rotate the calibration twice.
    expect_matrix_near(c->to_camera_matrix, before, 0.0);
    auto back = load(path);
    ASSERT_NE(back, nullptr);
    // The file holds R_z(-pi) M; the pinhole reader turns it by R_x(pi): a half turn about y.
    for (int col = 0; col < 4; ++col) {
        // R_z(-pi) is diag(-1, -1, 1) and R_x(pi) is diag(1, -1, -1); their product is diag(-1, 1,
        // -1). Rows 0 and 2 change sign and row 1 stays, so the translation (0.25, -1.5, 3.125)
        // comes back as (-0.25, -1.5, -3.125).
        EXPECT_NEAR(back->to_camera_matrix(0, col), -before(0, col), 1e-12);
        EXPECT_NEAR(back->to_camera_matrix(1, col), before(1, col), 1e-12);
        EXPECT_NEAR(back->to_camera_matrix(2, col), -before(2, col), 1e-12);
    }
    // An unwritable path fails with the message, and still leaves the object as it was.
    const QString bad = m_dir.filePath(QStringLiteral("no/such/folder/x.cal"));
    EXPECT_FALSE(c->save_to_file(bad, 1));
    expect_matrix_near(c->to_camera_matrix, before, 0.0);
    bool logged = false;
    // rfind with position 0 matches only at the start of the message. The text after the colon is
    // left open, as the reason for the failure is not fixed here.
    for (const auto& r : m_logs.at_level(8))
        logged = logged || r.text.rfind("Cannot write file " + bad.toStdString() + ": ", 0) == 0;
    EXPECT_TRUE(logged);
}

// Hand-made own-dialect fixtures.
TEST_F(CalibrationFile, HandMadeOwnDialect)
{
    // No "Version": version 1, so the pinhole reader turns the matrix about x. Column order; an
    // unrelated element before the model element; a comment among the matches.
    const QString v1 = write(QStringLiteral("v1.cal"),
        "<camera_calibration Width='640' Height='480'>"
        " <Other/>"
        " <InternalOpenCV fx='500' fy='501' cx='320' cy='240' k1='0.1' p2='0.01'/>"
        " <Model2CameraMatrix><Matrix4x4 ColumnOrder='1 2 3 4  0 1 0 0 0 0 1 0 5 6 7 1'/></Model2CameraMatrix>"
        " <Model><Matches><Match ImageX='1' ModelZ='2'/><!-- note --><Match/></Matches></Model>"
        " <Trajectory id='-1' timestamp='9.5'><Matrix4x4 RowOrder='2 0 0 1'/></Trajectory>"
        "</camera_calibration>");
    auto c = load(v1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->model_type(), zk::vision::opencv);
    EXPECT_EQ(c->width, 640);
    EXPECT_EQ(c->fy, 501.0);
    // k1 lands in slot 0 and p2 in slot 3, because the two tangential terms sit between k2 and k3
    // as in OpenCV.
    EXPECT_EQ(c->distortion[0], 0.1);
    EXPECT_EQ(c->distortion[3], 0.01);
    // Only a Model2CameraMatrix is present, and that gives kind 0.
    EXPECT_EQ(c->to_camera_kind, 0);
    // Column order: first column 1 2 3 4, then the x half turn negates rows 1 and 2.
    EXPECT_NEAR(c->to_camera_matrix(0, 0), 1.0, 1e-12);
    EXPECT_NEAR(c->to_camera_matrix(1, 0), -2.0, 1e-12);
    EXPECT_NEAR(c->to_camera_matrix(2, 0), -3.0, 1e-12);
    EXPECT_NEAR(c->to_camera_matrix(3, 0), 4.0, 1e-12);
    EXPECT_NEAR(c->to_camera_matrix(0, 3), 5.0, 1e-12);
    // The fourth column reads 5 6 7 1, and the half turn negates its y as well: the translation is
    // turned along with the rotation.
    EXPECT_NEAR(c->to_camera_matrix(1, 3), -6.0, 1e-12);
    // Two Match elements and one comment give three pairs: the comment counts as a child and takes
    // position 2 with default values. The empty Match after it is therefore labelled "3", not "2".
    ASSERT_EQ(c->pairs.size(), 3u);
    EXPECT_EQ(c->pairs[0].image_x, 1.0f);
    EXPECT_EQ(c->pairs[0].model_z, 2.0);
    EXPECT_EQ(c->pairs[1].image_label, QStringLiteral("2"));
    EXPECT_EQ(c->pairs[2].grid_label, QStringLiteral("3"));
    // An id of -1 means no trajectory. The time stamp is still read, but the matrix is left at
    // identity although its first value is 2.
    EXPECT_EQ(c->trajectory_id, -1);
    EXPECT_EQ(c->trajectory_timestamp, 9.5);
    EXPECT_TRUE(c->trajectory_matrix.isIdentity());

    // Both matrices: the world one wins. A short row order keeps identity values elsewhere.
    const QString both = write(QStringLiteral("both.cal"),
        "<camera_calibration Version='2'><InternalOpenCV/>"
        " <Model2CameraMatrix><Matrix4x4 RowOrder='9 9 9 9'/></Model2CameraMatrix>"
        " <World2CameraMatrix><Matrix4x4 RowOrder='2 0 0 7 0 3 x'/></World2CameraMatrix>"
        " <Trajectory id='4'><Matrix4x4 RowOrder='1 0 0 8'/></Trajectory>"
        "</camera_calibration>");
    c = load(both);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->to_camera_kind, 1);
    // The values fill the matrix row by row: 2 0 0 7 is row 0, then 0 and 3 start row 1. The
    // unreadable x leaves 0 at (1, 2), and the diagonal entry (2, 2), which is never reached,
    // keeps its 1.
    EXPECT_EQ(c->to_camera_matrix(0, 0), 2.0);
    EXPECT_EQ(c->to_camera_matrix(0, 3), 7.0);
    // Version 2 is not turned on reading; a half turn about x would have made this -3.
    EXPECT_EQ(c->to_camera_matrix(1, 1), 3.0);
    EXPECT_EQ(c->to_camera_matrix(1, 2), 0.0);
    EXPECT_EQ(c->to_camera_matrix(2, 2), 1.0);
    EXPECT_EQ(c->trajectory_id, 4);
    EXPECT_EQ(c->trajectory_matrix(0, 3), 8.0);
}

TEST_F(CalibrationFile, PartnerDialect)
{
    // Its rowOrder has 1000 as x translation, far from the 0.5 of the document's own matrix, so
    // the result shows which of the two was used.
    const QByteArray camera_ok =
        "<Camera><IO fx='1000.5' fy='999.5' cx='512' cy='384'/>"
        "<DistortionParameters k1='-0.2' k2='0.05' k3='0.001' p1='0.0005' p2='-0.0003'/>"
        "<TransformationParameters rowOrder='1 0 0 1000 0 1 0 0 0 0 1 0 0 0 0 1'/></Camera>";
    // Here the camera sits inside a Cameras element, while the failing cases below put it directly
    // under the root; the reader finds it in both places.
    const QString good = write(QStringLiteral("partner.xml"),
        "<TrivaneCameraCalibration><PanAngle>12.5</PanAngle>"
        "<Model2CameraMatrix><Matrix4x4 RowOrder='1 0 0 0.5 0 1 0 0 0 0 1 2 0 0 0 1'/></Model2CameraMatrix>"
        "<Cameras>" + camera_ok + "</Cameras></TrivaneCameraCalibration>");
    auto c = load(good);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->model_type(), zk::vision::opencv);
    EXPECT_EQ(c->fx, 1000.5);
    EXPECT_EQ(c->cy, 384.0);
    // The distortion values pass through float. -0.2f widened to double is not the double -0.2, so
    // the expected value takes the same route. The slots follow the own dialect: p2 in 3, k3 in 4.
    EXPECT_EQ(c->distortion[0], static_cast<double>(-0.2f));
    EXPECT_EQ(c->distortion[4], static_cast<double>(0.001f));
    EXPECT_EQ(c->distortion[3], static_cast<double>(-0.0003f));
    EXPECT_EQ(c->pan_angle, 12.5);
    // The matrix at the top of the document wins over the camera's TransformationParameters.
    EXPECT_EQ(c->to_camera_matrix(0, 3), 0.5);
    EXPECT_EQ(c->to_camera_matrix(2, 3), 2.0);
    // The document gives no image size and no photograph, so both stay at their empty defaults.
    EXPECT_EQ(c->width, 0);
    EXPECT_TRUE(c->image_path.isEmpty());

    // An own-dialect document under the partner suffix is read as the partner dialect only.
    const QString own_as_xml = write(QStringLiteral("own.xml"),
        "<camera_calibration><InternalOpenCV fx='1'/></camera_calibration>");
    // The document would be good under the other suffix. The reader goes by the suffix and does
    // not try the second dialect when the first one finds no camera.
    EXPECT_EQ(load(own_as_xml), nullptr);
    EXPECT_EQ(m_logs.count("Failed to read Trivane calibration: no cam nodes found in xml", 4), 1u);

    // Each case leaves out one of the three blocks a camera needs, and each gap has a message of
    // its own.
    struct partner_case
    {
        const char* camera;
        const char* message;
    } cases[] = {
        { "<Camera><DistortionParameters/><TransformationParameters/></Camera>",
          "Failed to read Trivane calibration: no internal parameters found in xml" },
        { "<Camera><IO/><TransformationParameters/></Camera>",
          "Failed to read Trivane calibration: no distortion parameters found in xml" },
        { "<Camera><IO/><DistortionParameters/></Camera>",
          "Failed to read Trivane calibration: no external parameters found in xml" },
    };
    for (const partner_case& pc : cases) {
        // The suffix is in capitals, which shows that the choice of dialect ignores case. The same
        // file is overwritten for each case.
        const QString path = write(QStringLiteral("case.XML"),
            QByteArray("<TrivaneCameraCalibration>") + pc.camera + "</TrivaneCameraCalibration>");
        EXPECT_EQ(load(path), nullptr) << pc.message;
        // The fixture's capture keeps the messages of earlier cases, yet a count of one still
        // holds because the three texts differ.
        EXPECT_EQ(m_logs.count(pc.message, 4), 1u) << pc.message;
    }
    const QString missing = m_dir.filePath(QStringLiteral("absent.xml"));
    EXPECT_EQ(load(missing), nullptr);
    bool logged = false;
    for (const auto& r : m_logs.at_level(4))
        logged = logged || r.text.rfind("Cannot read file " + missing.toStdString() + ": ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(CalibrationFile, DamagedAndHostileFiles)
{
    // A matrix attribute with a million numbers: the first sixteen are 1 to 16 and the rest are 7.
    // The reader must stop after sixteen values; going on would change the entries or run past the
    // matrix.
    QByteArray million = "<camera_calibration><InternalOpenCV/><Model2CameraMatrix><Matrix4x4 RowOrder='";
    for (int i = 0; i < 1000000; ++i)
        million += i < 16 ? QByteArray::number(i + 1) + ' ' : QByteArray("7 ");
    million += "'/></Model2CameraMatrix></camera_calibration>";
    // Nested entities: a0 has 20 characters and each further level repeats the one before ten
    // times, so a11 would expand to 20 * 10^11 characters. The file must be refused without
    // expanding it.
    QByteArray bomb = "<?xml version='1.0'?><!DOCTYPE b [<!ENTITY a0 'xxxxxxxxxxxxxxxxxxxx'>";
    for (int i = 1; i < 12; ++i)
        bomb += QStringLiteral("<!ENTITY a%1 '&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;&a%2;'>")
                    .arg(i)
                    .arg(i - 1)
                    .toUtf8();
    bomb += "]><camera_calibration Image='&a11;'><InternalOpenCV/></camera_calibration>";

    // The loads flag is the expected outcome. Excess numbers alone do not make a file unreadable,
    // while a cut-off document, a missing lens model, a misspelt case in an element name or an
    // impossible size does.
    struct hostile_case
    {
        const char* name;
        QByteArray content;
        bool loads;
    } cases[] = {
        { "not_xml.cal", "this is not xml at all", false },
        { "truncated.cal", "<camera_calibration Version='2'><InternalOpenCV fx='1", false },
        { "no_model.cal", "<camera_calibration Version='2'><Model/></camera_calibration>", false },
        { "wrong_case.cal", "<camera_calibration><internalopencv/></camera_calibration>", false },
        { "empty.cal", "", false },
        { "million.cal", million, true },
        { "absurd_size.cal",
            "<camera_calibration Width='99999999999' "
            "Height='-2147483648'><InternalOpenCV/></camera_calibration>",
            false },
        { "bomb.cal", bomb, false },
    };
    for (const hostile_case& hc : cases) {
        QElapsedTimer timer;
        timer.start();
        auto c = load(write(QString::fromLatin1(hc.name), hc.content));
        EXPECT_EQ(c != nullptr, hc.loads) << hc.name;
        // The bound is generous for slow machines; it is there to catch work that grows with the
        // expanded size instead of the file size. Writing the file counts towards it too.
        EXPECT_LT(timer.elapsed(), 10000) << hc.name;
        if (c && std::string(hc.name) == "million.cal") {
            // The file has no version and is turned about x on reading, which negates rows 1 and
            // 2. The corners lie in rows 0 and 3, so they still show the first and the sixteenth
            // number unchanged.
            EXPECT_EQ(c->to_camera_matrix(0, 0), 1.0);
            EXPECT_EQ(c->to_camera_matrix(3, 3), 16.0);
        }
    }

    // An image path leading out of the calibration's folder is resolved like any relative path:
    // calibrations kept beside an images folder are stored that way.
    const QString outside = write(QStringLiteral("outside.cal"),
        "<camera_calibration Image='../photos/p.jpg'><InternalOpenCV/></camera_calibration>");
    auto c = load(outside);
    ASSERT_NE(c, nullptr);
    // cleanPath folds the step upwards, so the expected path names the photos folder beside the
    // temporary one and holds no "..".
    EXPECT_EQ(c->image_path, QDir::cleanPath(m_dir.path() + QStringLiteral("/../photos/p.jpg")));
}

// Sizes, focal lengths, principal points and matrices that no camera has are refused with a message
// naming the file, whatever the dialect and lens model.
TEST_F(CalibrationFile, OutOfRangeNumbersAreRefused)
{
    // The common tail of the partner cases. It closes the camera and the root, so each case adds
    // only the opening tags, the IO element and, where needed, a matrix.
    const QByteArray partner_camera
        = "<DistortionParameters/><TransformationParameters/></Camera></TrivaneCameraCalibration>";
    // The limits are tried from both sides: 65535 loads and 65536 does not, 0 counts as unset and
    // loads, -1 does not. The overflowing texts differ by type: 1e400 is too large for a double
    // and 1e39 for a float, while 1e300 is a finite double and is refused all the same.
    struct number_case
    {
        const char* name;
        QByteArray content;
        bool loads;
    } cases[] = {
        { "largest.cal",
            "<camera_calibration Width='65535' Height='65535'><InternalOpenCV fx='1' "
            "fy='1'/></camera_calibration>",
            true },
        { "unset.cal",
            "<camera_calibration Width='0' Height='0'><InternalOpenCV fx='0' fy='0'/></camera_calibration>",
            true },
        { "wide.cal", "<camera_calibration Width='65536' Height='10'><InternalOpenCV/></camera_calibration>",
            false },
        { "negative.cal", "<camera_calibration Width='10' Height='-1'><InternalOpenCV/></camera_calibration>",
            false },
        { "huge.cal", "<camera_calibration Width='2147483647'><InternalOpenCV/></camera_calibration>",
            false },
        { "fraction.cal", "<camera_calibration Width='640.5'><InternalOpenCV/></camera_calibration>", false },
        { "nan_fx.cal", "<camera_calibration><InternalOpenCV fx='nan' fy='1'/></camera_calibration>", false },
        { "negative_fy.cal", "<camera_calibration><InternalOpenCV fx='1' fy='-500'/></camera_calibration>",
            false },
        { "inf_cx.cal", "<camera_calibration><InternalFisheye fx='1' fy='1' cx='inf'/></camera_calibration>",
            false },
        { "huge_cy.cal",
            "<camera_calibration><InternalOpenCV fx='1' fy='1' cy='1e300'/></camera_calibration>", false },
        { "nan_sphere.cal",
            "<camera_calibration><InternalSpherical fx='1' fy='1' cx='nan'/></camera_calibration>", false },
        { "nan_rotation.cal",
            "<camera_calibration Version='2'><InternalOpenCV/>"
            "<Model2CameraMatrix><Matrix4x4 RowOrder='nan inf "
            "1e400'/></Model2CameraMatrix></camera_calibration>",
            false },
        { "column_overflow.cal",
            "<camera_calibration Version='2'><InternalOpenCV/>"
            "<World2CameraMatrix><Matrix4x4 ColumnOrder='1 0 0 0 0 "
            "1e400'/></World2CameraMatrix></camera_calibration>",
            false },
        { "nan_trajectory.cal",
            "<camera_calibration Version='2'><InternalOpenCV/>"
            "<Trajectory id='3'><Matrix4x4 RowOrder='1 0 0 -inf'/></Trajectory></camera_calibration>",
            false },
        { "partner_nan.xml", "<TrivaneCameraCalibration><Camera><IO fx='nan' fy='1'/>" + partner_camera,
            false },
        { "partner_inf_cy.xml",
            "<TrivaneCameraCalibration><Camera><IO fx='1' fy='1' cy='1e39'/>" + partner_camera, false },
        { "partner_rotation.xml",
            "<TrivaneCameraCalibration><Model2CameraMatrix><Matrix4x4 RowOrder='nan 0 0 "
            "0'/></Model2CameraMatrix>"
            "<Camera><IO fx='1' fy='1'/>"
                + partner_camera,
            false },
    };
    for (const number_case& nc : cases) {
        // A capture for each case, so that a message from an earlier file cannot satisfy the check
        // for this one.
        const zk::algorithms::testing::log_capture logs;
        const QString path = write(QString::fromLatin1(nc.name), nc.content);
        auto c = load(path);
        EXPECT_EQ(c != nullptr, nc.loads) << nc.name;
        if (nc.loads)
            continue;
        // Only the path is looked for, not the wording, so the messages may change as long as they
        // name the file.
        EXPECT_FALSE(logs.containing(path.toStdString()).empty()) << nc.name;
    }
}

// Files a calibration names must be files: an image or model path that ends in a folder step would
// make the rectified photograph land wherever the calibration points.
TEST_F(CalibrationFile, NamedPathsMustBeFiles)
{
    // The folder has to exist: without it the bare name "photos" could not be told from a file
    // that is merely missing.
    ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("photos")));
    // The first four cases leave the model name empty, which is allowed, so the image alone is to
    // blame. The last has a good image name, which leaves only the model path.
    struct path_case
    {
        const char* name;
        const char* image;
        const char* model;
    } cases[] = {
        { "up.cal", "../..", "" },
        { "here.cal", ".", "" },
        { "folder.cal", "photos", "" },
        { "slash.cal", "photos/", "" },
        { "model_up.cal", "p.jpg", "../.." },
    };
    for (const path_case& pc : cases) {
        const zk::algorithms::testing::log_capture logs;
        const QString path = write(QString::fromLatin1(pc.name),
            QByteArray("<camera_calibration Image='") + pc.image + "'><InternalOpenCV/><Model Filename='"
                + pc.model + "'/></camera_calibration>");
        EXPECT_EQ(load(path), nullptr) << pc.name;
        EXPECT_FALSE(logs.containing(path.toStdString()).empty()) << pc.name;
    }
    // A photograph in a subfolder or next to the calibrations' folder is still a photograph.
    for (const char* image : { "photos/p.jpg", "../photos/p.jpg" }) {
        // Neither photograph exists on disk; a missing file is accepted, only a folder is not.
        const QString path = write(QStringLiteral("good.cal"),
            QByteArray("<camera_calibration Image='") + image + "'><InternalOpenCV/></camera_calibration>");
        EXPECT_NE(load(path), nullptr) << image;
    }
}

// A calibration that names no photograph or no model names none after a save: the folder it was read
// from is no file, and a save that wrote it as "." made the file unreadable.
TEST_F(CalibrationFile, UnnamedPhotoAndModelStayUnnamedThroughASave)
{
    const struct
    {
        const char* name;
        QByteArray text;
    } cases[] = {
        { "nothing named", "<camera_calibration><InternalOpenCV fx='500' fy='500'/></camera_calibration>" },
        { "empty names", "<camera_calibration Image=''><InternalOpenCV/><Model Filename=''/></camera_calibration>" },
        { "photo only", "<camera_calibration Image='p.jpg'><InternalSpherical/></camera_calibration>" },
    };
    for (const auto& uc : cases) {
        const QString path = write(QStringLiteral("unnamed.cal"), uc.text);
        auto c = load(path);
        ASSERT_NE(c, nullptr) << uc.name;
        // Read from the document itself, so a new case needs no extra flag to say whether a
        // photograph is named.
        const bool photo = uc.text.contains("p.jpg");
        EXPECT_EQ(c->image_path.isEmpty(), !photo) << uc.name;
        EXPECT_TRUE(c->model_path.isEmpty()) << uc.name;
        const QString again = m_dir.filePath(QStringLiteral("again.cal"));
        // Both formats write the names, so each is saved and loaded. The second round starts from
        // the same object, which the first save must have left unchanged.
        for (const int version : { 1, 2 }) {
            ASSERT_TRUE(c->save_to_file(again, version)) << uc.name;
            auto back = load(again);
            ASSERT_NE(back, nullptr) << uc.name << " version " << version;
            // The copy lies in the same folder as the first file, so the relative name leads back
            // to the same absolute path.
            EXPECT_EQ(back->image_path, c->image_path) << uc.name;
            EXPECT_TRUE(back->model_path.isEmpty()) << uc.name;
        }
    }
}

// A save that fails part-way leaves the previous calibration file as it was.
TEST_F(CalibrationFile, FailedSaveKeepsThePreviousFile)
{
    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = 640;
    c->height = 480;
    c->fx = c->fy = 500.0;
    const QString path = m_dir.filePath(QStringLiteral("kept.cal"));
    ASSERT_TRUE(c->save_to_file(path, 2));
    QFile before_file(path);
    ASSERT_TRUE(before_file.open(QIODevice::ReadOnly));
    // The exact bytes are kept, as the later checks compare the whole file and not only whether it
    // still loads.
    const QByteArray before = before_file.readAll();
    before_file.close();

    // Thousands of matches make the new document far larger than the file size the process may write.
    for (int i = 0; i < 5000; ++i) {
        zk::vision::projection_pair p;
        p.image_label = QStringLiteral("point %1").arg(i);
        p.model_x = i * 0.125;
        c->pairs.push_back(p);
    }
    {
        // The 4096 spare bytes let the save begin and then run out of room: 5000 matches cannot
        // fit into less than one byte each. The block ends the limit before the files are read
        // again.
        const file_size_limit limit(before.size() + 4096);
        EXPECT_FALSE(c->save_to_file(path, 2));
    }
    QFile after_file(path);
    ASSERT_TRUE(after_file.open(QIODevice::ReadOnly));
    const QByteArray after = after_file.readAll();
    EXPECT_EQ(after.size(), before.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both files in full; the
    // size check before it gives a first hint.
    EXPECT_TRUE(after == before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 1) << "no temporary file is left behind";

    // A process that can open no new file, whoever it runs as (a read-only folder does not stop
    // root): the save fails and the old file stays.
    bool saved = true;
    {
        const descriptor_limit limit;
        // The result is kept and checked after the block, when the process can open files again.
        saved = c->save_to_file(path, 2);
    }
    EXPECT_FALSE(saved);
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_TRUE(again.readAll() == before);
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).size(), 1) << "no temporary file is left behind";
}

// A structured scan named as the model gives the calibration its pose on reading.
TEST_F(CalibrationFile, StructuredScanModelGivesThePose)
{
    // The scan carries the pose and has to be saved under its path first, because reading the
    // calibration opens the model file.
    GridPointCloud scan;
    scan.resize(4, 3);
    const Eigen::Affine3d scan_view(file_test_pose());
    scan.setModelView(zk::Pose(scan_view));
    const QString scan_path = m_dir.filePath(QStringLiteral("scan.rgp"));
    scan.setFilePath(scan_path);
    ASSERT_TRUE(scan.save(true));

    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    // The calibration's own model_pose is left at its default, so the expected pose can only have
    // come from the scan.
    c->model_path = scan_path;
    const QString path = m_dir.filePath(QStringLiteral("on_scan.cal"));
    ASSERT_TRUE(c->save_to_file(path, 2));
    auto back = load(path);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->model_path, scan_path);
    expect_matrix_near(back->model_pose.getLocalViewMatrix().matrix(), scan_view.matrix(), 1e-12);

    // Another suffix is not opened: the stored pose stays.
    const QString other = m_dir.filePath(QStringLiteral("scan.rup"));
    // A byte-for-byte copy, so the content is equally good and only the suffix decides whether it
    // is opened.
    QFile::copy(scan_path, other);
    c->model_path = other;
    ASSERT_TRUE(c->save_to_file(path, 2));
    // The stored pose is the untouched default, hence identity and not the pose of the scan.
    EXPECT_TRUE(load(path)->model_pose.getLocalViewMatrix().matrix().isIdentity());
}

// Reaches the calibration reader the way the rest of the program can, through the object factory,
// and checks that the size and the kind of projection arrive in the camera it creates.
TEST_F(CalibrationFile, FilterAndRegisteredCameraReader)
{
    const FileFilterName filter = camera_calibration::file_filter_name();
    EXPECT_EQ(filter.mimeType().type(), QStringLiteral("text/vnd.quorvex.cameracalibration"));
    EXPECT_EQ(filter.suffix(), QStringLiteral("cal"));

    std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(zk::vision::opencv));
    c->width = 800;
    c->height = 600;
    c->fx = c->fy = 700.0;
    c->cx = 400.0;
    c->cy = 300.0;
    c->update_fov();
    c->to_camera_kind = zk::vision::world_to_camera;
    c->to_camera_matrix = file_test_pose();
    const QString path = m_dir.filePath(QStringLiteral("projector.cal"));
    ASSERT_TRUE(c->save_to_file(path, 2));
    std::unique_ptr<Camera> camera(ObjectFactory::instance()->createCameraFromCalibration(path));
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->getProjectionType(), Camera::Perspective);
    EXPECT_EQ(camera->getProjection()->getResolutionWidth(), 800);
    // A missing file gives null here too, so callers of the factory have to check the result.
    EXPECT_EQ(ObjectFactory::instance()->createCameraFromCalibration(m_dir.filePath(QStringLiteral("none.cal"))),
              nullptr);
}

} // namespace
