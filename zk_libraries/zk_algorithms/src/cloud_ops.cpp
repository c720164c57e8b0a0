/*
 * Copies selected points of scan clouds into new clouds, joins several clouds into one and thins
 * clouds out. The selecting operations turn a mask, a step or a pair of factors into one flag per
 * source point, and a clone overload sizes a target for them. copy_selected_points then fills
 * points, statuses and colour layers in index order, so target size and flag count have to agree
 * beforehand. Merging works apart from this: it moves the points into a common frame and keeps the
 * layers that all inputs share. Errors travel back as error codes in tl::expected.
 */
#include <zk_algorithms/cloud_ops.hpp>

#include <zk_algorithms/algorithms_error.hpp>

#include <zk_utils/image_mask.hpp>

#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <limits>

namespace zk::cloud_ops {

namespace {

std::error_code invalid_argument()
{
    return std::make_error_code(std::errc::invalid_argument);
}

std::error_code io_error()
{
    return std::make_error_code(std::errc::io_error);
}

// The name set is consulted for selected_colors alone. Any mode other than the two tested here
// copies the layer.
bool copies_layer(const ColorType* layer, color_selection_mode mode, const layer_name_set& layers)
{
    if (mode == color_selection_mode::no_colors)
        return false;
    if (mode == color_selection_mode::selected_colors)
        return layers.count(layer->getColorName().toStdString()) != 0;
    return true;
}

// The points, statuses and layers of the selected source points go, in index order, to the target,
// which is already sized to the number of selected points.
std::error_code copy_selected_points(UnstructuredPointCloud& source, UnstructuredPointCloud& target,
    const std::vector<bool>& selection, color_selection_mode mode, const layer_name_set& layers)
{
    const float* points = source.points();
    const Model::PointStatus* status = source.getPointStatus();
    if (points == nullptr || status == nullptr)
        return make_error_code(algorithms_error::failed_to_load_scan);
    if (selection.size() != source.getNumPoints())
        return invalid_argument();

    // The coordinates are copied unchanged, so the target needs the same model view to stand where
    // the source stands.
    target.setModelView(source.getModelView());
    // Maps each target index to its source index. The flags 0, 1, 1, 0, 1 give picked = {1, 2, 4},
    // so target point 2 comes from source point 4. Points, statuses and layers all go through this
    // one list, which keeps them aligned.
    std::vector<std::uint32_t> picked;
    picked.reserve(target.getNumPoints());
    for (std::uint32_t i = 0; i < selection.size(); ++i)
        if (selection[i])
            picked.push_back(i);
    // The loops below write one entry per picked point into buffers of the target's size, so a
    // larger count would run past their end and a smaller one would leave points unfilled.
    if (picked.size() != target.getNumPoints())
        return invalid_argument();

    float* target_points = target.points();
    Model::PointStatus* target_status = target.getPointStatus();
    for (std::size_t j = 0; j < picked.size(); ++j) {
        std::memcpy(target_points + 3 * j, points + 3 * std::size_t(picked[j]), 3 * sizeof(float));
        target_status[j] = status[picked[j]];
    }

    for (int index = 0; index < source.getNumColors(); ++index) {
        ColorType* layer = source.getColor(index);
        if (layer == nullptr || !copies_layer(layer, mode, layers))
            continue;
        const auto* values = static_cast<const unsigned char*>(layer->readData());
        // The values are read at source point indices, so a layer with another point count cannot
        // be indexed with picked.
        if (values == nullptr || layer->getNumPoints() != source.getNumPoints())
            return io_error();
        // The unique_ptr owns the copy until addColor takes the released pointer, so the early
        // return below does not leak it. The copy is allocated for the target's number of points,
        // not the source's.
        std::unique_ptr<ColorType> copy(layer->clone_with_metadata());
        if (!copy->allocateData(target.getNumPoints()))
            return std::make_error_code(std::errc::not_enough_memory);
        const std::size_t size = layer->dataTypeSize();
        auto* out = static_cast<unsigned char*>(copy->readData());
        // Copies whole elements by their byte size, so the loop needs no knowledge of the layer's
        // type. With 12 bytes per element and picked[2] = 7, bytes 84 to 95 of the source go to
        // bytes 24 to 35 of the copy.
        for (std::size_t j = 0; j < picked.size(); ++j)
            std::memcpy(out + j * size, values + std::size_t(picked[j]) * size, size);
        // Comes after the last read through `values`, which must not be used once the layer is
        // unloaded.
        layer->unload();
        ColorType* attached = target.addColor(copy.release());
        target.computeColorMinMax(attached, Model::NOT_DRAWABLE);
    }
    target.computeBoundingBox();
    return {};
}

std::uint64_t count_selected(const std::vector<bool>& selection)
{
    std::uint64_t n = 0;
    for (const bool b : selection)
        n += b ? 1 : 0;
    return n;
}

} // namespace

// Cells of the cloned rectangle that the mask does not set become invalid.
void mask_invalid_grid_cells(
    GridPointCloud& grid, const zk::utils::image_mask& mask, int first_column, int first_row)
{
    Model::PointStatus* status = grid.getPointStatus();
    for (int r = 0; r < grid.getHeight(); ++r)
        for (int c = 0; c < grid.getWidth(); ++c)
            if (mask.data[std::size_t(r + first_row) * std::size_t(mask.width)
                    + std::size_t(c + first_column)]
                == 0)
                status[grid.getPointIndex(c, r)] = Model::INVALID;
}

// An empty selection is refused as an invalid argument, so a successful result holds at least one
// point.
tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> clone(UnstructuredPointCloud* source,
    const std::vector<bool>& selection, color_selection_mode mode, const layer_name_set& layers)
{
    if (source == nullptr || selection.size() != source->getNumPoints())
        return tl::make_unexpected(invalid_argument());
    const std::uint64_t selected = count_selected(selection);
    if (selected == 0)
        return tl::make_unexpected(invalid_argument());
    auto target = std::make_unique<UnstructuredPointCloud>();
    target->resize(static_cast<std::uint32_t>(selected));
    if (const std::error_code ec = copy_selected_points(*source, *target, selection, mode, layers))
        return tl::make_unexpected(ec);
    return target;
}

// The selected points fill the new grid in index order, without regard to their old columns and
// rows. The selection therefore has to take the same columns from each chosen row, or neighbours
// in the source will not be neighbours in the result.
tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> clone(GridPointCloud* source, unsigned width,
    unsigned height, const std::vector<bool>& selection, color_selection_mode mode,
    const layer_name_set& layers)
{
    // The product is formed in 64 bits before it is compared, so large sizes cannot wrap around;
    // the limit also keeps the casts to int below within range.
    if (source == nullptr || width == 0 || height == 0
        || selection.size() != std::size_t(source->getWidth()) * std::size_t(source->getHeight())
        || std::uint64_t(width) * height > std::numeric_limits<std::int32_t>::max())
        return tl::make_unexpected(invalid_argument());
    if (count_selected(selection) != std::uint64_t(width) * height)
        return tl::make_unexpected(invalid_argument());
    auto target = std::make_unique<GridPointCloud>();
    target->resize(static_cast<int>(width), static_cast<int>(height));
    if (const std::error_code ec = copy_selected_points(*source, *target, selection, mode, layers))
        return tl::make_unexpected(ec);
    return target;
}

// Cuts out the smallest rectangle that encloses the set mask cells. A mask that sets columns 5 to
// 8 in rows 2 and 3 gives a grid of 4 x 2 cells.
tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> clone(GridPointCloud* source,
    const zk::utils::image_mask* mask, color_selection_mode mode, const layer_name_set& layers)
{
    if (source == nullptr || mask == nullptr || mask->width != source->getWidth()
        || mask->height != source->getHeight() || mask->is_zero())
        return tl::make_unexpected(invalid_argument());

    // The limits start inverted so that the first set cell replaces all four. The is_zero check
    // above is what ensures that such a cell exists and that each maximum ends at or above its
    // minimum.
    int min_column = mask->width, max_column = -1, min_row = mask->height, max_row = -1;
    for (int r = 0; r < mask->height; ++r) {
        for (int c = 0; c < mask->width; ++c) {
            if (mask->data[std::size_t(r) * std::size_t(mask->width) + std::size_t(c)] == 0)
                continue;
            min_column = std::min(min_column, c);
            max_column = std::max(max_column, c);
            min_row = std::min(min_row, r);
            max_row = std::max(max_row, r);
        }
    }
    // The whole rectangle is selected, including cells the mask leaves out, because the grid
    // overload of clone demands exactly width times height points. The unwanted cells are marked
    // invalid afterwards.
    std::vector<bool> selection(source->getNumPoints(), false);
    for (int r = min_row; r <= max_row; ++r)
        for (int c = min_column; c <= max_column; ++c)
            selection[static_cast<std::size_t>(source->getPointIndex(c, r))] = true;

    auto result = clone(source, unsigned(max_column - min_column + 1), unsigned(max_row - min_row + 1),
        selection, mode, layers);
    if (result)
        mask_invalid_grid_cells(**result, *mask, min_column, min_row);
    return result;
}

// Null, unloaded or unreadable clouds are refused before anything is allocated. The inputs are not
// modified in their points or statuses, and the result lists the clouds one after another in the
// order given.
tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> merge(
    const std::vector<UnstructuredPointCloud*>& clouds)
{
    if (clouds.empty())
        return tl::make_unexpected(invalid_argument());
    std::uint64_t total = 0;
    // The merged cloud gets a pure translation to the mean of the cloud origins. Its points are
    // stored as floats, which resolve finely only near zero, so an origin amid the clouds keeps
    // more digits than a distant one.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (UnstructuredPointCloud* cloud : clouds) {
        if (cloud == nullptr || cloud->getStatus() != Model::Loaded
            || (cloud->getNumPoints() > 0
                && (cloud->points() == nullptr || cloud->getPointStatus() == nullptr)))
            return tl::make_unexpected(io_error());
        total += cloud->getNumPoints();
        mean += cloud->safeGetGlobalModelViewMatrix().translation();
    }
    if (total > std::numeric_limits<std::uint32_t>::max())
        return tl::make_unexpected(invalid_argument());
    mean /= static_cast<double>(clouds.size());

