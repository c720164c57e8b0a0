/*
 * Measures for each drawable point of a cloud the share of viewing directions, from above down to
 * the horizon, that see it, and stores it as a colour layer. run picks the directions and calls
 * init_renderer once. For each direction it then calls set_view_direction, which turns the
 * offscreen camera, and accumulate_pixels, which compares the points with the rendered depth and
 * raises m_visibility_counter. That order matters, as the depth read back belongs to the camera
 * set last. The counters become the layer only after the last direction, so cancelling leaves the
 * cloud's layers as they were.
 */
#include <zk_graphics/ambient_light_computer.hpp>

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_renderer.hpp>
#include <zk_graphics/gl_widget.hpp>
#include <zk_graphics/offscreen_rendering_surface.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/LayerNames.h>
#include <W5Core/ParallelFor.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>
#include <zk_math/constants.hpp>
#include <zk_utils/release_assert.hpp>

#include "graphics_log.hpp"

#include <QCoreApplication>
#include <QProgressDialog>

#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace zk::graphics {

namespace {

// Used both as the side of the depth image in pixels and as the length to which the item's box
// diagonal is scaled.
constexpr int kDepthSize = 1024;
// The scaled box reaches at most 512 units from its centre, which sits one unit in front of the
// eye, so planes at -1024 and 1024 cut nothing off.
constexpr double kHalfDepthRange = 1024.0;
// A point still counts as seen when the stored depth is up to 0.2 % nearer than its own; without
// this slack, rounding would let a surface hide its own points.
constexpr double kDepthTolerance = 0.998;
// Directions along the horizon come out of the zone formula a rounding above zero.
constexpr float kHorizonTolerance = 1e-6f;

QString ambient_tr(const char* text)
{
    return QCoreApplication::translate("zk::graphics::ambient_light_computer", text);
}

} // namespace

ambient_light_computer::ambient_light_computer(UnstructuredPointCloudItem* item, QProgressDialog* progress, interacting_screen* view)
    : m_item(item)
    , m_progress(progress)
    , m_view(view)
{ }

ambient_light_computer::~ambient_light_computer() = default;

// Spreads n directions over the sphere by cutting it into zones of equal area: one cap at each
// pole and rings of cells between them. With n = 4 the caps end 60 degrees from the poles, a
// single ring holds 2 cells, and the result is up, (0, 1, 0), (0, -1, 0) and down. Returns false
// and leaves d untouched when n is not positive.
bool ambient_light_computer::sample_sphere_directions(int n, std::vector<Eigen::Vector3f>& d)
{
    if (n <= 0)
        return false;
    d.assign(std::size_t(n), Eigen::Vector3f(0.0f, 0.0f, 1.0f));
    if (n == 1)
        return true;
    const double pi = zk::math::constants<double>::PI;
    const double N = double(n);
    const double polar = std::acos(1.0 - 2.0 / N);
    const double ideal = std::sqrt(4.0 * pi / N);
    const double eps = N * 4.4408e-16;
    // At least one ring, since n = 2 leaves no height between the caps and fit would divide by
    // zero; that ring then gets no cells.
    const int collars = std::max(1, int(std::ceil((pi - 2.0 * polar) / ideal - eps)));
    const double fit = (pi - 2.0 * polar) / collars;
    std::vector<double> r(std::size_t(collars) + 2);
    r.front() = 1.0;
    r.back() = 1.0;
    for (int k = 1; k <= collars; ++k)
        r[std::size_t(k)] = (std::cos(polar + (k - 1) * fit) - std::cos(polar + k * fit)) * N * 0.5;
    std::vector<int> zones(std::size_t(collars) + 2);
    zones[0] = 1;
    double carried = 0.0;
    for (int k = 1; k <= collars + 1; ++k) {
        const double rk = r[std::size_t(k)];
        // The fraction lost in rounding is carried to the next ring, so the errors do not pile up.
        // eps keeps a value a hair below a whole number from losing a cell.
        int nk = int(std::floor(rk + carried + eps));
        if (rk - nk >= 0.5)
            nk = int(std::ceil(rk + carried - eps));
        zones[std::size_t(k)] = nk;
        carried += rk - nk;
    }
    std::vector<double> offsets(std::size_t(collars) + 1, 0.0);
    for (int k = 1; k <= collars; ++k) {
        const int t = zones[std::size_t(k) - 1];
        const int j = zones[std::size_t(k)];
        // Each ring is turned against the one above it, so that their cells do not line up along
        // the same meridians. An empty ring has no cell width to work with.
        if (t != 0 && j != 0)
            offsets[std::size_t(k)] = double(std::gcd(t, j)) / (2.0 * t * j) + offsets[std::size_t(k) - 1]
                + double(std::min(t / 4, 4)) / t;
        else
            offsets[std::size_t(k)] = 0.0;
    }
    std::size_t b = 1;
    // The height z of the middle of the first ring. Each cell takes 2 / N of the height, so a ring
    // of j cells runs from a + j / N down to a - j / N.
    double a = 1.0 - (zones[1] + 2.0) / N;
    for (int k = 1; k <= collars; ++k) {
        const int j = zones[std::size_t(k)];
        const double theta = (std::acos(a - j / N) + std::acos(a + j / N)) / 2.0;
        const double z = std::cos(theta);
        const double rho = std::sqrt(1.0 - z * z);
        for (int i = 0; i < j && b < d.size(); ++i) {
            const double phi = (double(i) / j + offsets[std::size_t(k)]) * 2.0 * pi;
            d[b++] = Eigen::Vector3f(float(std::cos(phi) * rho), float(std::sin(phi) * rho), float(z));
        }
        // Half of this ring and half of the next lie between their middles; at the last ring the
        // next entry is the bottom cap.
        a -= (zones[std::size_t(k)] + zones[std::size_t(k) + 1]) / N;
    }
    d.back() = Eigen::Vector3f(0.0f, 0.0f, -1.0f);
    return true;
}

