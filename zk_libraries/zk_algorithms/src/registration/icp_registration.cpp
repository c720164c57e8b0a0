/*
 * Aligns a moving point cloud to reference clouds by repeated point-to-plane fits. Scans and
 * parameters are set first, then start_process() launches the thread whose run() calls
 * perform_registration. That narrows m_box to the overlap, copies thinned points in the common
 * frame, picks control points from the moving copy and puts the reference copies in a kd-tree. The
 * loop then alternates between matching control points to reference planes and fitting a step,
 * which the constraints may alter before it is accumulated. Stages report failure by throwing an
 * enum value or a text, caught in perform_registration. get_final_transform is meant for after the
 * run, as it rewrites m_transform.
 */
#include <zk_algorithms/registration/icp_registration.hpp>

#include "../algorithms_log.hpp"
#include "../worker_slots.hpp"
#include <zk_algorithms/filtering/smart_subsampler.hpp>

#include <W5Core/GridPointCloud.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Units.h>
#include <zk_math/constants.hpp>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <QMetaMethod>
#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <random>
#include <unordered_map>

namespace zk::registration {

namespace {

using namespace zk::algorithms::detail;
using zk::spatial::scan_point;

constexpr const char* icp_context = "zk::registration::icp_registration";
// The layer of this name is read as three floats per point and serves as the point normals. A
// cloud without it can't take part, neither as the moving scan nor as a reference.
const QString inclination_key = QStringLiteral("Inclination");

QString tr_icp(const char* text)
{
    return translated(icp_context, text);
}

void log_progress(const QString& text)
{
    ZK_ALG_LOG_USER(log_info, "{}", text.toStdString());
}

// Moves the eight corners and boxes them again, so a rotated box comes out larger than its
// contents need. An empty box must return early: its inverted corners would otherwise span a huge
// box that isn't empty.
Eigen::AlignedBox3d transformed_box(const Eigen::AlignedBox3d& box, const Eigen::Affine3d& t)
{
    Eigen::AlignedBox3d out;
    if (box.isEmpty())
        return out;
    for (int c = 0; c < 8; ++c)
        out.extend(t * box.corner(static_cast<Eigen::AlignedBox3d::CornerType>(c)));
    return out;
}

// Two boxes meet when their intervals overlap on all three axes. The comparisons include equality,
// so boxes that only share a face count as meeting; an empty box meets nothing.
bool boxes_meet(const Eigen::AlignedBox3d& a, const Eigen::AlignedBox3d& b)
{
    return !a.isEmpty() && !b.isEmpty() && (a.min().array() <= b.max().array()).all()
        && (b.min().array() <= a.max().array()).all();
}

// Uses the bounding box the cloud already has and loads the points to compute one only when that
// box is empty. The result is in the cloud's own coordinates and needs placement() before it is
// compared with another scan.
Eigen::AlignedBox3d own_box(UnstructuredPointCloud& cloud)
{
    Eigen::AlignedBox3d box = cloud.getLocalBoundingBox();
    if (box.isEmpty()) {
        cloud.load();
        cloud.computeBoundingBox();
        box = cloud.getLocalBoundingBox();
    }
    return box;
}

// The cloud's local view matrix acts first and the registration transform second, taking stored
// coordinates to the common frame in which m_box, the copies and the kd-tree live.
Eigen::Affine3d placement(const affine_transform& t, const UnstructuredPointCloud& cloud)
{
    return Eigen::Affine3d(t.matrix()) * cloud.getModelView().getLocalViewMatrix();
}

// The margin goes on both sides of each axis, so an extent of 10 grown by 0.5 becomes 11. An empty
// box is handed back as it is, since shifting its inverted limits has no meaning.
Eigen::AlignedBox3d grown(Eigen::AlignedBox3d box, double by)
{
    if (box.isEmpty())
        return box;
    box.min().array() -= by;
    box.max().array() += by;
    return box;
}

bool inclination_available(UnstructuredPointCloud& cloud)
{
    ColorType* layer = cloud.findColor(inclination_key);
    return layer != nullptr && layer->getNumPoints() > 0;
}

affine_transform as_affine(const Eigen::Matrix4d& m)
{
    affine_transform t;
    t.matrix() = m;
    return t;
}

// How far the step moves the farthest-moved of the points.
double largest_displacement(const affine_transform& step, const std::vector<Eigen::Vector3f>& points)
{
    // Squared lengths are enough to find the maximum, so the root is taken once at the end. An
    // empty list gives 0.
    double largest = 0.0;
    for (const Eigen::Vector3f& p : points) {
        const Eigen::Vector3d q = p.cast<double>();
        largest = std::max(largest, (step * q - q).squaredNorm());
    }
    return std::sqrt(largest);
}

affine_transform turn_about_z(double angle)
{
    affine_transform t = affine_transform::Identity();
    t.linear() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return t;
}

} // namespace

icp_observer::~icp_observer() = default;

// ---------------------------------------------------------------------------------------------------
// Step fitting

affine_transform solve_absolute_orientation(
    std::uint32_t count, const Eigen::Vector3f* targets, const Eigen::Vector3f* sources)
{
    // Least-squares rotation and translation from paired points by the unit quaternion method.
    // Both arrays must hold count entries, with targets[i] belonging to sources[i]. Without pairs
    // there is nothing to fit, and the early return also avoids dividing by zero.
    if (count == 0)
        return affine_transform::Identity();
    Eigen::Vector3d cs = Eigen::Vector3d::Zero();
    Eigen::Vector3d ct = Eigen::Vector3d::Zero();
    for (std::uint32_t i = 0; i < count; ++i) {
        cs += sources[i].cast<double>();
        ct += targets[i].cast<double>();
    }
    cs /= count;
    ct /= count;
    // Centring before the products keeps large coordinates from swamping the small differences
    // that carry the rotation. The centroids are rounded to float here, but the translation
    // further down is averaged from the uncentred points and doesn't inherit that rounding.
    const Eigen::Vector3f csf = cs.cast<float>();
    const Eigen::Vector3f ctf = ct.cast<float>();
    Eigen::Matrix3d s = Eigen::Matrix3d::Zero();
    for (std::uint32_t i = 0; i < count; ++i) {
        const Eigen::Vector3f a = sources[i] - csf;
        const Eigen::Vector3f b = targets[i] - ctf;
        s += a.cast<double>() * b.cast<double>().transpose();
    }
    const double sxx = s(0, 0), sxy = s(0, 1), sxz = s(0, 2);
    const double syx = s(1, 0), syy = s(1, 1), syz = s(1, 2);
    const double szx = s(2, 0), szy = s(2, 1), szz = s(2, 2);
    // This symmetric matrix has the best rotation, as a quaternion in w, x, y, z order, as the
    // eigenvector of its largest eigenvalue. For (±1,0,0) going to (0,±1,0) and (0,±1,0) to
    // (∓1,0,0), sxy is 2 and syx is -2, so the only non-zero entries are the two corner ones, 4.
    // The eigenvector is (0.707, 0, 0, 0.707), a quarter turn about z.
    Eigen::Matrix4d n;
    n << sxx + syy + szz, syz - szy, szx - sxz, sxy - syx, //
        syz - szy, sxx - syy - szz, sxy + syx, szx + sxz, //
        szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy, //
        sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(n);
    // The solver sorts eigenvalues in increasing order, so the last column belongs to the largest.
    // Its sign is arbitrary, which does no harm because q and -q are the same rotation.
    const Eigen::Vector4d q = solver.eigenvectors().col(3);
    const Eigen::Matrix3d r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).normalized().toRotationMatrix();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    // With the rotation known, the best translation is the mean of what remains between each
    // target and its rotated source.
    for (std::uint32_t i = 0; i < count; ++i)
        t += targets[i].cast<double>() - r * sources[i].cast<double>();
    t /= count;
    affine_transform out = affine_transform::Identity();
    out.linear() = r;
    out.translation() = t;
    return out;
}

