/*
 * Checks shape geometry against results worked out by hand or by sampling, and checks that shapes
 * survive being written to XML nodes and files and read back. Geometry is built in a simple local
 * frame and then carried elsewhere by a rigid transform, so a mix-up of frames shows as a wrong
 * number. The reading tests also damage valid nodes and expect a refusal that leaves the object as
 * it was. Comparing written nodes as text stands in for comparing the objects member by member.
 */
#include <W5Core/ObjectFactory.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Shapes.h>
#include <W5Core/UCS.h>

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

namespace {

// Maps p to R * p + translation, so the rotation is applied first and the translation is not
// turned by it. The axis may have any length but zero, since AngleAxisd needs a unit vector and
// gets the normalized one.
Eigen::Affine3d rigid(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation)
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    m.linear() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.translation() = translation;
    return m;
}

QString node_text(const W5Object& object)
{
    QDomDocument doc;
    doc.appendChild(object.writeNode(doc));
    return doc.toString();
}

} // namespace

TEST(ShapesTest, CrossingRectanglesGiveTheAnalyticSegment)
{
    // In a common frame: A is the square z = 0, |x|, |y| <= 10; B the square y = 0 centred at x = 3,
    // |x - 3| <= 10, |z| <= 10. Their segment runs along x from -7 to 10. The frame is then moved far away.
    const Eigen::Affine3d world = rigid(0.7, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(12.5, -3.0, 4.0));
    const OffsetReference reference(512000.0, 5403000.0, 250.0);
    Plane a(zk::Pose(world, reference), 20.0, 20.0);
    // The rightmost transform acts first: a quarter turn about x stands the square upright, the
    // shift centres it at x = 3, and world then carries it along with the first plane. It covers x
    // from -7 to 13, which overlaps the first square's -10 to 10 in -7 to 10.
    Plane b(zk::Pose(world * rigid(M_PI / 2, Eigen::Vector3d::UnitX(), Eigen::Vector3d(3, 0, 0)), reference), 20.0, 20.0);
    const auto result = ShapeMultimethods::instance()->intersect(&a, &b);
    ASSERT_EQ(result.intersectionRet, ShapeMultimethods::INTERSECTION_OK);
    ASSERT_EQ(result.shapes.size(), 1u);
    const auto* segment = qobject_cast<const SegmentShape*>(result.shapes[0].get());
    ASSERT_NE(segment, nullptr);
    const SegmentShape::Segment3d s = segment->segment3Global();
    const Eigen::Affine3d global = a.getModelView().getGlobalViewMatrix() * Eigen::Affine3d::Identity();
    const Eigen::Vector3d ends[2] = { global * Eigen::Vector3d(-7, 0, 0), global * Eigen::Vector3d(10, 0, 0) };
    // The order of the segment's ends is not fixed, so the expected ends are matched to whichever
    // lies nearer to s.A.
    const bool forward = (s.A - ends[0]).norm() < (s.A - ends[1]).norm();
    const Eigen::Vector3d& first = forward ? ends[0] : ends[1];
    const Eigen::Vector3d& second = forward ? ends[1] : ends[0];
    for (int k = 0; k < 3; ++k) {
        // Near 5.4 million neighbouring doubles are about 9.3e-10 apart, so at such coordinates
        // this tolerance leaves room for a single rounding unit.
        EXPECT_NEAR(s.A[k], first[k], 1e-9);
        EXPECT_NEAR(s.B[k], second[k], 1e-9);
    }
    // The same seen from the other plane.
    const auto swapped = ShapeMultimethods::instance()->intersect(&b, &a);
    ASSERT_EQ(swapped.intersectionRet, ShapeMultimethods::INTERSECTION_OK);

    // Squares on crossing planes that do not meet, and parallel squares, have no segment.
    Plane far(zk::Pose(world * rigid(M_PI / 2, Eigen::Vector3d::UnitX(), Eigen::Vector3d(40, 0, 0)), reference), 20.0, 20.0);
    EXPECT_EQ(ShapeMultimethods::instance()->intersect(&a, &far).intersectionRet, ShapeMultimethods::NO_INTERSECTION);
    Plane above(zk::Pose(world * rigid(0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(0, 0, 1)), reference), 20.0, 20.0);
    EXPECT_EQ(ShapeMultimethods::instance()->intersect(&a, &above).intersectionRet, ShapeMultimethods::NO_INTERSECTION);
}

