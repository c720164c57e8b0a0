/*
 * Builds small scenes whose pixels can be worked out in advance and draws them offscreen for
 * reading back. A fixed test camera sets the view; one helper turns a pixel and a distance into a
 * world point, and another turns a world point back into a pixel. Both use kViewWidth and
 * kViewHeight, so their results hold for a view of that size alone. A render_view joins such a
 * camera to a renderer and a framebuffer: a test adds items to the renderer, then draws and
 * examines the image. Its GL calls need the context of the given functions to be current.
 */
#include "renderer_test_support.hpp"

#include <W5Core/Camera.h>
#include <W5Core/ColorType.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Core/TriangleMeshes.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QOpenGLFunctions_3_3_Core>
#include <QWindow>

#include <cmath>
#include <cstdlib>

namespace zk::graphics::test {

// Returns a raw pointer that the caller must place; the tests hand it straight to a
// TriangleMeshesItem.
TriangleMeshes* make_square_mesh(const QString& texture, const Eigen::Vector4f& color)
{
    auto* meshes = new TriangleMeshes;
    IndexedMesh* m = meshes->addMesh(QStringLiteral("square"));
    m->getRawVertexes() = { { -2, -2, 0 }, { 2, -2, 0 }, { 2, 2, 0 }, { -2, 2, 0 } };
    IndexedTriangleVertexes a, b;
    // Both triangles run counter-clockwise seen from +z: for a, the edges (4, 0) and (4, 4) have a
    // cross product of +16 along z. Swapping two indices would turn the face away from the test
    // camera.
    a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
    b.v[0] = 0, b.v[1] = 2, b.v[2] = 3;
    m->getTriangleVertexes() = { a, b };
    m->setColor(color);
    if (!texture.isEmpty()) {
        // One coordinate pair per vertex, in vertex order. The corner (-2, 2) gets (0, 1), and the
        // tests expect the image's top left colour there, so the second coordinate grows upwards.
        m->getTextureCoordinates() = { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } };
        m->setTexturePath(texture);
        m->m_flags.hasTexture = true;
    }
    meshes->computeBoundingBox();
    return meshes;
}

// The square resolution gives the frustum a square section. At 5 below the eye it reaches 5 * tan
// 15 = 1.34 to each side, which bounds what the camera can cover on the plane z = 0.
PerspectiveCamera* make_projector_camera(const QString& imageFile, double x, const QColor& colour)
{
    auto* camera = new PerspectiveCamera;
    camera->getProjection()->setResolution(16, 16);
    camera->getProjection()->setFOVY(30.0);
    camera->getProjection()->setNearPlane(1.0);
    camera->getProjection()->setFarPlane(8.0);
    camera->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(x, 0, 5), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(colour);
    // The file is written before the camera is told its name, so whoever loads the image through
    // the camera finds it on disk.
    image.save(imageFile);
    camera->getImage().setFilename(imageFile);
    return camera;
}

// Returns the state at the end of the wait, so a window that stays hidden gives false after the
// time limit instead of hanging the test.
bool wait_exposed(QWindow& window)
{
    QElapsedTimer t;
    t.start();
    while (!window.isExposed() && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return window.isExposed();
}

// The projection type has to be chosen before the casts below: each cast gives null for the other
// type, and its result is used at once.
std::unique_ptr<camera_manager> make_test_camera(bool perspective)
{
    auto m = std::make_unique<camera_manager>();
    if (!perspective)
        m->set_default_projection_type(Camera::Orthographic);
    m->update_camera_size(kViewWidth, kViewHeight);
    if (perspective)
        dynamic_cast<PerspectiveProjection*>(m->get_camera()->getProjection())->setFOVY(60.0);
    else
        dynamic_cast<OrthoProjection*>(m->get_camera()->getProjection())->setDimensions(8.0, 6.0);
    // The eye is off the z axis on purpose of the numbers: the origin does not land on the middle
    // of the view, so a mirrored or shifted frame gives different pixels.
    m->get_camera()->setCameraView(zk::Pose::buildCameraViewFromReferenceFrame(
        Eigen::Vector3d(0.3, -0.2, 10), Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 1, 0)));
    m->update_near_far_plane(1.0, 100.0);
    // Pixel checks see the scene alone; the tests of the navigation aids turn them on.
    m->get_draw_options().show_navigation_aids = false;
    return m;
}

