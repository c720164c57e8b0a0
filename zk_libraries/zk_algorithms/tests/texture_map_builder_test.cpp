/*
 * Checks the texture map builder against coordinates worked out a second way, by a pinhole
 * projection and a ray test over a small scene. The tests register images with a builder, either
 * by generating coordinates from a camera or by adding an image that exists, then create the
 * clustered mesh, the textured sub-meshes and, in most cases, the mesh of unused triangles, in
 * that order. Results are compared by vertex, by triangle or by counts. The scene's numbering is
 * the common key: box corners 0 to 7 and box triangles 0 to 11 come before the extra triangle 12
 * with its corners 8 to 10.
 */
#include "log_capture.hpp"

#include <zk_algorithms/meshing/texture_map_builder.hpp>

#include <W5Core/Camera.h>
#include <W5Core/Pose.h>
#include <W5Core/TriangleMeshes.h>

#include <QDir>
#include <QImage>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using zk::meshing::texture_map_builder;

// The cameras and the reference projection both read these three values, so the expected
// coordinates follow any change made here. The field of view is vertical and in degrees.
constexpr int texture_width = 640;
constexpr int texture_height = 480;
constexpr double texture_fovy = 60.0;

// A camera at eye looking at target, y up, 640 x 480 pixels.
std::unique_ptr<PerspectiveCamera> camera_looking_at(const Eigen::Vector3d& eye, const Eigen::Vector3d& target)
{
    const Eigen::Vector3d dir = (target - eye).normalized();
    // The view direction must not be vertical: its cross product with the y axis would vanish and
    // leave no right axis.
    const Eigen::Vector3d x = dir.cross(Eigen::Vector3d::UnitY()).normalized();
    // The camera looks along its negative z axis, so z points from the target back to the eye.
    // With x to the right, y = z cross x completes a right-handed frame whose columns are world
    // directions.
    const Eigen::Vector3d z = -dir;
    const Eigen::Vector3d y = z.cross(x);
    Eigen::Affine3d frame = Eigen::Affine3d::Identity();
    frame.linear().col(0) = x;
    frame.linear().col(1) = y;
    frame.linear().col(2) = z;
    frame.translation() = eye;
    auto camera = std::make_unique<PerspectiveCamera>();
    camera->setModelView(zk::Pose(frame));
    camera->getProjection()->setResolution(texture_width, texture_height);
    camera->getProjection()->setFOVY(texture_fovy);
    return camera;
}

// The pinhole projection of a world point, normalised, v from the bottom; nothing behind the eye.
bool pinhole(const PerspectiveCamera& camera, const Eigen::Vector3d& world, Eigen::Vector2d& uv)
{
    const Eigen::Affine3d frame = camera.getModelView().getGlobalViewMatrix();
    // The transpose stands in for the inverse because the linear part is a pure rotation. A scaled
    // camera frame would break this.
    const Eigen::Vector3d q = frame.linear().transpose() * (world - frame.translation());
    // Points in front have a negative z here. Written as a negation, the test also turns away a
    // NaN depth, and uv then keeps what the caller put in it.
    if (!(q.z() < 0))
        return false;
    const double f = 1.0 / std::tan(0.5 * texture_fovy * M_PI / 180.0);
    const double aspect = double(texture_width) / texture_height;
    // Maps -1..1 across the image to 0..1. With f = 1.732 and aspect 4/3, a point at (1, 1, -5)
    // gives u = 0.5 * (1.299 * 0.2 + 1) = 0.630 and v = 0.5 * (1.732 * 0.2 + 1) = 0.673. Nothing
    // is clipped, so a point beside the image gets a value outside 0..1.
    uv = { 0.5 * (f / aspect * q.x() / -q.z() + 1.0), 0.5 * (f * q.y() / -q.z() + 1.0) };
    return true;
}

// Corners are copied in world space, so the ray test needs no index lookups or transforms.
struct world_triangle
{
    Eigen::Vector3d a, b, c;
};

