#pragma once

#include <W5Core/Entity.h>
#include <W5Core/w5core_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <vector>

namespace zk {

// One sample of a trajectory: a position and a unit orientation.
struct W5CORE_EXPORT KeyPair
{
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
};

// Time-stamped poses of a moving sensor, in ascending time.
class W5CORE_EXPORT Trajectory
{
public:
    // Which camera axis stays up along the path, or a best fit of it.
    enum UpVectorCriterion { X_AXIS = 0, Y_AXIS = 1, Z_AXIS = 2, BEST_FIT = 3 };

    // A key earlier than the last one is refused (false).
    bool addKey(double time, const KeyPair& key);
    std::size_t size() const { return m_times.size(); }
    // Linear in position and spherical in orientation between the two keys around the time; the first
    // or last key outside the covered span; identity for an empty trajectory.
    KeyPair interpolateTime(double time) const;

private:
    std::vector<double> m_times;
    std::vector<KeyPair> m_keys;
};

} // namespace zk

// A path through the scene; a backpack survey's trajectory is one.
class W5CORE_EXPORT Flythrough : public W5Entity
{
    Q_OBJECT
public:
    explicit Flythrough(QObject* parent = nullptr);
    ~Flythrough() override;

    // Null when the flythrough has no trajectory data.
    const zk::Trajectory* trajectory() const { return m_trajectory.get(); }
    void setTrajectory(std::unique_ptr<zk::Trajectory> trajectory);

private:
    std::unique_ptr<zk::Trajectory> m_trajectory;
};
