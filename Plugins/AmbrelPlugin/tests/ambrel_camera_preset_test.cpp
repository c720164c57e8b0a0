// The backpack camera preset: images assigned to the five cameras by their names, and the backpack's
// JSON calibration turned into five calibration files, with bad input refused.

#include "ambrel_camera_preset.h"

#include "ambrel_test_support.h"

#include <W5Core/Application.h>
#include <W5Core/FolderName.h>

#include <zk_algorithms/vision/camera_calibration.hpp>

#include <zk_test_support/log_capture.hpp>

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace camera_preset_cases {

using zk::utils::logging::log_level;

// A backpack calibration of five cameras; values that a case replaces come from overrides.
QByteArray calibration_json(const QString& device, const QJsonObject& overrides = {},
    const QJsonArray& headRotation = QJsonArray { 1, 0, 0, 0, 1, 0, 0, 0, 1 })
{
    QJsonObject returned { { "deviceID_string", device }, { "sensor width", "1280" }, { "sensor height", "960" } };
    for (int i = 0; i < 5; ++i) {
        const QString n = QString::number(i);
        returned.insert("D_" + n, "[0.1, -0.2, 0.001, 0.002, 0.05]");
        returned.insert("K_" + n, QStringLiteral("[%1, 0, 640; 0, %2, 480; 0, 0, 1]").arg(600 + i).arg(610 + i));
        returned.insert("T_" + n, "[1000, 0, 0]");
        returned.insert("R_" + n, "[1, 0, 0; 0, 1, 0; 0, 0, 1]");
    }
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        returned.insert(it.key(), it.value());
    const QJsonObject pose { { "rotation", headRotation }, { "translation", QJsonArray { 0.0, 0.0, 0.5 } } };
    const QJsonObject root { { "acquisitionConfiguration",
        QJsonObject { { "SensorsManager-Parameters",
                          QJsonObject { { "Velodyne-IMU-Camera",
                              QJsonObject { { "Occam-Parameters",
                                  QJsonObject { { "pose_Camera_wrt_centralRef",
                                      QString::fromUtf8(QJsonDocument(pose).toJson(QJsonDocument::Compact)) } } } } } } },
            { "VelodyneIMU", QJsonObject { { "OccamReturnParameters", returned } } } } } };
    return QJsonDocument(root).toJson();
}

// Names ending in the camera number land in that camera, in any order; a number outside the head and
// a name of another shape are refused, the second ending the assignment.
TEST(AmbrelPresetTest, ImagesGoToTheCamerasTheirNamesGive)
{
    AmbrelPreset preset;
    ASSERT_EQ(preset.camera_count, 5);
    ASSERT_EQ(preset.cameras.size(), 5u);
    preset.setImages({ "/f/a-b-c-d-3.jpg", "/f/a-b-c-d-0.jpg", "/f/a-b-c-d-4.jpg", "/f/a-b-c-d-1.jpg", "/f/a-b-c-d-2.jpg" });
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(preset.cameras[i].images.size(), 1u) << i;
        EXPECT_EQ(preset.cameras[i].images[0].path, QStringLiteral("/f/a-b-c-d-%1.jpg").arg(i));
        EXPECT_TRUE(preset.cameras[i].swap_red_blue);
    }

    zk::test_support::log_capture logs;
    preset.setImages({ "/f/a-b-c-d-0.jpg", "/f/a-b-c-d-0.jpg", "/f/x-x-x-x-7.jpg", "/f/x-x-x-x-n.jpg",
        "/f/a-b-c-d-1.jpg", "/f/frame_12.jpg", "/f/a-b-c-d-2.jpg" });
    EXPECT_TRUE(logs.contains(log_level::info,
        "Ambrel preset: number of images is different from number of cameras; 5 expected, 7 read"));
    EXPECT_EQ(preset.cameras[0].images.size(), 2u);
    EXPECT_EQ(preset.cameras[1].images.size(), 1u);
    EXPECT_TRUE(preset.cameras[2].images.empty()) << "the assignment stops at frame_12.jpg";
    EXPECT_TRUE(logs.contains(log_level::info, "Ambrel preset: /f/x-x-x-x-7.jpg is not an Ambrel camera image"));
    EXPECT_TRUE(logs.contains(log_level::info, "Ambrel preset: /f/frame_12.jpg is not an Ambrel camera image"));
}

// The images folder is shared by the test processes that ctest runs side by side: each test writes
// files of a device identifier of its own and removes only those.
struct ambrel_preset_files : ::testing::Test
{
    QTemporaryDir dir;
    QString folder = zk_application::instance()->getFolderPath(W5::Images);
    QStringList written;

    QString write(const QByteArray& bytes)
    {
        const QString path = dir.filePath("calibration.json");
        EXPECT_TRUE(ambrel_test::write_file(path, bytes));
        return path;
    }
    void TearDown() override
    {
        // No patterns would list the whole folder.
        if (written.isEmpty())
            return;
        for (const QString& name : QDir(folder).entryList(written, QDir::Files))
            QFile::remove(folder + "/" + name);
    }
};