// Whether the open segment from -> to crosses a triangle (not within 1e-6 of its ends).
bool segment_blocked(const std::vector<world_triangle>& triangles, const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
    // Left unnormalised on purpose of the parameter below: `along` is then the fraction of the way
    // from `from` to `to`, and the end tolerance is a fraction too, not a length.
    const Eigen::Vector3d d = to - from;
    for (const world_triangle& t : triangles) {
        const Eigen::Vector3d e1 = t.b - t.a, e2 = t.c - t.a;
        const Eigen::Vector3d h = d.cross(e2);
        const double det = e1.dot(h);
        // A segment parallel to the triangle's plane, or a triangle without area, gives a
        // determinant near zero and cannot be divided by. The absolute value lets triangles block
        // from either side.
        if (std::abs(det) < 1e-14)
            continue;
        const Eigen::Vector3d s = from - t.a;
        const double u = s.dot(h) / det;
        const Eigen::Vector3d qv = s.cross(e1);
        const double v = d.dot(qv) / det;
        const double along = e2.dot(qv) / det;
        // The upper limit on `along` keeps the triangles that meet at a vertex from hiding that
        // same vertex, since they are hit at along = 1. Hits on an edge or a corner of a triangle
        // count as blocking.
        if (u >= 0 && v >= 0 && u + v <= 1 && along > 1e-6 && along < 1 - 1e-6)
            return true;
    }
    return false;
}

// A unit box (8 shared corners, 12 outward triangles) and a second sub-mesh of one triangle with a
// transform of its own; the model is placed by a rotation and a translation.
struct textured_scene
{
    // The builder gets a pointer to this model, so the scene has to outlive the builder.
    TriangleMeshes model;
    Eigen::Affine3d pose = Eigen::Translation3d(2, -1, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY());
    std::vector<Eigen::Vector3d> world; // every vertex, sub-meshes in order
    std::vector<std::array<std::uint32_t, 3>> triangles; // over `world`
    std::vector<world_triangle> world_triangles;

    explicit textured_scene(const Eigen::Vector3d& extra_vertex_world)
    {
        IndexedMesh* box = model.addMesh("box");
        // The bits of i are the x, y and z of the corner: i = 5 is (1, 0, 1).
        for (int i = 0; i < 8; ++i)
            box->getRawVertexes().emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
        const std::uint32_t faces[6][4] = { { 0, 2, 3, 1 }, { 4, 5, 7, 6 }, { 0, 1, 5, 4 }, { 2, 6, 7, 3 },
            { 0, 4, 6, 2 }, { 1, 3, 7, 5 } };
        // Each quad is split along its first diagonal. { 0, 2, 3, 1 } becomes (0, 2, 3) and (0, 3,
        // 1), both with their normal along -z, which is outward for the face at z = 0.
        for (const auto& f : faces) {
            box->getTriangleVertexes().push_back({ { f[0], f[1], f[2] } });
            box->getTriangleVertexes().push_back({ { f[0], f[2], f[3] } });
        }
        // The extra triangle: its transform is a translation, its first corner lands on
        // extra_vertex_world.
        IndexedMesh* extra = model.addMesh("extra");
        const Eigen::Vector3d offset(0, 0, 0.2);
        // Undoes the model pose and then the sub-mesh offset, the reverse of the order in which
        // they are applied to a vertex. Leaving out the offset would put the corner 0.2 away from
        // the place asked for.
        const Eigen::Vector3d first = pose.inverse() * extra_vertex_world - offset;
        extra->getRawVertexes() = { first.cast<float>(), (first + Eigen::Vector3d(0.1, 0, 0)).cast<float>(),
            (first + Eigen::Vector3d(0, 0.1, 0)).cast<float>() };
        extra->getTriangleVertexes() = { { { 0, 1, 2 } } };
        extra->setTransform(Eigen::Affine3d(Eigen::Translation3d(offset)));
        model.setModelView(zk::Pose(pose));

        for (int m = 0; m < 2; ++m) {
            const IndexedMesh* sub = model.mesh(m);
            // Indices of a sub-mesh start at 0, so they are shifted by the vertices gathered
            // before it: 0 for the box, 8 for the extra triangle, whose corners become 8, 9 and
            // 10.
            const auto base = static_cast<std::uint32_t>(world.size());
            for (std::uint32_t i = 0; i < sub->getRawVertexes().size(); ++i)
                world.push_back(pose * sub->getTransformedVertex(i));
            for (const auto& t : sub->getTriangleVertexes())
                triangles.push_back({ base + t[0], base + t[1], base + t[2] });
        }
        // Needs the finished `world`, as it copies positions out of it. All 13 triangles take part
        // in the occlusion test, so the extra one can hide box corners as well.
        for (const auto& t : triangles)
            world_triangles.push_back({ world[t[0]], world[t[1]], world[t[2]] });
    }

