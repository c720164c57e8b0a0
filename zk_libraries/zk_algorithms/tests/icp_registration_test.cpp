/*
 * Runs the whole scan registration on generated scenes whose true motion is known, and checks the
 * pieces it is built from. Each test sets parameters, attaches a moving and a reference scan, then
 * runs perform_registration on the calling thread or start_process on the object's own thread. The
 * outcome is read from the returned transform, the error code, the log and the signals sent after
 * each iteration. Further tests cover constraints, cancelling, repeatability and unusable
 * parameters, as well as the closed-form and point-to-plane fits on small point sets.
 */
#include "bench_scans.hpp"
#include "log_capture.hpp"
#include "registration_scenes.hpp"
#include "scenes.hpp"

#include <zk_algorithms/registration/icp_registration.hpp>

#include <W5Core/PointCloud.h>

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace {

using namespace zk::algorithms::testing;
using zk::registration::affine_transform;
using zk::registration::icp_parameters;
using zk::registration::icp_registration;

// Starts from the defaults so that fields not named here hold usable values. It returns a copy,
// which a test may change without affecting others.
icp_parameters precise_parameters()
{
    icp_parameters p;
    p.set_default();
    // The default count: fewer control points leave the millimetre at the noise limit of these scans.
    p.num_reference_control_points = 40000;
    p.min_average_distance = 0.0;
    p.min_error_change_percent = 0.001;
    p.max_iterations = 100;
    return p;
}

// Shared ownership lets one pair be attached to several registration objects in turn.
struct scan_pair
{
    std::shared_ptr<UnstructuredPointCloud> reference;
    std::shared_ptr<UnstructuredPointCloud> moving;
};

// Two scans of the room overlapping by about 60 %; the moving one is displaced by the inverse of `truth`,
// so the correction to find is `truth`.
scan_pair make_pair(const Eigen::Affine3d& truth, double noise = 0.005)
{
    const oriented_points reference = slab_x(room_scan(1, 1200.0, noise), 0.0, 11.0);
    // The slab is cut before the scan is displaced, so its limits are in the frame of the
    // reference. Applying truth to the stored points gives truth * truth⁻¹ * p = p, their place in
    // the room.
    const oriented_points moving
        = transformed(slab_x(room_scan(2, 1200.0, noise), 7.0, 18.0), truth.inverse());
    return { make_cloud(reference), make_cloud(moving) };
}

void attach(icp_registration& icp, const scan_pair& scans)
{
    // This object ends with the function, so attach_scans_to_be_processed has to take over what it
    // needs before it returns. Both scans start at identity, which makes the transform found the
    // full correction.
    icp_registration::scan_registration_info info;
    info.set_scan_to_be_registered(scans.moving, affine_transform::Identity());
    info.add_scan_as_reference(scans.reference, affine_transform::Identity());
    icp.attach_scans_to_be_processed(&info);
}

TEST(icp_registration, recovers_known_motions_within_a_millimetre_and_a_hundredth_of_a_degree)
{
    struct motion_case
    {
        const char* name;
        Eigen::Affine3d truth;
        double noise;
    };
    // The noise-free case ends with errors far below the point spacing, where the neighbour search
    // must still find the matches.
    const motion_case cases[] = {
        { "large yaw", motion(10.0, 0.0, 0.0, { 0.5, -0.3, 0.1 }), 0.005 },
        { "tilted", motion(-7.0, 2.0, -1.5, { -0.6, 0.4, -0.2 }), 0.005 },
        { "long shift", motion(4.0, -1.0, 0.5, { 1.0, 0.0, 0.0 }), 0.005 },
        { "noise-free", motion(1.0, 0.0, 0.0, { 0.0, 0.0, 0.0 }), 0.0 },
    };
    for (const motion_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scan_pair scans = make_pair(c.truth, c.noise);
        icp_registration icp;
        icp.set_registration_parameters(precise_parameters());
        attach(icp, scans);
        affine_transform result = affine_transform::Identity();
        ASSERT_TRUE(icp.perform_registration(result)) << icp.icp_execution_error_string().toStdString();
        EXPECT_EQ(icp.icp_execution_error(), icp_registration::success);
        const Eigen::Matrix3d r = zk::registration::rotation_part(result);
        // The transposed true rotation times the found one is the remaining turn, identity for a
        // perfect result. Its angle is a single measure for errors about any axis.
        EXPECT_LT(rotation_angle_deg(c.truth.linear().transpose() * r), 0.01);
        EXPECT_LT((result.translation() - c.truth.translation()).norm(), 0.001);
        // The error left at the end cannot go below the noise of the points, so 0.005 of noise is
        // allowed 0.006 and the clean scans must reach 1e-4.
        EXPECT_LT(icp.get_final_error(), c.noise > 0.0 ? 0.006 : 1e-4);
    }
}

// A 20 x 16 m hall turned by 5 degrees about a corner, with normals estimated from five neighbours: they
// stray by about 6 degrees, which shortens every point-to-plane step. If the search distance followed the
// mean error of the matches kept while the pose still moves, the far matches would drop out and the run
// would stop about two degrees short of the motion.
TEST(icp_registration, converges_on_a_large_scene_with_noisy_normals)
{
    using namespace registration_bench;
    // Takes packed x, y, z floats, so there are size / 3 points, and pairs each with the normal
    // estimated for it.
    auto hall_cloud = [](const std::vector<float>& xyz) {
        oriented_points scan;
        const std::vector<float> normals = estimate_normals(xyz, Eigen::Vector3d::Zero(), 5);
        for (std::size_t i = 0; i < xyz.size() / 3; ++i) {
            scan.points.emplace_back(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
            scan.normals.emplace_back(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
        }
        return make_cloud(scan);
    };
    // Built once, as both motions are measured against the same reference.
    const auto reference
        = hall_cloud(generated_hall(1000000, 1, 0.0, 24.0, {}, Eigen::Affine3d::Identity()));
    // The second motion is that of the benchmark: with five times the mean error as the only search
    // distance and the closed-form step onto the plane feet, the run ends about 10 degrees and 1 m off.
    for (const Eigen::Affine3d& truth :
        { bench_motion(5.0, 0.0, 0.0, { 0.3, -0.2, 0.05 }), bench_motion(10.0, 0.0, 0.0, { 1.0, 0.0, 0.0 }) }) {
        const scan_pair scans { reference, hall_cloud(generated_hall(1000000, 2, 12.0, 36.0, {}, truth.inverse())) };
        icp_parameters p;
        // Uses the plain defaults, not precise_parameters: the default stopping rules must be good
        // enough for the same accuracy.
        p.set_default();
        icp_registration icp;
        icp.set_registration_parameters(p);
        attach(icp, scans);
        affine_transform result = affine_transform::Identity();
        ASSERT_TRUE(icp.perform_registration(result)) << icp.icp_execution_error_string().toStdString();
        EXPECT_LT(
            rotation_angle_deg(truth.linear().transpose() * zk::registration::rotation_part(result)), 0.01);
        EXPECT_LT((result.translation() - truth.translation()).norm(), 0.001);
    }
}

TEST(icp_registration, runs_on_its_own_thread_and_reports_progress)
{
    const scan_pair scans = make_pair(motion(3.0, 0.0, 0.0, { 0.2, 0.1, 0.0 }));
    icp_registration icp;
    icp.set_registration_parameters(precise_parameters());
    attach(icp, scans);
    // Incremented on the registration's thread and read on this one, hence atomic.
    std::atomic<int> iterations { 0 };
    // A direct connection runs the slot on the thread that emits. A queued one would wait for an
    // event loop on this thread, which is blocked in wait and would count nothing.
    QObject::connect(
        &icp, &icp_registration::notify_iteration_performed, &icp,
        [&](unsigned long, double, unsigned long, unsigned long, float) { ++iterations; },
        Qt::DirectConnection);
    icp.start_process();
    // The result is read after the thread has ended. The limit of two minutes turns a run that
    // hangs into a failure.
    ASSERT_TRUE(icp.wait(120000));
    EXPECT_TRUE(icp.get_overall_result());
    EXPECT_GT(iterations.load(), 1);
}

TEST(icp_registration, honours_each_constraint_exactly)
{
    // The true motion tilts and shifts; the constraints forbid part of it.
    const Eigen::Affine3d truth = motion(6.0, 1.0, -1.0, { 0.3, -0.2, 0.1 });
    const scan_pair scans = make_pair(truth);
    // The scan's own origin, the pivot of the fixed translation.
    zk::Pose pose(motion(0, 0, 0, { 3.0, 4.0, 1.5 }));
    // Stored points are given relative to that origin so the placement stays the same.
    {
        // Moves the points into the frame of the new origin: a stored x of 7.5 becomes 4.5 and the
        // pose adds the 3 again. The loop writes the points in place, so the bounding box is
        // recomputed afterwards.
        float* p = scans.moving->points();
        for (std::uint32_t i = 0; i < scans.moving->getNumPoints(); ++i) {
            p[3 * i] -= 3.0f;
            p[3 * i + 1] -= 4.0f;
            p[3 * i + 2] -= 1.5f;
        }
        scans.moving->setModelView(pose);
        scans.moving->computeBoundingBox();
    }
    // The same vector as in the pose above. The two must stay equal, or the checks below measure
    // the motion of a wrong point.
    const Eigen::Vector3d pivot(3.0, 4.0, 1.5);

    struct constraint_case
    {
        const char* name;
        int flags;
    };
    // Bit 1 marks the moving scan and is set in each case; 4 fixes the vertical, 8 fixes the
    // translation and 16 limits it.
    const constraint_case cases[] = { { "fixed vertical", 1 | 4 }, { "fixed translation", 1 | 8 },
        { "constrained translation", 1 | 16 }, { "vertical and translation", 1 | 4 | 8 } };
    for (const constraint_case& c : cases) {
        SCOPED_TRACE(c.name);
        icp_parameters p = precise_parameters();
        p.constraints.flags = c.flags;
        // Set in each case but checked just with bit 16; the two values differ so that mixing up
        // horizontal and vertical limits would show.
        p.constraints.origin_horiz_confidence = 0.05;
        p.constraints.origin_vert_confidence = 0.02;
        p.max_iterations = 100;
        icp_registration icp;
        icp.set_registration_parameters(p);
        attach(icp, scans);
        ASSERT_TRUE(icp.perform_registration());
        const affine_transform final_transform = icp.get_final_transform();
        if (c.flags & 4) {
            // A pure turn about z: the vertical axis keeps its direction.
            EXPECT_NEAR(final_transform.linear()(2, 2), 1.0, 1e-12);
            EXPECT_NEAR(
                (final_transform.linear() * Eigen::Vector3d::UnitZ() - Eigen::Vector3d::UnitZ()).norm(), 0.0,
                1e-12);
        }
        // A fixed translation means that the scan's origin stays put, not that the translation
        // column is zero. A quarter turn about z through (3, 4) maps the origin's turned position
        // (-4, 3) back with a translation of (7, 1, 0).
        if (c.flags & 8)
            EXPECT_LT((final_transform * pivot - pivot).norm(), 1e-9);
        if (c.flags & 16) {
            // The displacement of the origin, limited on each axis by itself; the small allowance
            // covers rounding.
            const Eigen::Vector3d moved = final_transform * pivot - pivot;
            EXPECT_LE(std::abs(moved.x()), 0.05 + 1e-9);
            EXPECT_LE(std::abs(moved.y()), 0.05 + 1e-9);
            EXPECT_LE(std::abs(moved.z()), 0.02 + 1e-9);
        }
        EXPECT_TRUE(icp.get_final_transform().matrix().isApprox(final_transform.matrix(), 1e-12))
            << "a second call changes nothing";
    }
}

// Each case changes the precise parameters or the moving scan so that the run fails for one
// reason, then checks code, message and last notification together.
TEST(icp_registration, outcome_codes_and_messages_of_failed_runs)
{
    const scan_pair scans = make_pair(motion(2.0, 0, 0, { 0.1, 0, 0 }));
    // Cut to a slab 5 cm thick, so that few points remain.
    const oriented_points few = slab_x(room_scan(3, 300.0, 0.0), 4.0, 4.05);
    // Shifted by 500 m along x, so that no part of it can meet the reference.
    const oriented_points far
        = transformed(slab_x(room_scan(4, 50.0, 0.0), 0.0, 7.0), motion(0, 0, 0, { 500, 0, 0 }));

    struct failure_case
    {
        const char* name;
        std::shared_ptr<UnstructuredPointCloud> moving;
        std::function<void(icp_parameters&)> tweak;
        icp_registration::register_scan_errors code;
        const char* message;
    };
    // The first case asks for 100000 corresponding points while the parameters allow 40000 control
    // points. The third starts with a search distance of 3 above its maximum of 2. The last one
    // permits a single iteration, which ends as an unknown error, not as a success.
    const failure_case cases[] = {
        { "too few points", make_cloud(few), [](icp_parameters& p) { p.min_corresponding_points = 100000; },
            icp_registration::too_few_control_points, "Too few control points remained while iterating ICP" },
        { "no overlap", make_cloud(far), [](icp_parameters&) {}, icp_registration::scans_not_overlapping,
            "Scans do not overlap" },
        { "search distances out of order", scans.moving,
            [](icp_parameters& p) {
                p.min_search_distance = 3.0;
                p.max_search_distance = 2.0;
            },
            icp_registration::too_few_control_points, "Too few control points remained while iterating ICP" },
        { "single iteration", scans.moving, [](icp_parameters& p) { p.max_iterations = 1; },
            icp_registration::unknown_error, "Unknown error during ICP" },
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        icp_parameters p = precise_parameters();
        // Applied before the parameters are handed over, as the registration object is not changed
        // afterwards.
        c.tweak(p);
        icp_registration icp;
        icp.set_registration_parameters(p);
        icp_registration::scan_registration_info info;
        info.set_scan_to_be_registered(c.moving, affine_transform::Identity());
        info.add_scan_as_reference(scans.reference, affine_transform::Identity());
        icp.attach_scans_to_be_processed(&info);
        // Both start with values other than the expected 0 and 10000, so the checks fail if no
        // notification arrives.
        unsigned long last_correspondences = 1;
        float last_error = 0.0f;
        // perform_registration runs on this thread, the one icp lives on, so the default
        // connection calls the slot at once and plain variables are enough.
        QObject::connect(&icp, &icp_registration::notify_iteration_performed, &icp,
            [&](unsigned long, double, unsigned long, unsigned long c2, float e) {
                last_correspondences = c2;
                last_error = e;
            });
        affine_transform result = affine_transform::Identity();
        EXPECT_FALSE(icp.perform_registration(result));
        EXPECT_EQ(icp.icp_execution_error(), c.code);
        EXPECT_EQ(icp.icp_execution_error_string().toStdString(), c.message);
        EXPECT_EQ(last_correspondences, 0u);
        EXPECT_EQ(last_error, 10000.0f);
    }
}

// The same request has two outcomes, depending on whether the pose has moved yet. Before the first
// step there is nothing to return, so the run fails; later, the steps made so far count as a
// success.
TEST(icp_registration, a_cancel_before_any_step_fails_and_after_steps_keeps_them_as_the_result)
{
    const scan_pair scans = make_pair(motion(8.0, 0, 0, { 0.4, 0.2, 0 }));
    {
        // Cancelled during preparation.
        log_capture log;
        icp_registration icp;
        icp.set_registration_parameters(precise_parameters());
        attach(icp, scans);
        // Requested before the run starts, so perform_registration may not clear an earlier
        // cancel.
        icp.cancelProcess();
        affine_transform result = affine_transform::Identity();
        EXPECT_FALSE(icp.perform_registration(result));
        EXPECT_EQ(icp.icp_execution_error(), icp_registration::canceled);
        EXPECT_EQ(icp.icp_execution_error_string().toStdString(), "ICP canceled by the user");
        EXPECT_EQ(log.count("Aborted by user", 64), 1u);
        // A failed run leaves the caller's transform as it was passed in.
        EXPECT_TRUE(result.matrix().isIdentity());
    }
    {
        // Cancelled after some steps.
        icp_registration icp;
        icp.set_registration_parameters(precise_parameters());
        attach(icp, scans);
        // The slot runs inside perform_registration on the same thread, so the cancel lands at a
        // known iteration and not at a moment that depends on timing.
        QObject::connect(&icp, &icp_registration::notify_iteration_performed, &icp,
            [&](unsigned long i, double, unsigned long, unsigned long, float) {
                if (i == 3)
                    icp.cancelProcess();
            });
        log_capture log;
        affine_transform result = affine_transform::Identity();
        EXPECT_TRUE(icp.perform_registration(result));
        EXPECT_TRUE(icp.get_overall_result());
        // The code is success and not canceled; the log entry is what tells such a run from one
        // that converged.
        EXPECT_EQ(icp.icp_execution_error(), icp_registration::success);
        EXPECT_EQ(log.count("Aborted by user", 64), 1u);
        EXPECT_FALSE(result.matrix().isIdentity(1e-6)) << "the steps applied before the cancel are kept";
    }
}

// Selection must be repeatable although it may run in parallel, so two fresh objects with equal
// input are compared point by point, order and exact values included.
TEST(icp_registration, control_points_are_the_same_in_every_run)
{
    const scan_pair scans = make_pair(motion(1.0, 0, 0, { 0.05, 0, 0 }));
    icp_parameters p = precise_parameters();
    p.max_iterations = 2;
    std::vector<Eigen::Vector3f> first;
    for (int run = 0; run < 2; ++run) {
        icp_registration icp;
        p.max_iterations = 1; // stops after selection and the first pass
        icp.set_registration_parameters(p);
        attach(icp, scans);
        // The return value is ignored: a run of one iteration ends with unknown_error, but its
        // control points are already chosen.
        icp.perform_registration();
        if (run == 0)
            first = icp.control_points();
        else
            EXPECT_EQ(first, icp.control_points());
    }
    // Equal to num_reference_control_points in precise_parameters, so the scan had enough points
    // to fill the request. It also rules out two empty lists that compare equal.
    EXPECT_EQ(first.size(), 40000u);
}

// Tests the step functions without any neighbour search, on pairs whose exact answer is known.
// Targets come before sources in the arguments, and the fit moves the sources.
TEST(icp_step_fit, closed_form_fits)
{
    std::vector<Eigen::Vector3f> sources, targets;
    const Eigen::Affine3d truth = motion(10.0, 0, 0, { 1, 2, 3 });
    // Sine and cosine with different factors spread the points in all three directions, so the
    // rotation is fully determined.
    for (int i = 0; i < 50; ++i) {
        const Eigen::Vector3d p(std::sin(i * 1.3) * 4, std::cos(i * 0.7) * 3, (i % 7) * 0.5);
        sources.push_back(p.cast<float>());
        targets.push_back((truth * p).cast<float>());
    }
    const affine_transform fit = zk::registration::fit_rigid_transform(50, targets.data(), sources.data());
    EXPECT_TRUE(fit.matrix().isApprox(truth.matrix(), 1e-5));
    EXPECT_TRUE(
        zk::registration::fit_rigid_transform(50, sources.data(), sources.data()).matrix().isIdentity(1e-6));
    // No pairs give the identity, and with a count of 0 the null pointers may not be read.
    EXPECT_TRUE(zk::registration::fit_rigid_transform(0, nullptr, nullptr).matrix().isIdentity());

    // Point-to-plane: targets anywhere on the planes through the moved points give the motion, also
    // when every target lies far from its source along its plane.
    std::vector<Eigen::Vector3f> feet, normals;
    for (int i = 0; i < 50; ++i) {
        // The z part cycles through -1, 0 and 1 before scaling, so the normals point in many
        // directions and together fix all six degrees of freedom.
        const Eigen::Vector3d n
            = Eigen::Vector3d(std::cos(i * 2.1), std::sin(i * 2.1), (i % 3) - 1.0).normalized();
        // Moves the target by up to 1 m inside its plane. The distance to the plane stays zero, so
        // the fit must not react to it.
        const Eigen::Vector3d slide = n.unitOrthogonal() * std::sin(i * 0.9);
        feet.push_back((truth * sources[i].cast<double>() + slide).cast<float>());
        normals.push_back(n.cast<float>());
    }
    const affine_transform planes
        = zk::registration::fit_point_to_plane(50, feet.data(), normals.data(), sources.data());
    EXPECT_TRUE(planes.matrix().isApprox(truth.matrix(), 1e-5)) << planes.matrix();
    // One plane fixes only its normal direction: the fit moves along it and nowhere else.
    std::vector<Eigen::Vector3f> lifted(50), up(50, Eigen::Vector3f::UnitZ());
    // All points get the same shift but all normals point up, so x and y of the shift, and a turn
    // about z, leave no trace in the distances. Just the 0.25 along z may appear in the result.
    for (int i = 0; i < 50; ++i)
        lifted[i] = sources[i] + Eigen::Vector3f(0.3f, -0.2f, 0.25f);
    const affine_transform lift
        = zk::registration::fit_point_to_plane(50, lifted.data(), up.data(), sources.data());
    EXPECT_TRUE(lift.translation().isApprox(Eigen::Vector3d(0, 0, 0.25), 1e-5)) << lift.translation();
    EXPECT_TRUE(lift.linear().isIdentity(1e-6));
    EXPECT_TRUE(zk::registration::fit_point_to_plane(0, nullptr, nullptr, nullptr).matrix().isIdentity());

    // Plane feet of a corner of three walls shifted by (0.3, -0.2, 0.25): each foot lies on its point's
    // normal line, so the closed form moves every point only along its own wall's normal and recovers a
    // third of each component, where the plane fit recovers the whole shift in one step.
    std::vector<Eigen::Vector3f> corner, corner_feet, corner_normals;
    const Eigen::Vector3f shift(0.3f, -0.2f, 0.25f);
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < 40; ++i) {
            Eigen::Vector3f p(std::sin(i * 1.7f) * 2 + 3, std::cos(i * 0.9f) * 2 + 3, (i % 5) * 0.7f + 0.5f);
            // Puts the point on the wall through the origin that is normal to this axis.
            p[axis] = 0.0f;
            const Eigen::Vector3f n = Eigen::Vector3f::Unit(axis);
            corner.push_back(p);
            // For axis 0 the foot is 0.3 away along x, and y and z stay as they are; the other two
            // walls add the -0.2 and the 0.25.
            corner_feet.push_back(p + shift.dot(n) * n);
            corner_normals.push_back(n);
        }
    const auto m = static_cast<std::uint32_t>(corner.size());
    const affine_transform closed = zk::registration::fit_rigid_transform(m, corner_feet.data(), corner.data());
    const affine_transform stepped
        = zk::registration::fit_point_to_plane(m, corner_feet.data(), corner_normals.data(), corner.data());
    // In x, 40 of the 120 points move by 0.3, which averages to about 0.1, below the limit of 0.15
    // for the closed form. The plane fit must give the 0.3 itself.
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(stepped.translation()[axis], shift[axis], 1e-5);
        EXPECT_LT(std::abs(closed.translation()[axis]), 0.5 * std::abs(shift[axis])) << axis;
    }

    // Angles of Rx(a) Ry(b) Rz(c), including the degenerate turn of 90 degrees about y.
    const Eigen::Matrix3d r = (Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX())
        * Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY())
        * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()))
                                  .toRotationMatrix();
    EXPECT_TRUE(zk::registration::rotation_to_xyz_angles(r).isApprox(Eigen::Vector3d(0.2, -0.3, 0.4), 1e-12));
    // At 90 degrees about y the x and z turns act about the same axis, so just their combination
    // is defined. The function settles this by returning exactly 0 for z.
    const Eigen::Matrix3d y90 = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
    EXPECT_EQ(zk::registration::rotation_to_xyz_angles(y90).z(), 0.0);
}

} // namespace

