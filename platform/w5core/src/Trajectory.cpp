/*
 * Turns timed poses into a smooth path that can be queried by time or by distance travelled.
 * computeTrajectory filters, sorts and normalises the samples, then build fits one cubic per pair
 * of neighbours and accumulates arc lengths. Queries find a segment and a fraction u in it, then
 * sampleAt evaluates position on the cubic and orientation by slerp. The segment, length and
 * sample arrays must stay in step, so a change of samples requires another build.
 */
#include <W5Core/Trajectory.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace trajectory_spline {
// Centripetal knot spacing: the square root of the chord length, never zero so that repeated
// positions (a scanner standing still) keep a finite tangent.
double centripetal(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
    return std::max(std::sqrt((b - a).norm()), 1e-9);
}

// Tangent at p1 with respect to the centripetal parameter, from its neighbours.
Eigen::Vector3d centripetalTangent(const Eigen::Vector3d& p0, const Eigen::Vector3d& p1, const Eigen::Vector3d& p2)
{
    const double d0 = centripetal(p0, p1);
    const double d1 = centripetal(p1, p2);
    // On a line with positions 0, 1 and 5 the spacings are 1 and 2, giving 1/1 - 5/3 + 4/2, about
    // 1.33.
    return (p1 - p0) / d0 - (p2 - p0) / (d0 + d1) + (p2 - p1) / d1;
}

// Eight-point Gauss-Legendre nodes and weights on [-1, 1].
constexpr std::array<double, 8> gaussNodes
    = { -0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
          0.1834346424956498, 0.5255324099163290, 0.7966664774136267, 0.9602898564975363 };
// The weights sum to 2, the width of [-1, 1], so an integral over another interval must be scaled
// by half its width.
constexpr std::array<double, 8> gaussWeights
    = { 0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
          0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763 };
} // namespace trajectory_spline
using namespace trajectory_spline;

Trajectory* Trajectory::computeTrajectory(const std::vector<KeyPair>& samples)
{
    auto* trajectory = new Trajectory();
    std::vector<KeyPair> sorted;
    sorted.reserve(samples.size());
    for (const KeyPair& k : samples)
        if (std::isfinite(k.time) && k.position.allFinite() && k.orientation.coeffs().allFinite())
            sorted.push_back(k);
    // Stable sorting makes the first sample given win among equal times, since unique keeps the
    // first of each run. Distinct times are also what keeps the division by t1 - t0 in build
    // finite.
    std::stable_sort(
        sorted.begin(), sorted.end(), [](const KeyPair& a, const KeyPair& b) { return a.time < b.time; });
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                     [](const KeyPair& a, const KeyPair& b) { return a.time == b.time; }),
        sorted.end());
    for (KeyPair& k : sorted) {
        const double n = k.orientation.norm();
        // A zero quaternion has no direction to normalise, so it becomes the identity rotation.
        k.orientation = n > 0 ? Eigen::Quaterniond(k.orientation.coeffs() / n) : Eigen::Quaterniond::Identity();
    }
    trajectory->m_samples = std::move(sorted);
    trajectory->build();
    return trajectory;
}

void Trajectory::build()
{
    m_spline.segments.clear();
    // Holds one entry more than there are segments: entry i is the distance at the start of
    // segment i, and the last is the total length.
    m_spline.cumulative_lengths.assign(1, 0.0);
    length = 0.0;
    const std::size_t n = m_samples.size();
    if (n < 2)
        return;
    m_spline.segments.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const Eigen::Vector3d& p1 = m_samples[i].position;
        const Eigen::Vector3d& p2 = m_samples[i + 1].position;
        // The ends mirror their neighbour, so the first and last segments start and end without a kink.
        const Eigen::Vector3d p0 = i > 0 ? m_samples[i - 1].position : Eigen::Vector3d(2 * p1 - p2);
        const Eigen::Vector3d p3 = i + 2 < n ? m_samples[i + 2].position : Eigen::Vector3d(2 * p2 - p1);
        const double span = centripetal(p1, p2);
        // The tangents are per unit of the centripetal parameter; multiplying by the span makes
        // them per unit of u, which runs from 0 to 1 in the segment.
        const Eigen::Vector3d m1 = centripetalTangent(p0, p1, p2) * span;
        const Eigen::Vector3d m2 = centripetalTangent(p1, p2, p3) * span;
        zk::math::pos_spline<double>::segment s;
        s.t0 = m_samples[i].time;
        s.t1 = m_samples[i + 1].time;
        s.inverse_span = 1.0 / (s.t1 - s.t0);
        s.c0 = p1;
        s.c1 = m1;
        // Hermite coefficients: at u = 1 the four sum to p2 and the derivative c1 + 2 c2 + 3 c3
        // equals m2, so neighbouring segments meet in position.
        s.c2 = -3 * p1 + 3 * p2 - 2 * m1 - m2;
        s.c3 = 2 * p1 - 2 * p2 + m1 + m2;
        m_spline.segments.push_back(s);
        // segmentLength reads the segment from m_spline, so it must be pushed first.
        length += segmentLength(i, 1.0);
        m_spline.cumulative_lengths.push_back(length);
    }
}