    Eigen::Affine3d merged_transform = Eigen::Affine3d::Identity();
    merged_transform.translation() = mean;
    // Takes global coordinates into the merged frame. For origins at x = 10 and x = 20 the mean is
    // 15; a point at x = 1 in the first cloud, without rotation, is at 11 globally and at -4 in
    // the merged cloud.
    const Eigen::Affine3d to_merged = merged_transform.inverse(Eigen::Affine);

    auto merged = std::make_unique<UnstructuredPointCloud>();
    merged->safeSetGlobalModelViewMatrix(merged_transform);
    merged->resize(static_cast<std::uint32_t>(total));

    // Holds one transform per cloud in the order of `clouds`; the normals below look theirs up by
    // the same index.
    std::vector<Eigen::Affine3d> relative;
    relative.reserve(clouds.size());
    float* out_points = merged->points();
    Model::PointStatus* out_status = merged->getPointStatus();
    std::size_t next = 0;
    for (UnstructuredPointCloud* cloud : clouds) {
        relative.push_back(to_merged * cloud->safeGetGlobalModelViewMatrix());
        const Eigen::Affine3d& rel = relative.back();
        const float* points = cloud->points();
        const Model::PointStatus* status = cloud->getPointStatus();
        // `next` runs on across the clouds while `i` restarts. The layer loops below lay out their
        // data in the same cloud order, which is what ties each value to its point.
        for (std::uint32_t i = 0; i < cloud->getNumPoints(); ++i, ++next) {
            const Eigen::Vector3d p
                = rel * Eigen::Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]);
            out_points[3 * next] = static_cast<float>(p.x());
            out_points[3 * next + 1] = static_cast<float>(p.y());
            out_points[3 * next + 2] = static_cast<float>(p.z());
            out_status[next] = status[i];
        }
    }
    merged->computeBoundingBox();

    // Starts from the names of the first cloud and drops those another cloud lacks. This is why
    // the findColor results for these names are used below without a null check.
    QStringList common;
    for (const QString& name : clouds.front()->getColorNames()) {
        bool everywhere = true;
        for (std::size_t c = 1; c < clouds.size() && everywhere; ++c)
            everywhere = clouds[c]->findColor(name) != nullptr;
        if (everywhere)
            common.push_back(name);
    }

    // Normals depend on the orientation of their cloud, so unlike the other layers they cannot be
    // joined by copying bytes: each cloud's normals are turned by its own transform first.
    if (common.contains(layername::INCLINATION)) {
        auto normals = std::make_unique<ColorType>(layername::INCLINATION, QStringLiteral("3f"));
        if (!normals->allocateData(static_cast<std::uint32_t>(total)))
            return tl::make_unexpected(std::make_error_code(std::errc::not_enough_memory));
        auto* out = static_cast<float*>(normals->readData());
        std::size_t at = 0;
        for (std::size_t c = 0; c < clouds.size(); ++c) {
            ColorType* layer = clouds[c]->findColor(layername::INCLINATION);
            // Normals of another type or count would be read past their end.
            if (layer->getElementType() != ColorType::Float || layer->getNumChannels() != 3
                || layer->getNumPoints() != clouds[c]->getNumPoints())
                return tl::make_unexpected(io_error());
            const auto* in = static_cast<const float*>(layer->readData());
            if (in == nullptr)
                return tl::make_unexpected(io_error());
            // Normals turn with the inverse transpose; the translation does not act on them.
            const Eigen::Matrix3d turn = relative[c].linear().inverse().transpose();
            for (std::uint32_t i = 0; i < clouds[c]->getNumPoints(); ++i, ++at) {
                const Eigen::Vector3d n = turn * Eigen::Vector3d(in[3 * i], in[3 * i + 1], in[3 * i + 2]);
                out[3 * at] = static_cast<float>(n.x());
                out[3 * at + 1] = static_cast<float>(n.y());
                out[3 * at + 2] = static_cast<float>(n.z());
            }
            layer->unload();
        }
        merged->addColor(normals.release());
    }

    // The first cloud supplies the metadata and element size for the joined layer; the other
    // clouds have to match that size.
    for (const QString& name : common) {
        if (name == layername::INCLINATION)
            continue;
        const ColorType* first = clouds.front()->findColor(name);
        std::unique_ptr<ColorType> layer(first->clone_with_metadata());
        if (!layer->allocateData(static_cast<std::uint32_t>(total)))
            return tl::make_unexpected(std::make_error_code(std::errc::not_enough_memory));
        const std::size_t size = layer->dataTypeSize();
        auto* out = static_cast<unsigned char*>(layer->readData());
        std::size_t at = 0;
        for (UnstructuredPointCloud* cloud : clouds) {
            ColorType* source = cloud->findColor(name);
            // Layers of one name but another element size or count cannot be joined byte for byte.
            if (source->dataTypeSize() != size || source->getNumPoints() != cloud->getNumPoints())
                return tl::make_unexpected(io_error());
            const void* in = source->readData();
            if (in == nullptr)
                return tl::make_unexpected(io_error());
            std::memcpy(out + at * size, in, std::size_t(cloud->getNumPoints()) * size);
            at += cloud->getNumPoints();
            source->unload();
        }
        ColorType* attached = merged->addColor(layer.release());
        merged->computeColorMinMax(attached, Model::NOT_DRAWABLE);
    }
    return merged;
}

