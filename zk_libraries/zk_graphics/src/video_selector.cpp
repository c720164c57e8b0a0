/*
 * Finds the points of loaded and checked clouds that lie under the region drawn on the screen, and
 * hands out point coordinates relative to the camera. When a selection is completed, the clouds it
 * was drawn on are noted and watched; if one of them is destroyed, the selection is cleared. A
 * later query keeps only the noted clouds that are still in use, projects their points with the
 * current camera and looks them up in the selection mask. This gives one bit vector per cloud,
 * which also serves for copying the points.
 */
#include <zk_graphics/video_selector.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/Stopwatch.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <zk_utils/image_mask.hpp>
#include <zk_utils/release_assert.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"
#include "video_selector_detail.hpp"



#include <algorithm>

namespace zk::graphics {

namespace detail {

// World to eye, read from the right: the global reference offset is taken off first, then the
// local view matrix is applied, all in double precision.
Eigen::Matrix4d camera_eye_transform(const Camera& camera)
{
    const zk::Pose view = camera.getCameraView();
    return (view.getLocalViewMatrix() * view.getGlobalReference().getOffsetAsMatrix().inverse()).matrix();
}

// A projection that is not linear, or none at all, gives the identity, so clip coordinates are
// then plain eye coordinates.
Eigen::Matrix4d camera_projection(const Camera& camera)
{
    if (const auto* linear = dynamic_cast<const LinearProjection*>(camera.getProjection()))
        return linear->getProjectionMatrix().matrix();
    return Eigen::Matrix4d::Identity();
}

// Keeps a pointer into the mask instead of a copy, so the mask has to outlive the test.
frustum_test::frustum_test(const Eigen::Matrix4d& clip, int width, int height, const zk::utils::image_mask& mask)
    : m_clip(clip)
    , m_width(width)
    , m_height(height)
    , m_mask(mask.data())
{
    // A mask of another size than the screen would be read out of its bounds: nothing is inside then.
    if (mask.width() != width || mask.height() != height || width <= 0 || height <= 0)
        m_mask = nullptr;
}

} // namespace detail

namespace {

QString selector_tr(const char* text)
{
    return QCoreApplication::translate("zk::graphics::video_selector", text);
}

// Only marked for translation here; selector_tr does the lookup when the text is thrown, so both
// must name the same context.
const char* const no_points_text = QT_TRANSLATE_NOOP("zk::graphics::video_selector",
    "No points fell into the selected region. The process is canceled.");

} // namespace

video_selector::video_selector(interacting_screen* screen)
    : m_screen(screen)
    , m_screen_selection(screen ? screen->get_screen_selection() : nullptr)
{
    ZK_RELEASE_ASSERT(m_screen, zk::utils::assertion_kind::precondition);
    if (m_screen_selection)
        connect(m_screen_selection, &screen_selection::selection_completed, this,
            &video_selector::note_clouds_under_selection);
}

video_selector::~video_selector()
{
    // The watching lambda uses members that are destroyed before the QObject base would drop its
    // connections, so these are cut here.
    forget_clouds_under_selection();
}

void video_selector::note_clouds_under_selection()
{
    // Only the latest selection counts: what was noted for an earlier one goes first, even when
    // there is no tree to read.
    forget_clouds_under_selection();
    TreeItemModel* tim = m_screen->renderer() ? m_screen->renderer()->tree_item_model() : nullptr;
    if (!tim)
        return;
    // A cloud the selection was drawn on that leaves the project takes the selection with it: what
    // is left of the drawn shape would lie over other points than the ones it was drawn on.
    auto gone = [this] {
        // An item and its cloud are both watched, so cutting all watches first keeps a second
        // destruction from running this again.
        forget_clouds_under_selection();
        if (m_screen_selection && (m_screen_selection->selection_present() || m_screen_selection->rubber_banding())) {
            m_screen_selection->clear_selection();
            m_screen->update_because_of_mouse_event();
        }
    };
    for (UnstructuredPointCloudItem* item : tim->root()->findChildren<UnstructuredPointCloudItem*>()) {
        UnstructuredPointCloud* cloud = item->getUpc();
        if (!item->isLoadedAndChecked() || !cloud)
            continue;
        m_drawn_on.push_back({ item, cloud });
        m_drawn_on_watches.push_back(connect(item, &QObject::destroyed, this, gone));
        m_drawn_on_watches.push_back(connect(cloud, &QObject::destroyed, this, gone));
    }
}

void video_selector::forget_clouds_under_selection()
{
    for (const QMetaObject::Connection& c : m_drawn_on_watches)
        disconnect(c);
    m_drawn_on_watches.clear();
    m_drawn_on.clear();
}

std::vector<UnstructuredPointCloud*> video_selector::clouds_under_selection() const
{
    std::vector<UnstructuredPointCloud*> clouds;
    if (!m_screen_selection || !m_screen_selection->selection_present())
        return clouds;
    // Goes through the clouds in use now instead of the noted ones, so unloaded or unchecked
    // clouds drop out. A noted cloud counts only while its item still holds it: an item that has
    // since received a new cloud no longer matches.
    for (UnstructuredPointCloud* cloud : loaded_and_checked_clouds())
        if (std::any_of(m_drawn_on.begin(), m_drawn_on.end(),
                [cloud](const drawn_on& d) { return d.item && d.cloud == cloud && d.item->getUpc() == cloud; }))
            clouds.push_back(cloud);
    return clouds;
}

std::vector<UnstructuredPointCloud*> video_selector::loaded_and_checked_clouds() const
{
    TreeItemModel* tim = m_screen->renderer() ? m_screen->renderer()->tree_item_model() : nullptr;
    // A project tree is required here, whereas note_clouds_under_selection just notes nothing
    // without one.
    ZK_RELEASE_ASSERT(tim, zk::utils::assertion_kind::precondition);
    std::vector<UnstructuredPointCloud*> clouds;
    for (UnstructuredPointCloudItem* item : tim->root()->findChildren<UnstructuredPointCloudItem*>())
        if (item->isLoadedAndChecked() && item->getUpc())
            clouds.push_back(item->getUpc());
    return clouds;
}

// clouds is both input and output: clouds without a hit are removed, so that it stays parallel to
// the returned bit vectors. With 5, 0 and 3 hits in A, B and C it becomes A, C, and total_selected
// is 8. layer_counts gains one per layer name for each kept cloud; it is not cleared here, so pass
// an empty map.
std::vector<std::vector<bool>> video_selector::select_points_in_frustum(std::vector<UnstructuredPointCloud*>& clouds,
    QMap<QString, int>& layer_counts, std::size_t& total_selected) const
{
    total_selected = 0;
    std::vector<std::vector<bool>> result;
    std::vector<UnstructuredPointCloud*> kept;
    const std::unique_ptr<zk::utils::image_mask> mask = m_screen_selection->get_selection_mask();
    const Camera* camera = m_screen->get_camera_manager()->get_camera();
    const Eigen::Matrix4d pv = detail::camera_projection(*camera) * detail::camera_eye_transform(*camera);
    const QSize size = m_screen->screen_size();
    for (UnstructuredPointCloud* cloud : clouds) {
        // One matrix per cloud takes its points straight to clip coordinates; the product is
        // formed in double, so large offsets can cancel before a point is touched.
        const detail::frustum_test test(
            pv * cloud->safeGetGlobalModelViewMatrix().matrix(), size.width(), size.height(), *mask);
        const std::uint32_t n = cloud->getNumPoints();
        const float* p = cloud->points();
        const Model::PointStatus* status = cloud->getPointStatus();
        std::vector<bool> bits(n, false);
        std::size_t count = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Points that are not drawable cannot be picked, but their bits stay in place as
            // false: bit i belongs to point i of the cloud.
            if (status[i].status & Model::NOT_DRAWABLE.status)
                continue;
            // Widened before the product, as 3 * i no longer fits 32 bits once i is above
            // 1,431,655,765.
            if (test.inside(p + 3 * std::size_t(i))) {
                bits[i] = true;
                ++count;
            }
        }
        if (count == 0)
            continue;
        for (const QString& name : cloud->getColorNames())
            layer_counts[name] += 1;
        kept.push_back(cloud);
        result.push_back(std::move(bits));
        total_selected += count;
    }
    clouds = std::move(kept);
    return result;
}

