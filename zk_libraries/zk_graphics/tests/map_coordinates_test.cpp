/*
 * Checks that clouds at map coordinates, hundreds of thousands to millions of units from the
 * origin, are drawn at the right pixels and not collapsed by float rounding. A scene of four
 * points becomes a cloud, either through a PLY import or as raw floats, and is drawn into a small
 * framebuffer. The centres of the red and green pixels are then compared with positions computed
 * in doubles from the same camera. The last test draws nothing: it saves a project, loads it again
 * and compares references and camera pose.
 */
#include "gl_test_support.hpp"
#include "renderer_test_support.hpp"

#include <zk_graphics/camera_manager.hpp>
#include <zk_graphics/deferred_points_loader.hpp>
#include <zk_graphics/draw_options.hpp>
#include <zk_graphics/gl_geometry.hpp>
#include <zk_graphics/gl_renderer.hpp>

#include <W5Core/Camera.h>
#include <W5Core/ObjectFactory.h>
#include <W5Core/PlyImportFilter.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Projection.h>
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <optional>

using namespace zk::graphics;
using namespace zk::graphics::test;
using Eigen::Vector3d;

namespace {

constexpr int kMcWidth = 240;
constexpr int kMcHeight = 180;

// A red and a green point `step` apart along x with two grey corners, in the vertical plane y = y0,
// at map coordinates.
struct mc_scene
{
    Vector3d red;
    double step;
    std::vector<Vector3d> points() const
    {
        // The order matches kMcColours: red, green, then the two greys. In x the points run from
        // -step to 2 * step and in z from -step to step, so their box is centred halfway between
        // red and green.
        return { red, red + Vector3d(step, 0, 0), red + Vector3d(-step, 0, -step), red + Vector3d(2 * step, 0, step) };
    }
    Vector3d green() const { return red + Vector3d(step, 0, 0); }
    Vector3d centre() const { return red + Vector3d(step / 2, 0, 0); }
};

// The greys have equal channels, so mc_centroid counts them for neither hue.
const std::uint8_t kMcColours[4][3] = { { 250, 0, 0 }, { 0, 250, 0 }, { 200, 200, 200 }, { 200, 200, 200 } };

// The layout Open3D writes: x, y, z then red, green, blue bytes, binary little-endian.
QString mc_write_ply(const QTemporaryDir& dir, const QString& name, const mc_scene& scene, bool doubles)
{
    const QString path = dir.filePath(name + QStringLiteral(".ply"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    const QByteArray t = doubles ? "double" : "float";
    file.write("ply\nformat binary_little_endian 1.0\ncomment Created by Open3D\nelement vertex 4\nproperty " + t
        + " x\nproperty " + t + " y\nproperty " + t + " z\nproperty uchar red\nproperty uchar green\n"
        + "property uchar blue\nend_header\n");
    const std::vector<Vector3d> points = scene.points();
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            if (doubles) {
                file.write(reinterpret_cast<const char*>(&points[i][k]), 8);
            } else {
                // The narrowing is part of the case: near 431250 floats lie 1/32 apart, so a step
                // of 0.0625 survives exactly while 0.01 would vanish.
                const float f = float(points[i][k]);
                file.write(reinterpret_cast<const char*>(&f), 4);
            }
        }
        file.write(reinterpret_cast<const char*>(kMcColours[i]), 3);
    }
    return path;
}

// As a project adds an imported cloud: read, written to its cloud file, opened from it, loaded.
std::unique_ptr<UnstructuredPointCloudItem> mc_import(const QTemporaryDir& dir, const QString& plyPath)
{
    auto read = PlyImportFilter::read(plyPath);
    if (!read)
        return nullptr;
    // The cloud file takes the PLY's base name, cm.ply giving cm.rup, so scenes in one directory
    // need different names.
    read->cloud->setFilePath(dir.filePath(QFileInfo(plyPath).completeBaseName() + QStringLiteral(".rup")));
    if (!read->cloud->save(true))
        return nullptr;
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(ObjectFactory::instance()->createObject(read->cloud->getFilePath()));
    if (!cloud || !cloud->load())
        return nullptr;
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    item->setCurrentColor(0);
    return item;
}

// The same points held as large local floats of a cloud without reference.
std::unique_ptr<UnstructuredPointCloudItem> mc_raw_cloud(const mc_scene& scene)
{
    auto* cloud = new UnstructuredPointCloud;
    const std::vector<Vector3d> points = scene.points();
    cloud->resize(std::uint32_t(points.size()));
    auto* layer = new ColorType(QStringLiteral("Color"), QStringLiteral("3b"));
    layer->allocateData(std::uint32_t(points.size()));
    auto* bytes = static_cast<std::uint8_t*>(layer->readData());
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            // Coordinates and colours share one layout: component k of point i sits at 3 * i + k,
            // so the green point starts at index 3.
            cloud->points()[3 * i + std::size_t(k)] = float(points[i][k]);
            bytes[3 * i + std::size_t(k)] = kMcColours[i][k];
        }
    }
    cloud->addColor(layer);
    // The points were written straight into the array, so the box and the drawable indexes can
    // only be computed now. Framing the cloud uses the box.
    cloud->computeBoundingBox();
    cloud->computeDrawablePointIndexes();
    auto item = std::make_unique<UnstructuredPointCloudItem>(cloud);
    item->setCurrentColor(0);
    return item;
}

