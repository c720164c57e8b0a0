/*
 * Checks which points of a window without a system frame act as title bar and which as resize
 * border. No mouse is involved: isTitleBarPoint() takes screen coordinates, resizeEdgesAt() takes
 * window coordinates, and the tests compare their answers. For a point to count as title bar, a
 * proxy widget must have been set, and the point must lie on the bare proxy or on a child
 * registered for it.
 */
#include "FramelessWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {

class TitledWindow : public FramelessWindow
{
public:
    QWidget* bar = nullptr;
    QLabel* title = nullptr;
    QLabel* unregistered = nullptr;
    QPushButton* close = nullptr;

    explicit TitledWindow(bool withProxy)
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(10, 10, 10, 10);
        bar = new QWidget(this);
        bar->setFixedHeight(40);
        auto* row = new QHBoxLayout(bar);
        title = new QLabel("Title", bar);
        unregistered = new QLabel("Hint", bar);
        close = new QPushButton("x", bar);
        row->addWidget(title);
        row->addStretch();
        row->addWidget(unregistered);
        row->addWidget(close);
        layout->addWidget(bar);
        layout->addStretch();
        resize(400, 300);
        // Registering a child twice, or a null one, must do no harm; the title is still expected
        // to drag afterwards.
        if (withProxy) {
            setTitleBarProxy(bar);
            registerTitlebarChildWidget(title);
            registerTitlebarChildWidget(title);
            registerTitlebarChildWidget(nullptr);
        }
    }

    QPoint globalCentre(QWidget* w) const { return w->mapToGlobal(w->rect().center()); }
};

} // namespace

TEST(FramelessWindow, FramelessDialogWithSystemMenu)
{
    TitledWindow window(false);
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(window.windowType(), Qt::Dialog);
}

TEST(FramelessWindow, TitleBarDragsExceptOnUnregisteredChildren)
{
    TitledWindow window(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The middle of the bar is covered by the stretch between the labels, so no child lies under
    // this point.
    const QPoint emptyBarSpot = window.bar->mapToGlobal(QPoint(window.bar->width() / 2, 2));
    EXPECT_TRUE(window.isTitleBarPoint(emptyBarSpot));
    EXPECT_TRUE(window.isTitleBarPoint(window.globalCentre(window.title)));
    EXPECT_FALSE(window.isTitleBarPoint(window.globalCentre(window.close)));
    EXPECT_FALSE(window.isTitleBarPoint(window.globalCentre(window.unregistered)));
    EXPECT_FALSE(window.isTitleBarPoint(window.mapToGlobal(QPoint(200, 200))));

    delete window.bar;
    // The bar is gone while the window lives on, so the same point must now be refused rather than
    // looked up through a dangling pointer.
    EXPECT_FALSE(window.isTitleBarPoint(emptyBarSpot));
}

TEST(FramelessWindow, WithoutProxyNothingDrags)
{
    TitledWindow window(false);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(window.isTitleBarPoint(window.globalCentre(window.title)));
}

TEST(FramelessWindow, ResizeBorderAlongTheEdges)
{
    TitledWindow window(false);
    EXPECT_EQ(window.resizeEdgesAt(QPoint(1, 1)), Qt::LeftEdge | Qt::TopEdge);
    // The window is 400 by 300, so its last column is 399 and its last row 299; this point is one
    // column in from the edge.
    EXPECT_EQ(window.resizeEdgesAt(QPoint(398, 150)), Qt::RightEdge);
    EXPECT_EQ(window.resizeEdgesAt(QPoint(200, 299)), Qt::BottomEdge);
    EXPECT_EQ(window.resizeEdgesAt(QPoint(200, 150)), Qt::Edges());
}
