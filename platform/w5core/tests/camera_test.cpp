/*
 * Checks camera geometry against independent answers: OpenCV for perspective, hand-computed pixels
 * for the other projections, and random sampling for the frustum. Most tests place points in
 * camera space, looking down -z with y up, and move them through global coordinates and projection
 * to pixels counted from the bottom-left. The remaining tests sample an image through a camera and
 * send cameras through XML and back. Random inputs come from fixed seeds, so a failure repeats on
 * the next run.
 */
#include <W5Core/Camera.h>
#include <W5Core/Frustum.h>

#include <QDomDocument>
#include <QImage>
#include <QTemporaryDir>

#include <opencv2/calib3d.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// Pitch about x acts on a vector first, then yaw about z, then the translation. Swapping the two
// factors would give a different orientation.
Eigen::Affine3d camera_pose(double yaw, double pitch, const Eigen::Vector3d& position)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()))
                     .toRotationMatrix();
    m.translation() = position;
    return m;
}

// Random camera-local points in front of the camera inside a cone of the given half angle.
std::vector<Eigen::Vector3d> points_in_view(unsigned seed, double halfAngle, double nearest, double farthest)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(-halfAngle, halfAngle), range(nearest, farthest);
    std::vector<Eigen::Vector3d> points;
    for (int i = 0; i < 200; ++i) {
        const double a = angle(rng), b = angle(rng), r = range(rng);
        // The range is the distance from the camera, not the depth along z. The two angles are
        // bounded separately, so a direction can lean further than halfAngle: with both at 0.35 it
        // is about 0.48 radians off the axis.
        points.push_back(r * Eigen::Vector3d(std::tan(a), std::tan(b), -1.0).normalized());
    }
    return points;
}

} // namespace

TEST(CameraTest, PerspectiveProjectionAgreesWithOpenCv)
{
    PerspectiveCamera camera;
    camera.getProjection()->setResolution(1600, 900);
    camera.getProjection()->setFOVY(50.0);
    camera.setModelView(zk::Pose(camera_pose(0.7, 1.2, Eigen::Vector3d(10, -4, 2)), OffsetReference(5e5, 5e6, 0)));
    const PerspectiveProjection& p = *camera.getProjection();
    // Focal length in pixels is half the image size over the tangent of half the field of view,
    // here 450 / tan(25°), about 965. fx is derived from the reported horizontal field of view, so
    // comparing it with fy also checks that getFOVX follows the aspect ratio.
    const double fy = 0.5 * 900 / std::tan(0.5 * 50.0 * M_PI / 180.0);
    const double fx = 0.5 * 1600 / std::tan(0.5 * p.getFOVX() * M_PI / 180.0);
    EXPECT_NEAR(fx, fy, 1e-9); // square pixels
    const cv::Matx33d K(fx, 0, 800, 0, fy, 450, 0, 0, 1);

    // OpenCV's camera looks along +z with y down: the same frame turned half a turn about x.
    const Eigen::Affine3d view = camera.safeGetGlobalCameraViewMatrix();
    // Multiplying from the left negates the y and z rows of the view transform. The determinant is
    // +1, so R remains a proper rotation, which Rodrigues needs to turn it into a vector.
    const Eigen::Matrix3d flip = Eigen::Vector3d(1, -1, -1).asDiagonal();
    const Eigen::Matrix3d R = flip * view.linear();
    const Eigen::Vector3d t = flip * view.translation();
    cv::Mat rotation(3, 3, CV_64F), rvec, tvec(3, 1, CV_64F);
    for (int r = 0; r < 3; ++r) {
        tvec.at<double>(r) = t[r];
        for (int c = 0; c < 3; ++c)
            rotation.at<double>(r, c) = R(r, c);
    }
    cv::Rodrigues(rotation, rvec);

    std::vector<cv::Point3d> world;
    std::vector<Eigen::Vector3d> local = points_in_view(3, 0.35, 1.0, 50.0);
    for (const Eigen::Vector3d& l : local) {
        const Eigen::Vector3d g = camera.safeLocalToGlobal(l);
        world.emplace_back(g.x(), g.y(), g.z());
    }
    std::vector<cv::Point2d> pixels;
    cv::projectPoints(world, rvec, tvec, K, cv::noArray(), pixels);
    for (std::size_t i = 0; i < local.size(); ++i) {
        // The point returns from global to local before projection, so an error in either
        // conversion shows up as a pixel difference too.
        const Eigen::Vector3d n = p.normalizedProjectedPoint(camera.safeGlobalToLocal(Eigen::Vector3d(world[i].x, world[i].y, world[i].z)));
        ASSERT_NEAR(n.x(), pixels[i].x, 1e-5) << i;
        // OpenCV counts rows from the top and the projection from the bottom, hence 900 minus the
        // row.
        ASSERT_NEAR(n.y(), 900.0 - pixels[i].y, 1e-5) << i;
        ASSERT_GE(n.z(), 0.0);
        ASSERT_LE(n.z(), 1.0);
    }
}

