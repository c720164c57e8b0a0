#pragma once
#include <zk_algorithms/zk_algorithms_export.h>

#include <tl/expected.hpp>

#include <memory>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

class GridPointCloud;
class UnstructuredPointCloud;
namespace zk::utils {
struct image_mask;
}

// New clouds made from existing ones. Every result is a cloud in memory only (no name, no file) that
// the caller owns; on failure nothing new survives. Inputs are not changed, except that their copied
// layers are left unloaded and that the unstructured subsample loads its input.
namespace zk::cloud_ops {

// Which attribute layers go into a clone; any other value behaves as all_colors.
enum class color_selection_mode : int {
    all_colors = 0,
    no_colors = 1,
    selected_colors = 2,
};

// Names of the layers copied under selected_colors, as UTF-8.
using layer_name_set = std::unordered_set<std::string>;

// `selection` has one entry per source point; true points are copied in index order.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> clone(
    UnstructuredPointCloud* source, const std::vector<bool>& selection, color_selection_mode mode,
    const layer_name_set& layers);

// The selected points fill a new grid of width x height in index order; exactly width x height points
// must be selected.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> clone(
    GridPointCloud* source, unsigned width, unsigned height, const std::vector<bool>& selection,
    color_selection_mode mode, const layer_name_set& layers);

// The bounding rectangle of the mask's set cells; cells of it that the mask does not set are invalid.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> clone(
    GridPointCloud* source, const zk::utils::image_mask* mask, color_selection_mode mode,
    const layer_name_set& layers);

// One cloud in a frame centred on the mean of the inputs' origins, with the layers that every input
// has. Every input must be loaded.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> merge(
    const std::vector<UnstructuredPointCloud*>& clouds);

// The clouds stay with the caller.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> merge(
    const std::vector<std::unique_ptr<UnstructuredPointCloud>>& clouds);

// Every 1/column_factor-th column and 1/row_factor-th row; both factors in (0, 1].
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> subsample(
    GridPointCloud* source, float column_factor, float row_factor);

// Points 0, step, 2 step, ...; loads the cloud, which stays loaded.
ZK_ALGORITHMS_EXPORT tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> subsample(
    UnstructuredPointCloud* source, int step);

} // namespace zk::cloud_ops
