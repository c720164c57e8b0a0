/*
 * Checks that 2D measurement records survive being saved to XML, and that elements which describe
 * no record are turned down. A record is written with writeNode, turned into text and parsed
 * again, and createFromNode then builds an object of the class that the element calls for. The
 * helper as checks that class before the getters are compared. Numbers other than the pose are
 * compared exactly, so the text must carry enough digits to restore the same float or double.
 */
#include <W5Core/Distance2D.h>

#include <QtXml/QDomDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// The rotation by 0.3 about Z fills the matrix with sines and cosines that have no short decimal
// form, so a pose written with too few digits shows up.
Eigen::Affine3d some_pose()
{
    Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    pose.translate(Eigen::Vector3d(1.25, -3.5, 0.0));
    pose.rotate(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    return pose;
}

std::unique_ptr<Distance2D> round_trip(const Distance2D& record)
{
    QDomDocument doc;
    doc.appendChild(record.writeNode(doc));
    // Through text, as a project file carries it.
    QDomDocument back;
    EXPECT_TRUE(back.setContent(doc.toString()));
    // createFromNode returns a raw pointer that the caller owns, null where the element is
    // refused.
    return std::unique_ptr<Distance2D>(Distance2D::createFromNode(back.documentElement()));
}

template <class T>
const T& as(const std::unique_ptr<Distance2D>& p)
{
    const T* t = dynamic_cast<const T*>(p.get());
    EXPECT_NE(t, nullptr);
    return *t;
}

TEST(distance2d, every_kind_reads_back_what_it_wrote)
{
    const Eigen::Affine3d pose = some_pose();
    // The outline has a dent at (1, 1) and its first point is not repeated at the end, so a reader
    // that closed, reordered or dropped points would be noticed.
    const std::vector<std::pair<float, float>> polygon { { 0.f, 0.f }, { 2.5f, 0.f }, { 1.f, 1.f }, { 2.5f, 3.f }, { -0.1f, 3.f } };

    struct Case
    {
        std::shared_ptr<Distance2D> record;
        std::function<void(const std::unique_ptr<Distance2D>&)> check;
    };
    const std::vector<Case> cases = {
        { std::make_shared<LinearDistance2D>(std::pair { 1.5f, -2.25f }, 0.4f, LinearDistance2D::Vertical, pose),
            [](const auto& p) {
                const auto& r = as<LinearDistance2D>(p);
                EXPECT_EQ(r.anchorPoint(), (std::pair { 1.5f, -2.25f }));
                EXPECT_EQ(r.height(), 0.4f);
                EXPECT_EQ(r.direction(), LinearDistance2D::Vertical);
                // A vertical dimension takes its width from the anchor's y, without the sign:
                // -2.25 gives 2.25. The horizontal one below takes it from x, so -1.5 gives 1.5.
                EXPECT_EQ(r.width(), 2.25f);
                EXPECT_EQ(r.lineOffset(), 0.4f);
            } },
        { std::make_shared<LinearDistance2D>(std::pair { -1.5f, 2.0f }, -0.1f, LinearDistance2D::Horizontal, pose),
            [](const auto& p) { EXPECT_EQ(as<LinearDistance2D>(p).width(), 1.5f); } },
        { std::make_shared<AlignedDistance2D>(3.14159f, -0.2f, pose),
            [](const auto& p) {
                const auto& r = as<AlignedDistance2D>(p);
                EXPECT_EQ(r.length(), 3.14159f);
                EXPECT_EQ(r.lineOffset(), -0.2f);
            } },
        { std::make_shared<AngularDistance2D>(2.0f, 0.5f, -0.7853982f, -1.0471976f, pose),
            [](const auto& p) {
                const auto& r = as<AngularDistance2D>(p);
                EXPECT_EQ(r.radius(), 2.0f);
                EXPECT_EQ(r.internalRadius(), 0.5f);
                EXPECT_EQ(r.startAngle(), -0.7853982f);
                EXPECT_EQ(r.spanAngle(), -1.0471976f);
            } },
        { std::make_shared<AreaMeasure2D>(polygon, std::pair { 1.f, 2.f }, pose),
            [&](const auto& p) {
                const auto& r = as<AreaMeasure2D>(p);
                EXPECT_EQ(r.points(), polygon);
                EXPECT_EQ(r.textPoint(), (std::pair { 1.f, 2.f }));
            } },
        { std::make_shared<VolumeMeasure2D>(polygon, std::pair { 0.5f, 0.5f }, 0.3048, pose),
            [&](const auto& p) {
                const auto& r = as<VolumeMeasure2D>(p);
                EXPECT_EQ(r.points(), polygon);
                EXPECT_EQ(r.depth(), 0.3048);
            } },
        { std::make_shared<DepthMeasure2D>(-12.375f, pose), [](const auto& p) { EXPECT_EQ(as<DepthMeasure2D>(p).depth(), -12.375f); } },
        { std::make_shared<DepthGrid2D>(0.5, 0.125, DepthGrid2D::median,
              DepthGrid2D::cell_map { { { 0, 0 }, 1.5f }, { { 3, -2 }, std::nanf("") }, { { 1, 7 }, -0.25f } }, pose),
            [](const auto& p) {
                const auto& r = as<DepthGrid2D>(p);
                EXPECT_EQ(r.spacing(), 0.5);
                EXPECT_EQ(r.radius(), 0.125) << "the radius is kept";
                EXPECT_EQ(r.sampling_method(), DepthGrid2D::median);
                ASSERT_EQ(r.cells().size(), 3u);
                EXPECT_EQ(r.cells().at({ 0, 0 }), 1.5f);
                // NaN never equals itself, so EXPECT_EQ cannot be used for this cell. The cell
                // must come back holding NaN and not be dropped, which the size of 3 confirms.
                EXPECT_TRUE(std::isnan(r.cells().at({ 3, -2 })));
                EXPECT_EQ(r.cells().at({ 1, 7 }), -0.25f);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record->type());
        const auto back = round_trip(*c.record);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->type(), c.record->type());
        // A relative tolerance of 1e-15 needs about 17 significant digits in the text.
        EXPECT_TRUE(back->pose().matrix().isApprox(pose.matrix(), 1e-15));
        c.check(back);
    }
}

TEST(distance2d, elements_that_do_not_describe_a_record_give_none)
{
    const auto parse = [](const QString& xml) {
        QDomDocument doc;
        // The text itself must be well-formed XML, so that a null result comes from the record and
        // not from the parser.
        EXPECT_TRUE(doc.setContent(xml));
        return std::unique_ptr<Distance2D>(Distance2D::createFromNode(doc.documentElement()));
    };
    const QString pose = QStringLiteral("pose=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"");
    // An accepted record comes first, as a control: the same pose text is used below, so an
    // element refused there fails for what was changed and not for the pose they share.
    EXPECT_NE(parse(QStringLiteral("<Distance2D type=\"5\" depth=\"2\" %1/>").arg(pose)), nullptr);
    // Among the less plain ones, direction 2 and method 5 are numbers that name no setting, and
    // the last has a Point with x and no y.
    for (const QString& bad : {
             QStringLiteral("<Distance2D type=\"9\" depth=\"2\" %1/>").arg(pose), // unknown kind
             QStringLiteral("<Distance2D type=\"-1\" %1/>").arg(pose),
             QStringLiteral("<Measure type=\"5\" depth=\"2\" %1/>").arg(pose), // another element
             QStringLiteral("<Distance2D type=\"5\" %1/>").arg(pose), // value missing
             QStringLiteral("<Distance2D type=\"5\" depth=\"deep\" %1/>").arg(pose),
             QStringLiteral("<Distance2D type=\"5\" depth=\"2\" pose=\"1 0 0\"/>"), // short pose
             QStringLiteral("<Distance2D type=\"0\" anchorX=\"1\" anchorY=\"1\" height=\"0\" direction=\"2\" %1/>").arg(pose),
             QStringLiteral("<Distance2D type=\"6\" spacing=\"1\" radius=\"0\" method=\"5\" %1/>").arg(pose),
             QStringLiteral("<Distance2D type=\"3\" textX=\"0\" textY=\"0\" %1><Point x=\"1\"/></Distance2D>").arg(pose),
         })
        EXPECT_EQ(parse(bad), nullptr) << bad.toStdString();
}

} // namespace