TEST(CameraTest, UnprojectInvertsTheProjectionOfEveryKind)
{
    PerspectiveProjection perspective;
    perspective.setFOVY(70.0);
    OrthoProjection ortho;
    // The window reaches 10 units sideways and 5 up or down, while the sampled points can lie
    // further out. The inverse has to hold outside the image as well.
    ortho.setDimensions(20.0, 10.0);
    ortho.setNearPlane(-50.0);
    SphereProjection sphere;
    sphere.setResolution(3600, 1800);
    CylinderProjection cylinder;
    cylinder.setResolution(2000, 500);
    cylinder.setHeight(3.0);
    const Projection* projections[] = { &perspective, &ortho, &sphere, &cylinder };
    const auto points = points_in_view(9, 0.5, 2.0, 40.0);
    for (const Projection* projection : projections) {
        for (const Eigen::Vector3d& p : points) {
            const Eigen::Vector3d n = projection->normalizedProjectedPoint(p);
            Eigen::Vector3d back;
            ASSERT_TRUE(projection->unproject(n.x(), n.y(), n.z(), back));
            // The tolerance grows with distance: 2e-7 at 2 units, 4e-6 at 40.
            ASSERT_NEAR((back - p).norm(), 0.0, 1e-7 * p.norm()) << typeid(*projection).name();
        }
    }
}