// Inverse of view_pixel. It builds the normalised device coordinates of the pixel's centre and
// takes them back through the projection and the view. Column 32 of 64 gives 32.5 * 2 / 64 - 1 =
// 0.0156, just right of the middle.
Eigen::Vector3f world_of(const camera_manager& m, const rt_point& p)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(m.get_camera()->getProjection());
    const Eigen::Projective3d proj = projection->getProjectionMatrix();
    // Depth after projection depends on the distance along the axis and not on x or y, so a point
    // on the axis supplies the z for every pixel at that distance.
    const Eigen::Vector4d clip = proj * Eigen::Vector4d(0, 0, -p.distance, 1);
    const Eigen::Vector4d ndc((p.column + 0.5) * 2.0 / kViewWidth - 1.0, (p.row + 0.5) * 2.0 / kViewHeight - 1.0,
        clip.z() / clip.w(), 1.0);
    Eigen::Vector4d local = proj.inverse() * ndc;
    // Under perspective the inverse leaves w different from 1; without this division the point
    // would be scaled wrongly.
    local /= local.w();
    const Eigen::Affine3d view = m.get_camera()->getCameraView().getLocalViewMatrix();
    return (view.inverse() * local.head<3>()).cast<float>();
}

// Rows of rt_point count from the bottom and image rows from the top, so in an image 48 high, row
// 0 is read at y = 47.
QColor pixel_of(const QImage& image, const rt_point& p)
{
    return image.pixelColor(p.column, image.height() - 1 - p.row);
}

// With the orthographic test camera a pixel is 0.125 wide. The origin lies at (-0.3, 0.2) in view
// space, which gives column floor(29.6) = 29 and row floor(25.6) = 25 from the bottom, hence (29,
// 22).
QPoint view_pixel(const camera_manager& camera, const Eigen::Vector3d& world)
{
    const auto* projection = dynamic_cast<const LinearProjection*>(camera.get_camera()->getProjection());
    const Eigen::Affine3d view = camera.get_camera()->getCameraView().getLocalViewMatrix();
    Eigen::Vector4d clip = projection->getProjectionMatrix() * (view * world).homogeneous();
    clip /= clip.w();
    const int column = int(std::floor((clip.x() * 0.5 + 0.5) * kViewWidth));
    const int row = int(std::floor((clip.y() * 0.5 + 0.5) * kViewHeight));
    return { column, kViewHeight - 1 - row };
}

// The tolerance is inclusive, so 0 asks for equal channels; alpha is not compared.
bool near_color(const QColor& a, const QColor& b, int tolerance)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