affine_transform fit_rigid_transform(
    std::uint32_t count, const Eigen::Vector3f* targets, const Eigen::Vector3f* sources)
{
    // Repeats the closed-form fit four times on a working copy of the sources, so that later
    // passes pick up the small remainder the earlier ones left through rounding. The caller's
    // sources stay unchanged.
    affine_transform total = affine_transform::Identity();
    if (count == 0)
        return total;
    std::vector<Eigen::Vector3f> work(sources, sources + count);
    affine_transform increment = affine_transform::Identity();
    for (int refinement = 0; refinement < 4; ++refinement) {
        // The increment of the previous pass is applied just before the next fit; in the first
        // pass it is the identity and leaves the points where they are.
        for (Eigen::Vector3f& w : work)
            w = (increment * w.cast<double>()).cast<float>();
        increment = solve_absolute_orientation(count, targets, work.data());
        // The new increment was fitted to points already moved by total, so it has to be
        // multiplied from the left.
        total = increment * total;
    }
    return total;
}

// Gauss-Newton minimisation of the summed squared distances from the sources to the planes given
// by targets and normals. Sliding along a plane costs nothing, unlike in a point-to-point fit. The
// normals are used as given: their length acts as a weight, and a zero normal adds nothing to the
// system. Zero pairs yield the identity.
affine_transform fit_point_to_plane(std::uint32_t count, const Eigen::Vector3f* targets,
    const Eigen::Vector3f* normals, const Eigen::Vector3f* sources)
{
    affine_transform total = affine_transform::Identity();
    if (count == 0)
        return total;
    // Linearised about the centroid so rotation and translation are of comparable scale.
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (std::uint32_t i = 0; i < count; ++i)
        centre += sources[i].cast<double>();
    centre /= count;
    for (int refinement = 0; refinement < 4; ++refinement) {
        Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
        for (std::uint32_t i = 0; i < count; ++i) {
            const Eigen::Vector3d n = normals[i].cast<double>();
            const Eigen::Vector3d s = total * sources[i].cast<double>();
            Eigen::Matrix<double, 6, 1> j;
            // A small rotation w about the centre moves s by w × (s - centre), whose part along n
            // equals w · ((s - centre) × n). The first three unknowns are therefore the rotation
            // vector and the last three the translation.
            j << (s - centre).cross(n), n;
            // Signed distance of the moved source from its plane. The minus sign in b makes the
            // solution cancel it: if all sources float 0.1 above a floor with normal (0,0,1), the
            // fit yields a z translation of about -0.1.
            const double r = (s - targets[i].cast<double>()).dot(n);
            a.noalias() += j * j.transpose();
            b.noalias() -= j * r;
        }
        // A slight damping keeps directions that no plane constrains (a flat scene) still.
        const double damping = 1e-9 * std::max(a.trace(), 1e-300);
        a.diagonal().array() += damping;
        const Eigen::Matrix<double, 6, 1> x = a.ldlt().solve(b);
        // A solution with NaN or infinity is dropped before it reaches total, so the result of the
        // earlier refinements survives.
        if (!x.allFinite())
            break;
        const Eigen::Vector3d w = x.head<3>();
        affine_transform increment = affine_transform::Identity();
        // A zero rotation vector has no axis to normalise, so the linear part then stays the
        // identity.
        if (w.norm() > 0.0)
            increment.linear() = Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix();
        // The system was set up for a turn about the centre, while the transform turns about the
        // origin. This translation converts one to the other: a point p goes to R(p - centre) +
        // centre + t.
        increment.translation() = centre + x.tail<3>() - increment.linear() * centre;
        total = increment * total;
        if (x.norm() < 1e-12)
            break;
    }
    return total;
}