TEST(CameraTest, AngularAndOrthographicCamerasHitThePredictedPixels)
{
    SphereCamera sphere;
    // Ten pixels per degree both ways, with straight ahead at (1800, 900). 90 degrees right gives
    // 1800 + 900 = 2700, and 45 degrees up gives 900 + 450 = 1350.
    sphere.getProjection()->setResolution(3600, 1800);
    sphere.setModelView(zk::Pose(camera_pose(0.0, 0.0, Eigen::Vector3d(1, 2, 3))));
    CylinderCamera cylinder;
    cylinder.getProjection()->setResolution(3600, 400);
    // Height 2 spans -1 to 1 around the camera over 400 rows. The point (2, -1, 0) is 2 away
    // horizontally, so its ray meets the unit-radius cylinder at height -0.5, and (-0.5 + 1) / 2 *
    // 400 = 100.
    cylinder.getProjection()->setHeight(2.0);
    OrthoCamera ortho;
    ortho.getProjection()->setResolution(1000, 500);
    // 100 pixels per unit from the centre (500, 250), so x = 2.5 lands at column 750 and y = -1.25
    // at row 125.
    ortho.getProjection()->setDimensions(10.0, 5.0);
    const struct
    {
        const Camera* camera;
        Eigen::Vector3d local;
        double column, row;
    } cases[] = {
        { &sphere, { 0, 0, -5 }, 1800, 900 }, // straight ahead
        { &sphere, { 4, 0, 0 }, 2700, 900 }, // 90 degrees to the right
        { &sphere, { -1, 1, 0 }, 900, 1350 }, // left and 45 degrees up
        { &sphere, { 0, 0, 7 }, 3600, 900 }, // behind: the last column
        { &cylinder, { 0, 1, -1 }, 1800, 400 }, // meets the cylinder at its top
        { &cylinder, { 2, -1, 0 }, 2700, 100 }, // meets it a quarter of its height below the camera
        { &ortho, { 2.5, -1.25, -5 }, 750, 125 },
        { &ortho, { -5, 2.5, -1 }, 0, 500 },
    };
    for (const auto& c : cases) {
        const Eigen::Vector3d n = c.camera->getProjection()->normalizedProjectedPoint(c.local);
        EXPECT_NEAR(n.x(), c.column, 1e-9) << c.local.transpose();
        EXPECT_NEAR(n.y(), c.row, 1e-9) << c.local.transpose();
        const Eigen::Vector3d global = c.camera->safeLocalToGlobal(c.local);
        // Depth for the orthographic camera is measured along the view axis, for the other two as
        // straight distance. The point (2.5, -1.25, -5) therefore has depth 5, not its length of
        // about 5.73.
        EXPECT_NEAR(c.camera->getDepthOf(global), c.camera == &ortho ? -c.local.z() : c.local.norm(), 1e-12);
    }
    // Behind a perspective camera nothing is in the image, even where the mirrored point would be.
    PerspectiveCamera perspective;
    const Eigen::Vector3d behind = perspective.getProjection()->normalizedProjectedPoint({ 0.1, 0.1, 5.0 });
    // (-1, -1, -1) is the marker for a point that cannot be projected. Dividing by the negative
    // depth would otherwise put this point close to the image centre.
    EXPECT_EQ(behind, Eigen::Vector3d(-1, -1, -1));
    double u = 0, v = 0;
    EXPECT_FALSE(perspective.reprojectGL({ 0.1, 0.1, 5.0 }, u, v));
    EXPECT_TRUE(perspective.reprojectGL({ 0.0, 0.0, -5.0 }, u, v));
    // reprojectGL reports fractions of the image, so 0.5 is the centre, unlike bilinearReprojectGL
    // below, which reports pixels.
    EXPECT_NEAR(u, 0.5, 1e-12);
    EXPECT_NEAR(v, 0.5, 1e-12);
}

TEST(CameraTest, BilinearReprojectionSamplesTheOpenImage)
{
    QTemporaryDir dir;
    QImage image(4, 2, QImage::Format_RGB32);
    image.fill(qRgb(0, 0, 0));
    image.setPixel(3, 0, qRgb(200, 100, 50)); // top right
    // PNG is lossless, which allows the exact colour comparison further down.
    const QString path = dir.filePath(QStringLiteral("frame.png"));
    ASSERT_TRUE(image.save(path));
    PerspectiveCamera camera;
    // The camera has ten times the image's resolution, so each image pixel covers 10 by 10 camera
    // pixels. Pixel (3, 0) spans columns 30 to 40 and, being in the top row, rows 10 to 20 from
    // the bottom, with its centre at (35, 15).
    camera.getProjection()->setResolution(40, 20);
    camera.getImage().setFilename(path);
    double u = 0, v = 0, w = 0;
    QRgb rgb = 0;
    const Eigen::Vector3d local(0.0, 0.0, -10.0);
    Eigen::Vector3d topRight;
    ASSERT_TRUE(camera.getProjection()->unproject(35.0, 15.0, 0.5, topRight)); // the centre of image pixel (3, 0)
    EXPECT_FALSE(camera.bilinearReprojectGL(topRight, u, v, w, rgb)); // image not open
    ASSERT_TRUE(camera.getImage().open());
    ASSERT_TRUE(camera.bilinearReprojectGL(topRight, u, v, w, rgb));
    EXPECT_NEAR(u, 35.0, 1e-9);
    EXPECT_NEAR(v, 15.0, 1e-9);
    EXPECT_NEAR(w, 0.5, 1e-9);
    // At a pixel centre bilinear weights fall on that pixel alone. A half-pixel shift or a flipped
    // row would mix in black or return it.
    EXPECT_EQ(rgb, qRgb(200, 100, 50));
    EXPECT_FALSE(camera.bilinearReprojectGL({ 0, 0, 10 }, u, v, w, rgb));
}