TEST(ShapesTest, PlaneCutsASphereInACircleAndOtherPairsAreNotSupported)
{
    Plane plane(rigid(0.3, Eigen::Vector3d::UnitY(), Eigen::Vector3d(1, 1, 1)), 5.0, 5.0);
    SphereShape sphere(2.0);
    // The third column of the rotation is the plane's local z axis in global coordinates, which is
    // its normal.
    const Eigen::Vector3d normal = plane.safeGetGlobalModelViewMatrix().linear().col(2);
    // The centre lies 1.2 along the normal from the plane's origin, so the cut has radius sqrt(2²
    // - 1.2²) = sqrt(2.56) = 1.6 and its centre is the plane's origin (1, 1, 1). The plane's half
    // size of 2.5 leaves room for the whole circle.
    sphere.setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(Eigen::Vector3d(1, 1, 1) + 1.2 * normal))));
    const auto result = ShapeMultimethods::instance()->intersect(&sphere, &plane);
    ASSERT_EQ(result.intersectionRet, ShapeMultimethods::INTERSECTION_OK);
    const auto* circle = qobject_cast<const CircleShape*>(result.shapes.at(0).get());
    ASSERT_NE(circle, nullptr);
    EXPECT_NEAR(circle->getRadius(), std::sqrt(4.0 - 1.44), 1e-12);
    EXPECT_LT((circle->safeLocalToGlobal(Eigen::Vector3d::Zero()) - Eigen::Vector3d(1, 1, 1)).norm(), 1e-12);
    EXPECT_LT((circle->safeGetGlobalModelViewMatrix().linear().col(2) - normal).norm(), 1e-12);
    // A radius of 1 is less than the distance of 1.2, so the sphere no longer reaches the plane.
    sphere.setRadius(1.0);
    EXPECT_EQ(ShapeMultimethods::instance()->intersect(&plane, &sphere).intersectionRet, ShapeMultimethods::NO_INTERSECTION);
    CylinderShape cylinder;
    EXPECT_EQ(ShapeMultimethods::instance()->intersect(&plane, &cylinder).intersectionRet, ShapeMultimethods::NOT_SUPPORTED);
}

TEST(ShapesTest, ClosestPointsAreOnTheShapeAndNoSampledPointIsCloser)
{
    SphereShape sphere(1.5);
    CylinderShape cylinder(1.0, 3.0);
    ConeShape cone(1.0, 2.0);
    CircleShape circle(2.0);
    Plane plane(Eigen::Affine3d::Identity(), 4.0, 2.0);
    SegmentShape segment(Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(2, 1, 0));
    // Points of each surface, dense enough that a wrong closest point shows.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto sample = [&](const GeometricShape* shape) -> Eigen::Vector3d {
        const double u = unit(rng), v = unit(rng), a = 2 * M_PI * unit(rng);
        if (shape == &sphere) {
            // Drawing z evenly spreads the points evenly over the sphere's area; drawing the polar
            // angle evenly would crowd them at the poles.
            const double z = 2 * u - 1;
            return 1.5 * Eigen::Vector3d(std::sqrt(1 - z * z) * std::cos(a), std::sqrt(1 - z * z) * std::sin(a), z);
        }
        // The square root of v spreads points evenly over a cap, where v alone would crowd them at
        // the centre. Values of u below 0.6 give the side, below 0.8 the lower cap, and the rest
        // the upper one.
        if (shape == &cylinder) // side, or a cap by area
            return u < 0.6 ? Eigen::Vector3d(std::cos(a), std::sin(a), 3 * v - 1.5)
                           : Eigen::Vector3d(std::sqrt(v) * std::cos(a), std::sqrt(v) * std::sin(a), u < 0.8 ? -1.5 : 1.5);
        // The base of radius 1 lies at z = -1 and the tip at z = 1. On the side the radius shrinks
        // as z rises: v = 0.25 gives radius 0.75 at z = -0.5.
        if (shape == &cone)
            return u < 0.6 ? Eigen::Vector3d((1 - v) * std::cos(a), (1 - v) * std::sin(a), -1 + 2 * v)
                           : Eigen::Vector3d(std::sqrt(v) * std::cos(a), std::sqrt(v) * std::sin(a), -1.0);
        // The circle counts as a filled disc, so points inside its rim are sampled as well.
        if (shape == &circle)
            return Eigen::Vector3d(2 * std::sqrt(v) * std::cos(a), 2 * std::sqrt(v) * std::sin(a), 0);
        if (shape == &plane)
            return Eigen::Vector3d(4 * u - 2, 2 * v - 1, 0);
        return Eigen::Vector3d(-1 + 3 * u, u, 0);
    };
    const GeometricShape* shapes[] = { &sphere, &cylinder, &cone, &circle, &plane, &segment };
    for (const GeometricShape* shape : shapes) {
        std::vector<Eigen::Vector3d> surface(20000);
        for (auto& s : surface)
            s = sample(shape);
        for (int q = 0; q < 60; ++q) {
            // The queries fill a cube from -3 to 3 and can fall inside the solids. There the
            // closest point is still expected on the surface, because only surface points are
            // sampled.
            const Eigen::Vector3d p(6 * unit(rng) - 3, 6 * unit(rng) - 3, 6 * unit(rng) - 3);
            const Eigen::Vector3d c = shape->closestPoint(p);
            ASSERT_NEAR(shape->squaredDistance(p), (c - p).squaredNorm(), 1e-8);
            double nearest = std::numeric_limits<double>::infinity();
            for (const auto& s : surface)
                nearest = std::min(nearest, (s - p).norm());
            // The two bounds work together: this one rejects a point farther away than some
            // sample, the next one a point nearer than the surface allows. The 0.06 covers the
            // gaps between the 20000 samples.
            ASSERT_LE((c - p).norm(), nearest + 1e-9) << shape->metaObject()->className();
            ASSERT_LE(nearest - (c - p).norm(), 0.06) << shape->metaObject()->className(); // on the surface
        }
    }
}

