// Camera calibration files: a bundle of "camera.cal" (the own dialect) or "camera.xml" (the partner
// scanner's dialect) and the files it may name beside it. A calibration that loads is used the way
// the calibration dialog uses one (projections, fit errors, a camera entity), saved in both layouts
// and loaded again.
#include <zk_algorithms/vision/camera_calibration.hpp>
#include <zk_fuzz/fuzz_support.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Entity.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QFile>

#include <Eigen/Geometry>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using zk::vision::camera_calibration;

namespace {

// Each input is unpacked into a folder, and each calibration document found there is loaded, run
// through the projection, fit and camera calls, then written and read back in layouts 1 and 2.
// Input that does not load is skipped; a failed save, a failed reload or a changed lens model
// after a good load aborts the process, which is how the fuzzer sees it. Seed writing is a
// separate path started from the initializer, and it exits with status 1 on failure. Both paths
// pass files by name through one path conversion.
QString calibration_fuzz_path(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// Calibrations of every lens model written by the project's writer in both layouts, and the
// hand-made and partner documents of the calibration file tests.
void write_calibration_seeds(const std::filesystem::path& seeds)
{
    // The writer's attributes in one order from run to run: the seeds change only when the writer does.
    qSetGlobalQHashSeed(0);
    const auto folder = zk::fuzz::scratch_folder();
    // One file name serves all the saves below, so each result has to be read back before the next
    // save replaces it.
    const auto path = folder / "camera.cal";
    for (const auto model : { zk::vision::opencv, zk::vision::spherical, zk::vision::fisheye }) {
        std::unique_ptr<camera_calibration> c(camera_calibration::from_camera_model(model));
        c->width = 640;
        c->height = 480;
        c->fx = 500.0;
        c->fy = 501.0;
        c->cx = 320.0;
        c->cy = 240.0;
        c->distortion[0] = 0.1;
        c->distortion[1] = -0.02;
        // Index 2 is skipped, so that coefficient keeps whatever value the factory gave it.
        c->distortion[3] = 0.001;
        c->image_path = calibration_fuzz_path(folder / "photo.jpg");
        // An angle-axis rotation needs a unit axis, hence the normalization; without it the 3x3
        // block would not be a rotation.
        c->to_camera_matrix.topLeftCorner<3, 3>()
            = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).toRotationMatrix();
        c->to_camera_matrix.topRightCorner<3, 1>() = Eigen::Vector3d(0.25, -1.5, 3.125);
        zk::vision::projection_pair pair;
        pair.image_x = 100.0f;
        pair.image_y = 50.0f;
        pair.model_x = 1.0;
        pair.model_z = 4.0;
        pair.image_label = QStringLiteral("A");
        pair.valid = true;
        // The same pair is entered twice, so the seeds also carry duplicate matches.
        c->pairs = { pair, pair };
        c->trajectory_id = 3;
        c->trajectory_timestamp = 1.7e9;
        for (const int version : { 1, 2 }) {
            if (!c->save_to_file(calibration_fuzz_path(path), version))
                std::exit(1);
            // The number in the name is the enum's integer value, so a model with value 0 gives
            // "model0_v1" and "model0_v2". The bundle entry must be called camera.cal, since the
            // test looks files up by that name.
            zk::fuzz::write_seed(seeds, "model" + std::to_string(int(model)) + "_v" + std::to_string(version),
                zk::fuzz::write_bundle({ { "camera.cal", zk::fuzz::read_file(path) } }));
        }
    }
    // This covers what the writer's seeds may not: an unknown element, a comment, an empty match
    // and missing attributes. Read by columns, the first matrix has translation (5, 6, 7) and a
    // bottom row of 4 0 0 1; the second gives only four of sixteen numbers.
    zk::fuzz::write_seed(seeds, "hand_made",
        zk::fuzz::write_bundle({ { "camera.cal",
            "<camera_calibration Width='640' Height='480' Image='photo.jpg'> <Other/>"
            " <InternalOpenCV fx='500' fy='501' cx='320' cy='240' k1='0.1' p2='0.01'/>"
            " <Model2CameraMatrix><Matrix4x4 ColumnOrder='1 2 3 4  0 1 0 0 0 0 1 0 5 6 7 1'/></Model2CameraMatrix>"
            " <Model Filename='scan.rgp'><Matches><Match ImageX='1' ModelZ='2'/><!-- note --><Match/></Matches></Model>"
            " <Trajectory id='-1' timestamp='9.5'><Matrix4x4 RowOrder='2 0 0 1'/></Trajectory>"
            "</camera_calibration>" } }));
    zk::fuzz::write_seed(seeds, "partner",
        zk::fuzz::write_bundle({ { "camera.xml",
            "<TrivaneCameraCalibration><PanAngle>12.5</PanAngle><Pose/>"
            "<Model2CameraMatrix><Matrix4x4 RowOrder='1 0 0 0.5 0 1 0 0 0 0 1 2 0 0 0 1'/></Model2CameraMatrix>"
            "<Cameras><Camera><IO fx='1000.5' fy='999.5' cx='512' cy='384'/>"
            "<DistortionParameters k1='-0.2' k2='0.05' k3='0.001' p1='0.0005' p2='-0.0003'/>"
            "<TransformationParameters rowOrder='1 0 0 1000 0 1 0 0 0 0 1 0 0 0 0 1'/></Camera></Cameras>"
            "</TrivaneCameraCalibration>" } }));
}

// Nothing is compared here: the calls only have to survive whatever values the file held. The sum
// gives the results a use.
void use_calibration(camera_calibration& c)
{
    double sum = 0.0;
    for (const zk::vision::projection_pair& pair : c.pairs) {
        sum += c.fit_error(pair);
        double u = 0.0, v = 0.0;
        // The projected point counts only when the call reports success.
        if (c.reproject_world(Eigen::Vector3d(pair.model_x, pair.model_y, pair.model_z), u, v))
            sum += u + v;
        double rx = 0.0, ry = 0.0;
        c.rectified_to_raw(pair.image_x, pair.image_y, rx, ry);
        c.centred_rectified_to_raw(pair.image_x, pair.image_y, rx, ry);
        sum += rx + ry;
    }
    // One flag per pair, all set. A calibration without pairs gives an empty mask, so the fit
    // errors are also taken over nothing.
    std::vector<bool> mask(c.pairs.size(), true);
    int inliers = 0;
    sum += c.fit_error(mask) + c.fit_error(mask, 0.01, inliers);
    for (const Eigen::Vector3d& p : { Eigen::Vector3d(0.0, 0.0, 5.0), Eigen::Vector3d(1.0, -2.0, 3.0) }) {
        double u = 0.0, v = 0.0;
        if (c.project(p, u, v))
            sum += u + v;
        // Called even when project refused the point; u and v start at zero, so the sum never
        // reads an uninitialized value.
        c.project_distorted(p, u, v);
        sum += u + v;
    }
    c.update_fov();
    // The caller owns both new entities, and they are deleted on return.
    std::unique_ptr<W5Entity> camera(c.create_camera());
    std::unique_ptr<W5Entity> viewer(c.create_viewer_camera());
    (void)sum;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Never deleted, so the application object lasts for all inputs. It is created before the
    // seeds are written, as that already uses the calibration code.
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_calibration_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const auto folder = zk::fuzz::unpack(zk::fuzz::read_bundle(bytes, size));
    for (const char* name : { "camera.cal", "camera.xml" }) {
        // A bundle may hold both documents, one or neither; each one present is tested on its own.
        if (!std::filesystem::exists(folder / name))
            continue;
        std::unique_ptr<camera_calibration> c(camera_calibration::load_from_file(calibration_fuzz_path(folder / name)));
        if (!c)
            continue;
        use_calibration(*c);
        // What the writer makes of a calibration it read must read back.
        const auto saved = folder / "saved.cal";
        // The calibration is saved as use_calibration left it, after update_fov. Layout 2
        // overwrites the file only once layout 1 has been read back.
        for (const int version : { 1, 2 }) {
            if (!c->save_to_file(calibration_fuzz_path(saved), version))
                std::abort();
            std::unique_ptr<camera_calibration> again(camera_calibration::load_from_file(calibration_fuzz_path(saved)));
            // The null test must come first, as the second operand dereferences the reloaded
            // calibration.
            if (!again || again->model_type() != c->model_type())
                std::abort();
        }
    }
    return 0;
}