double Trajectory::getFirstTime() const
{
    return m_samples.empty() ? 0.0 : m_samples.front().time;
}

double Trajectory::getLastTime() const
{
    return m_samples.empty() ? 0.0 : m_samples.back().time;
}

std::size_t Trajectory::segmentAt(double time, double& u) const
{
    // Needs at least one segment; callers deal with fewer than two samples beforehand.
    const auto& segs = m_spline.segments;
    if (time <= segs.front().t0) {
        u = 0;
        return 0;
    }
    if (time >= segs.back().t1) {
        u = 1;
        return segs.size() - 1;
    }
    // A time on an inner boundary belongs to the later segment: with samples at 0, 10 and 20, time
    // 10 gives segment 1 and u = 0.
    const auto it = std::upper_bound(
        segs.begin(), segs.end(), time, [](double t, const auto& s) { return t < s.t1; });
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(it - segs.begin()), segs.size() - 1);
    u = std::clamp((time - segs[i].t0) * segs[i].inverse_span, 0.0, 1.0);
    return i;
}

double Trajectory::segmentLength(std::size_t i, double u) const
{
    const auto& s = m_spline.segments[i];
    // Integrates speed over [0, u]: each node x in [-1, 1] maps to half * (x + 1), and the sum is
    // scaled by half.
    const double half = 0.5 * u;
    double sum = 0;
    for (std::size_t k = 0; k < gaussNodes.size(); ++k)
        sum += gaussWeights[k] * s.derivative(half * (gaussNodes[k] + 1.0)).norm();
    return sum * half;
}

KeyPair Trajectory::sampleAt(std::size_t segment, double u, double time) const
{
    KeyPair k;
    k.position = m_spline.segments[segment].at(u);
    // The index segment + 1 exists because there is one segment fewer than samples.
    k.orientation = m_samples[segment].orientation.slerp(u, m_samples[segment + 1].orientation).normalized();
    k.time = time;
    return k;
}

KeyPair Trajectory::interpolateTime(double unixSeconds) const
{
    if (m_samples.empty())
        return {};
    // The negated comparison also catches NaN, which yields the first sample.
    if (m_samples.size() == 1 || !(unixSeconds > m_samples.front().time))
        return m_samples.front();
    if (unixSeconds >= m_samples.back().time)
        return m_samples.back();
    double u = 0;
    const std::size_t i = segmentAt(unixSeconds, u);
    return sampleAt(i, u, unixSeconds);
}

KeyPair Trajectory::interpolateLength(double metres) const
{
    if (m_samples.size() < 2 || !(metres > 0))
        return m_samples.empty() ? KeyPair {} : m_samples.front();
    if (metres >= length)
        return m_samples.back();
    const auto& cum = m_spline.cumulative_lengths;
    const auto it = std::upper_bound(cum.begin(), cum.end(), metres);
    // With cumulative lengths 0, 3 and 7, a distance of 4 finds entry 2, so segment 1 is used with
    // 1 left to travel in it.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(it - cum.begin()) - 1, m_spline.segments.size() - 1);
    const double target = metres - cum[i];
    double lo = 0, hi = 1;
    // Length grows with u, so bisection closes in on the target; fifty halvings shrink the bracket
    // to 2^-50.
    for (int iteration = 0; iteration < 50; ++iteration) {
        const double mid = 0.5 * (lo + hi);
        (segmentLength(i, mid) < target ? lo : hi) = mid;
    }
    const double u = 0.5 * (lo + hi);
    const auto& s = m_spline.segments[i];
    // Time is linear in u, the inverse of the mapping in segmentAt.
    return sampleAt(i, u, s.t0 + u * (s.t1 - s.t0));
}

double Trajectory::lengthAtTime(double unixSeconds) const
{
    if (m_samples.size() < 2)
        return 0.0;
    double u = 0;
    const std::size_t i = segmentAt(unixSeconds, u);
    // Times outside the samples are clamped by segmentAt, giving 0 before the first and the total
    // length after the last.
    return m_spline.cumulative_lengths[i] + segmentLength(i, u);
}