// Keeps the directions that point down or along the horizon, which means looking from above or
// from the side. Of the four for n = 4 only the upward one goes; for n = 1 nothing is left and run
// throws.
std::vector<Eigen::Vector3f> ambient_light_computer::used_directions(int n)
{
    std::vector<Eigen::Vector3f> d;
    if (!sample_sphere_directions(n, d))
        return d;
    std::erase_if(d, [](const Eigen::Vector3f& v) { return v.z() > kHorizonTolerance; });
    return d;
}

// Builds a rigid view matrix whose camera looks along its negative z axis. up must not be parallel
// to the line of sight: the cross product would be zero and the matrix singular.
Eigen::Affine3d ambient_light_computer::look_at(const Eigen::Vector3d& eye, const Eigen::Vector3d& target, const Eigen::Vector3d& up)
{
    Eigen::Vector3d f = target - eye;
    if (f.norm() > 0.0)
        f /= f.norm();
    Eigen::Vector3d s = f.cross(up);
    if (s.norm() > 0.0)
        s /= s.norm();
    const Eigen::Vector3d u = s.cross(f);
    Eigen::Matrix3d linear;
    linear.row(0) = s.transpose();
    linear.row(1) = u.transpose();
    linear.row(2) = -f.transpose();
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = linear;
    m.translation() = linear * (-eye);
    return m;
}