namespace {

// Parameters assigned in code do not pass through the XML reader, so set_registration_parameters
// must catch unusable values itself. It replaces them by 0.1, the value the reader uses for a
// missing attribute, and writes one warning.
TEST(icp_registration, unusable_parameters_set_in_code_are_replaced_as_the_file_reader_does)
{
    const scan_pair scans = make_pair(motion(2.0, 0, 0, { 0.1, 0, 0 }));
    struct parameter_case
    {
        const char* name;
        double min_search_distance;
    };
    // A first search distance of 0 doubles to 0 forever; a negative or NaN one never reaches a match.
    const parameter_case cases[] = { { "zero", 0.0 }, { "negative", -0.5 },
        { "not a number", std::numeric_limits<double>::quiet_NaN() } };
    for (const parameter_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        icp_parameters p = precise_parameters();
        p.min_search_distance = c.min_search_distance;
        p.max_iterations = 3;
        icp_registration icp;
        icp.set_registration_parameters(p);
        // Read back before the run, so a later failure cannot be blamed on the parameters that
        // were stored.
        EXPECT_EQ(icp.get_registration_parameters().min_search_distance, 0.1);
        EXPECT_EQ(log.containing("Registration parameter MinSearchDistance has the unusable value").size(), 1u);
        attach(icp, scans);
        // Runs on its own thread so that the test can give up after a minute; a direct call would
        // block for good if the search did not end.
        icp.start_process();
        const bool ended = icp.wait(60000);
        if (!ended) {
            // Stops the thread before the assertion leaves the loop body, since icp must not be
            // destroyed while it is still running.
            icp.cancelProcess();
            icp.wait();
        }
        ASSERT_TRUE(ended) << "the search distance optimisation never ended";
        EXPECT_TRUE(icp.get_overall_result());
        EXPECT_EQ(log.count("Trying with distance: 0", 64), 0u);
    }
    // Values in range are kept as they are, the order of the two distances included.
    icp_parameters p = precise_parameters();
    // A minimum above the maximum is no reason for a change here: each value is usable by itself,
    // and the run reports the conflict as in the failure cases above.
    p.min_search_distance = 3.0;
    p.max_search_distance = 2.0;
    icp_registration icp;
    icp.set_registration_parameters(p);
    EXPECT_TRUE(icp.get_registration_parameters() == p);
}

} // namespace