// Five files named by the device identifier, read back with the calibration reader.
TEST_F(ambrel_preset_files, CalibrationBecomesFiveFiles)
{
    written = QStringList { "A1_B2_*.cal" };
    AmbrelPreset preset;
    ASSERT_TRUE(preset.loadCalibration(write(calibration_json("A1:B2")), 0));
    for (int i = 0; i < 5; ++i) {
        const QString expected = folder + QStringLiteral("/A1_B2_%1.cal").arg(i);
        EXPECT_EQ(preset.cameras[i].calibration_file, expected);
        std::unique_ptr<zk::vision::camera_calibration> read(zk::vision::camera_calibration::load_from_file(expected));
        ASSERT_NE(read, nullptr) << expected.toStdString();
        EXPECT_DOUBLE_EQ(read->fx, 600 + i);
        EXPECT_DOUBLE_EQ(read->fy, 610 + i);
        EXPECT_DOUBLE_EQ(read->cx, 640);
        EXPECT_EQ(read->width, 1280);
        EXPECT_EQ(read->height, 960);
        EXPECT_DOUBLE_EQ(read->distortion[0], 0.1);
        EXPECT_DOUBLE_EQ(read->distortion[4], 0.05);
        // E = translation of 1 m along x (the text is in millimetres): E^-1 Rz Ry maps the origin to
        // (-1, 0, 0), which the version 1 file stores turned by 180 degrees about z.
        const Eigen::Vector4d origin = read->to_camera_matrix * Eigen::Vector4d(0, 0, 0, 1);
        EXPECT_NEAR(origin.x(), 1.0, 1e-12);
        EXPECT_NEAR(origin.y(), 0.0, 1e-12);
    }
}

