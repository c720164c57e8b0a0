#include <W5Core/Flythrough.h>

#include <algorithm>

namespace zk {

bool Trajectory::addKey(double time, const KeyPair& key)
{
    if (!m_times.empty() && time < m_times.back()) {
        return false;
    }
    m_times.push_back(time);
    m_keys.push_back(key);
    return true;
}

KeyPair Trajectory::interpolateTime(double time) const
{
    if (m_keys.empty()) {
        return {};
    }
    if (time <= m_times.front()) {
        return m_keys.front();
    }
    if (time >= m_times.back()) {
        return m_keys.back();
    }
    const auto after = std::upper_bound(m_times.begin(), m_times.end(), time);
    const std::size_t i = static_cast<std::size_t>(after - m_times.begin());
    const double t0 = m_times[i - 1];
    const double t1 = m_times[i];
    const double f = t1 > t0 ? (time - t0) / (t1 - t0) : 0.0;
    KeyPair result;
    result.position = m_keys[i - 1].position + f * (m_keys[i].position - m_keys[i - 1].position);
    result.orientation = m_keys[i - 1].orientation.slerp(f, m_keys[i].orientation).normalized();
    return result;
}

} // namespace zk

Flythrough::Flythrough(QObject* parent)
    : W5Entity(parent)
{ }

Flythrough::~Flythrough() = default;

void Flythrough::setTrajectory(std::unique_ptr<zk::Trajectory> trajectory)
{
    m_trajectory = std::move(trajectory);
}
