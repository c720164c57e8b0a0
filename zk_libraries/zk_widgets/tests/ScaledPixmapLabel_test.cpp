/*
 * Pins down how a pixmap label scales its picture: each resize starts from the stored source, not
 * from the last scaled result, so shrinking and growing back loses nothing. A further test checks
 * the class and orientation of a splitter's handle.
 */
#include "ScaledPixmapLabel.h"
#include "Splitter.h"

#include <QPainter>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {
QPixmap checkerboard(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Integer division makes squares of 5 pixels: (0, 0) gives 0 and dark blue, (5, 0)
            // gives 1 and white.
            image.setPixel(x, y, ((x / 5 + y / 5) % 2) ? qRgb(255, 255, 255) : qRgb(0, 0, 128));
        }
    }
    return QPixmap::fromImage(image);
}
} // namespace

TEST(ScaledPixmapLabel, ScalesFromTheSourceSoQualityComesBack)
{
    ScaledPixmapLabel label;
    label.resize(200, 100);
    label.show();
    const QPixmap source = checkerboard(200, 100);
    label.setPixmap(source);
    label.resize(20, 10);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(20, 10));
    label.resize(200, 100);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).toImage(), source.toImage());
    EXPECT_EQ(label.sourcePixmap().size(), QSize(200, 100));
}

TEST(ScaledPixmapLabel, AspectRatioModeAloneDoesNotRescale)
{
    ScaledPixmapLabel label;
    label.resize(100, 100);
    label.show();
    label.setPixmap(checkerboard(200, 100));
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(100, 50));
    label.setAspectRatioMode(Qt::IgnoreAspectRatio);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(100, 50));
    // One pixel more is enough to rescale, and only now does the mode set above show: 100 x 101
    // instead of 100 x 50.
    label.resize(100, 101);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(100, 101));
}

TEST(Splitter, HandlesAreToolbarGrips)
{
    Splitter splitter(Qt::Horizontal);
    splitter.addWidget(new QWidget);
    splitter.addWidget(new QWidget);
    EXPECT_NE(qobject_cast<SplitterHandle*>(splitter.handle(1)), nullptr);
    EXPECT_EQ(splitter.handle(1)->orientation(), Qt::Horizontal);
}
