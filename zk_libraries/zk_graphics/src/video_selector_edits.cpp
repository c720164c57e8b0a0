/*
 * Changes a selection's points by writing bits into their status words: delete, hide and label
 * erase nothing from the arrays. The public calls pick the region, a selection drawn on the screen
 * first and, for delete and label, else a sphere. They pass a status_edit to one of two marking
 * loops, which apply it to each visited point whose inside test differs from the invert flag. The
 * returned counts are of points matched, including those whose bits were already set.
 */
#include <zk_graphics/video_selector.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/interacting_screen.hpp>
#include <zk_graphics/screen_selection.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>
#include <zk_math/constants.hpp>
#include <zk_math/matrix_formatter.hpp>
#include <zk_utils/image_mask.hpp>

#include "graphics_log.hpp"
#include "video_selector_detail.hpp"

namespace zk::graphics {

namespace {

// Masks within a point's 32-bit status word: two single flags, and the upper 16 bits for the
// label, so label 3 is stored as 0x00030000.
constexpr std::uint32_t deleted_bit = 0x2u;
constexpr std::uint32_t hidden_bit = 0x400u;
constexpr std::uint32_t label_bits = 0xFFFF0000u;

// The loops write straight into the status array through a raw pointer, so the cloud has to be
// told of the change afterwards.
void flag_changed(UnstructuredPointCloud* cloud)
{
    cloud->setModifiedBinaries();
    cloud->computeBoundingBox();
}

void report_nothing_selected()
{
    ZK_GFX_LOG_USER(log_warning, "{}", QCoreApplication::translate("zk::graphics::video_selector", "Nothing is selected."));
}

} // namespace

// One edit, passed unchanged through the loops. The label and visible fields are read for the
// label kind alone, so the other kinds are built from the kind only.
struct video_selector::status_edit
{
    edit_kind kind;
    std::uint16_t label = 0;
    bool visible = true;