namespace {

// Counts emissions with a direct slot and arrivals with a queued one, then requires both to be
// equal. A queued connection copies the arguments into an event, so zk::vec3d must be known to
// Qt's meta type system or nothing would arrive.
TEST(icp_registration, transformation_reaches_a_receiver_on_another_thread)
{
    const scan_pair scans = make_pair(motion(3.0, 0.0, 0.0, { 0.2, 0.1, 0.0 }));
    icp_parameters p = precise_parameters();
    p.max_iterations = 6;
    icp_registration icp;
    icp.set_registration_parameters(p);
    attach(icp, scans);

    QThread receiver_thread;
    QObject receiver;
    // Queued slots run on the thread their receiver belongs to, so this has to be done before the
    // connection is used.
    receiver.moveToThread(&receiver_thread);
    receiver_thread.start();
    std::mutex mutex;
    std::condition_variable arrived;
    // Written by the direct slot on this thread, so it needs no lock. received is written on the
    // other thread and is guarded by the mutex.
    int emitted = 0;
    int received = 0;
    zk::vec3d last_translation = zk::vec3d::Zero();
    QObject::connect(
        &icp, &icp_registration::notify_transformation, &icp,
        [&](const zk::vec3d&, const zk::vec3d&) { ++emitted; }, Qt::DirectConnection);
    QObject::connect(
        &icp, &icp_registration::notify_transformation, &receiver,
        [&](const zk::vec3d& translation, const zk::vec3d&) {
            EXPECT_EQ(QThread::currentThread(), &receiver_thread);
            // Translation and count change under one lock, so the waiting thread cannot see the
            // new count with the old translation.
            const std::lock_guard lock(mutex);
            last_translation = translation;
            ++received;
            arrived.notify_all();
        },
        Qt::QueuedConnection);
    affine_transform result = affine_transform::Identity();
    ASSERT_TRUE(icp.perform_registration(result));
    // Without at least one emission the comparison of the counts would hold at 0 == 0.
    ASSERT_GT(emitted, 0);
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so deliveries that finished earlier are not
        // missed.
        EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received == emitted; }))
            << received << " of " << emitted << " transformations arrived";
        // Events for one receiver arrive in the order they were posted, so the last one holds the
        // final translation.
        EXPECT_NEAR((last_translation - result.translation()).norm(), 0.0, 1e-12);
    }
    // The event loop must end before receiver_thread is destroyed. The wait also keeps the slot
    // from touching locals that are gone.
    receiver_thread.quit();
    receiver_thread.wait();
}

} // namespace