// Finds the rotation nearest to the linear part by setting its singular values to one, which
// strips scale and shear: a uniform scale by 2 gives the identity. If the product of the two
// factors is a mirror image, the column of the smallest singular value is flipped, the cheapest
// change that makes it a proper rotation.
Eigen::Matrix3d rotation_part(const affine_transform& transform)
{
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(
        transform.linear(), Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    if ((u * svd.matrixV().transpose()).determinant() < 0.0)
        u.col(2) = -u.col(2);
    return u * svd.matrixV().transpose();
}

// Splits r into Rx(alpha) · Ry(beta) · Rz(gamma) and returns the angles in radians, with beta
// between -90 and 90 degrees. For a quarter turn about z, r(0,1) is -1 and r(0,0) is 0, so k is 1,
// alpha and beta are 0 and gamma is atan2(1, 0), 90 degrees.
Eigen::Vector3d rotation_to_xyz_angles(const Eigen::Matrix3d& r)
{
    constexpr double tiny = 8.881784197001252e-16;
    // k is the absolute cosine of beta, averaged over the two pairs of entries that each give its
    // square. Near zero, x and z turn about the same line and only their combination can be found,
    // so the branches below give the whole turn to alpha and leave gamma at 0.
    const double k
        = std::sqrt((r(0, 0) * r(0, 0) + r(0, 1) * r(0, 1) + r(1, 2) * r(1, 2) + r(2, 2) * r(2, 2)) / 2.0);
    const double beta = std::atan2(r(0, 2), k);
    double alpha = 0.0;
    double gamma = 0.0;
    if (k > tiny) {
        alpha = std::atan2(-r(1, 2), r(2, 2));
        gamma = std::atan2(-r(0, 1), r(0, 0));
    } else if (r(0, 2) > 0.0) {
        alpha = std::atan2(r(2, 1) + r(1, 0), r(1, 1) - r(2, 0));
    } else {
        alpha = std::atan2(r(2, 1) - r(1, 0), r(2, 0) + r(1, 1));
    }
    return { alpha, beta, gamma };
}

// ---------------------------------------------------------------------------------------------------
// Input records

icp_registration::scan_registration_info::~scan_registration_info()
{
    clear();
}

void icp_registration::scan_registration_info::set_scan_to_be_registered(
    const std::shared_ptr<UnstructuredPointCloud>& scan, const affine_transform& transform)
{
    scan_to_be_registered = scan;
    scan_transform = transform;
}

void icp_registration::scan_registration_info::add_scan_as_reference(
    const std::shared_ptr<UnstructuredPointCloud>& scan, const affine_transform& transform)
{
    // Scan and transform are matched by index, so the two lists must grow together;
    // attach_scans_to_be_processed refuses a record whose lists differ in length.
    reference_scans.push_back(scan);
    reference_transforms.push_back(transform);
}

void icp_registration::scan_registration_info::clear()
{
    scan_to_be_registered.reset();
    reference_scans.clear();
    reference_transforms.clear();
}

// ---------------------------------------------------------------------------------------------------
// Registration object

icp_registration::icp_registration(const affine_transform& constraint_frame)
    : W5Thread(nullptr)
    , m_constraint_frame(constraint_frame)
{
    // By name too, for connections made with the signal's text.
    qRegisterMetaType<zk::vec3d>("zk::vec3d");
    m_parameters.set_default();
    // The cutoff angle is in degrees, while the kd-tree queries take its cosine. The cosine is a
    // cached value that must be recomputed wherever m_parameters changes, as
    // set_registration_parameters does.
    m_normal_cutoff_cos = std::cos(m_parameters.normal_cutoff * zk::math::constants<double>::DEG_TO_RAD);
    m_box.setEmpty();
}

icp_registration::~icp_registration()
{
    // The worker uses the members that clean_data() empties, so the thread has to finish first.
    // This call blocks until run() has returned.
    wait();
    clean_data();
}

void icp_registration::attach_scans_to_be_processed(scan_registration_info* info)
{
    // An incomplete record is ignored without a message, and the scans attached before it stay in
    // place. Equal list lengths are checked here because later code indexes both lists with one
    // counter.
    if (info == nullptr || !info->scan_to_be_registered || info->reference_scans.empty()
        || info->reference_scans.size() != info->reference_transforms.size())
        return;
    m_used_reference_models = info->reference_scans;
    m_reference_transforms = info->reference_transforms;
    m_scans_to_register = { info->scan_to_be_registered };
    m_register_transforms = { info->scan_transform };
}

void icp_registration::set_registration_parameters(const icp_parameters& parameters)
{
    m_parameters = parameters;
    // Validation comes before the cosine so that the cached value belongs to the parameters
    // actually stored.
    m_parameters.validate();
    m_normal_cutoff_cos = std::cos(m_parameters.normal_cutoff * zk::math::constants<double>::DEG_TO_RAD);
}

void icp_registration::start_process()
{
    // A cancel request left over from an earlier run would otherwise end the new one at its first
    // raise_if_canceled().
    resetProcessCanceled();
    start(QThread::InheritPriority);
}

void icp_registration::run()
{
    // The result goes straight into m_transform, where get_final_transform() picks it up. It is
    // written only once a step has been applied, so a run that fails before that leaves the
    // earlier value there.
    perform_registration(m_transform);
}

QString icp_registration::icp_execution_error_string() const
{
    switch (m_error) {
    case canceled:
        return tr_icp("ICP canceled by the user");
    case not_enough_memory:
        return tr_icp("Not enough RAM memory to run ICP");
    case too_few_control_points:
        return tr_icp("Too few control points remained while iterating ICP");
    case scans_not_overlapping:
        return tr_icp("Scans do not overlap");
    case unknown_error:
        return tr_icp("Unknown error during ICP");
    case success:
        return tr_icp("ICP finished successfully");
    }
    return {};
}

void icp_registration::raise_if_canceled() const
{
    // Cancelling travels as an exception of the error enum. Any stage can call this between units
    // of work, and the throw unwinds to the handler in perform_registration.
    if (isProcessCanceled())
        throw canceled;
}

// ---------------------------------------------------------------------------------------------------
// Preparation

void icp_registration::check_input_data()
{
    // Only the moving scan is examined here. The references are checked in prepare_data, after
    // those of too little use have been dropped. Problems are thrown as translated text, which
    // perform_registration catches separately from the enum values.
    if (m_used_reference_models.empty() || m_scans_to_register.empty())
        throw tr_icp("ERROR: Select at least one reference and one model to register");
    log_progress(tr_icp("Checking scan to be registered for compliance"));
    for (const auto& scan : m_scans_to_register) {
        scan->load();
        if (scan->points() == nullptr || scan->getNumPoints() == 0) {
            const QString text = tr_icp("ERROR: Could not find data in %1").arg(scan->getFilePath());
            log_progress(text);
            throw text;
        }
        if (!inclination_available(*scan)) {
            const QString text
                = tr_icp("ERROR: Could not find inclination in %1, check the path or pre-process")
                      .arg(scan->getFilePath());
            log_progress(text);
            throw text;
        }
        raise_if_canceled();
    }
}

void icp_registration::clean_data()
{
    // Empties the working data but leaves the attached scans, their transforms, m_box and
    // m_transform alone. A new run depends on this, because create_copies_of_scans appends to the
    // copies and infos instead of replacing them.
    m_reference_copies.clear();
    m_register_copies.clear();
    m_reference_infos.clear();
    m_register_infos.clear();
    m_kdtree.reset();
    m_errors_per_iteration.clear();
    m_distances.clear();
    m_control_points.clear();
    m_control_normals.clear();
    m_corresponding_points.clear();
    m_matched_control_points.clear();
    m_corresponding_normals.clear();
}

void icp_registration::compute_registration_bounding_box()
{
    // A positive limit crops each cloud's box to a cube around the origin of its stored
    // coordinates, before placement. With a limit of 50, an extent from -10 to 80 becomes -10 to
    // 50. Zero or a negative value turns the cropping off.
    const double b = m_parameters.max_model_bounding_box_size;
    auto scan_box = [b](UnstructuredPointCloud& cloud, const affine_transform& t) {
        Eigen::AlignedBox3d box = own_box(cloud);
        if (b > 0.0 && !box.isEmpty())
            box = box.intersection(
                Eigen::AlignedBox3d(Eigen::Vector3d::Constant(-b), Eigen::Vector3d::Constant(b)));
        return transformed_box(box, placement(t, cloud));
    };
    m_box.setEmpty();
    for (std::size_t i = 0; i < m_scans_to_register.size(); ++i)
        m_box.extend(scan_box(*m_scans_to_register[i], m_register_transforms[i]));
    stepProgress(1);
    raise_if_canceled();
    stepProgress(1);
    // Collects the shared part of the moving box and each reference that meets it, then boxes the
    // lot. If the moving scan spans 0 to 10 in x and two references cover -5 to 2 and 8 to 20, the
    // parts 0 to 2 and 8 to 10 give 0 to 10, gap included.
    Eigen::AlignedBox3d shrunk;
    bool any = false;
    for (std::size_t i = 0; i < m_used_reference_models.size(); ++i) {
        const Eigen::AlignedBox3d box = scan_box(*m_used_reference_models[i], m_reference_transforms[i]);
        if (boxes_meet(box, m_box)) {
            shrunk.extend(box.intersection(m_box));
            any = true;
        }
    }
    stepProgress(1);
    if (!any)
        throw scans_not_overlapping;
    m_box = shrunk;
}

void icp_registration::prepare_data()
{
    // The overlap is widened by the longest search distance, so reference points that lie just
    // outside it but within reach of a control point are still copied. All later steps use this
    // widened box.
    const double grow = m_parameters.max_search_distance;
    m_box = grown(m_box, grow);

    const double ratio = std::clamp(m_parameters.min_bounding_box_overlap_percent, 1, 99) / 100.0;
    const double box_volume = m_box.volume();
    std::vector<std::shared_ptr<UnstructuredPointCloud>> kept;
    std::vector<affine_transform> kept_transforms;
    for (std::size_t i = 0; i < m_used_reference_models.size(); ++i) {
        UnstructuredPointCloud& cloud = *m_used_reference_models[i];
        const Eigen::AlignedBox3d box
            = grown(transformed_box(own_box(cloud), placement(m_reference_transforms[i], cloud)), grow);
        // A reference stays when its grown box meets m_box and has at least the given share of its
        // volume. At 20 percent, a box of 30 against an m_box of 100 gives 0.3 and stays, while
        // one of 10 is dropped.
        if (boxes_meet(box, m_box) && box.volume() / box_volume >= ratio) {
            kept.push_back(m_used_reference_models[i]);
            kept_transforms.push_back(m_reference_transforms[i]);
        }
    }
    const std::size_t dropped = m_used_reference_models.size() - kept.size();
    // Both member lists are replaced together to keep their indexes matched. The filtered lists
    // are also what a later run starts from unless scans are attached again.
    m_used_reference_models = std::move(kept);
    m_reference_transforms = std::move(kept_transforms);
    if (dropped > 0)
        log_progress(
            tr_icp("Excluding non-participating reference scans. %1 reference scan(s) used. %2 reference "
                   "scan(s) not used")
                .arg(m_used_reference_models.size())
                .arg(dropped));
    if (m_used_reference_models.empty())
        throw tr_icp("ERROR: No reference scan is sufficiently overlapping the model bounding-box");

    log_progress(tr_icp("Checking participating reference-scans for compliance:"));
    // Both vectors were moved from above, so they are cleared to a known state before being filled
    // again.
    kept.clear();
    kept_transforms.clear();
    // A reference without points or inclination is logged and left out rather than ending the run;
    // the run fails only if none remains. The cloud is loaded just for the test and released
    // again.
    for (std::size_t i = 0; i < m_used_reference_models.size(); ++i) {
        raise_if_canceled();
        UnstructuredPointCloud& cloud = *m_used_reference_models[i];
        cloud.load();
        if (cloud.points() == nullptr || cloud.getNumPoints() == 0)
            log_progress(tr_icp("File: %1 don't contain 3D data (not used)").arg(cloud.getFilePath()));
        else if (!inclination_available(cloud))
            log_progress(
                tr_icp("File: %1 don't contain inclination data (not used)").arg(cloud.getFilePath()));
        else {
            kept.push_back(m_used_reference_models[i]);
            kept_transforms.push_back(m_reference_transforms[i]);
        }
        cloud.unload();
    }
    m_used_reference_models = std::move(kept);
    m_reference_transforms = std::move(kept_transforms);
    if (m_used_reference_models.empty())
        throw tr_icp(
            "ERROR: Could not find inclination or 3D data for reference(s). No reference is useful.\nCheck "
            "pre-processing and(or) import-operation");
    log_progress((m_used_reference_models.size() == 1 ? tr_icp("OK. %1 reference scan used")
                                                      : tr_icp("OK. %1 reference scans used"))
                     .arg(m_used_reference_models.size()));

    // Counts the points in m_box to set the thinning. The box is brought into the cloud's
    // coordinates once, which saves transforming each point. The isometric inverse transposes the
    // linear part, so it presumes a placement without scale or shear. The converted box encloses
    // the turned original, so the count can be somewhat higher than what is copied.
    auto count_in_box = [this](const std::vector<std::shared_ptr<UnstructuredPointCloud>>& scans,
                            const std::vector<affine_transform>& transforms) {
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < scans.size(); ++i) {
            UnstructuredPointCloud& cloud = *scans[i];
            cloud.load();
            // The box in the cloud's stored coordinates.
            const Eigen::AlignedBox3d local
                = transformed_box(m_box, placement(transforms[i], cloud).inverse(Eigen::Isometry));
            const Eigen::AlignedBox3f box(local.min().cast<float>(), local.max().cast<float>());
            const float* p = cloud.points();
            const Model::PointStatus* status = cloud.getPointStatus();
            const std::uint32_t n = p ? cloud.getNumPoints() : 0;
            for (std::uint32_t k = 0; k < n; ++k) {
                if (status && (status[k] & Model::REMOVED))
                    continue;
                if (box.contains(Eigen::Vector3f(p[3 * k], p[3 * k + 1], p[3 * k + 2])))
                    ++total;
            }
            cloud.unload();
        }
        return total;
    };
    // The root is there because the step applies to both rows and columns of a grid. With a budget
    // of 1,000,000 and 8,000,000 points, the quotient is 8 and the step 3, keeping about one grid
    // point in nine. Below the budget the quotient is 0 and the step 1. The quotient is capped so
    // that its conversion to 32 bits stays defined.
    auto sampling_step = [this](std::uint64_t count) {
        const double budget = std::max<std::uint32_t>(1, m_parameters.max_points_to_load);
        const auto quotient = static_cast<std::uint32_t>(std::min(std::floor(count / budget), 4294967295.0));
        return static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(quotient) + 1.0)));
    };
    // One step is derived from the sum over all references, so they share a single budget and are
    // thinned alike. The moving scan gets its own step.
    const std::uint32_t reference_step
        = sampling_step(count_in_box(m_used_reference_models, m_reference_transforms));
    const std::uint32_t moving_step = sampling_step(count_in_box(m_scans_to_register, m_register_transforms));

    raise_if_canceled();
    log_progress(tr_icp("Preparing transformed data-set"));
    create_copies_of_scans(m_reference_copies, m_reference_infos, m_used_reference_models,
        m_reference_transforms, reference_step);
    // Boxes can meet without a single point lying in the shared region, so the copied points are
    // counted before going on; the same check follows for the moving scan.
    std::uint64_t copied = 0;
    for (const scan_info& info : m_reference_infos)
        copied += info.point_count;
    if (copied == 0)
        throw scans_not_overlapping;
    raise_if_canceled();
    create_copies_of_scans(
        m_register_copies, m_register_infos, m_scans_to_register, m_register_transforms, moving_step);
    copied = 0;
    for (const scan_info& info : m_register_infos)
        copied += info.point_count;
    if (copied == 0)
        throw scans_not_overlapping;
}

