/*
 * Checks depth lookup, blueprint rendering and XML storage for orthophotos and blueprints. The
 * picture tests save a small PNG in a temporary directory, give the blueprint its path and compare
 * the pixels that come out. The storage tests turn a camera into an element with writeNode and
 * hand it to Camera::createFromNode, either as written or with one attribute spoiled. Each test
 * builds its own objects, so no state passes between them and their order does not matter.
 */
#include <W5Core/Orthophoto.h>

#include <QDomDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

TEST(orthophoto, depth_values_must_cover_the_image_and_read_nan_outside)
{
    Orthophoto photo;
    photo.setPixelResolution(3, 2);
    photo.setDepthValues({ 1, 2, 3 }); // refused: 3 values for 6 pixels
    EXPECT_FALSE(photo.has_depth_data());
    // Six values match 3 x 2 pixels. They are stored row by row, so depth(0, 1) is value 1 * 3 + 0
    // = 3, which is 0.4. The NaN in the middle is a legal value, not a reason to refuse the list.
    photo.setDepthValues({ 0.1f, 0.2f, 0.3f, 0.4f, std::nanf(""), 0.6f });
    ASSERT_TRUE(photo.has_depth_data());
    EXPECT_FLOAT_EQ(float(photo.depth(2, 0)), 0.3f);
    EXPECT_FLOAT_EQ(float(photo.depth(0, 1)), 0.4f);
    EXPECT_TRUE(std::isnan(photo.depth(1, 1)));
    // Column 3 needs its own range check: by index arithmetic alone it would land on value 3, the
    // first pixel of the next row, and return 0.4.
    EXPECT_TRUE(std::isnan(photo.depth(3, 0)));
    EXPECT_TRUE(std::isnan(photo.depth(0, -1)));
    // An empty list also differs from the six pixels, yet it clears the stored depths instead of
    // leaving them in place.
    photo.setDepthValues({});
    EXPECT_FALSE(photo.has_depth_data());
}

TEST(orthophoto, a_blueprint_shows_its_opacity_between_background_and_foreground)
{
    QTemporaryDir dir;
    QImage counts(2, 1, QImage::Format_ARGB32);
    // Both pixels are white and differ only in alpha, so the rendered colours can come only from
    // the opacity: 0 gives the background, 255 the foreground.
    counts.setPixel(0, 0, qRgba(255, 255, 255, 0));
    counts.setPixel(1, 0, qRgba(255, 255, 255, 255));
    const QString path = dir.filePath("xray.png");
    ASSERT_TRUE(counts.save(path));
    Orthoblueprint blueprint;
    blueprint.setBackgroundColor(QColor(200, 220, 240));
    blueprint.setForegroundColor(QColor(10, 20, 30));
    blueprint.getImage().setFilename(path);
    QImage* shown = blueprint.getRenderedImage();
    ASSERT_NE(shown, nullptr);
    // qRgb sets alpha to 255, so these comparisons also require the rendered picture to be opaque
    // although the stored pixel is transparent.
    EXPECT_EQ(shown->pixel(0, 0), qRgb(200, 220, 240));
    EXPECT_EQ(shown->pixel(1, 0), qRgb(10, 20, 30));
    // A copy is independent and keeps the projection.
    blueprint.setPixelResolution(2, 1);
    Orthoblueprint copy(blueprint);
    EXPECT_EQ(copy.getImageWidth(), 2);
    EXPECT_EQ(copy.foregroundColor(), QColor(10, 20, 30));
}

