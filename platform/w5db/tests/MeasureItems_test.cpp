/*
 * Turns two-dimensional measures into tree items and checks their text, their picture and their
 * way through a saved project. The first test builds one measure per table row, hands it to an
 * item and compares the item's text with the unit formatter before it inspects the pixels of the
 * drawn sprite. The second hangs the measures under an orthophoto item, saves, opens the project
 * in another model and compares the XML nodes with those taken beforehand. Expected texts go
 * through the shared UnitsOfMeasure object, so they follow whatever units are set in the process.
 */
#include <W5Db/Items.h>
#include <W5Db/TreeItemModel.h>

#include <W5Core/Distance2D.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/Units.h>

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(MeasureItems, TextAndSpriteShowTheMeasuredValue)
{
    const UnitsOfMeasure* units = UnitsOfMeasure::instance();
    const Eigen::Affine3d pose = Eigen::Affine3d::Identity();
    struct row
    {
        const char* name;
        // A factory rather than a finished record: the measure is built when its row's turn comes
        // and goes straight to one item.
        std::function<Distance2D*()> make;
        QString text;
    };
    // The expected numbers follow from the arguments. The vertical extent takes 1.5 from the pair
    // (2.0, -1.5), the angle span of -0.75 is shown without its sign, the triangle covers 4 * 3 /
    // 2 = 6 and the volume is a 2 by 2 square times 1.5 = 6. The depth is formatted from 0.8f,
    // because 0.8 has no exact float.
    const std::vector<row> rows {
        { "linear, vertical extent", [&] { return new LinearDistance2D({ 2.0f, -1.5f }, 0.2f, LinearDistance2D::Vertical, pose); },
            units->format_length_suf_localized(1.5) },
        { "aligned", [&] { return new AlignedDistance2D(3.25f, 0.1f, pose); }, units->format_length_suf_localized(3.25) },
        { "angle span", [&] { return new AngularDistance2D(1.0f, 0.5f, 0.2f, -0.75f, pose); },
            units->format_angle_suf_localized(0.75) },
        // A clockwise right triangle of legs 4 and 3.
        { "area", [&] { return new AreaMeasure2D({ { 0, 0 }, { 0, 3 }, { 4, 0 } }, { 1, 1 }, pose); },
            units->format_area_suf_localized(6.0) },
        { "volume", [&] { return new VolumeMeasure2D({ { 0, 0 }, { 2, 0 }, { 2, 2 }, { 0, 2 } }, { 1, 1 }, 1.5, pose); },
            units->format_volume_suf_localized(6.0) },
        { "depth", [&] { return new DepthMeasure2D(0.8f, pose); }, units->format_length_suf_localized(0.8f) },
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Distance2DItem> item(Distance2DItem::create(c.make(), nullptr));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->measureText(), c.text);
        // Nothing has been drawn yet, and the aspect stays at 1 until updateMeasureSprite supplies
        // a picture.
        EXPECT_FLOAT_EQ(item->spriteAspect(), 1.0f);
        // The colour must be set before the sprite is drawn, since the pixel count below looks for
        // this blue.
        item->setColorID(QColor(0, 0, 255));
        item->updateMeasureSprite();
        const QImage sprite = item->measureSprite();
        ASSERT_FALSE(sprite.isNull());
        EXPECT_FLOAT_EQ(item->spriteAspect(), float(sprite.width()) / float(sprite.height()));
        EXPECT_GT(item->spriteAspect(), 1.0f);
        // Text in the colour id on a transparent ground.
        int ink = 0;
        for (int y = 0; y < sprite.height(); ++y)
            for (int x = 0; x < sprite.width(); ++x) {
                const QColor p = sprite.pixelColor(x, y);
                // Counts clearly opaque, clearly blue pixels, which leaves out the faint blended
                // edges of the glyphs.
                ink += p.alpha() > 128 && p.blue() > 200 && p.red() < 60 ? 1 : 0;
            }
        EXPECT_GT(ink, 10);
        EXPECT_EQ(sprite.pixelColor(0, 0).alpha(), 0);
    }
    // A depth grid has no single value: an empty, one-pixel sprite.
    DepthGrid2DItem grid(new DepthGrid2D(1.0, 1.0, DepthGrid2D::single, {}, pose), nullptr);
    EXPECT_TRUE(grid.measureText().isEmpty());
    grid.updateMeasureSprite();
    EXPECT_EQ(grid.measureSprite().size(), QSize(1, 1));
}

} // namespace