    // Independent coordinates of every vertex for a camera: (-1, -1) when hidden or behind.
    std::vector<Eigen::Vector2d> expected_uvs(const PerspectiveCamera& camera) const
    {
        std::vector<Eigen::Vector2d> out;
        const Eigen::Vector3d eye = camera.getModelView().getGlobalViewMatrix().translation();
        for (const Eigen::Vector3d& p : world) {
            Eigen::Vector2d uv(-1, -1);
            // A blocked vertex has already had its uv filled in by the projection, hence the
            // reset. A visible vertex outside the image keeps its real coordinates, and callers
            // that need it inside must ask in_image.
            if (!pinhole(camera, p, uv) || segment_blocked(world_triangles, eye, p))
                uv = { -1, -1 };
            out.push_back(uv);
        }
        return out;
    }
};

// The borders count as inside, and the (-1, -1) of a hidden vertex does not.
bool in_image(const Eigen::Vector2d& uv)
{
    return uv.x() >= 0 && uv.x() <= 1 && uv.y() >= 0 && uv.y() <= 1;
}

// Signed area in pixels, positive when the corners run counter-clockwise with v upwards, as they
// do for a triangle facing the camera. Corners (0, 0), (1, 0) and (0, 1) give 0.5 * 640 * 480 =
// 153600; the reverse order gives the negative.
double pixel_area(const std::vector<Eigen::Vector2d>& uvs, const std::array<std::uint32_t, 3>& t)
{
    const Eigen::Vector2d a = uvs[t[0]].cwiseProduct(Eigen::Vector2d(texture_width, texture_height));
    const Eigen::Vector2d b = uvs[t[1]].cwiseProduct(Eigen::Vector2d(texture_width, texture_height));
    const Eigen::Vector2d c = uvs[t[2]].cwiseProduct(Eigen::Vector2d(texture_width, texture_height));
    return 0.5 * ((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x());
}

// The clustered vertex whose position is p.
int vertex_at(const textured_scene& scene, const Eigen::Vector3f& p)
{
    // The processed vertices are compared in the model's own frame, with the sub-mesh transform
    // applied but the model pose taken off. The result is an index into `world`, or -1 when
    // nothing lies within 1e-5.
    const Eigen::Affine3d inverse = scene.pose.inverse();
    for (std::size_t j = 0; j < scene.world.size(); ++j)
        if (((inverse * scene.world[j]).cast<float>() - p).norm() < 1e-5f)
            return static_cast<int>(j);
    return -1;
}

// Writes a plain grey picture in the format its suffix names. Returning the path lets the call
// stand directly as an argument of add_texture.
QString write_image(const QString& path)
{
    QImage image(texture_width, texture_height, QImage::Format_RGB32);
    image.fill(Qt::gray);
    image.save(path);
    return path;
}

} // namespace