void icp_registration::create_copies_of_scans(std::vector<std::vector<scan_point>>& copies,
    std::vector<scan_info>& infos, const std::vector<std::shared_ptr<UnstructuredPointCloud>>& scans,
    const std::vector<affine_transform>& transforms, std::uint32_t step)
{
    const Eigen::AlignedBox3f box(m_box.min().cast<float>(), m_box.max().cast<float>());
    for (std::size_t s = 0; s < scans.size(); ++s) {
        UnstructuredPointCloud& cloud = *scans[s];
        cloud.load();
        const Eigen::Affine3d a = placement(transforms[s], cloud);
        // The inverse transpose keeps normals perpendicular to their surface even when the
        // placement scales the axes unequally. For a pure rotation it equals the rotation itself.
        const Eigen::Matrix3d g = a.linear().inverse().transpose();
        ColorType* layer = cloud.findColor(inclination_key);
        const float* normals = layer ? static_cast<const float*>(layer->readData()) : nullptr;
        if (normals == nullptr)
            throw tr_icp("ERROR: Could not find inclination data in %1").arg(cloud.getFilePath());
        const std::uint32_t n = cloud.points() ? cloud.getNumPoints() : 0;
        // A layer with fewer entries than points gives no normals past its end.
        const std::uint32_t k = std::min(layer->getNumPoints(), n);
        const float* p = cloud.points();
        const Model::PointStatus* status = cloud.getPointStatus();
        std::vector<scan_point> copy;
        auto visit = [&](std::uint32_t i) {
            if (status && (status[i] & Model::REMOVED))
                return;
            const Eigen::Vector3f q
                = (a * Eigen::Vector3d(p[3 * i], p[3 * i + 1], p[3 * i + 2])).cast<float>();
            if (!box.contains(q))
                return;
            // A point keeps a zero normal when the layer has no entry for it or the stored vector
            // is 0.1 or shorter. The point itself is still copied.
            Eigen::Vector3f normal = Eigen::Vector3f::Zero();
            if (i < k) {
                const Eigen::Vector3d stored(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]);
                if (stored.norm() > 0.1)
                    normal = (g * stored).cast<float>();
            }
            copy.push_back({ q.x(), q.y(), q.z(), normal.x(), normal.y(), normal.z() });
        };
        // Grids are thinned by row and column, which keeps the sampling even in both scan
        // directions. The points are indexed row by row, and the test against n guards grids whose
        // point list is shorter than width times height.
        if (auto* grid = qobject_cast<GridPointCloud*>(&cloud); grid != nullptr && grid->getWidth() > 0) {
            const auto w = static_cast<std::uint32_t>(grid->getWidth());
            const auto h = static_cast<std::uint32_t>(grid->getHeight());
            for (std::uint32_t row = 0; row < h; row += step)
                for (std::uint32_t col = 0; col < w; col += step)
                    if (row * w + col < n)
                        visit(row * w + col);
        } else {
            // The counter has 64 bits so that adding step near the top of the 32-bit range can't
            // wrap round and loop forever.
            for (std::uint64_t i = 0; i < n; i += step)
                visit(static_cast<std::uint32_t>(i));
        }
        copy.shrink_to_fit();
        // The size is recorded before the next line moves the copy away. Infos and copies stay
        // matched by index.
        infos.push_back({ copy.size(), layer->getNumPoints() > 0 });
        copies.push_back(std::move(copy));
        cloud.unload();
    }
}