int count_pixels(const QImage& image, const std::function<bool(const QColor&)>& match)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += match(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// Places every point with world_of, so the camera must already have the view it will be drawn
// with; moving it later takes the points off their pixels.
std::unique_ptr<UnstructuredPointCloudItem> make_cloud_item(const camera_manager& camera,
    const std::vector<rt_point>& points, cloud_colors colors, const std::vector<Eigen::Vector3f>* normals)
{
    auto* cloud = new UnstructuredPointCloud;
    const auto n = std::uint32_t(points.size());
    cloud->resize(n);
    float* xyz = cloud->points();
    for (std::uint32_t i = 0; i < n; ++i) {
        const Eigen::Vector3f w = world_of(camera, points[i]);
        for (int k = 0; k < 3; ++k)
            xyz[3 * i + std::uint32_t(k)] = w[k];
    }
    if (colors == cloud_colors::rgb) {
        auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
        layer->allocateData(n);
        auto* bytes = static_cast<std::uint8_t*>(layer->readData());
        for (std::uint32_t i = 0; i < n; ++i) {
            bytes[3 * i] = std::uint8_t(points[i].color.red());
            bytes[3 * i + 1] = std::uint8_t(points[i].color.green());
            bytes[3 * i + 2] = std::uint8_t(points[i].color.blue());
        }
        cloud->addColor(layer);
    } else if (colors == cloud_colors::scalar) {
        auto* layer = new ColorType(QStringLiteral("Intensity"), QStringLiteral("1f"));
        layer->allocateData(n);
        auto* values = static_cast<float*>(layer->readData());
        for (std::uint32_t i = 0; i < n; ++i)
            values[i] = float(points[i].scalar);
        cloud->addColor(layer);
    }
    // The normals need at least one entry per point. They are added after any colour layer, which
    // keeps the colours at index 0, the layer selected below.
    if (normals) {
        auto* layer = new ColorType(QStringLiteral("Inclination"), QStringLiteral("3f"));
        layer->allocateData(n);
        auto* values = static_cast<float*>(layer->readData());
        for (std::uint32_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k)
                values[3 * i + std::uint32_t(k)] = (*normals)[i][k];
        cloud->addColor(layer);
    }
    cloud->computeBoundingBox();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    // One pixel a point: each point lands on the pixel it names.
    item->setPointSize(1);
    // With no colours the normals, if given, are layer 0, and no layer is selected here.
    if (colors != cloud_colors::none)
        item->setCurrentColor(0);
    return item;
}

// Lays the points on a grid over the two directions, which must have length 1 for the extents and
// the spacing to be in world units. The spacing must be above zero, since the counts divide by it.
std::unique_ptr<UnstructuredPointCloudItem> make_wall_item(const Eigen::Vector3d& centre, const Eigen::Vector3d& a,
    const Eigen::Vector3d& b, double halfA, double halfB, double step, QColor color)
{
    // The extra one counts both ends: half extent 1 and step 0.5 give 5 points from -1 to 1. A
    // step of 0.3 gives int(6.67) + 1 = 7, and the last point stops at 0.8.
    const int na = int(2 * halfA / step) + 1;
    const int nb = int(2 * halfB / step) + 1;
    auto* cloud = new UnstructuredPointCloud;
    cloud->resize(std::uint32_t(na * nb));
    auto* layer = new ColorType(QStringLiteral("RGB"), QStringLiteral("3b"));
    layer->allocateData(std::uint32_t(na * nb));
    auto* bytes = static_cast<std::uint8_t*>(layer->readData());
    for (int i = 0; i < na; ++i) {
        for (int j = 0; j < nb; ++j) {
            // Points along b are consecutive: with nb = 5, i = 2 and j = 1 is point 11, whose
            // coordinates and colour bytes start at 33.
            const std::size_t k = std::size_t(i * nb + j);
            const Eigen::Vector3d p = centre + a * (-halfA + i * step) + b * (-halfB + j * step);
            for (int c = 0; c < 3; ++c)
                cloud->points()[3 * k + std::size_t(c)] = float(p[c]);
            bytes[3 * k] = std::uint8_t(color.red());
            bytes[3 * k + 1] = std::uint8_t(color.green());
            bytes[3 * k + 2] = std::uint8_t(color.blue());
        }
    }
    cloud->addColor(layer);
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    // One pixel a point, as the scenes of these tests are measured.
    item->setPointSize(1);
    item->setCurrentColor(0);
    return item;
}

// The members are initialised in the order they are declared, so the camera exists when the
// renderer takes its pointer. The renderer gets its functions before init.
render_view::render_view(QOpenGLFunctions_3_3_Core* functions, bool perspective)
    : f(functions)
    , camera(make_test_camera(perspective))
    , renderer(std::make_unique<gl_renderer>(camera.get()))
    , target(std::make_unique<gl_framebuffer>(functions))
{
    renderer->set_gl_functions(f);
    renderer->init();
    renderer->render_models_set_policy_on();
    renderer->set_screen_size(kViewWidth, kViewHeight);
    target->init(kViewWidth, kViewHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
}

render_view::render_view(QOpenGLFunctions_3_3_Core* functions, std::shared_ptr<gl_shared_resources> shared)
    : f(functions)
    , camera(make_test_camera(true))
    , renderer(std::make_unique<gl_renderer>(camera.get()))
    , target(std::make_unique<gl_framebuffer>(functions))
{
    renderer->set_gl_functions(f);
    renderer->init_from_shared_resources(std::move(shared));
    renderer->render_models_set_policy_on();
    renderer->set_screen_size(kViewWidth, kViewHeight);
    target->init(kViewWidth, kViewHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
}

// Frees the renderer before the framebuffer, and both before the camera, which goes with the
// members after this body; the renderer holds a plain pointer to that camera.
render_view::~render_view()
{
    renderer.reset();
    target.reset();
}

// Without the clear, the target keeps the colour and depth of the frame before, so the new frame
// is drawn over it.
QImage render_view::draw(bool clear)
{
    if (clear) {
        target->bind();
        f->glClearColor(0, 0, 0, 1);
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        target->unbind();
    }
    renderer->draw_to_fbo(*target);
    target->bind();
    QImage image = target->to_qimage();
    target->unbind();
    return image;
}

// The view's own target is not resized and stays at kViewWidth x kViewHeight, so set the screen
// size back before calling draw again.
QImage render_view::draw_at(int width, int height)
{
    gl_framebuffer sized(f);
    sized.init(width, height, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    renderer->set_screen_size(width, height);
    renderer->draw_to_fbo(sized);
    sized.bind();
    QImage image = sized.to_qimage();
    sized.unbind();
    sized.release();
    return image;
}

// The view matrix takes world to camera space, so the translation of its inverse is the camera's
// position: (0.3, -0.2, 10) for the test camera.
Eigen::Vector3f render_view::eye() const
{
    return camera->get_camera()->getCameraView().getLocalViewMatrix().inverse().translation().cast<float>();
}

} // namespace zk::graphics::test