// Follows each triangle from the scene to the sub-mesh it ends up in, and compares that with the
// winner computed from the expected coordinates.
TEST(TextureMapBuilderTest, BoxSeenByTwoCamerasIsSplitBetweenThem)
{
    const Eigen::Vector3d centre = Eigen::Translation3d(2, -1, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())
        * Eigen::Vector3d(0.5, 0.5, 0.5);
    const Eigen::Vector3d eye1 = centre + Eigen::Vector3d(2.5, 2.0, 3.5);
    const Eigen::Vector3d eye2 = centre + Eigen::Vector3d(-2.0, 3.0, 7.0);
    // The extra triangle lies behind the first camera and in view of the second, off its axis.
    const Eigen::Vector3d axis2 = (centre - eye2).normalized();
    // The first corner sits 0.6 in front of the second eye and 0.1 to its right, so u = 0.5 *
    // (1.299 * 0.1 / 0.6 + 1) = 0.608, well inside the image. The same place is behind the first
    // eye, as the checks on vertices 8 to 10 confirm.
    textured_scene scene(eye2 + 0.6 * axis2 + 0.1 * axis2.cross(Eigen::Vector3d::UnitY()).normalized());
    auto camera1 = camera_looking_at(eye1, centre);
    auto camera2 = camera_looking_at(eye2, centre);

    QTemporaryDir dir;
    const QString image1 = dir.filePath("one.jpg"), image2 = dir.filePath("two.jpg");
    texture_map_builder builder(&scene.model);
    // No picture is written to these paths. The coordinates come from the camera and the mesh, and
    // they land in a file named after the full image name plus ".2f".
    ASSERT_TRUE(builder.generate_texture_coords(camera1.get(), image1, true));
    ASSERT_TRUE(builder.generate_texture_coords(camera2.get(), image2, true));

    const std::vector<std::vector<Eigen::Vector2d>> expected = { scene.expected_uvs(*camera1), scene.expected_uvs(*camera2) };
    const QString images[] = { image1, image2 };
    int hidden = 0;
    for (int k = 0; k < 2; ++k) {
        const std::vector<Eigen::Vector2f> got = builder.load_texture_coordinates(images[k] + ".2f");
        // One entry per scene vertex, hidden ones included, is what allows the comparison by
        // index. It must hold before the loop reads `expected` with the same j.
        ASSERT_EQ(got.size(), scene.world.size());
        for (std::size_t j = 0; j < got.size(); ++j) {
            SCOPED_TRACE("camera " + std::to_string(k + 1) + ", vertex " + std::to_string(j));
            EXPECT_NEAR(got[j].x(), expected[k][j].x(), 1e-5);
            EXPECT_NEAR(got[j].y(), expected[k][j].y(), 1e-5);
            // The exact comparison works because -1 is assigned, not computed.
            hidden += expected[k][j].x() == -1 ? 1 : 0;
        }
    }
    // At least the far corner of the box from each camera, and the extra triangle behind the first one.
    EXPECT_GE(hidden, 1 + 1 + 3);
    for (int c = 8; c < 11; ++c) {
        EXPECT_EQ(expected[0][c].x(), -1.0) << "vertex " << c << " should be behind the first camera";
        EXPECT_TRUE(in_image(expected[1][c])) << "vertex " << c << " should be in the second image";
    }

    // Order matters from here: the textured sub-meshes are cut out of the clustered mesh, and the
    // unused mesh takes the triangles that none of them claimed, which is why it comes last.
    builder.create_clustered_mesh();
    builder.create_textured_submeshes(false);
    builder.create_unused_mesh();
    const TriangleMeshes* processed = builder.get_processed_model();
    ASSERT_EQ(processed->getNumMeshes(), 3);
    EXPECT_EQ(processed->mesh(0)->objectName(), "one");
    EXPECT_EQ(processed->mesh(0)->getTexturePath(), image1);
    EXPECT_EQ(processed->mesh(1)->getTexturePath(), image2);
    EXPECT_EQ(processed->mesh(2)->objectName(), "Unused triangles");
    EXPECT_TRUE(processed->mesh(0)->m_flags.hasTexture);
    EXPECT_FALSE(processed->mesh(2)->m_flags.hasTexture);

    // Every triangle in exactly one sub-mesh; a textured one in the image where it is largest.
    std::vector<int> owner(scene.triangles.size(), -1);
    for (int m = 0; m < processed->getNumMeshes(); ++m) {
        const IndexedMesh* sub = processed->mesh(m);
        for (const auto& t : sub->getTriangleVertexes()) {
            // A sub-mesh numbers its vertices for itself, so every corner is traced back to a
            // scene vertex by position before anything can be compared.
            std::array<int, 3> j {};
            for (int c = 0; c < 3; ++c) {
                j[c] = vertex_at(scene, sub->getRawVertexes()[t[c]]);
                ASSERT_GE(j[c], 0);
                // The third sub-mesh holds the unused triangles and has no texture coordinates to
                // check.
                if (m < 2) {
                    EXPECT_NEAR(sub->getTextureCoordinates()[t[c]].x(), expected[m][j[c]].x(), 1e-5);
                    EXPECT_NEAR(sub->getTextureCoordinates()[t[c]].y(), expected[m][j[c]].y(), 1e-5);
                }
            }
            int found = -1;
            for (std::size_t i = 0; i < scene.triangles.size(); ++i) {
                const auto& s = scene.triangles[i];
                // Accepts the three rotations of a triangle but not its mirror image. (4, 5, 7)
                // may come back as (5, 7, 4), while (4, 7, 5) would fail as a triangle the model
                // does not have.
                for (int r = 0; r < 3; ++r)
                    if (int(s[0]) == j[r] && int(s[1]) == j[(r + 1) % 3] && int(s[2]) == j[(r + 2) % 3])
                        found = static_cast<int>(i);
            }
            ASSERT_GE(found, 0) << "sub-mesh " << m << " holds a triangle the model does not have";
            EXPECT_EQ(owner[found], -1) << "triangle " << found << " is in two sub-meshes";
            owner[found] = m;
        }
    }
    int textured = 0;
    for (std::size_t i = 0; i < scene.triangles.size(); ++i) {
        SCOPED_TRACE("triangle " + std::to_string(i));
        ASSERT_NE(owner[i], -1);
        // An area stays 0 when any corner is hidden or outside the image, so such a view cannot
        // win.
        double area[2] = { 0, 0 };
        for (int k = 0; k < 2; ++k) {
            const auto& t = scene.triangles[i];
            if (in_image(expected[k][t[0]]) && in_image(expected[k][t[1]]) && in_image(expected[k][t[2]]))
                area[k] = pixel_area(expected[k], t);
        }
        // The strict comparison gives a tie to the first image. The test for a positive area is
        // still needed after it: a back face at the outline of the box can show all three corners
        // with a negative area, and areas such as { -300, 0 } pick the second image, which has
        // nothing to offer either.
        const int best = area[1] > area[0] ? 1 : 0;
        if (area[best] > 0) {
            EXPECT_EQ(owner[i], best);
            ++textured;
        } else {
            // Without a usable view the triangle belongs to the unused sub-mesh, index 2.
            EXPECT_EQ(owner[i], 2);
        }
    }
    // Each image wins some triangles (the second one a face the first does not see), and the extra
    // triangle, seen by the second camera only, is textured there.
    EXPECT_GE(processed->mesh(0)->getNumTriangles(), 2u);
    EXPECT_GE(processed->mesh(1)->getNumTriangles(), 2u);
    // Triangle 12 is the extra one, after the two triangles of each of the six box faces.
    EXPECT_EQ(owner[12], 1);
}

