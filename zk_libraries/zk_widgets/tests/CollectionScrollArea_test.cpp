/*
 * Exercises two scroll areas: one that adds, finds and removes widgets through its content's
 * layout, and one that widens itself to fit its content. The first test ends on a layout holding a
 * stretch, where clearing stops early.
 */
#include "CollectionScrollArea.h"
#include "vertical_scroll_area.h"

#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "qt_printers.h"

#include <gtest/gtest.h>

TEST(CollectionScrollArea, ManagesTheWidgetsOfItsContentLayout)
{
    CollectionScrollArea area;
    EXPECT_EQ(area.count(), 0);
    area.clear(); // no content widget: nothing happens

    auto* content = new QWidget;
    new QVBoxLayout(content);
    area.setWidget(content);
    area.clear();
    EXPECT_EQ(area.count(), 0);

    // QPointer turns null when its widget is destroyed, which lets the test see deletions.
    QPointer<QLabel> a = new QLabel("a");
    QPointer<QLabel> b = new QLabel("b");
    area.addWidget(a);
    area.addWidget(b);
    EXPECT_EQ(area.count(), 2);
    EXPECT_EQ(area.widgetAt(1), b);
    EXPECT_EQ(area.widgetAt(5), nullptr);
    // Removal takes the widget out of the layout without destroying it, so the test deletes it
    // itself.
    area.removeWidget(a);
    EXPECT_EQ(area.count(), 1);
    EXPECT_EQ(area.widgetAt(0), b);
    delete a;

    // The layout now holds b, a stretch and a label; count() includes the stretch, which is why 2
    // remain after clearing.
    static_cast<QVBoxLayout*>(content->layout())->addStretch();
    area.addWidget(new QLabel("after the stretch"));
    area.clear();
    // The leading widget goes; the stretch stops the loop, so the widget after it stays.
    EXPECT_EQ(area.count(), 2);
    // Deferred deletions wait for an event loop, and none is running here, so they are flushed by
    // hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(b.isNull());
}

TEST(vertical_scroll_area, WidensToItsContent)
{
    zk::widgets::vertical_scroll_area area;
    EXPECT_EQ(area.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(area.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_TRUE(area.widgetResizable());

    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* wide = new QWidget;
    wide->setMinimumWidth(333);
    layout->addWidget(wide);
    area.setWidget(content);
    area.resize(100, 100);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    // Resizing the content makes the area recompute its minimum width, with room for the vertical
    // scroll bar added.
    content->resize(350, 400);
    EXPECT_EQ(area.minimumWidth(), content->minimumSizeHint().width() + area.verticalScrollBar()->width());
}