// The view's copy of a blueprint: its colours as the whole picture shows them, fitted into the
// asked side with the proportions kept, read without keeping the stored picture open; and the whole
// rendered picture does not keep the stored one open either.
TEST(orthophoto, a_blueprint_gives_a_fitted_copy_without_holding_its_picture)
{
    QTemporaryDir dir;
    // Left half transparent, right half opaque, 64 x 16 pixels.
    QImage counts(64, 16, QImage::Format_ARGB32);
    for (int y = 0; y < counts.height(); ++y)
        for (int x = 0; x < counts.width(); ++x)
            counts.setPixel(x, y, qRgba(255, 255, 255, x < 32 ? 0 : 255));
    const QString path = dir.filePath("xray.png");
    ASSERT_TRUE(counts.save(path));
    // Expected sizes for a 64 x 16 source: side 16 gives 16 x 4, and side 63 gives a height of
    // 15.75, rounded to 16. Side 4096 keeps 64 x 16 because the copy is never enlarged, and side 1
    // would give a height of 0.25, which is held at one pixel.
    struct Case
    {
        int side;
        QSize size;
    } cases[] = { { 16, { 16, 4 } }, { 63, { 63, 16 } }, { 64, { 64, 16 } }, { 4096, { 64, 16 } }, { 1, { 1, 1 } } };
    // The fitted copy must be the same whether or not the full rendering was made before it. A new
    // blueprint per pass keeps the first pass from influencing the second.
    for (const bool rendered : { false, true }) {
        Orthoblueprint blueprint;
        blueprint.setBackgroundColor(QColor(200, 220, 240));
        blueprint.setForegroundColor(QColor(10, 20, 30));
        blueprint.getImage().setFilename(path);
        if (rendered) {
            ASSERT_NE(blueprint.getRenderedImage(), nullptr);
            EXPECT_FALSE(blueprint.getImage().isLoaded()) << "the rendered picture keeps the stored one open";
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "side " << c.side << (rendered ? ", rendered first" : ""));
            const QImage fitted = blueprint.fittedRenderedImage(c.side);
            // Stops the test on a wrong size, including the 0 x 0 of a null image, before the
            // pixel reads below could fall outside the picture.
            ASSERT_EQ(fitted.size(), c.size);
            EXPECT_FALSE(blueprint.getImage().isLoaded());
            // At one pixel wide both halves share a single pixel, so neither pure colour can be
            // expected.
            if (c.size.width() < 4)
                continue;
            // The outermost columns lie far from the edge between the halves, so scaling does not
            // blend them: at width 16, column 0 covers source columns 0 to 3. QColor built from a
            // QRgb ignores alpha, so only red, green and blue are compared.
            EXPECT_EQ(QColor(fitted.pixel(0, fitted.height() / 2)), QColor(200, 220, 240));
            EXPECT_EQ(QColor(fitted.pixel(fitted.width() - 1, fitted.height() / 2)), QColor(10, 20, 30));
        }
    }
    // A picture that cannot be read yields a null image, not one filled with the background
    // colour.
    Orthoblueprint unreadable;
    unreadable.getImage().setFilename(dir.filePath("missing.png"));
    EXPECT_TRUE(unreadable.fittedRenderedImage(16).isNull());
}

} // namespace