// Checks how coordinate files are named and found, for image names that differ only in the middle
// or in the suffix.
TEST(TextureMapBuilderTest, ImagesOfOneFolderKeepTheirOwnCoordinates)
{
    // Names that share their part before the first dot, or everything but their suffix.
    const Eigen::Vector3d centre = Eigen::Translation3d(2, -1, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())
        * Eigen::Vector3d(0.5, 0.5, 0.5);
    textured_scene scene(centre + Eigen::Vector3d(0, 0, 10));
    const Eigen::Vector3d eyes[] = { centre + Eigen::Vector3d(2.5, 2.0, 3.5), centre + Eigen::Vector3d(-3.0, 1.5, 2.5),
        centre + Eigen::Vector3d(0.5, 4.0, -2.0) };
    QTemporaryDir dir;
    const QString images[] = { dir.filePath("room.east.jpg"), dir.filePath("room.west.jpg"), dir.filePath("room.west.png") };
    texture_map_builder builder(&scene.model);
    std::vector<std::vector<Eigen::Vector2d>> expected;
    for (int k = 0; k < 3; ++k) {
        auto camera = camera_looking_at(eyes[k], centre);
        ASSERT_TRUE(builder.generate_texture_coords(camera.get(), images[k], true));
        expected.push_back(scene.expected_uvs(*camera));
    }
    // Read back only after all three files were written. If two images shared a file, the later
    // camera would have replaced the coordinates of the earlier one and the comparison would fail.
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(images[k].toStdString());
        const QString coordinates = images[k] + ".2f";
        ASSERT_TRUE(QFileInfo::exists(coordinates));
        const std::vector<Eigen::Vector2f> got = builder.load_texture_coordinates(coordinates);
        ASSERT_EQ(got.size(), scene.world.size());
        for (std::size_t j = 0; j < got.size(); ++j) {
            EXPECT_NEAR(got[j].x(), expected[k][j].x(), 1e-5) << j;
            EXPECT_NEAR(got[j].y(), expected[k][j].y(), 1e-5) << j;
        }
    }

    // An image registered by its existing coordinates finds the file written for it; one whose
    // coordinates carry only the image's stem, as older files do, finds that file.
    const QString older = write_image(dir.filePath("older.png"));
    // The copy is named older.2f, and no older.png.2f exists, so the lookup has to fall back to
    // the stem.
    QFile::copy(images[1] + ".2f", dir.filePath("older.2f"));
    texture_map_builder again(&scene.model);
    // The picture has to exist for add_texture, unlike for generate_texture_coords, so it is
    // written here. Its coordinates file is left from the first builder.
    ASSERT_TRUE(again.add_texture(write_image(images[2])));
    ASSERT_TRUE(again.add_texture(older));
    // Starts before the meshes are built, so that any complaint about unreadable coordinates is
    // caught.
    zk::algorithms::testing::log_capture log;
    again.create_clustered_mesh();
    again.create_textured_submeshes(false);
    EXPECT_TRUE(log.containing("cannot be read").empty());
    const TriangleMeshes* processed = again.get_processed_model();
    ASSERT_EQ(processed->getNumMeshes(), 2);
    // How the triangles are shared between the two views is left open; the sum shows that at least
    // one was textured.
    EXPECT_GT(processed->mesh(0)->getNumTriangles() + processed->mesh(1)->getNumTriangles(), 0u);
}

