#pragma once
// The library's 3-vector of doubles, the argument type of its signals. Declared as a meta-type so that
// the signals also reach receivers on other threads (queued connections copy their arguments).
#include <Eigen/Core>

#include <QtCore/QMetaType>

namespace zk {

using vec3d = Eigen::Matrix<double, 3, 1>;

} // namespace zk

Q_DECLARE_METATYPE(zk::vec3d)