// An orthophoto and a blueprint come back from their element as what they were: the camera of their
// class with the pixels per metre, axes origin and display settings that the viewer reads.
TEST(orthophoto, photos_and_blueprints_come_back_from_their_element)
{
    Orthoblueprint blueprint;
    blueprint.setName(QStringLiteral("plan"));
    blueprint.setPixelResolution(640, 480);
    // 640 pixels over 6.4 metres would be 100 pixels per metre. The 123.25 set below differs on
    // purpose, so a value derived from the dimensions would not pass for the stored one.
    blueprint.getProjection()->setDimensions(6.4, 4.8);
    blueprint.getImage().setFilename(QStringLiteral("Orthophotos/plan.png"));
    blueprint.setPpm(123.25);
    blueprint.set_origin_2d(QPointF(1.5, -2.25));
    blueprint.set_depth_offset(0.75);
    blueprint.setInvertedDepth(true);
    blueprint.setMeasureColor(QColor(1, 2, 3));
    // The alpha of 7 shows that the background's transparency is stored along with its colour.
    blueprint.setBackgroundColor(QColor(4, 5, 6, 7));
    blueprint.set_grid_color(QColor(8, 9, 10));
    blueprint.setGridMode(Orthophoto::Fixed);
    blueprint.setGridStep(0.5f);
    blueprint.setMeasurePointerScale(2.0f);
    blueprint.setMeasureLabelScale(3.0f);
    blueprint.setForegroundColor(QColor(11, 12, 13));
    blueprint.set_generation_contrast_algorithm(Orthoblueprint::gamma);
    blueprint.set_generation_contrast_gamma(2.5);

    QDomDocument doc;
    // The caller owns the camera that createFromNode returns. The cast below only borrows it, so
    // back must outlive read.
    std::unique_ptr<Camera> back(Camera::createFromNode(blueprint.writeNode(doc)));
    auto* read = qobject_cast<Orthoblueprint*>(back.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->name(), QStringLiteral("plan"));
    EXPECT_EQ(read->getImage().getFilename(), QStringLiteral("Orthophotos/plan.png"));
    EXPECT_EQ(read->getImageWidth(), 640);
    EXPECT_DOUBLE_EQ(read->getWidthMeters(), 6.4);
    EXPECT_DOUBLE_EQ(read->ppm(), 123.25);
    EXPECT_EQ(read->origin_2d(), QPointF(1.5, -2.25));
    EXPECT_DOUBLE_EQ(read->depth_offset(), 0.75);
    EXPECT_TRUE(read->inverted_depth());
    EXPECT_EQ(read->measureColor(), QColor(1, 2, 3));
    EXPECT_EQ(read->backgroundColor(), QColor(4, 5, 6, 7));
    EXPECT_EQ(read->grid_color(), QColor(8, 9, 10));
    EXPECT_EQ(read->gridMode(), int(Orthophoto::Fixed));
    EXPECT_FLOAT_EQ(read->gridStep(), 0.5f);
    EXPECT_FLOAT_EQ(read->measurePointerScale(), 2.0f);
    EXPECT_FLOAT_EQ(read->measureLabelScale(), 3.0f);
    EXPECT_EQ(read->foregroundColor(), QColor(11, 12, 13));
    EXPECT_EQ(read->generation_contrast_algorithm(), Orthoblueprint::gamma);
    EXPECT_DOUBLE_EQ(read->generation_contrast_gamma(), 2.5);

    Orthophoto photo;
    photo.setPpm(40.0);
    std::unique_ptr<Camera> plain(Camera::createFromNode(photo.writeNode(doc)));
    ASSERT_NE(qobject_cast<Orthophoto*>(plain.get()), nullptr);
    // The cast to Orthophoto would also accept a derived class, so this second cast is what rules
    // out a blueprint.
    EXPECT_EQ(qobject_cast<Orthoblueprint*>(plain.get()), nullptr);
    EXPECT_DOUBLE_EQ(qobject_cast<Orthophoto*>(plain.get())->ppm(), 40.0);
}

// Pixels per metre divide every measure: a stored value that is not a positive number refuses the
// element instead of giving an orthophoto that measures nothing or infinity.
TEST(orthophoto, an_element_without_positive_pixels_per_metre_is_refused)
{
    for (const char* ppm : { "0", "-3", "nan", "inf", "", "ten" }) {
        SCOPED_TRACE(ppm);
        Orthophoto photo;
        QDomDocument doc;
        // The element starts out as writeNode made it and only ppm is replaced, so a refusal can
        // be put down to that value.
        QDomElement e = photo.writeNode(doc);
        // QDomElement is a handle to a shared node, so setting the attribute on this temporary
        // changes the child inside e.
        e.firstChildElement(QStringLiteral("Orthophoto")).setAttribute(QStringLiteral("ppm"), QString::fromLatin1(ppm));
        EXPECT_EQ(Camera::createFromNode(e), nullptr);
    }
}