// Covers the bookkeeping of registered images: repeats, removal, equal areas, and an image that
// has no coordinates file.
TEST(TextureMapBuilderTest, RegistrationsReplaceTiesAndUnreadableCoordinates)
{
    const Eigen::Vector3d centre = Eigen::Translation3d(2, -1, 0.5) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())
        * Eigen::Vector3d(0.5, 0.5, 0.5);
    const Eigen::Vector3d eye = centre + Eigen::Vector3d(2.5, 2.0, 3.5);
    textured_scene scene(centre + Eigen::Vector3d(0, 0, 10));
    auto camera = camera_looking_at(eye, centre);
    QTemporaryDir dir;
    const QString first = dir.filePath("first.jpg"), twin = dir.filePath("twin.jpg");
    const QString unread = write_image(dir.filePath("unread.png"));

    texture_map_builder builder(&scene.model);
    EXPECT_FALSE(builder.add_texture(dir.filePath("missing.png")));
    // Registered twice: one record. A twin image of equal areas never takes a triangle. An image
    // without a coordinates layer covers nothing.
    ASSERT_TRUE(builder.generate_texture_coords(camera.get(), first, false));
    ASSERT_TRUE(builder.generate_texture_coords(camera.get(), first, true));
    ASSERT_TRUE(builder.generate_texture_coords(camera.get(), twin, true));
    ASSERT_TRUE(builder.add_texture(unread));
    ASSERT_TRUE(builder.add_texture(unread));
    // The image was added twice and is removed once, and the sub-mesh "unread" is still expected
    // below. Repeated add_texture calls thus count separately, while repeated
    // generate_texture_coords calls for `first` leave a single sub-mesh.
    EXPECT_TRUE(builder.remove_texture(unread));
    EXPECT_FALSE(builder.remove_texture(dir.filePath("never.png")));

    zk::algorithms::testing::log_capture log;
    builder.create_clustered_mesh();
    builder.create_textured_submeshes(false);
    builder.create_unused_mesh();
    const TriangleMeshes* processed = builder.get_processed_model();
    ASSERT_EQ(processed->getNumMeshes(), 4);
    EXPECT_EQ(processed->mesh(0)->objectName(), "first");
    EXPECT_EQ(processed->mesh(1)->objectName(), "twin");
    EXPECT_EQ(processed->mesh(2)->objectName(), "unread");
    EXPECT_EQ(processed->mesh(3)->objectName(), "Unused triangles");
    // Three front faces, two triangles each.
    EXPECT_EQ(processed->mesh(0)->getNumTriangles(), 6u);
    // The twin comes from the same camera, so all its areas tie and the earlier image keeps them.
    // Its vertices are there all the same, since they have valid coordinates.
    EXPECT_EQ(processed->mesh(1)->getNumTriangles(), 0u);
    EXPECT_GT(processed->mesh(1)->getRawVertexes().size(), 0u);
    EXPECT_EQ(processed->mesh(2)->getNumTriangles(), 0u);
    EXPECT_EQ(processed->mesh(2)->getRawVertexes().size(), 0u);
    // 12 box triangles and the extra one, less the 6 textured: 7 remain.
    EXPECT_EQ(processed->mesh(3)->getNumTriangles(), 12u + 1u - 6u);
    // The 11 vertices are the 8 box corners and the 3 of the extra triangle.
    EXPECT_EQ(log.containing("cannot be read for 11 vertices").size(), 2u); // levels 8 and 128
}

