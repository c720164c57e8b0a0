#include "ImageSizeSelector.h"

#include <zk_graphics/gl_context_pool.hpp>
#include <zk_graphics/gl_widget.hpp>

#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "log_capture.h"
#include "qt_printers.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct selector_parts
{
    QSpinBox* width;
    QSpinBox* height;
    QPushButton* lock;
};

selector_parts parts_of(ImageSizeSelector& s)
{
    return { s.findChild<QSpinBox*>(QStringLiteral("spinBoxWidth")), s.findChild<QSpinBox*>(QStringLiteral("spinBoxHeight")),
        s.findChild<QPushButton*>(QStringLiteral("buttonKeepAspectRatio")) };
}

// As a user types: the whole text replaced, key by key, each key a value change.
void type_into(QSpinBox* box, const QString& text)
{
    auto* edit = box->findChild<QLineEdit*>();
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

QImage icon_image(const QIcon& icon)
{
    return icon.pixmap(QSize(20, 20)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// The main 3D view, shown so that its renderer is initialised in the first shared context.
class ImageSizeSelectorOnAView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view = std::make_unique<zk::graphics::gl_widget>(nullptr);
        view->resize(64, 64);
        view->show();
        QTRY_VERIFY_WITH_TIMEOUT(view->gl_ready(), 30000);
        ASSERT_EQ(zk::graphics::gl_context_pool::instance().widget(), view.get());
        view->makeCurrent();
        QOpenGLContext::currentContext()->functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl_limit);
        view->doneCurrent();
        ASSERT_GT(gl_limit, 0);
    }
    void TearDown() override { view.reset(); }

    std::unique_ptr<zk::graphics::gl_widget> view;
    GLint gl_limit = 0;
};

} // namespace

TEST_F(ImageSizeSelectorOnAView, NeitherSideExceedsTheContextsTextureLimit)
{
    ImageSizeSelector selector;
    selector.show();
    const selector_parts p = parts_of(selector);
    EXPECT_EQ(p.width->maximum(), gl_limit);
    EXPECT_EQ(p.height->maximum(), gl_limit);
    EXPECT_EQ(p.width->minimum(), 0);
    EXPECT_EQ(p.width->singleStep(), 100);

    // The key that would pass the limit is refused; the locked height follows the width.
    type_into(p.width, QString::number(gl_limit) + QStringLiteral("9"));
    EXPECT_EQ(selector.imageSize(), QSize(gl_limit, gl_limit));
    p.lock->click();
    type_into(p.height, QString::number(gl_limit) + QStringLiteral("9"));
    EXPECT_EQ(p.height->value(), gl_limit);
    // An initial size beyond the limit is cut to it.
    selector.setInitialSize(QSize(gl_limit + 1, 10));
    EXPECT_EQ(selector.imageSize(), QSize(gl_limit, 10));
}

TEST(ImageSizeSelector, LockedSidesFollowTheInitialRatio)
{
    ImageSizeSelector selector;
    selector.show();
    const selector_parts p = parts_of(selector);
    ASSERT_TRUE(p.lock->isChecked());
    EXPECT_EQ(selector.imageSize(), QSize(0, 0));

    // Without an initial size the ratio is 1.
    type_into(p.width, QStringLiteral("300"));
    EXPECT_EQ(selector.imageSize(), QSize(300, 300));
    type_into(p.height, QStringLiteral("120"));
    EXPECT_EQ(selector.imageSize(), QSize(120, 120));

    // Setting the initial size couples nothing.
    selector.setInitialSize(QSize(1920, 1080));
    EXPECT_EQ(selector.imageSize(), QSize(1920, 1080));

    struct Case
    {
        QSpinBox* box;
        const char* typed;
        QSize expected;
    };
    for (const Case& c : {
             Case { p.width, "1000", QSize(1000, 562) }, // 562.5 truncated
             Case { p.height, "500", QSize(888, 500) }, // 888.89 truncated
             Case { p.width, "1", QSize(1, 0) },
             Case { p.height, "1081", QSize(1921, 1081) }, // 1921.78 truncated
         }) {
        type_into(c.box, QString::fromLatin1(c.typed));
        EXPECT_EQ(selector.imageSize(), c.expected) << c.typed;
    }

    // Unlocked, the boxes change alone; locking again takes the height from the width and the initial
    // ratio, not from the sizes typed meanwhile.
    type_into(p.width, QStringLiteral("1000"));
    p.lock->click();
    EXPECT_FALSE(p.lock->isChecked());
    EXPECT_EQ(icon_image(p.lock->icon()), icon_image(QIcon(QStringLiteral(":/images/disconnect_icon.png"))));
    type_into(p.height, QStringLiteral("500"));
    EXPECT_EQ(selector.imageSize(), QSize(1000, 500));
    type_into(p.width, QStringLiteral("1200"));
    EXPECT_EQ(selector.imageSize(), QSize(1200, 500));
    p.lock->click();
    EXPECT_EQ(selector.imageSize(), QSize(1200, 675));
    EXPECT_EQ(icon_image(p.lock->icon()), icon_image(QIcon(QStringLiteral(":/images/connect_icon.png"))));
    EXPECT_NE(icon_image(p.lock->icon()), icon_image(QIcon(QStringLiteral(":/images/disconnect_icon.png"))));
}

TEST(ImageSizeSelector, WithoutAViewOrWithAnEmptySideStaysDefined)
{
    ASSERT_EQ(zk::graphics::gl_context_pool::instance().widget(), nullptr);
    zkw_test::log_capture log;
    ImageSizeSelector selector;
    selector.show();
    const selector_parts p = parts_of(selector);
    EXPECT_EQ(p.width->maximum(), ImageSizeSelector::fallback_texture_size);
    EXPECT_EQ(p.height->maximum(), ImageSizeSelector::fallback_texture_size);
    EXPECT_EQ(log.containing("No initialised 3D view to ask for the largest texture size").size(), 1u);

    // An initial size with an empty side keeps the ratio it had (here 1) instead of an infinite one.
    selector.setInitialSize(QSize(640, 0));
    EXPECT_EQ(selector.imageSize(), QSize(640, 0));
    type_into(p.width, QStringLiteral("700"));
    EXPECT_EQ(selector.imageSize(), QSize(700, 700));
    selector.setInitialSize(QSize(0, 480));
    type_into(p.height, QStringLiteral("200"));
    EXPECT_EQ(selector.imageSize(), QSize(200, 200));

    // A very wide ratio is cut to the limit, not converted past the range of int.
    selector.setInitialSize(QSize(4000, 1));
    type_into(p.height, QStringLiteral("3"));
    EXPECT_EQ(selector.imageSize(), QSize(ImageSizeSelector::fallback_texture_size, 3));
}