std::vector<Eigen::Vector3f> video_selector::selected_3d_points_as_vector()
{
    std::vector<Eigen::Vector3f> result;
    detail::reporting_exceptions(selector_tr("Computing points that fall inside the video selection"), [&] {
        W5Stopwatch watch;
        watch.start();
        std::vector<UnstructuredPointCloud*> clouds = clouds_under_selection();
        QMap<QString, int> layers;
        std::size_t total = 0;
        const std::vector<std::vector<bool>> bits = select_points_in_frustum(clouds, layers, total);
        // Thrown before anything is added, so the result is still empty.
        if (clouds.empty())
            throw selector_tr(no_points_text);
        result.reserve(total);
        const Eigen::Matrix4d eye = detail::camera_eye_transform(*m_screen->get_camera_manager()->get_camera());
        for (std::size_t c = 0; c < clouds.size(); ++c) {
            // Cloud to eye in one double matrix; only the final coordinates, which are relative to
            // the camera, are narrowed to float.
            const Eigen::Affine3d e(eye * clouds[c]->safeGetGlobalModelViewMatrix().matrix());
            const float* p = clouds[c]->points();
            for (std::size_t j = 0; j < bits[c].size(); ++j)
                if (bits[c][j])
                    result.push_back((e * Eigen::Vector3f(p[3 * j], p[3 * j + 1], p[3 * j + 2]).cast<double>()).cast<float>());
        }
        ZK_RELEASE_ASSERT(result.size() == total, zk::utils::assertion_kind::postcondition);
        watch.stop();
        ZK_GFX_LOG_USER(log_info, "{}",
            selector_tr("Computation of points falling inside the video selection took %1.").arg(watch.elapsedTimeString()));
    });
    if (result.empty())
        return {};
    return result;
}

std::vector<Eigen::Vector3f> video_selector::visible_3d_points_as_vector()
{
    std::vector<Eigen::Vector3f> result;
    detail::reporting_exceptions(selector_tr("Computing points that are currenly visible"), [&] {
        W5Stopwatch watch;
        watch.start();
        // Visible here means loaded and checked: neither the view limits nor the point status is
        // tested in this method.
        const std::vector<UnstructuredPointCloud*> clouds = loaded_and_checked_clouds();
        const Camera* camera = m_screen->get_camera_manager()->get_camera();
        for (UnstructuredPointCloud* cloud : clouds) {
            result.reserve(result.size() + cloud->getNumPoints());
            const Eigen::Affine3d t = camera->safeGetGlobalCameraViewMatrix() * cloud->safeGetGlobalModelViewMatrix();
            for (auto it = cloud->raConstBegin(), end = cloud->raConstEnd(); it != end; ++it)
                result.push_back((t * Eigen::Vector3f(*it).cast<double>()).cast<float>());
        }
        watch.stop();
        ZK_GFX_LOG_USER(log_info, "{}",
            selector_tr("Building the list of all the %1 visible points took %2.")
                .arg(result.size())
                .arg(watch.elapsedTimeString()));
    });
    return result;
}

} // namespace zk::graphics