// Returns true only when the layer was also written to disk; false means either a cancelled run or
// a layer held in memory alone. Missing input, a failed allocation or a run without one readable
// direction throws.
bool ambient_light_computer::run(resolution_t n)
{
    const std::vector<Eigen::Vector3f> directions = used_directions(int(n));
    if (directions.empty())
        throw std::runtime_error("Unable to initialize rays samples");
    const int count = int(directions.size());
    if (m_progress)
        m_progress->setRange(0, count);
    UnstructuredPointCloud* cloud = m_item ? m_item->getUpc() : nullptr;
    if (!cloud)
        throw std::runtime_error("The item holds no point cloud");
    cloud->computeDrawablePointIndexes();
    // Every run counts afresh: a value is the share of the used directions that see the point.
    m_visibility_counter.assign(cloud->getNumPoints(), 0);
    m_directions_used = 0;
    init_renderer();
    bool cancelled = false;
    for (int i = 0; i < count; ++i) {
        if (m_progress)
            m_progress->setValue(i);
        // Only directions whose depth could be read enter the divisor, so a failed one does not
        // darken the result.
        set_view_direction(directions[std::size_t(i)].cast<double>());
        if (accumulate_pixels())
            ++m_directions_used;
        // Lets the dialog receive a click on its cancel button, as this loop otherwise blocks the
        // event loop.
        QCoreApplication::processEvents();
        if (m_progress && m_progress->wasCanceled()) {
            cancelled = true;
            break;
        }
    }
    if (cancelled) {
        if (m_progress)
            m_progress->setValue(count);
        ZK_GFX_LOG_USER(log_info, "{}", ambient_tr("Process canceled by the user"));
        return false;
    }
    if (m_directions_used == 0)
        throw std::runtime_error("No direction of the ambient light could be rendered");

    const std::uint32_t points = cloud->getNumPoints();
    // A layer left from an earlier run is replaced, not shadowed by a second one of the same name.
    cloud->removeColor(layername::AMBIENT_LIGHT);
    auto* layer = new ColorType(layername::AMBIENT_LIGHT, QStringLiteral("1f"));
    // The layer is not yet handed to the cloud here, so it has to be deleted before throwing.
    if (!layer->allocateData(points)) {
        delete layer;
        throw std::bad_alloc();
    }
    cloud->addColor(layer);
    float* values = layer->data<float>();
    const float used = float(m_directions_used);
    // A point gains at most one count per used direction, so the share stays between 0 and 1: 30
    // of 40 directions give 0.75.
    for (std::uint32_t i = 0; i < points; ++i) {
        if (cloud->isPointDrawable(i))
            values[i] = float(m_visibility_counter[i]) / used;
    }
    layer->markModified();
    if (m_progress)
        m_progress->setValue(count);
    cloud->computeColorMinMax(layer, Model::NOT_DRAWABLE);
    layer->setPathName(cloud->getSubfolderPath());
    layer->pseudoColorize(0.0, 1.0, 4);
    const bool written = layer->writeData(QString());
    if (written)
        layer->unload();
    else
        ZK_GFX_LOG_USER(log_warning, "{}",
            ambient_tr("The ambient light layer could not be written to \"%1\": it is kept in memory only.")
                .arg(layer->getLocation()));
    cloud->setModifiedAttributes();
    return written;
}

// Sets up an offscreen renderer that draws only this item, so nothing else in the project can hide
// its points. It borrows the GPU resources of the given view, or of the pool's widget when there
// is none.
void ambient_light_computer::init_renderer()
{
    interacting_screen* view = m_view;
    if (!view)
        view = gl_context_pool::instance().widget();
    if (!view || !view->renderer() || !view->get_camera_manager())
        throw std::runtime_error("There is no 3D view whose rendering resources the ambient light can use");
    m_surface.reset();
    m_surface = std::make_unique<offscreen_rendering_surface>(view->get_camera_manager());
    gl_renderer* renderer = m_surface->renderer();
    renderer->init_from_shared_resources(view->renderer()->shared_resources());
    m_surface->set_backup_max_gpu_points(renderer->max_points_to_load_in_gpu());
    renderer->render_models_set_policy_on();
    renderer->set_items_set({ m_item });
    renderer->set_flags(draw_flags(std::uint32_t(draw_flag::models)));

    const Eigen::AlignedBox3d box = m_item->getBoundingBox();
    const double diagonal = box.isEmpty() ? 0.0 : box.diagonal().norm();
    // A diagonal of 51.2 gives a scale of 20. A single point or an empty box has no usable
    // diagonal and keeps the scale 1 instead of dividing by zero.
    m_scale = diagonal > zk::math::constants<double>::ZERO_TOLERANCE ? double(kDepthSize) / diagonal : 1.0;
    m_centre = box.isEmpty() ? Eigen::Vector3d(Eigen::Vector3d::Zero()) : Eigen::Vector3d(box.center());

    OrthoCamera camera;
    camera.getProjection()->setNearPlane(-kHalfDepthRange);
    camera.getProjection()->setFarPlane(kHalfDepthRange);
    camera.getProjection()->setDimensions(double(kDepthSize), double(kDepthSize));
    m_surface->get_camera_manager()->set_camera(&camera, false);
    m_surface->get_camera_manager()->get_draw_options().draw_normals = false;
}

