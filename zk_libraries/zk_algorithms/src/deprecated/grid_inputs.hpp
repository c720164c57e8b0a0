#pragma once
// Per-point inputs of the grid filters, read from the cloud's layers.
#include <QString>

#include <vector>

class UnstructuredPointCloud;

namespace zk::deprecated::detail {

// One float per point: the "Depth" layer, else "Height", else the range of each point from the
// origin. A layer that is not one float per point for every point is passed over. `storage` holds
// the ranges when they are computed; the result points into it or into the layer.
const float* depth_values(UnstructuredPointCloud& cloud, std::vector<float>& storage);

// The three floats per point of the layer `name`, or null when it is absent, unreadable, of
// another kind or shorter than the cloud.
const float* vector3_layer(UnstructuredPointCloud& cloud, const QString& name);

// The progress text, translated with the framework's context.
QString grid_progress_text(const char* text);

} // namespace zk::deprecated::detail
