/*
 * Renders the scene into an offscreen framebuffer and reads the pixels back as grid point clouds.
 * A scan is a single image through the current camera, a cylinder swept one pixel column at a
 * time, or six square faces around a sphere camera. Each makes the GL context current, raises the
 * point budget, binds a target of the right size, and then draws and reads back. The cylinder and
 * cubemap scans install a camera of their own in the shared camera manager and turn it between
 * draws.
 */
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/Exceptions.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/ProgressHandler.h>
#include <W5Core/Projection.h>
#include <W5Core/Thread.h>
#include <zk_math/constants.hpp>
#include <zk_math/matrix_formatter.hpp>
#include <zk_utils/release_assert.hpp>
#include <zk_utils/utils_error.hpp>

#include "gl_guard.hpp"
#include "graphics_log.hpp"

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace zk::graphics {

namespace {

using zk::utils::assertion_kind;

QString scan_tr(const char* text)
{
    return detail::tr("zk::graphics::offscreen_rendering_surface", text);
}

// Right-handed rotation about the eye frame's y axis.
Eigen::Affine3d rotation_y(double t)
{
    // A positive quarter turn takes +x to -z, so applied after a view it brings what lay to the
    // right straight ahead of the eye.
    return Eigen::Affine3d(Eigen::AngleAxisd(t, Eigen::Vector3d::UnitY()));
}

// Every scan sees all points.
void raise_point_budget(gl_renderer& renderer, const camera_manager& camera)
{
    renderer.set_max_points_to_load_in_gpu(camera.get_draw_options().offscreen_max_gpu_points);
    Q_EMIT renderer.request_update();
}

// Drawing and reading back both go through this target, hence the two assertions. The renderer's
// screen size has to match it, or the image would not fill the pixels that are read.
void bind_scan_target(gl_renderer& renderer, gl_framebuffer& target, int width, int height)
{
    target.init(width, height, gl_framebuffer::RGB_COLOR_AND_DEPTH);
    target.bind();
    ZK_RELEASE_ASSERT(target.is_bound_for_drawing(), assertion_kind::assertion);
    ZK_RELEASE_ASSERT(target.is_bound_for_reading(), assertion_kind::assertion);
    renderer.set_screen_size(width, height);
}

} // namespace

// Renders through whatever camera the manager holds. The result stays null when the size is
// refused.
std::unique_ptr<GridPointCloud> offscreen_rendering_surface::scan(int width, int height)
{
    std::unique_ptr<GridPointCloud> grid;
    detail::reporting_exceptions(scan_tr("Error while rendering a scene on an offscreen surface"), [&] {
        make_current();
        raise_point_budget(*m_renderer, *m_camera_manager);
        // The limit is asked of the renderer only after the context has been made current.
        const int maximum = m_renderer->max_texture_size();
        if (width > maximum || height > maximum || width < 1 || height < 1) {
            ZK_GFX_LOG_USER(log_warning, "{}",
                scan_tr("Cannot do offline rendering on a frame of resolution %1 x %2. Maximum dimension allowed is %3.")
                    .arg(width)
                    .arg(height)
                    .arg(maximum));
            return;
        }
        gl_framebuffer offline(m_gl_functions);
        bind_scan_target(*m_renderer, offline, width, height);
        m_renderer->draw_to_fbo(offline);
        // Bound again after the draw, so that the read-back does not depend on what the draw left
        // bound.
        offline.bind();
        ZK_GFX_LOG(log_info, "{} total points drawn", m_renderer->tot_points_loaded_in_gpu());
        grid = offline.to_grid_point_cloud(m_camera_manager->get_camera());
        offline.unbind();
        offline.release();
    });
    return grid;
}

// Approximates the cylinder by flat strips: for each column an orthographic camera one pixel wide
// is turned about the y axis, and its points are turned back into the cylinder's eye frame. The
// result is assigned as the last step, so a failure on the way never hands out a half-filled grid.
std::unique_ptr<GridPointCloud> offscreen_rendering_surface::scan(const CylinderCamera* cylinder, W5Thread* thread)
{
    std::unique_ptr<GridPointCloud> result;
    detail::reporting_exceptions(scan_tr("During cylindrical virtual scan"), [&] {
        ZK_RELEASE_ASSERT(cylinder != nullptr, assertion_kind::precondition);
        ZK_RELEASE_ASSERT(make_current(), assertion_kind::assertion);
        raise_point_budget(*m_renderer, *m_camera_manager);

        const CylinderProjection* cp = cylinder->getProjection();
        const int columns = cp->getResolutionWidth();
        const int rows = cp->getResolutionHeight();
        const double radius = cp->getRadius();
        const double extent = cp->getHeight();
        const double columnDegrees = cp->getPixelMetrics().x();
        // The projection gives its angles in degrees; start and span are in radians from here on,
        // while columnDegrees is converted where it is used.
        const double start = cp->getStartAngle() * zk::math::constd::DEG_TO_RAD;
        const double span = cp->getEndAngle() * zk::math::constd::DEG_TO_RAD - start;
        // Width of the flat strip that spans one column's angle at the given radius: radius 10 and
        // a step of 1 degree give 2 * 10 * sin(0.5 degrees), about 0.1745.
        const double chord = 2.0 * radius * std::sin(columnDegrees * zk::math::constd::DEG_TO_RAD * 0.5);
        if (columns < 1 || rows < 1)
            throw scan_tr("The cylindrical camera has no pixels");
        // A cloud counts its points in 32 bits.
        if (std::uint64_t(columns) * std::uint64_t(rows) > std::numeric_limits<std::uint32_t>::max())
            throw scan_tr("The cylindrical camera's %1 x %2 pixels are more than a scan can hold").arg(columns).arg(rows);

        zk::Pose pose;
        pose.setGlobalReference(cylinder->getGlobalReference());
        const Eigen::Affine3d view = cylinder->getCameraView().getLocalViewMatrix();

        const OrthoCamera ortho;
        m_camera_manager->set_camera(&ortho, false);
        // The settings go to the camera the manager returns, since that is the one that later
        // takes each column's pose.
        auto* installed = qobject_cast<OrthoCamera*>(m_camera_manager->get_camera());
        ZK_RELEASE_ASSERT(installed != nullptr, assertion_kind::postcondition);
        OrthoProjection* op = installed->getProjection();
        op->setNearPlane(cp->getNearPlane());
        op->setFarPlane(cp->getFarPlane());
        op->setDimensions(chord, extent);
        // Only the pose changes between columns, so one inverse serves the whole sweep.
        const Eigen::Matrix4d unproject = op->getProjectionMatrix().matrix().inverse();

        gl_framebuffer offline(m_gl_functions);
        bind_scan_target(*m_renderer, offline, 1, rows);

        auto grid = std::make_unique<GridPointCloud>();
        grid->setModelView(cylinder->getModelView());
        // The grid gets its size before the layers are added and before raw pointers to its arrays
        // are taken below.
        grid->resize(columns, rows);
        const std::size_t n = std::size_t(columns) * std::size_t(rows);
        ColorType* colorLayer = grid->addColor(new ColorType(QStringLiteral("Color RGB"), QStringLiteral("3b")));
        // The narrowing loses nothing, because the pixel count was checked against the 32-bit
        // limit above.
        colorLayer->allocateData(std::uint32_t(n));
        ColorType* depthLayer = grid->addColor(new ColorType(QStringLiteral("Depth"), QStringLiteral("1f")));
        depthLayer->allocateData(std::uint32_t(n));
        auto* colorData = colorLayer->data<zk::color_rgb<unsigned char>>();
        ZK_RELEASE_ASSERT(colorData, assertion_kind::postcondition);
        float* depth = depthLayer->data<float>();
        float* points = grid->points();
        Model::PointStatus* status = grid->getPointStatus();

        // Buffers for a single column, reused for each one: three floats, one status and three
        // colour bytes per pixel row.
        std::vector<float> columnPoints(3 * std::size_t(rows));
        std::vector<Model::PointStatus> columnStatus(static_cast<std::size_t>(rows));
        std::vector<unsigned char> columnColors(3 * std::size_t(rows));
        ProgressHandler progress(scan_tr("Cylindrical projection"), unsigned(columns), 10, thread);
        for (int i = 0; i < columns; ++i) {
            // Made current again for each column, so that a change of context between two draws
            // does no harm.
            ZK_RELEASE_ASSERT(make_current(), assertion_kind::assertion);
            // The angle of the column's start, so the end angle itself is not drawn. A full circle
            // in 4 columns gives 0, 90, 180 and 270 degrees, and no direction comes twice.
            const double theta = start + double(i) * span / double(columns);
            // The added quarter turn fixes where angles begin: theta 0 looks along +x of the
            // cylinder's eye frame and theta 90 degrees along +z.
            const double c = theta + zk::math::constd::HALF_PI;
            pose.setLocalViewMatrix(rotation_y(c) * view);
            installed->setCameraView(pose);
            m_renderer->draw_to_fbo(offline);
            offline.bind();
            // The buffer still holds the previous column's flags, which must not carry over.
            std::fill(columnStatus.begin(), columnStatus.end(), Model::PointStatus { 0 });
            offline.get_raw_points(unproject, columnPoints, columnStatus, columnColors);
            // The inverse of this column's turn. The translation is part of the view, so the
            // rotation alone leads back.
            const Eigen::Matrix3d back = rotation_y(-c).linear();
            for (int j = 0; j < rows; ++j) {
                // The read-back starts at the bottom row and the grid at the top: with 4 rows, j =
                // 0 takes r = 3. The grid is stored row by row, so column 5 of row 2 in a grid 100
                // wide is element 205.
                const std::size_t r = std::size_t(rows - 1 - j);
                const std::size_t g = std::size_t(j) * std::size_t(columns) + std::size_t(i);
                // Bit 0 of the status marks a pixel without a point. Such a pixel gets depth 0 and
                // the origin as its position, and keeps the flag in the grid.
                const bool empty = columnStatus[r].status & 1u;
                Eigen::Vector3d p(columnPoints[3 * r], columnPoints[3 * r + 1], columnPoints[3 * r + 2]);
                // Depth is measured along the viewing direction, which is -z, so it has to be
                // taken before the point is turned back.
                depth[g] = empty ? 0.0f : float(-p.z());
                p = empty ? Eigen::Vector3d::Zero() : Eigen::Vector3d(back * p);
                for (int k = 0; k < 3; ++k)
                    points[3 * g + std::size_t(k)] = float(p[k]);
                status[g] = columnStatus[r];
                colorData[g] = { columnColors[3 * r], columnColors[3 * r + 1], columnColors[3 * r + 2] };
            }
            progress.step();
        }
        offline.unbind();
        offline.release();
        // Layers and points were filled through raw pointers, so the layers are marked and the
        // bounding box is computed once all columns are in.
        colorLayer->markModified();
        depthLayer->markModified();
        grid->computeBoundingBox();
        result = std::move(grid);
    });
    return result;
}

// Returns the faces in the order ahead, right, behind, left, up, down as seen in the sphere
// camera's eye frame, or an error code instead of any faces.
tl::expected<std::array<std::unique_ptr<GridPointCloud>, 6>, std::error_code> offscreen_rendering_surface::scan_cubemap(
    const SphereCamera* sphere, W5Thread* thread)
{
    ZK_RELEASE_ASSERT(sphere != nullptr, assertion_kind::precondition);
    const SphereProjection* sp = sphere->getProjection();
    const int imageWidth = sp->getResolutionWidth();
    // Four side faces go round the full circle, so each takes a quarter of the panorama's width,
    // rounded down: 4096 and 4099 both give 1024. A width below 4 gives 0 and is refused.
    const int face = imageWidth / 4;
    if (face < 1) {
        ZK_GFX_LOG(log_error,
            "Invalid panorama image size for camera \"{}\". The image width is {}px, and the width from the projection "
            "structure is {}.",
            sphere->name(), imageWidth, imageWidth);
        return tl::make_unexpected(zk::make_error_code(zk::utils_error::invalid_panorama_size));
    }
    std::array<std::unique_ptr<GridPointCloud>, 6> faces;
    std::error_code failure;
    // A scan that stops half-way is an error, never a set of faces with holes that looks complete.
    detail::reporting_exceptions(scan_tr("During cubemap virtual scan"), [&] {
        // Starts out as an error and is cleared only after the sixth face, so no early way out can
        // look like success.
        failure = zk::make_error_code(zk::utils_error::processing_canceled);
        try {
            make_current();
            raise_point_budget(*m_renderer, *m_camera_manager);
            const PerspectiveCamera perspective;
            m_camera_manager->set_camera(&perspective, false);
            auto* installed = qobject_cast<PerspectiveCamera*>(m_camera_manager->get_camera());
            ZK_RELEASE_ASSERT(installed != nullptr, assertion_kind::postcondition);
            PerspectiveProjection* pp = installed->getProjection();
            pp->setNearPlane(sp->getNearPlane());
            pp->setFarPlane(sp->getFarPlane());
            ZK_GFX_LOG(log_debug, "Near/Far plane: {}/{}", sp->getNearPlane(), sp->getFarPlane());
            pp->setResolution(face, face);
            // A square image makes the horizontal angle 90 degrees as well, so the six faces meet
            // at their edges and together cover the sphere.
            pp->setFOVY(90.0);
            const Eigen::Matrix4d projection = pp->getProjectionMatrix().matrix();
            ZK_GFX_LOG(log_debug, "Proj matrix: {}", projection);
            // No exception is thrown here, so the specific code is set before returning and
            // reaches the caller unchanged.
            if (!projection.allFinite()) {
                ZK_GFX_LOG(log_error, "Invalid camera projection matrix.");
                failure = zk::make_error_code(zk::utils_error::invalid_projection_matrix);
                return;
            }
            gl_framebuffer offline(m_gl_functions);
            bind_scan_target(*m_renderer, offline, face, face);

            zk::Pose pose;
            pose.setGlobalReference(sphere->getGlobalReference());
            const Eigen::Affine3d view = sphere->getCameraView().getLocalViewMatrix();
            const double h = zk::math::constd::HALF_PI;
            // Each turn brings its face's direction onto -z: the turns about y bring +x, the back
            // and -x ahead, and those about x bring +y and then -y.
            const Eigen::Affine3d rotations[6] = { Eigen::Affine3d::Identity(), rotation_y(h),
                rotation_y(2.0 * h), rotation_y(-h), Eigen::Affine3d(Eigen::AngleAxisd(-h, Eigen::Vector3d::UnitX())),
                Eigen::Affine3d(Eigen::AngleAxisd(h, Eigen::Vector3d::UnitX())) };
            ProgressHandler progress(scan_tr("Sphere projection"), 7, 1, thread);
            for (int k = 0; k < 6; ++k) {
                make_current();
                pose.setLocalViewMatrix(rotations[k] * view);
                installed->setCameraView(pose);
                m_renderer->draw_to_fbo(offline);
                offline.bind();
                // Read with the installed camera while it still holds this face's pose; the next
                // round overwrites both the pose and the target.
                faces[std::size_t(k)] = offline.to_grid_point_cloud(installed);
                progress.step();
            }
            offline.unbind();
            offline.release();
            failure = {};
        } catch (const W5::ProcessCancelException&) {
            // Cancellation is caught before the general handler, which would otherwise report it
            // as a failed creation. Both rethrow, so the surrounding wrapper still sees the
            // exception.
            failure = zk::make_error_code(zk::utils_error::processing_canceled);
            throw;
        } catch (...) {
            failure = zk::make_error_code(zk::utils_error::object_creation_failed);
            throw;
        }
    });
    // Faces finished before a failure are dropped with the local array.
    if (failure)
        return tl::make_unexpected(failure);
    return faces;
}

} // namespace zk::graphics
