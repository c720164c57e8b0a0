/*
 * Checks the arithmetic of poses, which pair a local matrix with a global reference offset, and of
 * the entities that carry them. A point goes through the matrix first and gets the offset added
 * after it, so the same global geometry can be split between the two parts in many ways. Several
 * cases move numbers from one part to the other and ask that the global result stays put. The rest
 * cover camera frames, offset helpers and XML nodes, which are written and read back in memory.
 * Each case builds its own objects, so their order does not matter.
 */
#include <W5Core/Entity.h>
#include <W5Core/Offset.h>
#include <W5Core/Pose.h>
#include <W5Core/UCS.h>

#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

namespace {
Eigen::Affine3d sample_matrix()
{
    Eigen::Affine3d m = Eigen::Affine3d::Identity();
    // The axis is normalized because AngleAxisd yields a pure rotation only for a unit axis.
    m.linear() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    m.translation() = Eigen::Vector3d(12.5, -3.25, 7.0);
    return m;
}

TEST(PoseTest, GlobalMatrixIsReferenceTimesLocal)
{
    const zk::Pose pose(sample_matrix(), OffsetReference(500000.0, 5000000.0, 200.0));
    const Eigen::Vector3d p(1, 2, 3);
    const Eigen::Vector3d expected = sample_matrix() * p + Eigen::Vector3d(500000.0, 5000000.0, 200.0);
    // Doubles near 5,000,000 are about 9.3e-10 apart, so 1e-9 leaves room for roughly one rounding
    // step.
    EXPECT_NEAR((pose.fromLocalToGlobalCoordinates(p) - expected).norm(), 0.0, 1e-9);
    EXPECT_NEAR((pose.getGlobalViewMatrix() * p - expected).norm(), 0.0, 1e-9);
    EXPECT_NEAR((pose.fromGlobalToLocalCoordinates(expected) - p).norm(), 0.0, 1e-9);
    // The local origin is the point that the local matrix maps to zero; the reference plays no
    // part in it.
    EXPECT_NEAR(
        (pose.getLocalOrigin() - sample_matrix().inverse() * Eigen::Vector3d::Zero()).norm(), 0.0, 1e-12);
}

TEST(PoseTest, RelativePosesKeepGlobalGeometry)
{
    const zk::Pose a(sample_matrix(), OffsetReference(1000.0, 2000.0, 0.0));
    zk::Pose b(Eigen::Affine3d(Eigen::Translation3d(5, 0, 0)), OffsetReference(1003.0, 1990.0, 1.0));

    // Only the split changes: a's global translation (1012.5, 1996.75, 7) minus b's reference
    // (1003, 1990, 1) leaves (9.5, 6.75, 6) in the local matrix.
    const zk::Pose same = a.makeSameReferenceFrom(b);
    EXPECT_EQ(same.getGlobalReference(), b.getGlobalReference());
    EXPECT_TRUE(same.getGlobalViewMatrix().isApprox(a.getGlobalViewMatrix(), 1e-12));

    // The result is the inverse of b times a, so both offsets cancel and the reference is zero.
    // Here b only shifts by (1008, 1990, 1), which gives a relative translation of (4.5, 6.75, 6).
    const zk::Pose relative = a.inCoordinatesOf(b);
    EXPECT_EQ(relative.getGlobalReference(), OffsetReference());
    EXPECT_TRUE(
        (b.getGlobalViewMatrix() * relative.getGlobalViewMatrix()).isApprox(a.getGlobalViewMatrix(), 1e-12));
}

TEST(PoseTest, CameraViewLooksAlongItsDirection)
{
    const Eigen::Vector3d eye(10, 20, 5);
    const zk::Pose view = zk::Pose::buildCameraViewFromReferenceFrame(
        eye, Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 1));
    // The view maps world to camera, so its local origin, the point sent to zero, is the eye
    // itself.
    EXPECT_NEAR((view.getLocalOrigin() - eye).norm(), 0.0, 1e-12);
    // A point ahead of the camera is on its -z axis; up stays up.
    const Eigen::Vector3d ahead = view.getLocalViewMatrix() * (eye + Eigen::Vector3d(3, 0, 0));
    EXPECT_NEAR((ahead - Eigen::Vector3d(0, 0, -3)).norm(), 0.0, 1e-12);
    EXPECT_NEAR((view.getLocalUp() - Eigen::Vector3d(0, 0, 1)).norm(), 0.0, 1e-12);