    void apply(Model::PointStatus& s) const
    {
        switch (kind) {
        case edit_kind::remove:
            s.status |= deleted_bit;
            break;
        case edit_kind::hide:
            s.status |= hidden_bit;
            break;
        case edit_kind::label:
            // The old label is cleared before the new one is or-ed in, otherwise their bits would
            // mix. With label 5 and visible set, 0x00020402 becomes 0x00050402 and then
            // 0x00050002: shown again, but still deleted.
            s.status = (s.status & ~label_bits) | (std::uint32_t(label) << 16);
            if (visible)
                s.status &= ~hidden_bit;
            else
                s.status |= hidden_bit;
            break;
        }
    }
};

// With invert set, whatever the test rejects is edited, which includes points behind the eye or
// outside the view and not just those beside the outline.
unsigned video_selector::mark_points_in_mask(const zk::utils::image_mask& mask,
    const std::vector<UnstructuredPointCloud*>& clouds, bool invert, const status_edit& edit)
{
    const QSize size = m_screen->screen_size();
    // The test scales to the view's size and indexes the mask with it, so a mask of another size
    // would give wrong pixels or reads past its end.
    if (mask.width() != size.width() || mask.height() != size.height()) {
        ZK_GFX_LOG(log_warning, "A selection mask of {} x {} pixels does not fit a view of {} x {}; nothing changed",
            mask.width(), mask.height(), size.width(), size.height());
        return 0;
    }
    const Camera* camera = m_screen->get_camera_manager()->get_camera();
    // This part is the same for all clouds. Multiplying each cloud's own matrix on the right gives
    // one matrix from stored coordinates to clip space.
    const Eigen::Matrix4d pv = detail::camera_projection(*camera) * detail::camera_eye_transform(*camera);
    unsigned total = 0;
    for (UnstructuredPointCloud* cloud : clouds) {
        const detail::frustum_test test(
            pv * cloud->safeGetGlobalModelViewMatrix().matrix(), size.width(), size.height(), mask);
        Model::PointStatus* status = cloud->getPointStatus();
        const float* p = cloud->points();
        unsigned count = 0;
        // The iterator's own index, not a running count, addresses both the status and the three
        // floats of a point.
        for (auto it = cloud->raConstBegin(), end = cloud->raConstEnd(); it != end; ++it) {
            const std::uint32_t i = it.index();
            if (test.inside(p + 3 * std::size_t(i)) != invert) {
                edit.apply(status[i]);
                ++count;
            }
        }
        // A cloud without a matching point is left unflagged.
        if (count > 0)
            flag_changed(cloud);
        total += count;
    }
    return total;
}

// The centre is carried into each cloud's frame once, so that points are compared as stored. The
// radius is used as it is, which relies on that transform keeping lengths.
unsigned video_selector::mark_points_in_sphere(bool invert, const status_edit& edit)
{
    // The field holds a radius: the point is compared by squared distances.
    const double r2 = m_selection_sphere_radius * m_selection_sphere_radius;
    unsigned total = 0;
    for (UnstructuredPointCloud* cloud : loaded_and_checked_clouds()) {
        const Eigen::Vector3d c = cloud->safeGetGlobalCameraViewMatrix() * m_selection_sphere_center;
        Model::PointStatus* status = cloud->getPointStatus();
        const float* p = cloud->points();
        const std::uint32_t n = cloud->getNumPoints();
        for (std::uint32_t i = 0; i < n; ++i) {
            // The index is widened before the multiplication, since three times a 32-bit index
            // overflows from about 1.43 billion points.
            const Eigen::Vector3d q(p[3 * std::size_t(i)], p[3 * std::size_t(i) + 1], p[3 * std::size_t(i) + 2]);
            // The tolerance applies to the difference of squares and keeps points on the surface
            // inside: at radius 2 and distance 2 it compares 4 - 4 = 0.
            const bool inside = (q - c).squaredNorm() - r2 <= zk::math::constants<double>::ZERO_TOLERANCE;
            if (inside != invert) {
                edit.apply(status[i]);
                ++total;
            }
        }
        flag_changed(cloud);
    }
    return total;
}

unsigned video_selector::delete_points_in_frustum(
    const zk::utils::image_mask* mask, const std::vector<UnstructuredPointCloud*>& clouds, bool invert)
{
    // Without a mask nothing is deleted, even when inverted.
    if (!mask)
        return 0;
    return mark_points_in_mask(*mask, clouds, invert, status_edit { edit_kind::remove });
}

void video_selector::delete_selected_3d_points(bool invert)
{
    unsigned count = 0;
    if (m_screen_selection->selection_present()) {
        const std::unique_ptr<zk::utils::image_mask> mask = m_screen_selection->get_selection_mask();
        count = delete_points_in_frustum(mask.get(), clouds_under_selection(), invert);
    } else if (m_selection_sphere_set) {
        count = mark_points_in_sphere(invert, status_edit { edit_kind::remove });
    } else {
        report_nothing_selected();
        return;
    }
    ZK_GFX_LOG_USER(log_info, "{}",
        QCoreApplication::translate("zk::graphics::video_selector", "%1 points deleted").arg(count));
}

// Works from the screen selection alone; without one it returns 0 and logs nothing.
unsigned video_selector::hide_selected_3d_points(bool invert)
{
    if (!m_screen_selection->selection_present())
        return 0;
    const std::unique_ptr<zk::utils::image_mask> mask = m_screen_selection->get_selection_mask();
    const unsigned count
        = mark_points_in_mask(*mask, clouds_under_selection(), invert, status_edit { edit_kind::hide });
    ZK_GFX_LOG_USER(log_info, "{}",
        QCoreApplication::translate("zk::graphics::video_selector", "%1 points hidden").arg(count));
    return count;
}

// Labelling also decides visibility: visible clears the hidden flag of the points it reaches, and
// its absence sets it.
unsigned video_selector::label_selected_3d_points_as(bool invert, std::uint16_t label, bool visible)
{
    const status_edit edit { edit_kind::label, label, visible };
    unsigned count = 0;
    if (m_screen_selection->selection_present()) {
        const std::unique_ptr<zk::utils::image_mask> mask = m_screen_selection->get_selection_mask();
        count = mark_points_in_mask(*mask, clouds_under_selection(), invert, edit);
    } else if (m_selection_sphere_set) {
        ZK_GFX_LOG(log_info, "Selection sphere center {}", m_selection_sphere_center);
        ZK_GFX_LOG(log_info, "Selection radius: {}", m_selection_sphere_radius);
        count = mark_points_in_sphere(invert, edit);
    } else {
        report_nothing_selected();
        return 0;
    }
    ZK_GFX_LOG_USER(log_info, "{}",
        QCoreApplication::translate("zk::graphics::video_selector", "%1 points labelled %2").arg(count).arg(label));
    return count;
}

} // namespace zk::graphics