namespace {

// The measures of an orthophoto are project items of their own: saved with the project and read back
// under the orthophoto, every kind with its record, and the orthophoto with its pixels per metre.
TEST(MeasureItems, OrthophotoMeasuresComeBackWithTheProject)
{
    QTemporaryDir dir;
    const QString project = dir.filePath("site/site.lum");
    // Turned and shifted, so that a pose lost or reset on the way would change the XML.
    const Eigen::Affine3d pose(Eigen::Translation3d(0.5, -0.25, 0.0) * Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    std::vector<Distance2D*> records {
        new LinearDistance2D({ 2.0f, -1.5f }, 0.2f, LinearDistance2D::Vertical, pose),
        new AlignedDistance2D(3.25f, 0.1f, pose),
        new AngularDistance2D(1.0f, 0.5f, 0.2f, -0.75f, pose),
        new AreaMeasure2D({ { 0, 0 }, { 0, 3 }, { 4, 0 } }, { 1, 1 }, pose),
        new VolumeMeasure2D({ { 0, 0 }, { 2, 0 }, { 2, 2 }, { 0, 2 } }, { 1, 1 }, 1.5, pose),
        new DepthMeasure2D(0.8f, pose),
        new DepthGrid2D(1.0, 0.5, DepthGrid2D::median, { { { 0, 1 }, 2.5f } }, pose),
    };
    QStringList written;
    // The nodes are written before the items get the records, so they show the state that went
    // into the save.
    for (const Distance2D* r : records) {
        QDomDocument one;
        one.appendChild(r->writeNode(one));
        written << one.toString();
    }
    {
        // The scope ends the first model before the second opens the same file; a project held by
        // another tree is refused as locked.
        TreeItemModel model;
        ASSERT_TRUE(model.newProject(project));
        auto* photo = new Orthoblueprint();
        photo->setName("plan");
        photo->setPpm(250.0);
        auto* item = new OrthoblueprintItem(photo);
        model.addItem(item);
        for (Distance2D* r : records)
            model.addItem(Distance2DItem::create(r, nullptr), item);
        ASSERT_TRUE(model.saveProject());
    }
    TreeItemModel reopened;
    ASSERT_TRUE(reopened.loadProject(project));
    EXPECT_TRUE(reopened.lastProjectMessages().isEmpty()) << reopened.lastProjectMessages().join('\n').toStdString();
    OrthoblueprintItem* item = nullptr;
    // The root also holds the global frame, so the orthophoto is found by its type and not by
    // position.
    for (TreeItem* child : reopened.root()->childItems())
        if (auto* o = qobject_cast<OrthoblueprintItem*>(child))
            item = o;
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->getOrthophoto(), nullptr);
    EXPECT_DOUBLE_EQ(item->getOrthophoto()->ppm(), 250.0);
    QStringList read;
    for (TreeItem* child : item->childItems()) {
        auto* measure = qobject_cast<Distance2DItem*>(child);
        ASSERT_NE(measure, nullptr);
        ASSERT_NE(measure->distance2D(), nullptr);
        QDomDocument one;
        one.appendChild(measure->distance2D()->writeNode(one));
        read << one.toString();
    }
    // Comparing whole lists checks the order and the number of the measures as well as their
    // content.
    EXPECT_EQ(read, written);
}

} // namespace