// Bad input is refused with false, never read out of bounds or written outside the images folder.
TEST_F(ambrel_preset_files, BadCalibrationsAreRefused)
{
    struct bad_case
    {
        const char* name;
        QByteArray json;
        bool result;
    };
    written = QStringList { "C3_D4_*.cal", "ambrel_*.cal", "___etc_*.cal" };
    const bad_case cases[] = {
        { "short distortion", calibration_json("C3:D4", { { "D_2", "[0.1, 0.2]" } }), false },
        { "two rows", calibration_json("C3:D4", { { "K_1", "[1, 0, 0; 0, 1, 0]" } }), false },
        { "short row", calibration_json("C3:D4", { { "R_4", "[1, 0; 0, 1, 0; 0, 0, 1]" } }), false },
        { "two values", calibration_json("C3:D4", { { "T_0", "[1000, 0]" } }), false },
        { "root array", "[1, 2, 3]", false },
        { "not json", "{ nope", false },
        { "deep nesting", QByteArray(200000, '['), false },
        { "huge width", calibration_json("C3:D4", { { "sensor width", "1e300" } }), false },
        { "nan width", calibration_json("C3:D4", { { "sensor width", "nan" } }), false },
        { "infinite height", calibration_json("C3:D4", { { "sensor height", "inf" } }), false },
        { "negative width", calibration_json("C3:D4", { { "sensor width", "-1280" } }), false },
        { "zero height", calibration_json("C3:D4", { { "sensor height", "0" } }), false },
        { "width past 16 bits", calibration_json("C3:D4", { { "sensor width", "65536" } }), false },
        { "no width", calibration_json("C3:D4", { { "sensor width", QJsonValue() } }), false },
        { "zero focal lengths", calibration_json("C3:D4", { { "K_3", "[0, 0, 640; 0, 0, 480; 0, 0, 1]" } }), false },
        { "negative focal length", calibration_json("C3:D4", { { "K_1", "[-600, 0, 640; 0, 610, 480; 0, 0, 1]" } }),
            false },
        { "nan intrinsics", calibration_json("C3:D4", { { "K_2", "[nan, 0, 640; 0, 610, 480; 0, 0, 1]" } }), false },
        { "infinite principal point",
            calibration_json("C3:D4", { { "K_4", "[600, 0, inf; 0, 610, 480; 0, 0, 1]" } }), false },
        { "nan distortion", calibration_json("C3:D4", { { "D_3", "[0.1, nan, 0.001, 0.002, 0.05]" } }), false },
        { "infinite translation", calibration_json("C3:D4", { { "T_4", "[1000, inf, 0]" } }), false },
        { "all-zero rotation", calibration_json("C3:D4", { { "R_4", "[0, 0, 0; 0, 0, 0; 0, 0, 0]" } }), false },
        { "mirroring rotation", calibration_json("C3:D4", { { "R_2", "[-1, 0, 0; 0, 1, 0; 0, 0, 1]" } }), false },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        AmbrelPreset preset;
        EXPECT_EQ(preset.loadCalibration(write(c.json), 0), c.result);
        // A refused document writes no calibration, not even of the cameras before the bad one.
        EXPECT_EQ(QDir(folder).entryList({ "C3_D4_*.cal" }, QDir::Files), QStringList());
        for (const auto& camera : preset.cameras)
            EXPECT_TRUE(camera.calibration_file.isEmpty());
    }
    {
        zk::test_support::log_capture logs;
        AmbrelPreset preset;
        EXPECT_FALSE(preset.loadCalibration(
            write(calibration_json("C3:D4", { { "K_3", "[0, 0, 640; 0, 0, 480; 0, 0, 1]" } })), 0));
        EXPECT_TRUE(logs.contains(
            log_level::warning, "Ambrel preset: the focal lengths 0 and 0 of camera 3 are not positive numbers."));
        EXPECT_FALSE(preset.loadCalibration(write(calibration_json("C3:D4", { { "sensor width", "-1280" } })), 0));
        EXPECT_TRUE(logs.contains(log_level::warning,
            "Ambrel preset: the sensor size \"-1280\" x \"960\" is not two whole numbers from 1 to 65535."));
    }
    // A value that is not a number is refused, never read as 0, and so is a head pose that scales or
    // mirrors; what the user is told names the reason.
    {
        struct refused
        {
            const char* name;
            QByteArray json;
            const char* reason;
        };
        const refused numbers[] = {
            { "distortion of letters", calibration_json("C3:D4", { { "D_1", "[a, b, c, d, e]" } }),
                "the distortion \"[a, b, c, d, e]\" of camera 1 holds a value that is not a number." },
            { "one distortion of letters", calibration_json("C3:D4", { { "D_4", "[0.1, -0.2, x, 0.002, 0.05]" } }),
                "the distortion \"[0.1, -0.2, x, 0.002, 0.05]\" of camera 4 holds a value that is not a number." },
            { "translation of letters", calibration_json("C3:D4", { { "T_0", "[x, y, z]" } }),
                "the translation \"[x, y, z]\" of camera 0 holds a value that is not a number." },
            { "rotation with one unreadable entry",
                calibration_json("C3:D4", { { "R_3", "[1, nope, 0; 0, 1, 0; 0, 0, 1]" } }),
                "invalid calibration rotation found in the file." },
            { "intrinsics with one unreadable entry",
                calibration_json("C3:D4", { { "K_2", "[600, 0, 640; 0, 610, 480; 0, zero, 1]" } }),
                "invalid calibration intrinsic matrix found in the file." },
            { "head pose 1000 I", calibration_json("C3:D4", {}, QJsonArray { 1000, 0, 0, 0, 1000, 0, 0, 0, 1000 }),
                "the head pose pose_Camera_wrt_centralRef is not a rotation and a translation." },
            { "mirroring head pose", calibration_json("C3:D4", {}, QJsonArray { 1, 0, 0, 0, -1, 0, 0, 0, 1 }),
                "the head pose pose_Camera_wrt_centralRef is not a rotation and a translation." },
            { "skewed head pose", calibration_json("C3:D4", {}, QJsonArray { 1, 0.2, 0, 0, 1, 0, 0, 0, 1 }),
                "the head pose pose_Camera_wrt_centralRef is not a rotation and a translation." },
        };
        for (const refused& c : numbers) {
            SCOPED_TRACE(c.name);
            zk::test_support::log_capture logs;
            AmbrelPreset preset;
            EXPECT_FALSE(preset.loadCalibration(write(c.json), 0));
            EXPECT_EQ(preset.failure().toStdString(), c.reason);
            EXPECT_TRUE(logs.contains(log_level::warning, std::string("Ambrel preset: ") + c.reason));
            EXPECT_EQ(QDir(folder).entryList({ "C3_D4_*.cal" }, QDir::Files), QStringList());
        }
        // A head turned by a printed rotation is still a pose.
        written << "G7_H8_*.cal";
        AmbrelPreset turned;
        EXPECT_TRUE(turned.loadCalibration(
            write(calibration_json("G7:H8", {}, QJsonArray { 0.7071, -0.7071, 0, 0.7071, 0.7071, 0, 0, 0, 1 })), 0));
        EXPECT_TRUE(turned.failure().isEmpty());
    }
    // A rotation printed with few digits is still one.
    {
        written << "E5_F6_*.cal";
        AmbrelPreset preset;
        EXPECT_TRUE(preset.loadCalibration(
            write(calibration_json("E5:F6", { { "R_0", "[0.7071, -0.7071, 0; 0.7071, 0.7071, 0; 0, 0, 1]" } })), 0));
    }
    zk::test_support::log_capture logs;
    AmbrelPreset arrayRoot;
    EXPECT_FALSE(arrayRoot.loadCalibration(write("[1]"), 0));
    EXPECT_TRUE(logs.contains(
        log_level::warning, "Import tags error: error while parsing ambrel calibration root json object."));

    // A device identifier that would leave the folder stays one file name inside it.
    AmbrelPreset escaping;
    ASSERT_TRUE(escaping.loadCalibration(write(calibration_json("../../etc/x")), 0));
    for (const auto& camera : escaping.cameras) {
        EXPECT_EQ(QFileInfo(camera.calibration_file).absolutePath(), QFileInfo(folder).absoluteFilePath());
        EXPECT_FALSE(camera.calibration_file.contains(".."));
    }
    for (const auto& camera : escaping.cameras)
        QFile::remove(camera.calibration_file);
}

} // namespace camera_preset_cases
