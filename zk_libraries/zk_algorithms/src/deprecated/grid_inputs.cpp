/*
 * Finds the per-point float arrays that the grid filters read, checking a layer's type, data and
 * length before handing out a pointer into it. Depth has a computed fallback, whereas a missing
 * vector layer yields null.
 */
#include "deprecated/grid_inputs.hpp"

#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>

#include <QCoreApplication>

#include <Eigen/Core>

#include <cmath>

namespace zk::deprecated::detail {

namespace {

// T serves just for the type check. A Vector3f is three packed floats, so the caller may step
// through the result by 3.
template<class T> const float* layer_values(UnstructuredPointCloud& cloud, const QString& name)
{
    ColorType* layer = cloud.findColor(name);
    if (layer == nullptr || !layer->dynamicTypecheck<T>())
        return nullptr;
    const void* values = layer->readData();
    if (values == nullptr || layer->getNumPoints() < cloud.getNumPoints())
        return nullptr;
    return static_cast<const float*>(values);
}

} // namespace

const float* depth_values(UnstructuredPointCloud& cloud, std::vector<float>& storage)
{
    for (const char* name : { "Depth", "Height" })
        if (const float* values = layer_values<float>(cloud, QString::fromLatin1(name)))
            return values;
    const std::uint32_t n = cloud.getNumPoints();
    // Sized before the loop, since the returned pointer stays valid only while the caller keeps
    // this vector alive and unresized.
    storage.resize(n);
    const float* p = cloud.points();
    for (std::uint32_t i = 0; i < n; ++i) {
        const float x = p[3 * std::size_t(i)], y = p[3 * std::size_t(i) + 1], z = p[3 * std::size_t(i) + 2];
        storage[i] = std::sqrt(x * x + y * y + z * z);
    }
    return storage.data();
}

const float* vector3_layer(UnstructuredPointCloud& cloud, const QString& name)
{
    return layer_values<Eigen::Vector3f>(cloud, name);
}

QString grid_progress_text(const char* text)
{
    return QCoreApplication::translate("algorithms::grid_algorithm", text);
}

} // namespace zk::deprecated::detail