void icp_registration::reserve_for_control_points()
{
    // Sizes the buffers for the loop. sel_control_points writes its output by index and needs the
    // n entries made here, and the number of per-thread vectors fixes how many slots
    // corresponding_points uses.
    const std::uint32_t n = m_parameters.num_reference_control_points;
    const int t = std::max(1, QThreadPool::globalInstance()->maxThreadCount());
    m_errors_per_iteration.assign(static_cast<std::size_t>(std::max(0, m_parameters.max_iterations)), 0.0f);
    m_distances.assign(n, 0.0f);
    m_control_points.assign(n, Eigen::Vector3f::Zero());
    m_corresponding_points.assign(n, Eigen::Vector3f::Zero());
    m_matched_control_points.assign(n, Eigen::Vector3f::Zero());
    m_corresponding_normals.assign(n, Eigen::Vector3f::Zero());
    m_control_normals.assign(n, Eigen::Vector3f::Zero());
    // Rounded up, so 1001 control points on 8 threads reserve 126 each. It is a reservation and no
    // limit: a slot that receives more pairs simply grows.
    const std::size_t per_thread = (n + static_cast<std::size_t>(t) - 1) / static_cast<std::size_t>(t);
    m_thread_sources.assign(t, {});
    m_thread_targets.assign(t, {});
    m_thread_normals.assign(t, {});
    m_thread_distances.assign(t, {});
    for (int i = 0; i < t; ++i) {
        m_thread_sources[i].reserve(per_thread);
        m_thread_targets[i].reserve(per_thread);
        m_thread_normals[i].reserve(per_thread);
        m_thread_distances[i].reserve(per_thread);
    }
    m_thread_error_sums.assign(t, 0.0f);
    m_thread_neighbour_sums.assign(t, 0.0);
}

void icp_registration::sel_control_points()
{
    // Spreads the control points over the volume instead of following the point density. Points
    // are sorted into cells and drawn cell by cell, so a dense patch near the scanner weighs no
    // more than a sparse one of equal size.
    const Eigen::Vector3d extent = m_box.sizes();
    // The cell side is the mean of a 300th of the axis and a 300th of the cube root of the volume,
    // as 27000000 is 300 cubed. A 30 × 30 × 3 box has e = 0.0464, giving cells of 0.0732 in x and
    // 0.0282 in z, or 410 and 107 layers. Thin boxes thus get flatter cells, but not 300 layers on
    // every axis.
    const double e = std::cbrt(extent.x() * extent.y() * extent.z() / 27000000.0);
    Eigen::Vector3d cell;
    std::array<std::uint64_t, 3> counts {};
    for (int a = 0; a < 3; ++a) {
        cell[a] = (extent[a] / 300.0 + e) / 2.0;
        if (!(cell[a] > 0.0))
            cell[a] = 1.0; // a flat box along this axis: one layer of cells
        counts[a] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(extent[a] / cell[a])));
    }
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> cells;
    for (std::uint32_t c = 0; c < m_register_copies.size(); ++c) {
        const auto& copy = m_register_copies[c];
        for (std::uint32_t i = 0; i < copy.size(); ++i) {
            const Eigen::Vector3d p(copy[i].x, copy[i].y, copy[i].z);
            if (!m_box.contains(p))
                continue;
            std::array<std::uint64_t, 3> idx {};
            // A point on the upper face of the box can come out one past the last cell, so the
            // index is held at counts - 1.
            for (int a = 0; a < 3; ++a)
                idx[a] = std::min<std::uint64_t>(
                    counts[a] - 1, static_cast<std::uint32_t>(std::floor((p[a] - m_box.min()[a]) / cell[a])));
            // The three indexes are folded into one key with x running fastest; it is unique
            // because each index is below its count. The stored pair is point first, copy second.
            cells[idx[0] + idx[1] * counts[0] + idx[2] * counts[0] * counts[1]].emplace_back(i, c);
        }
    }
    if (cells.empty())
        throw scans_not_overlapping;
    const std::uint32_t wanted = m_parameters.num_reference_control_points;
    // The generator has its default seed, so it yields the same number sequence in each run.
    std::mt19937 generator;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> picks;
    picks.reserve(wanted + cells.size());
    // Each round takes one random member from each occupied cell and is always completed, so the
    // list can overshoot: 300 cells and 1000 wanted points make four rounds and 1200 picks. A
    // point may be drawn more than once. The loop ends only because cells isn't empty, which was
    // checked above.
    while (picks.size() < wanted)
        for (const auto& [key, members] : cells) {
            std::uniform_int_distribution<std::size_t> draw(0, members.size() - 1);
            picks.push_back(members[draw(generator)]);
        }
    // The surplus is thinned across the whole list. Cutting it off at the end would favour the
    // cells visited early in the last round. The index is clamped to the last pick in case the
    // steps add up to more than the list holds.
    zk::filtering::smart_subsampler subsampler(picks.size(), wanted);
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < wanted; ++i) {
        const auto [point, copy] = picks[std::min<std::uint64_t>(at, picks.size() - 1)];
        const scan_point& sp = m_register_copies[copy][point];
        m_control_points[i] = { sp.x, sp.y, sp.z };
        m_control_normals[i] = { sp.nx, sp.ny, sp.nz };
        at += subsampler.next_subsampling_step();
    }
    stepProgress(1);
}

void icp_registration::compute_reference_kdtree()
{
    // Scans must be added in the order of m_reference_copies, because a search result's scan_index
    // is used to index that list. The copies therefore have to stay unchanged for as long as the
    // tree is searched.
    m_kdtree = std::make_unique<zk::spatial::icp_kdtree>();
    for (const auto& copy : m_reference_copies) {
        raise_if_canceled();
        m_kdtree->add_scan(copy);
    }
    log_progress(tr_icp("Building kd-tree for reference scan(s)..."));
    m_kdtree->build_kdtree();
}