TEST(ShapesTest, PlaneProjectsPointsOfItsPoseFrameAndShapesRoundTripThroughTheirNodes)
{
    const Eigen::Affine3d frame = rigid(0.4, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(2, 3, 0));
    Plane plane(zk::Pose(frame, OffsetReference(1e5, 2e5, 0)), 3.0, 4.0);
    // The input is given in the pose's frame without the reference offset. Its height of 7 above
    // the plane is dropped, leaving the local x and y.
    const Eigen::Vector2d uv = plane.project(frame * Eigen::Vector3d(0.5, -1.25, 7.0));
    EXPECT_NEAR(uv.x(), 0.5, 1e-12);
    EXPECT_NEAR(uv.y(), -1.25, 1e-12);

    PointShape point(Eigen::Vector3d(1, 2, 3));
    point.setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(10, 0, 0))));
    UCS ucs;
    ucs.setModelView(zk::Pose(Eigen::Affine3d(Eigen::Translation3d(0, 0, 1))));
    // The point's pose moves (1, 2, 3) to (11, 2, 3); the UCS origin at z = 1 then takes 1 off z.
    // Without a UCS the global position is returned.
    EXPECT_EQ(point.XYZInUCSFrame(&ucs), Eigen::Vector3d(11, 2, 2));
    EXPECT_EQ(point.XYZInUCSFrame(nullptr), Eigen::Vector3d(11, 2, 3));

    SphereShape sphere(2.5);
    CylinderShape cylinder(1.5, 4.0);
    ConeShape cone(0.5, 2.0);
    CircleShape circle(3.0);
    SegmentShape segment(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-1, 0, 4));
    const struct
    {
        W5Object* shape;
        std::function<W5Object*()> make;
        const char* dimension; // an attribute that must be finite and not negative
    } cases[] = {
        { &plane, [] { return new Plane(); }, "sizeX" },
        { &point, [] { return new PointShape(); }, "point" },
        { &sphere, [] { return new SphereShape(); }, "radius" },
        { &cylinder, [] { return new CylinderShape(); }, "height" },
        { &cone, [] { return new ConeShape(); }, "radius" },
        { &circle, [] { return new CircleShape(); }, "radius" },
        { &segment, [] { return new SegmentShape(); }, "a" },
    };
    for (const auto& c : cases) {
        QDomDocument doc;
        doc.appendChild(c.shape->writeNode(doc));
        std::unique_ptr<W5Object> copy(c.make());
        ASSERT_TRUE(copy->parseNode(doc.documentElement())) << c.dimension;
        EXPECT_EQ(node_text(*copy), node_text(*c.shape));
        for (const char* bad : { "nan", "-1", "" }) {
            // Copies of a QDomElement share one node, so without the deep clone a bad attribute
            // would remain in doc for the next round.
            QDomElement e = doc.documentElement().cloneNode(true).toElement();
            e.setAttribute(QLatin1String(c.dimension), QLatin1String(bad));
            std::unique_ptr<W5Object> refused(c.make());
            const QString before = node_text(*refused);
            const bool accepted = refused->parseNode(e);
            // A point and segment ends may be negative; nothing else of the table may pass.
            if (!(std::string(bad) == "-1" && (c.shape == &point || c.shape == &segment))) {
                EXPECT_FALSE(accepted) << c.dimension << "=" << bad;
                // A refused node must not leave a half-read object: its written form has to equal
                // that from before the attempt.
                EXPECT_EQ(node_text(*refused), before);
            }
        }
    }
}