// Lends the raw pointers to the other overload; the vector passed in keeps ownership. A null entry
// is reported there as an I/O error.
tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> merge(
    const std::vector<std::unique_ptr<UnstructuredPointCloud>>& clouds)
{
    std::vector<UnstructuredPointCloud*> raw;
    raw.reserve(clouds.size());
    for (const auto& cloud : clouds)
        raw.push_back(cloud.get());
    return merge(raw);
}

tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> subsample(
    GridPointCloud* source, float column_factor, float row_factor)
{
    // The comparisons are negated so that a NaN factor is refused as well.
    if (source == nullptr || !(column_factor > 0.0f && column_factor <= 1.0f)
        || !(row_factor > 0.0f && row_factor <= 1.0f))
        return tl::make_unexpected(invalid_argument());
    const int width = source->getWidth();
    const int height = source->getHeight();
    // The fraction is cut off: 10 columns at 0.25 give 2. If nothing remains in one direction, the
    // size is 0 and clone refuses it.
    const auto new_width = static_cast<unsigned>(static_cast<float>(width) * column_factor);
    const auto new_height = static_cast<unsigned>(static_cast<float>(height) * row_factor);
    // A factor of at most 1 makes the step at least 1, so successive columns do not round to the
    // same one and the selected count matches the new size. At 0.75, 8 columns become 6, taken
    // from 0, 1, 3, 4, 5 and 7.
    const float column_step = 1.0f / column_factor;
    const float row_step = 1.0f / row_factor;

    std::vector<bool> selection(std::size_t(width) * std::size_t(height), false);
    for (unsigned i = 0; i < new_height; ++i) {
        const int row = std::min(height - 1, static_cast<int>(std::roundf(static_cast<float>(i) * row_step)));
        for (unsigned j = 0; j < new_width; ++j) {
            const int column
                = std::min(width - 1, static_cast<int>(std::roundf(static_cast<float>(j) * column_step)));
            selection[std::size_t(row) * std::size_t(width) + std::size_t(column)] = true;
        }
    }
    return clone(source, new_width, new_height, selection, color_selection_mode::all_colors, {});
}

tl::expected<std::unique_ptr<UnstructuredPointCloud>, std::error_code> subsample(
    UnstructuredPointCloud* source, int step)
{
    if (source == nullptr || step < 1)
        return tl::make_unexpected(invalid_argument());
    // Loading comes first because the point count and the data are read right after it.
    if (!source->load())
        return tl::make_unexpected(io_error());
    // Rounds down: 10 points with step 3 give 3 points, at 0, 3 and 6, and point 9 is left out. A
    // step above the point count selects nothing, which clone reports as an invalid argument.
    const std::uint32_t count = source->getNumPoints() / static_cast<std::uint32_t>(step);
    std::vector<bool> selection(source->getNumPoints(), false);
    for (std::uint32_t i = 0; i < count; ++i)
        selection[std::size_t(i) * std::size_t(step)] = true;
    return clone(source, selection, color_selection_mode::all_colors, {});
}

} // namespace zk::cloud_ops
