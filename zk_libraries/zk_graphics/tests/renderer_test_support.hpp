#pragma once
// A renderer drawing into an offscreen framebuffer of the tests' context, and clouds whose points
// land on chosen pixels.
#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/gl_framebuffer.hpp>
#include <zk_graphics/gl_renderer.hpp>

#include <W5Db/Items.h>

#include <QColor>
#include <QImage>

#include <functional>
#include <memory>
#include <vector>

class QOpenGLFunctions_3_3_Core;
class QWindow;
class PerspectiveCamera;
class TriangleMeshes;

namespace zk::graphics::test {

constexpr int kViewWidth = 64;
constexpr int kViewHeight = 48;

// A point seen at the centre of a pixel (row counted from the bottom) at a distance along the view axis.
struct rt_point
{
    int column;
    int row;
    double distance;
    QColor color;
    double scalar = 0.0;
};

enum class cloud_colors { none, rgb, scalar };

// A 64 x 48 view with a camera at (0.3, -0.2, 10) looking down -z (60 degrees high, or 8 x 6 wide
// orthographic), near 1 and far 100.
std::unique_ptr<camera_manager> make_test_camera(bool perspective);
Eigen::Vector3f world_of(const camera_manager& camera, const rt_point& p);
QColor pixel_of(const QImage& image, const rt_point& p);
// The pixel (column, row from the top) of a kViewWidth x kViewHeight view on which a point lands.
QPoint view_pixel(const camera_manager& camera, const Eigen::Vector3d& world);
// Each channel within the tolerance.
bool near_color(const QColor& a, const QColor& b, int tolerance);
int count_pixels(const QImage& image, const std::function<bool(const QColor&)>& match);

// A loaded cloud of the points: an "RGB" layer of bytes or an "Intensity" layer of floats holding
// the points' scalars, normals in "Inclination" when given. Its current colour is layer 0.
std::unique_ptr<UnstructuredPointCloudItem> make_cloud_item(const camera_manager& camera,
    const std::vector<rt_point>& points, cloud_colors colors, const std::vector<Eigen::Vector3f>* normals = nullptr);

// A square of side 4 in the plane z = 0 around the origin, two triangles facing +z, in one colour;
// with texture coordinates and that texture file when one is named.
TriangleMeshes* make_square_mesh(const QString& texture, const Eigen::Vector4f& color);
// A 16 x 16 camera of 30 degrees (near 1, far 8) 5 above (x, 0, 0) looking down -z, its image a file
// of one colour written to the path.
PerspectiveCamera* make_projector_camera(const QString& imageFile, double x, const QColor& colour);
// Spins the event loop until the window is exposed, for up to 5 s.
bool wait_exposed(QWindow& window);

struct render_view
{
    // A renderer with resources of its own, or one sharing a renderer's.
    render_view(QOpenGLFunctions_3_3_Core* f, bool perspective);
    render_view(QOpenGLFunctions_3_3_Core* f, std::shared_ptr<gl_shared_resources> shared);
    ~render_view();
    // One frame into the target, read back.
    QImage draw(bool clear = true);
    // One frame at another size into a framebuffer of its own; the view keeps that size.
    QImage draw_at(int width, int height);
    Eigen::Vector3f eye() const;

    QOpenGLFunctions_3_3_Core* f;
    std::unique_ptr<camera_manager> camera;
    std::unique_ptr<gl_renderer> renderer;
    std::unique_ptr<gl_framebuffer> target;
};

// A rectangular wall of dense points in one colour: centre, the two directions spanning it, half its
// extent along each and the spacing of the points. Its current colour is the "RGB" layer.
std::unique_ptr<UnstructuredPointCloudItem> make_wall_item(const Eigen::Vector3d& centre, const Eigen::Vector3d& a,
    const Eigen::Vector3d& b, double halfA, double halfB, double step, QColor color);

} // namespace zk::graphics::test