TEST(ShapesTest, TriangulationRoundTripsAndRefusesForgedNodes)
{
    Triangulation2D t;
    t.setName(QStringLiteral("hole"));
    // One third has no finite binary or decimal form, so the exact comparison after reading shows
    // whether the text keeps full double precision.
    t.setVertexes({ { 0, 0 }, { 1, 0 }, { 1, 1 }, { 1.0 / 3.0, 2 } });
    t.setTriangles({ { 0, 1, 2 }, { 0, 2, 3 } });
    QDomDocument doc;
    doc.appendChild(t.writeNode(doc));
    Triangulation2D read;
    ASSERT_TRUE(read.parseNode(doc.documentElement()));
    EXPECT_EQ(read.vertexes(), t.vertexes());
    ASSERT_EQ(read.triangles().size(), 2u);
    EXPECT_EQ(read.triangles()[1].c, 3u);
    EXPECT_EQ(read.name(), QStringLiteral("hole"));

    const struct
    {
        const char* child;
        const char* count;
        // Each row breaks one rule. Three vertices need six numbers but the text holds eight, and
        // with four vertices the highest valid index is 3, so 4 is refused.
        const char* text;
    } bad[] = {
        { "Vertexes", "1431655766", "1 2" }, // forged count
        { "Vertexes", "3", "0 0 1 0 1 1 0.3 2" }, // wrong count
        { "Triangles", "2", "0 1 2 0 2 4" }, // index past the vertices
        { "Triangles", "1", "0 1 -1" },
        { "Triangles", "1", "0 1 1.5" },
        { "Vertexes", "4", "0 0 1 0 1 nan 0.3 2" },
    };
    for (const auto& b : bad) {
        QDomElement e = doc.documentElement().cloneNode(true).toElement();
        QDomElement child = e.firstChildElement(QLatin1String(b.child));
        child.setAttribute(QStringLiteral("count"), QLatin1String(b.count));
        child.firstChild().setNodeValue(QLatin1String(b.text));
        Triangulation2D refused;
        EXPECT_FALSE(refused.parseNode(e)) << b.child << " " << b.text;
        // This holds for the rows that damage only the triangles too, so valid vertices must not
        // be kept when a later part of the node fails.
        EXPECT_TRUE(refused.vertexes().empty());
    }
}

TEST(ShapesTest, TheObjectFactoryOpensPolylinesAndCrossSections)
{
    QTemporaryDir dir;
    CrossSection section;
    section.setName(QStringLiteral("cut A"));
    section.getStrings() = { { { 0, 0, 0 }, { 1, 2, 3 } } };
    // Both files end in .rpl, so the extension cannot tell the factory which class to create.
    const QString sectionPath = dir.filePath(QStringLiteral("cut.rpl"));
    ASSERT_TRUE(section.saveToFile(sectionPath));
    PolyLine line;
    line.getStrings() = { { { 5, 5, 5 } } };
    const QString linePath = dir.filePath(QStringLiteral("line.rpl"));
    ASSERT_TRUE(line.saveToFile(linePath));

    std::unique_ptr<W5Object> a(ObjectFactory::instance()->createObject(sectionPath));
    ASSERT_NE(qobject_cast<CrossSection*>(a.get()), nullptr);
    EXPECT_EQ(qobject_cast<CrossSection*>(a.get())->getStrings(), section.getStrings());
    EXPECT_EQ(a->name(), QStringLiteral("cut A"));
    std::unique_ptr<W5Object> b(ObjectFactory::instance()->createObject(linePath));
    ASSERT_NE(qobject_cast<PolyLine*>(b.get()), nullptr);
    // The plain polyline must not come back as a cross section, which shows that the two saved
    // types stay distinct.
    EXPECT_EQ(qobject_cast<CrossSection*>(b.get()), nullptr);
    EXPECT_TRUE(ObjectFactory::instance()->isRegistered(QStringLiteral("CrossSection")));
}