// A view the size of a small window, its camera as a new view has it, 60 degrees high.
struct mc_view
{
    explicit mc_view(QOpenGLFunctions_3_3_Core* functions)
        : f(functions)
        , renderer(&camera)
        , target(functions)
    {
        camera.update_camera_size(kMcWidth, kMcHeight);
        // The cast result is used unchecked: a new camera is expected to have a perspective
        // projection.
        dynamic_cast<PerspectiveProjection*>(camera.get_camera()->getProjection())->setFOVY(60.0);
        // Only the cloud should colour the image, since anything red or green would shift the
        // centroids.
        camera.get_draw_options().show_navigation_aids = false;
        renderer.set_gl_functions(f);
        renderer.init();
        renderer.render_models_set_policy_on();
        renderer.set_screen_size(kMcWidth, kMcHeight);
        target.init(kMcWidth, kMcHeight, gl_framebuffer::RGBA_COLOR_AND_DEPTH);
    }
    // The framebuffer has to be released before the fixture's TearDown, which expects no
    // framebuffer bytes to be left.
    ~mc_view() { target.release(); }

    // Frames until every chunk is on the card, the last one read back.
    QImage draw()
    {
        QImage image;
        // Loading is spread over frames, so drawing repeats until the loader reports that it is
        // done. After eight frames the last image is returned even if chunks are still
        // outstanding.
        for (int frame = 0; frame < 8; ++frame) {
            renderer.draw_to_fbo(target);
            target.bind();
            image = target.to_qimage();
            target.unbind();
            if (renderer.points_loader()->everything_loaded())
                break;
        }
        return image;
    }

    // Where a global point lands (pixel centres at half integers, rows from the top), computed in
    // doubles relative to the camera's reference.
    Eigen::Vector2d pixel_of(const Vector3d& global) const
    {
        const Camera* c = camera.get_camera();
        // Taking off the reference first, in doubles, keeps the small differences: 431250.01 less
        // 431250 leaves 0.01 for the matrices.
        const Vector3d local = c->getGlobalReference().getLocalCoordinates(global);
        const auto* p = dynamic_cast<const LinearProjection*>(c->getProjection());
        Eigen::Vector4d clip = p->getProjectionMatrix() * (c->getCameraView().getLocalViewMatrix() * local).homogeneous();
        clip /= clip.w();
        // After the division by w, x and y run from -1 to 1 across the view. The middle, (0, 0),
        // becomes pixel (120, 90), and y is flipped because image rows count downwards.
        return { (clip.x() * 0.5 + 0.5) * kMcWidth, (0.5 - clip.y() * 0.5) * kMcHeight };
    }

    QOpenGLFunctions_3_3_Core* f;
    camera_manager camera;
    gl_renderer renderer;
    gl_framebuffer target;
};

// The centre of the pixels of one hue, or nothing.
std::optional<Eigen::Vector2d> mc_centroid(const QImage& image, int channel)
{
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const int v[3] = { c.red(), c.green(), c.blue() };
            // The channel must exceed 60 and be more than twice each of the others: (250, 0, 0)
            // counts as red, while (200, 200, 200) fails because 200 is not above 400. The modulo
            // picks the other two channels.
            if (v[channel] > 60 && v[channel] > 2 * v[(channel + 1) % 3] && v[channel] > 2 * v[(channel + 2) % 3]) {
                // Half a pixel is added so that the result uses the same pixel centres as
                // pixel_of.
                sum += Eigen::Vector2d(x + 0.5, y + 0.5);
                ++n;
            }
        }
    }
    // No matching pixel means no centre, and it also keeps the division below from being by zero.
    if (n == 0)
        return std::nullopt;
    return sum / n;
}