// ---------------------------------------------------------------------------------------------------
// Iteration

void icp_registration::corresponding_points(std::uint32_t& count, float& error, double search_distance)
{
    // Finds a reference plane for each control point within search_distance, which the tree takes
    // squared. It replaces the matched lists, the count, the mean error and the mean neighbour
    // distance, and those are what the next fit and the next search distance are based on.
    m_kdtree->max_sq_distance = static_cast<float>(search_distance * search_distance);
    raise_if_canceled();
    // clear() keeps the capacity, so the memory reserved at preparation serves each iteration.
    for (std::size_t w = 0; w < m_thread_sources.size(); ++w) {
        m_thread_sources[w].clear();
        m_thread_targets[w].clear();
        m_thread_normals[w].clear();
        m_thread_distances[w].clear();
        m_thread_error_sums[w] = 0.0f;
        m_thread_neighbour_sums[w] = 0.0;
    }
    const auto n = static_cast<std::uint32_t>(m_control_points.size());
    const bool either_verse = m_parameters.discard_normals_verse;
    const float sd = static_cast<float>(search_distance);
    // The per-thread vectors were sized at preparation: the loop runs over exactly that many slots.
    for_each_in_slots(std::uint32_t { 0 }, n, static_cast<int>(m_thread_sources.size()),
        [&](std::uint32_t k, int w) {
            // Results are written only to the vectors of slot w, which is why the loop needs no
            // lock. It relies on a slot not being shared by two workers at the same time.
            const Eigen::Vector3f& r = m_control_points[k];
            const Eigen::Vector3f& rn = m_control_normals[k];
            float distance = 0.0f;
            const zk::spatial::bucket_element found = either_verse
                ? m_kdtree->find_nearest_point_discard_normals_verse(r, rn, m_normal_cutoff_cos, distance)
                : m_kdtree->find_nearest_point(r, rn, m_normal_cutoff_cos, distance);
            if (!found.found())
                return;
            const scan_point& sp = m_reference_copies[found.scan_index][found.point_index];
            const Eigen::Vector3f p(sp.x, sp.y, sp.z);
            const Eigen::Vector3f nn(sp.nx, sp.ny, sp.nz);
            // Signed distance of the control point from the plane through the found neighbour. For
            // r = (1, 2, 0.3), p = (1.1, 2, 0) and normal (0, 0, 1), f is 0.3 and the target
            // stored below is the foot (1, 2, 0), not the neighbour itself.
            const float f = nn.dot(r) - nn.dot(p);
            const float g = std::fabs(f);
            // Written as a negated comparison so that a NaN distance is rejected as well.
            if (!(g < sd))
                return;
            m_thread_sources[w].push_back(r);
            m_thread_targets[w].push_back(r - f * nn);
            m_thread_normals[w].push_back(nn);
            m_thread_distances[w].push_back(g);
            m_thread_error_sums[w] += g;
            m_thread_neighbour_sums[w] += distance;
        });
    m_matched_control_points.clear();
    m_corresponding_points.clear();
    m_corresponding_normals.clear();
    m_distances.clear();
    float sum = 0.0f;
    double neighbour_sum = 0.0;
    // The slots are appended in the same order to all four lists, so one index denotes the same
    // pair in each, as fit_point_to_plane requires. m_control_points isn't reduced: points without
    // a match get another chance in the next search.
    for (std::size_t w = 0; w < m_thread_sources.size(); ++w) {
        m_matched_control_points.insert(
            m_matched_control_points.end(), m_thread_sources[w].begin(), m_thread_sources[w].end());
        m_corresponding_points.insert(
            m_corresponding_points.end(), m_thread_targets[w].begin(), m_thread_targets[w].end());
        m_corresponding_normals.insert(
            m_corresponding_normals.end(), m_thread_normals[w].begin(), m_thread_normals[w].end());
        m_distances.insert(m_distances.end(), m_thread_distances[w].begin(), m_thread_distances[w].end());
        sum += m_thread_error_sums[w];
        neighbour_sum += m_thread_neighbour_sums[w];
    }
    count = static_cast<std::uint32_t>(m_distances.size());
    // Without matches the error is set to the largest float, which avoids a division by zero and
    // can't be mistaken for a good fit.
    error = count == 0 ? FLT_MAX : sum / static_cast<float>(count);
    m_final_error = error;
    m_mean_neighbour_distance = count == 0 ? 0.0 : neighbour_sum / count;
    raise_if_canceled();
    stepProgress(1);
}

void icp_registration::optimize_search_distance(std::uint32_t& count, float& error, double& search_distance)
{
    log_progress(tr_icp("Optimizing search distance"));
    // Starting at half the minimum makes the first doubling try the minimum itself. With limits
    // 0.05 and 0.5, the distances are 0.05, 0.1, 0.2 and 0.4; 0.8 would exceed the maximum, so the
    // search stops at 0.4.
    search_distance = m_parameters.min_search_distance / 2.0;
    count = 0;
    while (count < m_parameters.sufficient_corresponding_points) {
        if (2.0 * search_distance > m_parameters.max_search_distance)
            break;
        search_distance *= 2.0;
        raise_if_canceled();
        log_progress(tr_icp("Trying with distance: %1").arg(search_distance));
        corresponding_points(count, error, search_distance);
        log_progress(tr_icp("Found %1 corresponding points").arg(count));
    }
    // Running out of distances isn't a failure by itself. A count below the sufficient number but
    // not below the minimum still goes on, with the last distance tried.
    if (search_distance > m_parameters.max_search_distance || count < m_parameters.min_corresponding_points) {
        log_progress(tr_icp("Could not find a good match between the reference and the model. Aborting"));
        log_progress(tr_icp("Increase max search distance or re-perform pre-registration and try again."));
        throw too_few_control_points;
    }
    log_progress(tr_icp("Now starting to register. Search distance is %1").arg(search_distance));
}

// Records the starting pose of the moving scan, against which the constraints are measured. It
// reads the first entry of m_scans_to_register, so callers must make sure the list isn't empty.
icp_registration::fixed_vertical_data icp_registration::make_fixed_vertical_data() const
{
    fixed_vertical_data d;
    const UnstructuredPointCloud& moving = *m_scans_to_register.front();
    // The scan's pose in the common frame, so its own transform takes part in the constraints.
    d.model_view = as_affine(placement(m_register_transforms.front(), moving).matrix());
    d.frame_rotation = m_constraint_frame;
    // Only the directions of the constraint frame matter here. Without its translation, origin and
    // limits are measured along its axes but not from its position.
    d.frame_rotation.translation().setZero();
    d.frame_rotation_inverse = d.frame_rotation.inverse(Eigen::Affine);
    const affine_transform local = d.frame_rotation_inverse * d.model_view;
    const Eigen::Vector3d z = local.linear().col(2);
    // The angle between the scan's z axis and the frame's. Dividing by the length removes any
    // scale, and the clamp keeps rounding from pushing the value just outside the range of acos,
    // which would give NaN.
    d.polar_angle = std::acos(std::clamp(z.z() / z.norm(), -1.0, 1.0));
    d.origin = local.translation();
    d.pivot = d.model_view.translation();
    return d;
}

