/*
 * Checks which cameras are found in an acquisition folder, and how a project folder is recognised
 * and its control-point sets are listed. Both tests build small folder trees below the fixture's
 * folder and compare the results in order. Camera detection combines the files present with the
 * device name in the configuration, while control-point sets are ordered by the time stamps of
 * their folders.
 */
#include "AmbrelCameras.h"
#include "AmbrelProject.h"
#include "ambrel_test_support.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

namespace {

// Contains a line comment and a block comment on purpose: strict JSON allows neither, so the
// reader has to accept both for the device name to be found.
QByteArray config(const char* device)
{
    return QStringLiteral("// acquisition\n{\"acquisitionConfiguration\": {\"SensorsManager-Parameters\": "
                          "{\"Velodyne-IMU-Camera\": {/* camera */ \"StreamingCamera-Parameters\": "
                          "{\"name of camera device\": \"%1\"}}}}}")
        .arg(QLatin1String(device))
        .toUtf8();
}

class AmbrelCamerasTest : public ambrel_test::ply_file_test
{
};

} // namespace

// The same files are read under four configurations. Only the exact device name gives models 4 and
// 5; another name, a syntax error or a value of the wrong type gives 2 and 3.
TEST_F(AmbrelCamerasTest, CameraSourcesOfAnAcquisition)
{
    QDir().mkpath(dir.filePath("acq/data/SSCamera"));
    QDir().mkpath(dir.filePath("acq/AmbrelCamera"));
    for (const char* f : { "acq/camera.scamraw", "acq/data/SSCamera/timestamps.log",
             "acq/AmbrelCamera/timestamps.log", "acq/camera.cameraraw" })
        write(f, "x");
    const std::filesystem::path folder = dir.filePath("acq").toStdString();
    const struct
    {
        QByteArray config;
        std::vector<int> models;
    } cases[] = {
        { config("Quorvex QK8"), { 4, 5, 0 } },
        { config("Quorvex QK9"), { 2, 3, 0 } },
        { config("Quorvex QK8").replace("}}}}}", "}}}}"), { 2, 3, 0 } }, // syntax error
        { "{\"acquisitionConfiguration\": 5}", { 2, 3, 0 } },
    };
    for (const auto& c : cases) {
        write("acq/config.json", c.config);
        const auto sources = ambrel_acquisition_cameras(folder);
        std::vector<int> models;
        for (const auto& s : sources)
            models.push_back(static_cast<int>(s.model));
        EXPECT_EQ(models, c.models) << c.config.constData();
        ASSERT_EQ(sources.size(), 3u);
        EXPECT_EQ(sources[0].path, folder / "camera.scamraw");
        EXPECT_EQ(sources[1].path, folder / "data" / "SSCamera")
            << "the single-shot folder, not AmbrelCamera";
        // The last source, model 0, is offered without a path, as no file in the folder supplies
        // its data.
        EXPECT_TRUE(sources[2].path.empty());
    }
    // Without its log the first single-shot folder no longer counts, and "AmbrelCamera" takes its
    // place. The streaming source goes with its file, leaving two sources.
    QFile::remove(dir.filePath("acq/data/SSCamera/timestamps.log"));
    QFile::remove(dir.filePath("acq/camera.scamraw"));
    const auto fallback = ambrel_acquisition_cameras(folder);
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_EQ(fallback[0].model, Ambrel::camera_model::garmin_singleshot);
    EXPECT_EQ(fallback[0].path, folder / "AmbrelCamera");
    EXPECT_TRUE(ambrel_acquisition_cameras(folder / "none").empty());
    EXPECT_FALSE(ambrel_is_qk8_camera(folder / "missing.json"));
}

TEST_F(AmbrelCamerasTest, ProjectFolderAndControlPoints)
{
    EXPECT_FALSE(ambrel_is_project_folder(dir.filePath("ws")));
    QDir().mkpath(dir.filePath("ws"));
    // The folder alone is not enough; "ws_info.json" makes it a project.
    EXPECT_FALSE(ambrel_is_project_folder(dir.filePath("ws")));
    write("ws/ws_info.json", "{}");
    EXPECT_TRUE(ambrel_is_project_folder(dir.filePath("ws")));

    AmbrelProject project(dir.filePath("ws"));
    EXPECT_TRUE(project.control_point_files().isEmpty());
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    const struct
    {
        const char* name;
        int age;
        bool pose;
    } sets[] = { { "b", 10, true }, { "a", 30, false }, { "c", 10, true }, { "z", 20, true } };
    for (const auto& s : sets) {
        QDir().mkpath(dir.filePath(QStringLiteral("ws/control_points/%1").arg(s.name)));
        if (s.pose)
            write(QStringLiteral("ws/control_points/%1/%1.pose").arg(s.name), "<Pose/>");
        // Set after the pose file is written, because adding a file to a folder renews the
        // folder's own time.
        QProcess::execute(QStringLiteral("touch"),
            { QStringLiteral("-d"), QStringLiteral("@%1").arg(base.addSecs(-s.age).toSecsSinceEpoch()),
                dir.filePath(QStringLiteral("ws/control_points/%1").arg(s.name)) });
    }
    write("ws/control_points/file.txt", "not a set");
    // Oldest first, by age in seconds: a (30), z (20), then c and b (10 each), where equal times
    // go in descending name order. The loose file is not listed.
    EXPECT_EQ(project.control_point_files(), (QStringList { "a", "z", "c", "b" }));
    EXPECT_EQ(project.control_point_pose_path("c"),
        QFileInfo(dir.filePath("ws/control_points/c/c.pose")).absoluteFilePath());
    EXPECT_TRUE(project.control_point_pose_path("a").isEmpty()) << "listed, but without a pose file";
    EXPECT_TRUE(project.control_point_pose_path("missing").isEmpty());
    EXPECT_TRUE(AmbrelProject(QString()).control_point_pose_path("c").isEmpty());
}