// Needs init_renderer first, for the surface, the scale and the centre. Straight up or down is
// parallel to the usual up vector, so the y axis replaces it there.
void ambient_light_computer::set_view_direction(const Eigen::Vector3d& direction)
{
    Eigen::Vector3d up(0.0, 0.0, 1.0);
    if (1.0 - std::abs(direction.dot(up)) < double(zk::math::constants<float>::ZERO_TOLERANCE))
        up = Eigen::Vector3d(0.0, 1.0, 0.0);
    const Eigen::Affine3d l = look_at(-direction, Eigen::Vector3d::Zero(), up);
    Eigen::Affine3d v = Eigen::Affine3d::Identity();
    v.linear() = m_scale * l.linear();
    // Subtracting the scaled and rotated centre makes the view turn around the middle of the box,
    // which therefore stays in the picture for every direction.
    v.translation() = l.translation() - v.linear() * m_centre;
    const Eigen::Affine3d g = m_item->getUpc()->safeGetGlobalCameraViewMatrix();
    m_surface->get_camera_manager()->get_camera()->safeSetGlobalCameraViewMatrix(v * g);
}

// Adds one to the counter of each point seen from the current direction. When the depth cannot be
// read it returns false before touching a counter.
bool ambient_light_computer::accumulate_pixels()
{
    const std::vector<float> depth = m_surface->read_depth(kDepthSize, kDepthSize);
    if (depth.size() != std::size_t(kDepthSize) * kDepthSize) {
        ZK_GFX_LOG_USER(log_warning, "{}",
            ambient_tr("The depth of one ambient light direction could not be read: the direction is left out."));
        return false;
    }
    const Camera* camera = m_surface->get_camera_manager()->get_camera();
    const auto* projection = dynamic_cast<const LinearProjection*>(camera->getProjection());
    ZK_RELEASE_ASSERT(projection != nullptr, zk::utils::assertion_kind::assertion);
    const UnstructuredPointCloud* cloud = m_item->getUpc();
    const Eigen::Matrix4d mvp = (projection->getProjectionMatrix() * camera->safeGetGlobalCameraViewMatrix()
        * cloud->safeGetGlobalModelViewMatrix())
                                    .matrix();
    const float* xyz = cloud->points();
    std::int32_t* counters = m_visibility_counter.data();
    const std::size_t counterCount = m_visibility_counter.size();
    std::atomic<bool> failed { false };
    // Each index is handled once and writes only its own counter, so the threads need no lock.
    w5std::BalancedParallelFor<>::run(
        std::uint64_t(0), std::uint64_t(cloud->getNumPoints()),
        [&](std::uint64_t i) {
            try {
                if (!cloud->isPointDrawable(std::uint32_t(i)))
                    return;
                const Eigen::Vector4d c
                    = mvp * Eigen::Vector4d(double(xyz[3 * i]), double(xyz[3 * i + 1]), double(xyz[3 * i + 2]), 1.0);
                const double x = c.x() / c.w(), y = c.y() / c.w(), z = c.z() / c.w();
                // The upper bounds are exclusive because x = 1 would give column 1024, one past
                // the end; x = 0.5 gives column 768. Written as a negated test, it also drops NaN.
                if (!(x >= -1.0 && x < 1.0 && y >= -1.0 && y < 1.0 && z >= -1.0 && z < 1.0))
                    return;
                const int px = int((x * 0.5 + 0.5) * kDepthSize);
                const int py = int((y * 0.5 + 0.5) * kDepthSize);
                const float s = depth[std::size_t(px) + std::size_t(py) * kDepthSize];
                // A point at z = 0 has depth 0.5 and passes from a stored depth of 0.499 upwards;
                // a surface at 0.49 hides it.
                if (double(s) >= (z * 0.5 + 0.5) * kDepthTolerance) {
                    ZK_RELEASE_ASSERT(i < counterCount, zk::utils::assertion_kind::loop_invariant);
                    ++counters[i];
                }
            } catch (...) {
                // The flag makes the failure known after the loop, whatever the loop does with the
                // exception.
                failed = true;
                throw;
            }
        },
        0);
    if (failed)
        throw std::runtime_error("Counting the points seen from one ambient light direction failed");
    return true;
}

} // namespace zk::graphics