// The check runs one way: a sampled box point inside the view proves an overlap, so the frustum
// must report it. Finding no such point proves nothing, since 400 samples can miss a thin overlap,
// and that case is just counted.
TEST(CameraTest, FrustumNeverMissesABoxWithAPointInside)
{
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int overlapping = 0, rejected = 0;
    for (int trial = 0; trial < 300; ++trial) {
        PerspectiveCamera camera;
        // Spreads the vertical field of view from 30 to 110 degrees.
        camera.getProjection()->setFOVY(30.0 + 40.0 * (unit(rng) + 1.0));
        camera.getProjection()->setFarPlane(60.0);
        camera.setModelView(zk::Pose(camera_pose(3 * unit(rng), unit(rng), 10.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng)))));
        Frustum frustum(*camera.getProjection());
        frustum.transform(camera.safeGetGlobalModelViewMatrix());
        // The planes are built after the corners have been moved to global space, where the box is
        // defined, and before the overlap query.
        frustum.makePlanes();
        zk::OrientedBox3d box;
        box.center = 40.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng));
        box.axes = Eigen::AngleAxisd(3 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized())
                       .toRotationMatrix();
        // Extents are half lengths along the box axes. The added constants exceed 1, so they stay
        // positive even when the random value is -1: the first ranges from 1 to 5, the last from
        // 0.2 to 4.2.
        box.extents = Eigen::Vector3d(unit(rng) + 1.5, unit(rng) + 1.2, unit(rng) + 1.1) * 2.0;
        bool pointInside = false;
        for (int s = 0; s < 400 && !pointInside; ++s) {
            const Eigen::Vector3d q = box.center + box.axes * box.extents.cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
            const Eigen::Vector3d n = camera.getProjection()->normalizedProjectedPoint(camera.safeGlobalToLocal(q));
            // 1920 by 1080 is the projection's default resolution, which this test leaves alone.
            // The marker for points behind the camera has x = -1 and fails the first comparison.
            pointInside = n.x() >= 0 && n.x() <= 1920 && n.y() >= 0 && n.y() <= 1080 && n.z() >= 0 && n.z() <= 1;
        }
        const bool overlaps = frustum.isBoxOverlapping(box);
        if (pointInside) {
            ++overlapping;
            ASSERT_TRUE(overlaps) << "trial " << trial;
        }
        rejected += overlaps ? 0 : 1;
    }
    // Both counts guard against a hollow pass. Without them, an overlap test that accepts
    // everything, or samples that rarely hit the view, would go unnoticed.
    EXPECT_GT(overlapping, 20);
    EXPECT_GT(rejected, 50); // the test also separates
    // Corners: near plane first, in the order bottom-left, bottom-right, top-right, top-left.
    PerspectiveProjection p;
    // This frustum is not transformed, so its corners are in camera space. Corners 0 to 3 lie on
    // the near plane and 4 to 7 on the far one, making 6 the far top-right.
    const Frustum f(p);
    EXPECT_NEAR(f.corners()[0].z(), -0.1, 1e-12);
    EXPECT_LT(f.corners()[0].x(), 0.0);
    EXPECT_LT(f.corners()[0].y(), 0.0);
    EXPECT_GT(f.corners()[2].x(), 0.0);
    EXPECT_GT(f.corners()[2].y(), 0.0);
    EXPECT_NEAR(f.corners()[6].z(), -1000.0, 1e-6);
}

