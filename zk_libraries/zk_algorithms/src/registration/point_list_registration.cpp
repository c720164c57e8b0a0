/*
 * Fits the rigid transform that carries the points of a moving scan onto their partners in a
 * reference scan. The pairs come first, matched by name or set by a caller; fit then solves for
 * transform and leaves an error in each pair and the mean of the valid ones.
 * compute_mutual_rotation instead keeps both scan origins in place and looks for the heading of
 * each scan that makes the points meet. It needs the directions along the list, which have to be
 * renewed whenever pairs change.
 */
#include <zk_algorithms/registration/point_list_registration.hpp>

#include <zk_math/jacobi.hpp>

#include <W5Core/AbsolutePoint.h>
#include <zk_math/constants.hpp>

#include <cmath>

namespace zk::registration {

namespace {

using transform_type = point_list_registration::transform_type;

Eigen::Matrix3d cross_matrix(const Eigen::Vector4d& u)
{
    Eigen::Matrix3d k;
    k << 0.0, -u.z(), u.y(), u.z(), 0.0, -u.x(), -u.y(), u.x(), 0.0;
    return k;
}

// Quaternions as (x, y, z, w): vector part first, scalar last.
Eigen::Matrix4d q_matrix(const Eigen::Vector4d& u)
{
    // Matrix of multiplication from the left: q_matrix(u) * p is the quaternion product u p.
    Eigen::Matrix4d m;
    m.topLeftCorner<3, 3>() = u.w() * Eigen::Matrix3d::Identity() + cross_matrix(u);
    m.col(3) = u;
    m.row(3) = Eigen::Vector4d(-u.x(), -u.y(), -u.z(), u.w()).transpose();
    return m;
}

// Matrix of multiplication from the right: w_matrix(u) * p is p u. Only the sign of the cross term
// differs from q_matrix.
Eigen::Matrix4d w_matrix(const Eigen::Vector4d& u)
{
    Eigen::Matrix4d m;
    m.topLeftCorner<3, 3>() = u.w() * Eigen::Matrix3d::Identity() - cross_matrix(u);
    m.col(3) = u;
    m.row(3) = Eigen::Vector4d(-u.x(), -u.y(), -u.z(), u.w()).transpose();
    return m;
}

struct equation
{
    Eigen::Vector3d reference;
    Eigen::Vector3d moving;
};

// Least squares over rotation and translation at once. With rotation q and s = t q, the error of a
// pair is s + (W(m) - Q(r)) q. The best s for a given q is -c3 q / 2n, and putting it back leaves
// a quadratic form in q, largest at the eigenvector of the largest eigenvalue of a. The list must
// not be empty, as n is a divisor.
transform_type dual_quaternion_fit(const std::vector<equation>& equations)
{
    const double n = static_cast<double>(equations.size());
    Eigen::Matrix4d c1 = Eigen::Matrix4d::Zero();
    Eigen::Matrix4d c3 = Eigen::Matrix4d::Zero();
    for (const equation& e : equations) {
        const Eigen::Vector4d r(e.reference.x(), e.reference.y(), e.reference.z(), 0.0);
        const Eigen::Vector4d m(e.moving.x(), e.moving.y(), e.moving.z(), 0.0);
        const Eigen::Matrix4d qr = q_matrix(r);
        const Eigen::Matrix4d wm = w_matrix(m);
        c1 += qr.transpose() * wm;
        c3 += wm - qr;
    }
    c1 *= -2.0;
    c3 *= 2.0;
    const Eigen::Matrix4d a = 0.5 * (c3.transpose() * c3 / (2.0 * n) - c1 - c1.transpose());
    Eigen::Vector4d d;
    Eigen::Matrix4d v;
    int rotations = 0;
    jacobi(a, d, v, rotations);
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (d[i] > d[best])
            best = i;
    // The sign of an eigenvector is arbitrary, but q enters both rotation and translation twice,
    // so -q gives the same transform.
    const Eigen::Vector4d q = v.col(best);
    const Eigen::Vector4d s = -c3 * q / (2.0 * n);
    const Eigen::Matrix4d wq = w_matrix(q);
    const Eigen::Matrix4d rot = wq.transpose() * q_matrix(q);
    transform_type out = transform_type::Identity();
    out.linear() = rot.topLeftCorner<3, 3>();
    out.translation() = (wq.transpose() * s).head<3>();
    return out;
}

transform_type turn_z(double angle)
{
    transform_type t = transform_type::Identity();
    t.linear() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return t;
}

Eigen::Vector3d flat_unit(Eigen::Vector3d v)
{
    v.z() = 0.0;
    const double length = v.norm();
    return length > 0.0 ? Eigen::Vector3d(v / length) : v;
}

// Angle about z, positive counter-clockwise: from (1, 0, 0) to (0, -1, 0) the cross product has z
// = -1, so the result is -pi/2. The clamp keeps rounding from pushing the dot product past 1,
// where acos gives NaN.
double signed_angle(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
    const double angle = std::acos(std::clamp(from.dot(to), -1.0, 1.0));
    return from.cross(to).z() < 0.0 ? -angle : angle;
}

} // namespace

void jacobi(Eigen::Matrix4d a, Eigen::Vector4d& d, Eigen::Matrix4d& v, int& rotations)
{
    // Row-major copy for the shared routine; the matrix is symmetric, so only the order matters for v.
    std::vector<double> values(16);
    Eigen::Map<Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(values.data()) = a;
    zk::math::jacobi_result result;
    try {
        result = zk::math::jacobi(values, 4);
    } catch (const std::runtime_error& e) {
        // The solvers that call fit catch QString, so the failure has to leave in that type.
        throw QString::fromUtf8(e.what());
    }
    d = Eigen::Map<const Eigen::Vector4d>(result.eigenvalues.data());
    v = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(result.eigenvectors.data());
    rotations = result.rotations;
}

// Labels need not be unique: two moving and two reference points called A give four pairs. Earlier
// pairs are dropped.
void point_list_registration::set_data_to_fit_by_matching_names(
    const std::vector<AbsolutePoint>& moving, const std::vector<AbsolutePoint>& reference)
{
    pairs.clear();
    for (const AbsolutePoint& m : moving) {
        if (!m.valid)
            continue;
        for (const AbsolutePoint& r : reference) {
            if (!r.valid || r.label != m.label)
                continue;
            points_pair p;
            p.reference_scan = r.modelPath;
            p.reference_name = r.label;
            p.reference_image
                = { static_cast<float>(r.imagePoint.x()), static_cast<float>(r.imagePoint.y()) };
            p.reference_position = r.point;
            p.moving_scan = m.modelPath;
            p.moving_name = m.label;
            p.moving_image = { static_cast<float>(m.imagePoint.x()), static_cast<float>(m.imagePoint.y()) };
            p.moving_position = m.point;
            p.valid = true;
            pairs.push_back(std::move(p));
        }
    }
    set_directions_along_the_list();
}

void point_list_registration::set_directions_along_the_list()
{
    // The direction from each point to the next one of the list (the last to the first) is the same
    // line seen from either scan, so it tells the true headings from the mirrored ones.
    const std::size_t n = pairs.size();
    // NaN marks a direction that does not exist, between coinciding points;
    // compute_mutual_rotation tests for it.
    const auto unit_towards = [](const Eigen::Vector3d& from, const Eigen::Vector3d& to) -> Eigen::Vector3f {
        const Eigen::Vector3d d = to - from;
        const double length = d.norm();
        return length > 0.0 ? Eigen::Vector3f((d / length).cast<float>())
                            : Eigen::Vector3f::Constant(std::numeric_limits<float>::quiet_NaN());
    };
    for (std::size_t i = 0; i < n; ++i) {
        // Three pairs give directions 0 to 1, 1 to 2 and 2 to 0; a single pair is its own
        // successor and gets NaN.
        const points_pair& next = pairs[(i + 1) % n];
        pairs[i].moving_direction = unit_towards(pairs[i].moving_position, next.moving_position);
        pairs[i].reference_direction = unit_towards(pairs[i].reference_position, next.reference_position);
    }
}

// A free fit needs 3 pairs, a fixed origin or a fixed vertical 2, both together 1. The result is
// never 0, so fit can divide by the number of valid pairs.
int point_list_registration::minimum_pairs() const
{
    const int base = fit_mode == origin_fixed ? 2 : 3;
    return vertical_fixed ? base - 1 : base;
}

int point_list_registration::get_num_valid() const
{
    int n = 0;
    for (const points_pair& p : pairs)
        n += p.valid ? 1 : 0;
    return n;
}

// Throws a QString when pairs are too few or the eigen solver fails; transform and the errors then
// keep their old values.
void point_list_registration::fit(std::vector<bool>* /*unused*/)
{
    const int valid = get_num_valid();
    if (valid < minimum_pairs())
        throw QStringLiteral("Too few valid point pairs to fit");
    transform_type fitted = transform_type::Identity();
    if (fit_mode == origin_fixed) {
        // The solve runs in the moving scan's own coordinates, where its origin is the zero
        // vector, and the result is carried back at the end.
        const transform_type inverse = moving_pose.inverse(Eigen::Affine);
        std::vector<equation> equations;
        equations.reserve(pairs.size() + 2);
        for (const points_pair& p : pairs)
            if (p.valid)
                equations.push_back({ inverse * p.reference_position, inverse * p.moving_position });
        // The origin paired with itself is an ordinary equation of the least squares, with the
        // weight of one point.
        equations.push_back({ Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero() });
        if (vertical_fixed)
            equations.push_back({ Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitZ() });
        fitted = moving_pose * dual_quaternion_fit(equations) * inverse;
    } else {
        Eigen::Vector3d cr = Eigen::Vector3d::Zero();
        Eigen::Vector3d cm = Eigen::Vector3d::Zero();
        for (const points_pair& p : pairs)
            if (p.valid) {
                cr += p.reference_position;
                cm += p.moving_position;
            }
        cr /= valid;
        cm /= valid;
        if (vertical_fixed) {
            double sum = 0.0;
            for (const points_pair& p : pairs) {
                if (!p.valid)
                    continue;
                const Eigen::Vector3d r = p.reference_position - cr;
                const Eigen::Vector3d m = p.moving_position - cm;
                // The difference of two headings can leave [-pi, pi]: 170 degrees minus -170 is
                // 340, which the loops turn into -20 before it enters the mean.
                double alpha = std::atan2(r.y(), r.x()) - std::atan2(m.y(), m.x());
                while (alpha > zk::math::constants<double>::PI)
                    alpha -= zk::math::constants<double>::TWO_PI;
                while (alpha < -zk::math::constants<double>::PI)
                    alpha += zk::math::constants<double>::TWO_PI;
                sum += alpha;
            }
            fitted = turn_z(sum / valid);
            fitted.translation() = cr - fitted.linear() * cm;
        } else {
            std::vector<equation> equations;
            equations.reserve(pairs.size());
            for (const points_pair& p : pairs)
                if (p.valid)
                    equations.push_back({ p.reference_position - cr, p.moving_position - cm });
            fitted = Eigen::Translation3d(cr) * dual_quaternion_fit(equations) * Eigen::Translation3d(-cm);
        }
    }
    // fit_error reads transform, so it has to be stored first. Invalid pairs get an error too but
    // stay out of the means.
    transform = fitted;
    mean_error = 0.0;
    mean_error_components.setZero();
    for (points_pair& p : pairs) {
        Eigen::Vector3d r;
        p.error = fit_error(p, r);
        if (p.valid) {
            mean_error += p.error;
            mean_error_components += r.cwiseAbs();
        }
    }
    mean_error /= valid;
    mean_error_components /= valid;
}

double point_list_registration::fit_error(const points_pair& pair, Eigen::Vector3d& residual) const
{
    residual = (pair.reference_position - centre) - transform * (pair.moving_position - centre);
    return residual.norm();
}

double point_list_registration::fit_error(const points_pair& pair) const
{
    Eigen::Vector3d r;
    return fit_error(pair, r);
}

// Seen from above, a point lies on a circle about each scan origin, so turning both scans can only
// bring it to one of the two crossings of these circles. Each usable pair gives one heading per
// scan, and the means are applied. Without a solution the corrections stay untouched and the mean
// errors become -1; with no valid pair at the start nothing changes at all.
void point_list_registration::compute_mutual_rotation(const transform_type& reference_pose,
    transform_type& moving_correction, transform_type& reference_correction)
{
    if (get_num_valid() < 1)
        return;
    const transform_type& pm = moving_pose;
    const transform_type& pr = reference_pose;
    const double xm = pm.translation().x(), ym = pm.translation().y();
    const double xr = pr.translation().x(), yr = pr.translation().y();
    auto no_solution = [this] {
        mean_error = -1.0;
        mean_error_components = Eigen::Vector3d::Constant(-1.0);
    };
    // Origins on one vertical plane x = const make the construction below divide by zero.
    if (std::fabs(xm - xr) < zk::math::constants<double>::ZERO_TOLERANCE) {
        no_solution();
        return;
    }
    const transform_type pm_inverse = pm.inverse(Eigen::Affine);
    const transform_type pr_inverse = pr.inverse(Eigen::Affine);
    // Subtracting the circle equations leaves the line x = k y + e through both crossings; put
    // into the moving circle it gives a quadratic in y with leading factor w, linear factor h and
    // discriminant delta.
    const double k = -(ym - yr) / (xm - xr);
    const double w = k * k + 1.0;
    const points_pair& first = pairs.front();
    const bool directions_known = first.moving_direction.allFinite() && first.reference_direction.allFinite();
    double moving_sum = 0.0;
    double reference_sum = 0.0;
    int counted = 0;
    for (points_pair& p : pairs) {
        if (!p.valid)
            continue;
        const Eigen::Vector3d a3 = pm_inverse * p.moving_position;
        const Eigen::Vector3d b3 = pr_inverse * p.reference_position;
        const double rho_m = a3.head<2>().norm();
        const double rho_r = b3.head<2>().norm();
        const Eigen::Vector3d a = flat_unit(a3);
        const Eigen::Vector3d b = flat_unit(b3);
        // Origins (0, 0) and (6, 0) with radii 5 and 5 give k = 0, e = 3, h = 0 and delta = 64, so
        // the crossings are (3, 4) and (3, -4).
        const double e
            = (xm * xm + ym * ym - xr * xr - yr * yr - rho_m * rho_m + rho_r * rho_r) / (2.0 * (xm - xr));
        const double h = 2.0 * (e * k - k * xm - ym);
        const double delta = h * h - 4.0 * w * (e * e - 2.0 * xm * e + xm * xm + ym * ym - rho_m * rho_m);
        // The circles do not meet. The mark stays in pairs, so a later fit leaves the pair out as
        // well.
        if (delta < 0.0) {
            p.valid = false;
            continue;
        }
        // Both circle intersections put the point on both circles, so only a direction seen from both
        // scans tells them apart; without one there is no answer.
        if (!directions_known) {
            no_solution();
            return;
        }
        const double root = std::sqrt(delta);
        const double ys[2] = { (root - h) / (2.0 * w), (-h - root) / (2.0 * w) };
        double theta_m[2], theta_r[2], gamma[2];
        for (int j = 0; j < 2; ++j) {
            const Eigen::Vector3d x(k * ys[j] + e, ys[j], 0.0);
            theta_m[j] = signed_angle(a, flat_unit(pm_inverse * x));
            theta_r[j] = signed_angle(b, flat_unit(pr_inverse * x));
            // At the right crossing the two scans agree on the direction of the first pair, so the
            // candidate with the smaller angle gamma is taken.
            const Eigen::Vector3d pj
                = pm.linear() * (turn_z(theta_m[j]).linear() * first.moving_direction.cast<double>());
            const Eigen::Vector3d qj
                = pr.linear() * (turn_z(theta_r[j]).linear() * first.reference_direction.cast<double>());
            gamma[j] = std::acos(std::clamp(pj.dot(qj), -1.0, 1.0));
        }
        const bool first_candidate = gamma[0] < gamma[1];
        moving_sum += first_candidate ? theta_m[0] : theta_m[1];
        reference_sum += first_candidate ? theta_r[0] : theta_r[1];
        ++counted;
    }
    if (counted == 0) {
        no_solution();
        return;
    }
    // Going to the scan's own coordinates, turning there and going back leaves its origin in
    // place.
    const transform_type mc = pm * turn_z(moving_sum / counted) * pm_inverse;
    const transform_type rc = pr * turn_z(reference_sum / counted) * pr_inverse;
    double sum = 0.0;
    Eigen::Vector3d components = Eigen::Vector3d::Zero();
    int valid = 0;
    for (points_pair& p : pairs) {
        if (!p.valid)
            continue;
        const Eigen::Vector3d r = rc * p.reference_position - mc * p.moving_position;
        p.error = r.norm();
        sum += p.error;
        components += r.cwiseAbs();
        ++valid;
    }
    // Written only once a solution exists. Counted pairs are still valid, so the divisor is not
    // zero.
    moving_correction = mc;
    reference_correction = rc;
    mean_error = sum / valid;
    mean_error_components = components / valid;
}

} // namespace zk::registration