// The image must come from this view with its camera unchanged since. Each colour may lie less
// than one pixel from its computed place, and the two must be more than minimumApart pixels from
// each other, which points merged by rounding would fail.
void mc_expect_drawn_at(const mc_view& view, const QImage& image, const mc_scene& scene, double minimumApart)
{
    const auto red = mc_centroid(image, 0);
    const auto green = mc_centroid(image, 1);
    // Both centres have to exist before they are dereferenced below.
    ASSERT_TRUE(red.has_value()) << "the red point is not on screen";
    ASSERT_TRUE(green.has_value()) << "the green point is not on screen";
    EXPECT_LT((*red - view.pixel_of(scene.red)).norm(), 1.0) << red->transpose();
    EXPECT_LT((*green - view.pixel_of(scene.green())).norm(), 1.0) << green->transpose();
    EXPECT_GT((*green - *red).norm(), minimumApart);
}

} // namespace

class MapCoordinates : public gl_fixture
{ };

TEST_F(MapCoordinates, AnImportedCloudIsFramedAndPointsOneStepApartAreDrawnApart)
{
    QTemporaryDir dir;
    const struct
    {
        const char* name;
        bool doubles;
        mc_scene scene; // a float file cannot hold less than its own step (1/32 at 431250)
    } cases[] = {
        { "doubles", true, { { 431250.0, 4581320.0, 102.0 }, 0.01 } },
        { "floats", false, { { 431250.0, 4581320.0, 102.0 }, 0.0625 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = mc_import(dir, mc_write_ply(dir, QString::fromLatin1(c.name), c.scene, c.doubles));
        ASSERT_NE(item, nullptr);
        const W5Entity* cloud = item->getEntity();
        // The reference equals the red point, so local coordinates stay within two steps of zero:
        // at most 0.02 for the doubles file and 0.125 for the floats.
        ASSERT_EQ(cloud->getGlobalReference().getOffset(), Vector3d(431250.0, 4581320.0, 102.0));
        mc_view view(f());
        view.renderer.add_item(item.get());
        // Before: the camera of a new project at the origin, looking north; nothing of the cloud shows.
        view.camera.set_view_z_up();
        // Shows that the cloud is visible later because of goto_model and was not in view by
        // chance.
        EXPECT_FALSE(mc_centroid(view.draw(), 0).has_value());

        view.camera.goto_model(cloud);
        // The camera took the cloud's reference: its local pivot is the box centre, small.
        EXPECT_EQ(view.camera.get_camera()->getGlobalReference().getOffset(), cloud->getGlobalReference().getOffset());
        const Vector3d boxCentre = cloud->safeGetGlobalModelViewMatrix() * cloud->getLocalBoundingBox().center();
        // The box centre has to project to the middle of the view, (120, 90). Both sides are
        // doubles, hence the tight limit.
        EXPECT_LT((view.pixel_of(boxCentre) - Eigen::Vector2d(kMcWidth / 2.0, kMcHeight / 2.0)).norm(), 1e-6);
        const QImage image = view.draw();
        // Images are written only when this environment variable names a directory.
        if (qEnvironmentVariableIsSet("ZK_GRAPHICS_SHOTS"))
            image.save(qEnvironmentVariable("ZK_GRAPHICS_SHOTS") + QStringLiteral("/map_%1.png").arg(c.name));
        // One step is a quarter of the box's width, which fills two thirds of the view.
        mc_expect_drawn_at(view, image, c.scene, 20.0);
        // The renderer was given a plain pointer to the item, so it is taken out before its
        // resources are cleared. Clearing them here lets the fixture find the byte counters at
        // zero.
        view.renderer.remove_item(item.get());
        item->clear_rendering_resources();
    }
}

TEST_F(MapCoordinates, TheDrawingDoesNotMoveWithTheCameraReference)
{
    QTemporaryDir dir;
    const mc_scene centimetre { { 431250.0, 4581320.0, 102.0 }, 0.01 };
    // The raw cloud needs the wider step: as a float, 431250.01 would round back to 431250 and put
    // the red and green points in the same place.
    const mc_scene floatStep { { 431250.0, 4581320.0, 102.0 }, 0.0625 };
    struct data_set
    {
        const char* name;
        std::unique_ptr<UnstructuredPointCloudItem> item;
        mc_scene scene;
    };
    data_set sets[2] = { { "imported with a reference", mc_import(dir, mc_write_ply(dir, "cm", centimetre, true)), centimetre },
        { "large local floats", mc_raw_cloud(floatStep), floatStep } };
    // The camera's reference: the data's, a project's a few hundred metres away, and none.
    const OffsetReference references[] = { OffsetReference(431250.0, 4581320.0, 102.0),
        OffsetReference(431000.0, 4581000.0, 0.0), OffsetReference() };
    for (data_set& set : sets) {
        SCOPED_TRACE(set.name);
        ASSERT_NE(set.item, nullptr);
        mc_view view(f());
        view.renderer.add_item(set.item.get());
        view.camera.set_view_z_up();
        view.camera.goto_model(set.item->getEntity());
        // The pose is taken once in global terms, so each reference below is tested with the very
        // same view.
        const Eigen::Affine3d global = view.camera.get_camera()->safeGetGlobalCameraViewMatrix();
        for (const OffsetReference& reference : references) {
            SCOPED_TRACE(reference.getOffset().transpose());
            view.camera.get_camera()->setGlobalReference(reference);
            // Set after the reference, so that the same global pose is expressed in the new local
            // frame. Only the split between reference and local pose differs, so the points must
            // land on the same pixels.
            view.camera.get_camera()->safeSetGlobalCameraViewMatrix(global);
            mc_expect_drawn_at(view, view.draw(), set.scene, 20.0);
        }
        view.renderer.remove_item(set.item.get());
        set.item->clear_rendering_resources();
    }
}

TEST_F(MapCoordinates, AProjectKeepsTheCloudsReferenceAndTheCameraFramingIt)
{
    QTemporaryDir dir;
    const QString project = dir.filePath(QStringLiteral("site/site.lum"));
    const mc_scene scene { { 431250.0, 4581320.0, 102.0 }, 0.01 };
    const Vector3d reference(431250.0, 4581320.0, 102.0);
    // Kept outside the block below because the pose from the first session is compared with the
    // reloaded one.
    Eigen::Affine3d framed;
    QString cloudFile;
    {
        TreeItemModel model;
        camera_manager camera;
        // The camera is stored through this callback when the project is saved. The reading side
        // is empty because this session never loads a project.
        model.setExtraProjectElement(
            QStringLiteral("ViewCamera"), [&](QDomDocument& doc) { return camera.serialize(doc); },
            [](const QDomElement&) {});
        ASSERT_TRUE(model.newProject(project).has_value());
        // Added as an import adds it: the cloud written to its own file, then opened by the tree.
        auto read = PlyImportFilter::read(mc_write_ply(dir, QStringLiteral("scan"), scene, true));
        ASSERT_TRUE(read.has_value());
        cloudFile = QFileInfo(project).absolutePath() + QStringLiteral("/scan.rup");
        read->cloud->setFilePath(cloudFile);
        ASSERT_TRUE(read->cloud->save(true));
        ModelItem* item = model.addModelWithOffsetCheck(cloudFile, nullptr);
        ASSERT_NE(item, nullptr);
        camera.set_view_z_up();
        camera.goto_model(item->getEntity());
        framed = camera.get_camera()->safeGetGlobalCameraViewMatrix();
        // Saved only after goto_model, so the project holds the framed camera and not the initial
        // one.
        ASSERT_TRUE(model.saveProject().has_value());
        model.closeProject();
    }
    // A new model and a new camera: the first pair is gone with its block, so whatever matches now
    // came from the files.
    TreeItemModel model;
    camera_manager camera;
    // Registered under the same name as before and ahead of loadProject, so that the saved camera
    // element finds its reader.
    model.setExtraProjectElement(
        QStringLiteral("ViewCamera"), [&](QDomDocument& doc) { return camera.serialize(doc); },
        [&](const QDomElement& e) { camera.deserialize(e); });
    ASSERT_TRUE(model.loadProject(project).has_value());
    ModelItem* item = model.findModelByFilename(cloudFile);
    ASSERT_NE(item, nullptr);
    const W5Entity* cloud = item->getEntity();
    EXPECT_EQ(cloud->getGlobalReference().getOffset(), reference);
    // The local box reaches only to about (0.02, 0, 0.01). Had the reference been folded back into
    // the points, the norm would be in the millions.
    EXPECT_LT(cloud->getLocalBoundingBox().max().norm(), 1.0);
    // The camera comes back where it was, in the cloud's reference, and framing again changes nothing.
    EXPECT_EQ(camera.get_camera()->getGlobalReference().getOffset(), reference);
    // Doubles near 4581320 lie about 9.3e-10 apart, so a limit of 1e-9 leaves room for no more
    // than one such step.
    EXPECT_LT((camera.get_camera()->safeGetGlobalCameraViewMatrix().matrix() - framed.matrix()).cwiseAbs().maxCoeff(), 1e-9);
    camera.goto_model(cloud);
    EXPECT_LT((camera.get_camera()->safeGetGlobalCameraViewMatrix().matrix() - framed.matrix()).cwiseAbs().maxCoeff(), 1e-9);
}