TEST(CameraTest, CamerasOfEveryClassRoundTripThroughTheirNodeAndRefuseBadNumbers)
{
    PerspectiveCamera perspective;
    perspective.getProjection()->setFOVY(47.5);
    OrthoCamera ortho;
    ortho.getProjection()->setDimensions(3.0, 2.0);
    SphereCamera sphere;
    sphere.getProjection()->setHorizontalMin(-90.0);
    sphere.getProjection()->setVerticalMin(-30.0);
    CylinderCamera cylinder;
    cylinder.getProjection()->setThirdRadius(0.25);
    cylinder.getProjection()->setEndAngle(90.0);
    Camera* cameras[] = { &perspective, &ortho, &sphere, &cylinder };
    int k = 0;
    for (Camera* camera : cameras) {
        camera->setName(QStringLiteral("camera %1").arg(++k));
        camera->setModelView(zk::Pose(camera_pose(0.1 * k, 0.2, Eigen::Vector3d(k, 2, 3)), OffsetReference(1, 2, 3)));
        camera->getProjection()->setResolution(640 + k, 480);
        camera->getProjection()->setFarPlane(500.0 + k);
        camera->getImage().setFilename(QStringLiteral("/images/%1.jpg").arg(k));
        QDomDocument doc;
        doc.appendChild(camera->writeNode(doc));
        const QDomElement e = doc.documentElement();
        EXPECT_EQ(e.tagName(), QStringLiteral("Camera"));
        // createFromNode picks the class from the element and hands over ownership, as clone does
        // below.
        std::unique_ptr<Camera> read(Camera::createFromNode(e));
        ASSERT_NE(read, nullptr);
        EXPECT_STREQ(read->metaObject()->className(), camera->metaObject()->className());
        EXPECT_EQ(read->name(), camera->name());
        EXPECT_TRUE(read->getModelView() == camera->getModelView());
        EXPECT_EQ(read->getImage().getFilename(), camera->getImage().getFilename());
        QDomDocument again;
        again.appendChild(read->writeNode(again));
        // Comparing the written text covers all stored values at once, including those without a
        // check of their own here.
        EXPECT_EQ(again.toString(), doc.toString());
        std::unique_ptr<Camera> copy(camera->clone());
        QDomDocument cloned;
        cloned.appendChild(copy->writeNode(cloned));
        EXPECT_EQ(cloned.toString(), doc.toString());
    }

    QDomDocument doc;
    const QDomElement good = perspective.writeNode(doc);
    // Each row spoils one attribute of an otherwise good element, so a refusal can be traced to
    // that value. A far plane of 0.01 lies in front of the default near plane of 0.1, and a fovy
    // of 180 has no finite tangent at its half angle.
    const struct
    {
        const char* element; // "" for the camera element
        const char* attribute;
        const char* value;
    } bad[] = {
        { "Projection", "fovy", "nan" },
        { "Projection", "near", "inf" },
        { "Projection", "far", "0.01" },
        { "Projection", "width", "0" },
        { "Projection", "fovy", "180" },
        { "", "class", "FisheyeCamera" },
        { "", "class", "" },
    };
    for (const auto& b : bad) {
        // QDomElement is a shared handle, so without the deep clone the edits would pile up in
        // good. For the same reason, changing target below changes e.
        QDomElement e = good.cloneNode(true).toElement();
        QDomElement target = *b.element ? e.firstChildElement(QString::fromLatin1(b.element)) : e;
        target.setAttribute(QString::fromLatin1(b.attribute), QString::fromLatin1(b.value));
        EXPECT_EQ(Camera::createFromNode(e), nullptr) << b.attribute << "=" << b.value;
    }
    QDomElement noProjection = good.cloneNode(true).toElement();
    noProjection.removeChild(noProjection.firstChildElement(QStringLiteral("Projection")));
    EXPECT_EQ(Camera::createFromNode(noProjection), nullptr);
    QDomElement badPose = good.cloneNode(true).toElement();
    badPose.firstChildElement(QStringLiteral("Pose")).firstChildElement(QStringLiteral("LocalViewMatrix")).firstChild().setNodeValue(QStringLiteral("1 0 0 nan"));
    EXPECT_EQ(Camera::createFromNode(badPose), nullptr);
    // A refused element leaves the camera as it was.
    QDomElement wrongFovy = good.cloneNode(true).toElement();
    wrongFovy.firstChildElement(QStringLiteral("Projection")).setAttribute(QStringLiteral("fovy"), QStringLiteral("-1"));
    // parseNode works on an existing camera, so a refusal must not leave it half updated: the
    // field of view is still the 47.5 set at the start.
    EXPECT_FALSE(perspective.parseNode(wrongFovy));
    EXPECT_EQ(perspective.getProjection()->getFOVY(), 47.5);
}