// Alters the step so that the whole pose after it, not the step alone, meets the constraints.
// Limits are therefore measured from the start and can't be crept past in many small steps. The
// vertical is treated first, and the translation checks work on the step it leaves behind.
void icp_registration::apply_registration_constraints(
    affine_transform& step, const affine_transform& accumulated, const fixed_vertical_data& d) const
{
    const std::int32_t flags = m_parameters.constraints.flags;
    auto pose = [&d](const affine_transform& t) -> affine_transform {
        return d.frame_rotation_inverse * t * d.model_view;
    };
    // Solves pose(step * accumulated) = wanted for the step. The model view cancels inside the
    // inverse of the old pose, and the frame rotation on both sides brings the result back to the
    // common frame.
    auto step_from_pose = [&](const affine_transform& wanted) {
        const affine_transform old = pose(accumulated);
        step = d.frame_rotation * wanted * old.inverse(Eigen::Affine) * d.frame_rotation_inverse;
    };
    if (flags & constraint_info::fixed_vertical) {
        affine_transform a = pose(step * accumulated);
        const Eigen::Vector3d z = a.linear().col(2);
        const double length = z.norm();
        const double phi = std::atan2(z.y(), z.x());
        // Gives the z axis its starting tilt again but keeps the compass direction phi the fit
        // chose. A scan that began upright has a polar angle of 0, so its z axis returns to (0, 0,
        // length) whatever tilt the step proposed. The other two axes are rebuilt at right angles
        // to it, and the position of the pose is untouched.
        const Eigen::Vector3d z2 = length
            * Eigen::Vector3d(std::sin(d.polar_angle) * std::cos(phi),
                std::sin(d.polar_angle) * std::sin(phi), std::cos(d.polar_angle));
        Eigen::Vector3d x2 = a.linear().col(1).cross(z2);
        if (x2.squaredNorm() > 0.0)
            x2.normalize();
        Eigen::Vector3d y2 = z2.cross(x2);
        if (y2.squaredNorm() > 0.0)
            y2.normalize();
        a.linear().col(0) = x2;
        a.linear().col(1) = y2;
        a.linear().col(2) = z2;
        step_from_pose(a);
    }
    if (flags & constraint_info::constrained_translation) {
        affine_transform a = pose(step * accumulated);
        const Eigen::Vector3d limit(m_parameters.constraints.origin_horiz_confidence,
            m_parameters.constraints.origin_horiz_confidence,
            m_parameters.constraints.origin_vert_confidence);
        const Eigen::Vector3d t = a.translation();
        // Clamps the scan origin to a box around its starting place, with one limit for x and y
        // and another for z. With a horizontal limit of 0.5, a drift of 0.7 in x is set back to
        // 0.5. The step is recomputed only if something was clamped.
        const Eigen::Vector3d clamped = t.cwiseMax(d.origin - limit).cwiseMin(d.origin + limit);
        if (clamped != t) {
            a.translation() = clamped;
            step_from_pose(a);
        }
    } else if (flags & constraint_info::fixed_translation) {
        // Keeps just the rotation of the step and applies it about the pivot, the scan's starting
        // origin, which then maps to itself. As each step does so, the accumulated transform does
        // too. This branch is skipped when constrained_translation is also set.
        step.translation().setZero();
        step = Eigen::Translation3d(d.pivot) * step * Eigen::Translation3d(-d.pivot);
    }
}

// Runs the whole registration and turns any exception into a return value, m_error and a log line.
// The result is written after each applied step and left untouched if none was applied.
bool icp_registration::perform_registration(affine_transform& result)
{
    // Set to failure first, since the handlers for texts and standard exceptions don't assign
    // m_error and rely on this value.
    m_error = unknown_error;
    m_overall_result = false;
    affine_transform accumulated = affine_transform::Identity();
    affine_transform step = affine_transform::Identity();
    std::uint32_t iteration = 0;
    const std::uint32_t n = m_parameters.num_reference_control_points;
    const bool constrained_pose
        = (m_parameters.constraints.flags
              & (constraint_info::fixed_vertical | constraint_info::constrained_translation
                  | constraint_info::fixed_translation))
        != 0;
    try {
        // The starting pose is recorded before any step is fitted. The input check comes later, so
        // the empty list has to be tested here.
        if (constrained_pose && !m_scans_to_register.empty())
            m_vertical_data = make_fixed_vertical_data();
        ProgressHandler progress(tr_icp("Preparing bounding box for scans"), 3, 10, this);
        // The order matters: old data is cleared before new copies are appended, the overlap box
        // must exist before prepare_data widens it, and the buffers must be sized before control
        // points are written into them.
        check_input_data();
        clean_data();
        compute_registration_bounding_box();
        prepare_data();
        reserve_for_control_points();
        raise_if_canceled();
        log_progress(tr_icp("Selecting control points"));
        sel_control_points();
        compute_reference_kdtree();

        double sd = m_parameters.max_search_distance;
        std::uint32_t c = 0;
        float e = 0.0f;
        optimize_search_distance(c, e, sd);
        // The starting value is the percentage itself, a hundred times the threshold it is
        // compared with, so the change test passes until enough iterations exist to compute a real
        // value.
        float u = static_cast<float>(m_parameters.min_error_change_percent);
        // The angles need a singular value decomposition, which is skipped when nobody listens.
        // This is asked once, so a connection made during the loop goes unnoticed.
        const bool wants_transformation
            = isSignalConnected(QMetaMethod::fromSignal(&icp_registration::notify_transformation));
        for (;;) {
            raise_if_canceled();
            log_progress(
                tr_icp("Performing iterative search of corresponding points, iteration=%1, mean error: %2")
                    .arg(iteration)
                    .arg(UnitsOfMeasure::instance()->format_length_suf_localized(e)));
            const auto started = std::chrono::steady_clock::now();
            double step_motion = 0.0;
            // Iteration 0 applies no step: it measures the starting error and tightens the search
            // distance. Later iterations fit to the matches left by the search of the round
            // before.
            if (iteration > 0) {
                // The closed-form fit onto the plane feet moves each point only along its own normal, so
                // a step recovers a motion along a wall only through the few points on the walls across
                // it: on a hall 10 degrees and 1 m off it stays put. The least-squares step on the planes
                // recovers the whole motion the planes fix.
                step = fit_point_to_plane(c, m_corresponding_points.data(), m_corresponding_normals.data(),
                    m_matched_control_points.data());
                // The constraints must act before the step is measured and accumulated, otherwise
                // the points and the result would follow a motion that isn't allowed.
                apply_registration_constraints(step, accumulated, m_vertical_data);
                // The move feeds the next search distance: a largest shift of 0.2 asks for at
                // least 0.4, subject to the maximum.
                step_motion = largest_displacement(step, m_matched_control_points);
                accumulated = step * accumulated;
                result = accumulated;
                // All control points move, including those without a match, so they stay
                // consistent with the accumulated transform.
                for (Eigen::Vector3f& p : m_control_points)
                    p = (step * p.cast<double>()).cast<float>();
                m_overall_result = true;
                if (wants_transformation) {
                    // The angles are sent in the order z, y, x and in radians.
                    const Eigen::Vector3d angles = rotation_to_xyz_angles(rotation_part(accumulated));
                    Q_EMIT notify_transformation(
                        zk::vec3d(accumulated.translation()), zk::vec3d(angles.z(), angles.y(), angles.x()));
                }
            }
            corresponding_points(c, e, sd);
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            Q_EMIT notify_iteration_performed(
                iteration, static_cast<double>(elapsed.count()) / 1000.0, n, c, e);
            // The observer gets a pointer into m_distances with c entries. The next search
            // rewrites that list, so an observer must copy what it wants to keep.
            if (m_observer)
                m_observer->correspondences_found(m_distances.data(), c, sd);
            // Too few matches make the run fail even if earlier steps were applied, because the
            // handler clears m_overall_result for this error.
            if (c < m_parameters.min_corresponding_points)
                throw too_few_control_points;
            // Five times the mean point-to-plane error alone collapses: floor and ceiling points keep an
            // error near the noise whatever the misalignment along them, so the walls drop out of the
            // search and the motion along the floor is never recovered. The distance also covers twice
            // the largest move of the last step (while the pose still moves) and twice the mean
            // distance to the matched neighbours (once the error is below the point spacing).
            sd = std::min(m_parameters.max_search_distance,
                std::max({ 0.0001, 5.0 * static_cast<double>(e), 2.0 * step_motion,
                    2.0 * m_mean_neighbour_distance }));
            if (iteration < m_errors_per_iteration.size())
                m_errors_per_iteration[iteration] = e;
            // Relative change of the error over three iterations, hence the lower bound of 3 on
            // the index. Going from 0.0103 to 0.0100 gives 0.03, which continues at a threshold of
            // 1 percent; from 0.01005 it is 0.005 and the loop ends.
            if (iteration >= static_cast<std::uint32_t>(std::max(3, m_parameters.min_iterations)))
                u = std::fabs((m_errors_per_iteration[iteration - 3] - e) / e);
            ++iteration;
            // The counter has already been raised, so a maximum of 50 allows rounds 0 to 49, of
            // which 49 apply a step. The loop also ends once the error is tiny or has reached the
            // requested average distance.
            const bool go_on = u >= m_parameters.min_error_change_percent * 0.01
                && static_cast<std::int64_t>(iteration) < m_parameters.max_iterations && e > 0.000001f
                && e > m_parameters.min_average_distance;
            if (!go_on)
                break;
        }
    } catch (register_scan_errors value) {
        // The enum value is the index into this table, so the order of the texts must follow the
        // enum. The range check keeps other values from reading past it.
        const char* texts[] = { "Aborted by user", "ERROR: Not enough memory available",
            "ERROR: Too few control points found. Model and Reference don't overlap?",
            "Error: Moving scan doesn't overlap with reference scan(s). ICP is canceled",
            "ERROR: General error" };
        if (value >= canceled && value <= unknown_error)
            log_progress(tr_icp(texts[value]));
        // A cancel after applied steps ends as a success with the correction found so far.
        if (value != canceled)
            m_overall_result = false;
        m_error = value;
    } catch (const QString& text) {
        // m_error keeps the unknown_error set at the start, so the specific reason is found only
        // in the log.
        log_progress(text);
        m_overall_result = false;
    } catch (const std::exception& ex) {
        ZK_ALG_LOG_USER(log_error, "{}", ex.what());
        m_overall_result = false;
    } catch (...) {
        log_progress(tr_icp("ERROR: General error"));
        m_overall_result = false;
        m_error = unknown_error;
    }
    // A failed run sends one closing signal with no matches and an error of 10000. On success
    // m_error is overwritten, which also turns a cancel after applied steps into success.
    if (!m_overall_result)
        Q_EMIT notify_iteration_performed(iteration, 0.0, n, 0, 10000.0f);
    else
        m_error = success;
    return m_overall_result;
}

