/*
 * Checks that a stacked widget and a tab widget take their size hints from the current page alone,
 * and that a toolbar button built from an action is sized for a large icon above its text. The
 * pages are stubs with fixed hints, so the expected sizes are known exactly.
 */
#include "AutoresizableStackedWidget.h"
#include "MainWindowToolbarButton.h"

#include <QAction>

#include "qt_printers.h"

#include <gtest/gtest.h>

namespace {
class SizedPage : public QWidget
{
public:
    explicit SizedPage(QSize s)
        : m_size(s)
    { }
    QSize sizeHint() const override { return m_size; }
    // Half the size hint, so a test can tell the two hints apart: a 100 x 50 page has the minimum
    // 50 x 25.
    QSize minimumSizeHint() const override { return m_size / 2; }

private:
    QSize m_size;
};

} // namespace

TEST(AutoresizableStackedWidget, HintsFollowTheCurrentPage)
{
    AutoresizableStackedWidget stack;
    stack.addWidget(new SizedPage({ 100, 50 }));
    stack.addWidget(new SizedPage({ 400, 300 }));
    EXPECT_EQ(stack.sizeHint(), QSize(100, 50));
    EXPECT_EQ(stack.minimumSizeHint(), QSize(50, 25));
    stack.setCurrentIndex(1);
    EXPECT_EQ(stack.sizeHint(), QSize(400, 300));

    autoresizable_tab_widget tabs;
    tabs.addTab(new SizedPage({ 120, 60 }), "a");
    tabs.addTab(new SizedPage({ 500, 200 }), "b");
    EXPECT_EQ(tabs.sizeHint(), QSize(120, 60));
    tabs.setCurrentIndex(1);
    EXPECT_EQ(tabs.sizeHint(), QSize(500, 200));
    EXPECT_EQ(tabs.minimumSizeHint(), QSize(250, 100));
}

TEST(MainWindowToolbarButton, LargeIconWithTextUnder)
{
    QAction action("Open", nullptr);
    QWidget parent;
    MainWindowToolbarButton button(&action, &parent);
    EXPECT_EQ(button.iconSize(), QSize(48, 48));
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    EXPECT_EQ(button.defaultAction(), &action);
    EXPECT_EQ(button.sizeHint().width(), static_cast<int>(button.sizeHint().height() * 1.2));
}