// Checks which vertices a textured sub-mesh carries when some are hidden, with and without
// keep_all.
TEST(TextureMapBuilderTest, KeepAllAndFullCoverage)
{
    // A square facing the camera, fully in view, and one corner of a second square behind it.
    TriangleMeshes model;
    IndexedMesh* front = model.addMesh("front");
    front->getRawVertexes() = { { -1, -1, 0 }, { 1, -1, 0 }, { 1, 1, 0 }, { -1, 1, 0 } };
    front->getTriangleVertexes() = { { { 0, 1, 2 } }, { { 0, 2, 3 } } };
    IndexedMesh* back = model.addMesh("back");
    // The line from the eye to (-0.2, -0.2, -1) passes the front square at (-0.167, -0.167, 0),
    // right on the diagonal its two triangles share. A hit on an edge must therefore count as
    // hidden, or the first case would find 5 vertices instead of 4.
    back->getRawVertexes() = { { -0.2f, -0.2f, -1 }, { 0.2f, -0.2f, -1 }, { 0, 0.2f, -1 } };
    back->getTriangleVertexes() = { { { 0, 1, 2 } } };
    auto camera = camera_looking_at({ 0, 0, 5 }, { 0, 0, 0 });
    QTemporaryDir dir;

    struct keep_case
    {
        bool keep_all;
        bool occlusion;
        // 4 are the corners of the front square; 7 adds the three of the back triangle.
        int textured_vertices;
        int unused_triangles; // 0: no "Unused triangles" sub-mesh
    };
    // Hidden corners have (-1, -1): left out unless keep_all, and then their triangle has no area.
    const keep_case cases[] = { { false, true, 4, 1 }, { true, true, 7, 1 }, { false, false, 7, 0 } };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.keep_all) + std::to_string(c.occlusion));
        // A new builder per case starts with no images, while the coordinates file of view.jpg is
        // written again with the case's own occlusion setting.
        texture_map_builder builder(&model);
        ASSERT_TRUE(builder.generate_texture_coords(camera.get(), dir.filePath("view.jpg"), c.occlusion));
        builder.create_clustered_mesh();
        builder.create_textured_submeshes(c.keep_all);
        builder.create_unused_mesh();
        const TriangleMeshes* processed = builder.get_processed_model();
        ASSERT_EQ(processed->getNumMeshes(), c.unused_triangles > 0 ? 2 : 1);
        EXPECT_EQ(processed->mesh(0)->getRawVertexes().size(), std::size_t(c.textured_vertices));
        EXPECT_EQ(processed->mesh(0)->getNumTriangles(), 3u - unsigned(c.unused_triangles));
        if (c.unused_triangles > 0) {
            EXPECT_EQ(processed->mesh(1)->getNumTriangles(), unsigned(c.unused_triangles));
            EXPECT_EQ(processed->mesh(1)->getRawVertexes().size(), 3u);
        }
    }
}