// Enforces the constraints once more on the result, stores it in m_transform and returns it. It
// shares m_transform with run(), without a lock, so it belongs after the thread has finished.
affine_transform icp_registration::get_final_transform()
{
    const constraint_info& k = m_parameters.constraints;
    if (k.flags & constraint_info::fixed_vertical) {
        const Eigen::Matrix3d r = rotation_part(m_transform);
        constexpr double tiny = 8.881784197001252e-16;
        // Splits the rotation into Rz(psi) · Rx · Ry and keeps psi alone. A 30 degree turn about z
        // combined with a 0.2 degree tilt about x comes out as a plain 30 degree turn. q is the
        // absolute cosine of the x angle; near zero the z and y turns can't be told apart, and psi
        // takes both.
        const double q = std::sqrt(
            (r(2, 0) * r(2, 0) + r(2, 2) * r(2, 2) + r(0, 1) * r(0, 1) + r(1, 1) * r(1, 1)) / 2.0);
        double psi = 0.0;
        if (q > tiny)
            psi = std::atan2(-r(0, 1), r(1, 1));
        else if (r(2, 1) > 0.0)
            psi = std::atan2(r(1, 0) + r(0, 2), r(0, 0) - r(1, 2));
        else
            psi = std::atan2(r(1, 0) - r(0, 2), r(1, 2) + r(0, 0));
        // The translation is saved because assigning the pure turn resets it.
        const Eigen::Vector3d t = m_transform.translation();
        m_transform = turn_about_z(psi);
        m_transform.translation() = t;
    }
    if (m_scans_to_register.empty()
        || !(k.flags & (constraint_info::fixed_translation | constraint_info::constrained_translation)))
        return m_transform;
    // The turn about z above may move the pivot again: the translation constraints are enforced on the
    // transform handed out, the departure logged as the steps should have kept it.
    const fixed_vertical_data d = make_fixed_vertical_data();
    if (k.flags & constraint_info::constrained_translation) {
        const affine_transform p = d.frame_rotation_inverse * m_transform * d.model_view;
        const Eigen::Vector3d limit(
            k.origin_horiz_confidence, k.origin_horiz_confidence, k.origin_vert_confidence);
        const Eigen::Vector3d offset = p.translation() - d.origin;
        const char* axes[] = { "X", "Y", "Z" };
        // The tolerance of 1e-9 affects only the warning. The clamp below is applied to any
        // excess, however small.
        for (int a = 0; a < 3; ++a)
            if (offset[a] < -limit[a] - 1e-9 || offset[a] > limit[a] + 1e-9)
                ZK_ALG_LOG(log_warning,
                    "Constraints on {} translation not maintained. {} should be constrained between {} and "
                    "{}.",
                    axes[a], offset[a], -limit[a], limit[a]);
        const Eigen::Vector3d clamped = offset.cwiseMax(-limit).cwiseMin(limit);
        if (clamped != offset) {
            // The excess is known along the frame's axes, while pretranslate works in the common
            // frame, so it is rotated first. An x offset of 0.6 with a limit of 0.5 gives a shift
            // of -0.1 along the frame's x axis.
            const Eigen::Vector3d shift = d.frame_rotation.linear() * (clamped - offset);
            m_transform.pretranslate(shift);
        }
    } else {
        // How far the transform carries the starting origin. Subtracting it brings the pivot back
        // to its place and leaves the rotation as it is; the log entry appears only above the
        // tolerance.
        const Eigen::Vector3d moved = m_transform * d.pivot - d.pivot;
        if (moved.norm() > zk::math::constants<double>::ZERO_TOLERANCE)
            ZK_ALG_LOG(log_warning, "Fixed translation constraint not maintained: {} should be almost zero.",
                moved.norm());
        m_transform.pretranslate(-moved);
    }
    return m_transform;
}

} // namespace zk::registration