namespace {

// The per-thread vectors are sized at preparation; a pool limit raised during the run must not give the
// correspondence passes more workers than there are vectors.
TEST(icp_registration, a_thread_limit_raised_during_the_run_changes_nothing)
{
    const Eigen::Affine3d truth = motion(3.0, 0.0, 0.0, { 0.2, 0.1, 0.0 });
    const scan_pair scans = make_pair(truth);
    // Set before the run so that preparation sees the low limit; it has to precede
    // perform_registration to have an effect.
    const thread_limit two(2);
    icp_registration icp;
    icp.set_registration_parameters(precise_parameters());
    attach(icp, scans);
    QObject::connect(
        &icp, &icp_registration::notify_iteration_performed, &icp,
        [](unsigned long i, double, unsigned long, unsigned long, float) {
            // Raises the limit from 2 to 16 at the first iteration, on the registration's own
            // thread, so later passes start under the higher limit while the vectors keep their
            // size.
            if (i == 0)
                QThreadPool::globalInstance()->setMaxThreadCount(16);
        },
        Qt::DirectConnection);
    affine_transform result = affine_transform::Identity();
    ASSERT_TRUE(icp.perform_registration(result));
    // The same bounds as in the tests of known motions: the raised limit may not cost accuracy.
    EXPECT_LT(rotation_angle_deg(truth.linear().transpose() * zk::registration::rotation_part(result)), 0.01);
    EXPECT_LT((result.translation() - truth.translation()).norm(), 0.001);
}

} // namespace
