#pragma once

#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

// One sample of a trajectory: a position, a unit orientation and its time in Unix seconds.
struct W5CORE_EXPORT KeyPair
{
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
    double time = 0.0;
};

namespace zk::math {
// A piecewise cubic path: segment i covers [t0, t1] with P(u) = c0 + c1 u + c2 u^2 + c3 u^3,
// u = (t - t0) * inverse_span. cumulative_lengths[i] is the path length before segment i; its last
// entry is the total.
template<class T>
struct pos_spline
{
    struct segment
    {
        T t0 {}, t1 {}, inverse_span {};
        Eigen::Matrix<T, 3, 1> c0, c1, c2, c3;

        Eigen::Matrix<T, 3, 1> at(T u) const { return c0 + u * (c1 + u * (c2 + u * c3)); }
        Eigen::Matrix<T, 3, 1> derivative(T u) const { return c1 + u * (T(2) * c2 + T(3) * u * c3); }
    };
    std::vector<segment> segments;
    std::vector<T> cumulative_lengths;
};
} // namespace zk::math

// The path of a moving sensor through time-stamped samples: positions on a centripetal Catmull-Rom
// cubic in time through every sample, orientations by slerp between neighbouring samples.
class W5CORE_EXPORT Trajectory
{
public:
    enum UpVectorCriterion { X_AXIS = 0, Y_AXIS = 1, Z_AXIS = 2, BEST_FIT = 3 };

    Trajectory() = default;

    // New; the caller owns it. Samples are sorted by time and later samples of one time dropped;
    // orientations are normalised. An empty vector gives an empty trajectory.
    static Trajectory* computeTrajectory(const std::vector<KeyPair>& samples);

    // 0 for an empty trajectory.
    double getFirstTime() const;
    double getLastTime() const;
    bool isEmpty() const { return m_samples.empty(); }

    // Clamped to the time range; identity at the origin for an empty trajectory.
    KeyPair interpolateTime(double unixSeconds) const;
    // By arc length from the first sample, clamped to [0, length].
    KeyPair interpolateLength(double metres) const;
    // Arc length from the first sample to the position at that time (clamped).
    double lengthAtTime(double unixSeconds) const;

    const zk::math::pos_spline<double>& getPosSpline() const { return m_spline; }
    const std::vector<KeyPair>& getDataToFit() const { return m_samples; }

    // Total path length in metres.
    double length = 0.0;

private:
    void build();
    // Segment holding the time (clamped) and its parameter in [0, 1].
    std::size_t segmentAt(double time, double& u) const;
    double segmentLength(std::size_t i, double u) const;
    KeyPair sampleAt(std::size_t segment, double u, double time) const;

    std::vector<KeyPair> m_samples;
    zk::math::pos_spline<double> m_spline;
};
