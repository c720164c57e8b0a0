/*
 * Makes new clouds out of what the screen selection covers, in two ways. One collects the selected
 * points themselves: each cloud is cloned with its bits and several clones are merged, with a
 * colour layer built from the displayed colours if the clouds have no layer in common. The other
 * renders the scene offscreen with the screen's camera and cuts the resulting grid by the
 * selection mask. Failures of the first way are shown to the user and give null, while the second
 * returns an error code.
 */
#include <zk_graphics/video_selector.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <zk_algorithms/cloud_ops.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Stopwatch.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>
#include <zk_utils/image_mask.hpp>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <QApplication>

#include <algorithm>
#include <new>

namespace zk::graphics {

namespace {

// The context is a parameter because the texts here are filed under three different ones; moving a
// text to another context would lose its translation.
QString copies_tr(const char* context, const char* text)
{
    return QCoreApplication::translate(context, text);
}

QString copy_selector_tr(const char* text)
{
    return copies_tr("zk::graphics::video_selector", text);
}

// A failure whose text the user reads in a warning box.
struct copy_failure
{
    QString text;
};

} // namespace

// A null result means that the user has already been told, so the caller has no message to add.
std::unique_ptr<UnstructuredPointCloud> video_selector::new_cloud_with_selected_points()
{
    try {
        W5Stopwatch watch;
        watch.start();
        TreeItemModel* tim = m_screen->renderer() ? m_screen->renderer()->tree_item_model() : nullptr;
        ZK_RELEASE_ASSERT(tim, zk::utils::assertion_kind::precondition);
        std::vector<UnstructuredPointCloud*> clouds;
        const std::vector<UnstructuredPointCloud*> under = clouds_under_selection();
        // Paired with each cloud: the layer its item shows, empty when it shows none.
        std::vector<std::pair<UnstructuredPointCloud*, QString>> displayed;
        // Walks the items instead of using the list of clouds as it is, because the layer on
        // display is asked from the item, not from the cloud.
        for (UnstructuredPointCloudItem* item : tim->root()->findChildren<UnstructuredPointCloudItem*>()) {
            if (!item->isLoadedAndChecked() || !item->getUpc()
                || std::find(under.begin(), under.end(), item->getUpc()) == under.end())
                continue;
            clouds.push_back(item->getUpc());
            const ColorType* shown = item->getCurrentColorType();
            displayed.emplace_back(item->getUpc(), shown ? shown->getColorName() : QString());
        }
        QMap<QString, int> layerCounts;
        std::size_t total = 0;
        // Removes clouds without a hit from clouds but not from displayed, so from here on the two
        // must not be matched by index.
        const std::vector<std::vector<bool>> bits = select_points_in_frustum(clouds, layerCounts, total);
        if (total == 0)
            throw copy_failure { copy_selector_tr("No points fell into the selected region. The process is canceled.") };
        watch.stop();
        ZK_GFX_LOG_USER(log_info, "{}", copy_selector_tr("Masking of points in selected frustum took %1.").arg(watch.elapsedTimeString()));
        watch.restart();

        std::unique_ptr<UnstructuredPointCloud> result;
        if (clouds.size() == 1) {
            // A single cloud has no other layers to agree with, so it keeps all of its own.
            auto copy = zk::cloud_ops::clone(clouds.front(), bits.front(), zk::cloud_ops::color_selection_mode::all_colors, {});
            if (!copy) {
                ZK_GFX_LOG(log_warning, "Failed to get screen selection for cloud {}: {}", clouds.front()->objectName(),
                    copy.error().message());
                throw copy_failure { copy_selector_tr("Failed to get screen selection for cloud %1").arg(clouds.front()->objectName()) };
            }
            result = std::move(*copy);
        } else {
            ZK_GFX_LOG_USER(log_info, "{}",
                copies_tr("GLTreeItemModelWidget", "The selection intersected %1 point clouds.").arg(clouds.size()));
            // A layer is carried over only if each cloud has it, that is if its count equals the
            // number of clouds. For three clouds with counts A = 3 and B = 2, names holds A alone.
            // If the highest count is 2, no layer is shared, names stays empty and a layer of
            // displayed colours is made after the merge.
            int highest = 0;
            for (const int count : layerCounts)
                highest = std::max(highest, count);
            const bool shared = highest == int(clouds.size());
            zk::cloud_ops::layer_name_set names;
            if (shared)
                for (auto it = layerCounts.cbegin(); it != layerCounts.cend(); ++it)
                    if (it.value() == highest)
                        names.insert(it.key().toStdString());
            std::vector<std::unique_ptr<UnstructuredPointCloud>> clones;
            clones.reserve(clouds.size());
            for (std::size_t i = 0; i < clouds.size(); ++i) {
                // Clones are made in the order of clouds, and the colour loop below relies on the
                // merged points keeping that order.
                auto copy = zk::cloud_ops::clone(clouds[i], bits[i], zk::cloud_ops::color_selection_mode::selected_colors, names);
                if (!copy) {
                    ZK_GFX_LOG(log_warning, "Failed to clone upc {}: {}", clouds[i]->objectName(), copy.error().message());
                    throw copy_failure { copies_tr("video_selector",
                        "Failed to copy selection of cloud \"%1\". Collection of selected points is canceled.")
                            .arg(clouds[i]->objectName()) };
                }
                clones.push_back(std::move(*copy));
            }
            auto merged = zk::cloud_ops::merge(clones);
            if (!merged) {
                ZK_GFX_LOG(log_warning, "Failed to merge cloud selection: {}", merged.error().message());
                throw copy_failure { copies_tr(
                    "video_selector", "Failed to copy selection of clouds. Collection of selected points is canceled.") };
            }
            // Frees the separate copies before more memory is taken for the colours.
            clones.clear();
            result = std::move(*merged);
            if (!shared) {
                const std::uint32_t n = result->getNumPoints();
                ColorType* layer = result->addColor(new ColorType(QStringLiteral("Colors displayed"), QStringLiteral("3b")));
                ZK_RELEASE_ASSERT(layer, zk::utils::assertion_kind::postcondition);
                layer->allocateData(n);
                auto* out = layer->data<zk::color_rgb<unsigned char>>();
                ZK_RELEASE_ASSERT(out, zk::utils::assertion_kind::postcondition);
                // Counts through the merged cloud across all sources. With 5 and 3 selected points
                // the first cloud fills 0 to 4 and the second 5 to 7, whereas j below is the
                // number of the point in its source cloud.
                std::uint32_t next = 0;
                for (std::size_t i = 0; i < clouds.size(); ++i) {
                    QString name;
                    for (const auto& [cloud, shown] : displayed)
                        if (cloud == clouds[i])
                            name = shown;
                    // A cloud that shows no layer has no colours to give: its points stay black.
                    const ColorType* source = name.isEmpty() ? nullptr : clouds[i]->findColor(name);
                    for (std::size_t j = 0; j < bits[i].size(); ++j) {
                        if (!bits[i][j])
                            continue;
                        // Stops a write past the end of the layer if the bits and the merged cloud
                        // disagree on the number of points.
                        ZK_RELEASE_ASSERT(next < n, zk::utils::assertion_kind::loop_invariant);
                        out[next++] = source ? source->rgb_mapping(std::uint32_t(j)) : zk::color_rgb<unsigned char> { 0, 0, 0 };
                    }
                }
                layer->markModified();
            }
        }
        watch.stop();
        ZK_GFX_LOG_USER(log_info, "{}", copy_selector_tr("Collecting selected points took %1.").arg(watch.elapsedTimeString()));
        return result;
    } catch (const copy_failure& failure) {
        // The expected failures arrive here with their text ready. Running out of memory and
        // anything else have handlers of their own below, so that what the try block throws ends
        // in a message and a null result.
        ThreadSafeMsgBox::warning(QApplication::activeWindow(), copy_selector_tr("Message"), failure.text);
    } catch (const std::bad_alloc&) {
        ZK_GFX_LOG_USER(log_error, "{}",
            copy_selector_tr("Error while creating a point cloud with lasso selection: not enough RAM memory."));
        ThreadSafeMsgBox::critical(QApplication::activeWindow(), copy_selector_tr("Error"),
            copy_selector_tr("Error while creating a point cloud with lasso selection: not enough RAM memory. The process is "
                        "canceled."));
    } catch (...) {
        const QString text = copy_selector_tr("An unknown error has occurred while creating a point cloud with lasso selection.");
        ZK_GFX_LOG_USER(log_error, "{}", text);
        ThreadSafeMsgBox::critical(QApplication::activeWindow(), copy_selector_tr("Error"), text);
    }
    return nullptr;
}

tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> video_selector::get_selected_grid_point_cloud_vs()
{
    // Mask, camera and size are taken from the screen together, as one mask entry has to stand for
    // one cell of the scan.
    const std::unique_ptr<zk::utils::image_mask> mask = m_screen_selection->get_selection_mask();
    return get_virtual_scan_of_selection(m_screen->get_camera_manager()->get_camera(), m_screen->screen_size(), mask.get());
}

tl::expected<std::unique_ptr<GridPointCloud>, std::error_code> video_selector::get_virtual_scan_of_selection(
    const Camera* camera, QSize size, const zk::utils::image_mask* mask)
{
    // Three kinds of failure are told apart: a missing argument here, io_error when no grid was
    // drawn, and otherwise whatever the clone reports.
    if (!camera || !mask)
        return tl::make_unexpected(std::make_error_code(std::errc::invalid_argument));
    // Declared outside the lambda, because the surface is destroyed when the lambda ends and the
    // grid has to outlive it.
    std::unique_ptr<GridPointCloud> grid;
    // A surface that cannot be made (no free context) is reported like a failed scan.
    detail::reporting_exceptions(copy_selector_tr("Error while rendering a scene on an offscreen surface"), [&] {
        offscreen_rendering_surface surface(m_screen->get_camera_manager());
        gl_renderer* screenRenderer = m_screen->renderer();
        surface.renderer()->init_from_shared_resources(screenRenderer->shared_resources());
        surface.set_backup_max_gpu_points(screenRenderer->max_points_to_load_in_gpu());
        // The models come from the same source as on the screen: the project tree if the screen's
        // renderer has one, otherwise its set of items.
        if (TreeItemModel* model = screenRenderer->tree_item_model()) {
            surface.renderer()->render_project_policy_on(model);
        } else {
            surface.renderer()->render_models_set_policy_on();
            surface.renderer()->set_items_set(screenRenderer->items_set());
        }
        // Camera and options have to be in place before the scan, which draws with them; normals
        // are off so that they are not drawn into it.
        surface.get_camera_manager()->set_camera(camera, false);
        surface.get_camera_manager()->get_draw_options().draw_normals = false;
        grid = surface.scan(size.width(), size.height());
    });
    // The surface has reported why it drew nothing.
    if (!grid)
        return tl::make_unexpected(std::make_error_code(std::errc::io_error));
    // The cells under the mask go into a new grid, and the full scan is released on return.
    return zk::cloud_ops::clone(grid.get(), mask, zk::cloud_ops::color_selection_mode::all_colors, {});
}

} // namespace zk::graphics