    // An up vector parallel to the direction still gives an orthonormal frame.
    const zk::Pose degenerate = zk::Pose::buildCameraViewFromReferenceFrame(
        eye, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, 2));
    // The cross product of parallel vectors is zero and cannot supply a side axis. A collapsed
    // frame would fail the orthonormality check, and the up vector has to be some direction
    // perpendicular to the view.
    const Eigen::Matrix3d r = degenerate.getLocalViewMatrix().linear();
    EXPECT_TRUE((r * r.transpose()).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    EXPECT_NEAR(degenerate.getLocalUp().dot(Eigen::Vector3d::UnitZ()), 0.0, 1e-12);
}

TEST(PoseTest, NodeRoundTripIsExact)
{
    // These values need up to 17 significant digits as text; a shorter number format would break
    // the exact comparison.
    zk::Pose pose(sample_matrix(), OffsetReference(123456.789012345, 9876543.21098765, -0.1));
    // Differs from the 32 north of a new pose, so a zone that was not read cannot match by chance.
    pose.setUTMZone({ 17, zk::South });
    QDomDocument doc;
    const QDomElement node = pose.writeNode(doc);
    zk::Pose back;
    ASSERT_TRUE(back.parseNode(node));
    EXPECT_EQ(back, pose);
}

TEST(PoseTest, RowMajorDialectAndBadNodes)
{
    QDomDocument doc;
    QDomElement e = doc.createElement(QStringLiteral("Pose"));
    QDomElement m = doc.createElement(QStringLiteral("Matrix"));
    // The translation ends each of the first three rows. Read column by column, 4, 5 and 6 would
    // land in the bottom row instead.
    m.appendChild(doc.createTextNode(QStringLiteral("1 0 0 4  0 1 0 5  0 0 1 6  0 0 0 1")));
    e.appendChild(m);
    zk::Pose pose;
    ASSERT_TRUE(pose.parseNode(e));
    EXPECT_EQ(pose.getLocalViewMatrix().translation(), Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(pose.getUTMZone(), std::make_pair(32, zk::North)); // kept when absent

    // Too few numbers, a word in the last place, and a NaN, which a double can hold and which
    // therefore needs more than a successful conversion to be caught.
    const char* badMatrices[]
        = { "1 0 0", "1 0 0 4 0 1 0 5 0 0 1 6 0 0 0 x", "1 0 0 4 0 1 0 5 0 0 1 6 0 0 0 nan" };
    for (const char* text : badMatrices) {
        QDomElement bad = doc.createElement(QStringLiteral("Pose"));
        QDomElement bm = doc.createElement(QStringLiteral("LocalViewMatrix"));
        bm.appendChild(doc.createTextNode(QString::fromLatin1(text)));
        bad.appendChild(bm);
        // Starts from the pose with translation (4, 5, 6), so a matrix stored before the text was
        // fully checked would show up as a difference.
        zk::Pose untouched = pose;
        EXPECT_FALSE(untouched.parseNode(bad)) << text;
        EXPECT_EQ(untouched, pose);
    }
    EXPECT_FALSE(pose.parseNode(doc.createElement(QStringLiteral("Camera"))));
}

TEST(EntityTest, ViewsAndSafeTransforms)
{
    W5Entity entity;
    entity.setModelView(zk::Pose(sample_matrix(), OffsetReference(100, 200, 300)));
    const Eigen::Vector3d p(1, -1, 2);
    EXPECT_TRUE(entity.safeGlobalToLocal(entity.safeLocalToGlobal(p)).isApprox(p, 1e-12));
    EXPECT_TRUE((entity.safeGetGlobalCameraViewMatrix() * entity.safeGetGlobalModelViewMatrix())
                    .matrix()
                    .isApprox(Eigen::Matrix4d::Identity(), 1e-12));

    // The camera view is the inverse of the model view, with the same reference.
    const zk::Pose camera = entity.getCameraView();
    // With a model view of offset times M, the global camera matrix is the inverse of M applied
    // after subtracting the offset. That is why the reference keeps its sign in the camera pose.
    EXPECT_TRUE(camera.getLocalViewMatrix().isApprox(sample_matrix().inverse(), 1e-12));
    W5Entity other;
    other.setCameraView(camera);
    EXPECT_TRUE(other.safeGetGlobalModelViewMatrix().isApprox(entity.safeGetGlobalModelViewMatrix(), 1e-12));

    const Eigen::Affine3d before = entity.safeGetGlobalModelViewMatrix();
    // Moving the reference to zero puts (100, 200, 300) into the local translation, which becomes
    // (112.5, 196.75, 307).
    entity.translateToReference(OffsetReference(0, 0, 0));
    EXPECT_TRUE(entity.safeGetGlobalModelViewMatrix().isApprox(before, 1e-12));
    entity.setGlobalReference(OffsetReference(1, 0, 0)); // keeps the local matrix
    EXPECT_TRUE(entity.safeGetGlobalModelViewMatrix().translation().isApprox(
        before.translation() + Eigen::Vector3d(1, 0, 0)));
}

TEST(EntityTest, OffsetManagerMovesLargeTranslationsIntoTheReference)
{
    W5Entity entity;
    Eigen::Affine3d local = sample_matrix();
    local.translation() = Eigen::Vector3d(600000.4, 5100000.6, 10.0);
    entity.setModelView(zk::Pose(local, OffsetReference(1, 2, 3)));
    const Eigen::Affine3d global = entity.safeGetGlobalModelViewMatrix();
    ASSERT_TRUE(OffsetManager::correctTranslationsTooBigInLocalMVMatrix(&entity));
    EXPECT_TRUE(entity.safeGetGlobalModelViewMatrix().isApprox(global, 1e-15));
    EXPECT_LT(entity.getModelView().getLocalViewMatrix().translation().cwiseAbs().sum(), 2.0);
    // The local translation rounds to (600000, 5100001, 10) and is added to (1, 2, 3). What stays
    // local is (0.4, -0.4, 0), so a second call finds nothing to move and returns false.
    EXPECT_EQ(entity.getGlobalReference().getOffset(), Eigen::Vector3d(600001, 5100003, 13));
    EXPECT_FALSE(OffsetManager::correctTranslationsTooBigInLocalMVMatrix(&entity));
    EXPECT_FALSE(OffsetManager::correctTranslationsTooBigInLocalMVMatrix(nullptr));
}

TEST(EntityTest, OffsetHelpers)
{
    EXPECT_EQ(OffsetReference::computeMeanOffsetOfPoints({}), Eigen::Vector3d::Zero());
    // The means are 1.7, 10.5 and -3.5; halves round away from zero, giving 2, 11 and -4.
    EXPECT_EQ(OffsetReference::computeMeanOffsetOfPoints({ { 1.2, 10, -3 }, { 2.2, 11, -4 } }),
        Eigen::Vector3d(2, 11, -4));
    const zk::Point3D p({ 1, 2, 3 }, OffsetReference(10, 20, 30));
    EXPECT_EQ(p.getGlobalCoordinates(), Eigen::Vector3d(11, 22, 33));
    std::vector<AbsolutePoint> list(2);
    OffsetReference::translatePoints(list, { 1, 1, 1 });
    EXPECT_EQ(list[1].point, Eigen::Vector3d(1, 1, 1));
}

TEST(EntityTest, UcsNodeKeepsPoseAndExtent)
{
    UCS ucs;
    ucs.setName(QStringLiteral("Facade"));
    ucs.setModelView(zk::Pose(sample_matrix(), OffsetReference(5, 6, 7)));
    // A negative left edge and four different numbers make swapped or dropped fields visible.
    ucs.setXYExtent(QRectF(-1.5, 2.0, 30.0, 12.25));
    QDomDocument doc;
    const QDomElement node = ucs.writeNode(doc);
    EXPECT_EQ(node.tagName(), QStringLiteral("UCS"));
    UCS back;
    ASSERT_TRUE(back.parseNode(node));
    EXPECT_EQ(back.name(), QStringLiteral("Facade"));
    EXPECT_EQ(back.getModelView(), ucs.getModelView());
    EXPECT_EQ(back.getXYExtent(), ucs.getXYExtent());
}
} // namespace
